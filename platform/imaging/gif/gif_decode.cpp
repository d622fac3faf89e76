#include "codecs.h"
#include "core/byte_order.h"
#include "gif/gif_lzw.h"
#include "gif/gif_palette.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace zimg {

namespace {

// ---------------------------------------------------------------------------------------------
// Decoding
//
// giflib reads the container: signature, screen, global colour table, record types, extensions
// and the graphic control block. The image data itself goes through GifLzwReader (gif_lzw.h),
// for three reasons: giflib invents pixels for codes that are not in its table yet instead of
// failing, it refuses initial code sizes above 8 that other readers accept, and on a file cut
// short it cannot say how many pixels of the last row arrived.

// The file's bytes as giflib and the descriptor reader take them, from a position on.
struct FileReader {
    SourceBytes& bytes;
    std::uint64_t pos = 0;
};

int readFromFile(GifFileType* gif, GifByteType* buffer, int length) {
    auto* reader = static_cast<FileReader*>(gif->UserData);
    if (length <= 0)
        return 0;
    const ByteSpan got = reader->bytes.read(reader->pos, static_cast<std::size_t>(length));
    if (!got.empty())
        std::memcpy(buffer, got.data(), got.size());
    reader->pos += got.size();
    return static_cast<int>(got.size());
}

struct GifReaderCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifReader = std::unique_ptr<GifFileType, GifReaderCloser>;

struct ImageDescriptor {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<Rgba> localColours;
    std::uint64_t dataPos = 0;  // the LZW code size byte
};

// Reads the descriptor that follows an image separator (already consumed by giflib).
bool readDescriptor(const FileReader& reader, ImageDescriptor& desc) {
    const ByteSpan head = reader.bytes.read(reader.pos, 9);
    if (head.size() < 9)
        return false;
    const std::uint8_t* p = head.data();
    desc.left = le16(p);
    desc.top = le16(p + 2);
    desc.width = le16(p + 4);
    desc.height = le16(p + 6);
    const std::uint8_t flags = p[8];
    desc.interlaced = (flags & 0x40) != 0;
    desc.dataPos = reader.pos + 9;
    if (flags & 0x80) {
        const std::size_t entries = std::size_t{2} << (flags & 7);
        const ByteSpan table = reader.bytes.read(desc.dataPos, entries * 3);
        if (table.size() < entries * 3)
            return false;
        const std::uint8_t* c = table.data();
        desc.localColours.resize(entries);
        for (std::size_t i = 0; i < entries; ++i, c += 3)
            desc.localColours[i] = {c[0], c[1], c[2], 255};
        desc.dataPos += entries * 3;
    }
    return true;
}

// What precedes an image: the transparent index of its graphic control block, if any.
struct ImageRecord {
    bool found = false;
    bool hasControlBlock = false;
    bool textFirst = false;  // a plain-text block came before the image
    int transparent = kGifNoTransparency;
};

// Reads records up to the next image separator. Returns false on a broken record.
bool findNextImage(GifFileType* gif, ImageRecord& record) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return false;
        if (type == TERMINATE_RECORD_TYPE)
            return true;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            record.found = true;
            return true;
        }
        if (type != EXTENSION_RECORD_TYPE)
            return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
            return false;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
            GraphicsControlBlock gcb{};
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                record.hasControlBlock = true;
                record.transparent = gcb.TransparentColor;
            }
        }
        if (code == PLAINTEXT_EXT_FUNC_CODE)
            record.textFirst = true;
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                return false;
        }
    }
}

// Whether every one of count indices has a colour among colourCount.
bool indicesFit(const std::uint8_t* indices, std::size_t count, std::size_t colourCount) {
    return colourCount >= 256 ||
           std::none_of(indices, indices + count,
                        [&](std::uint8_t i) { return i >= colourCount; });
}

// Truncated: the image's end code came before its last pixel. Cut: its data ended first.
enum class RowsOutcome { Complete, Truncated, Cut, Broken };

// Decodes an image's rows in stream order (interlaced images in their four passes) and hands
// each to paint(frameRow, pixels, count). A short last row is handed over with what arrived.
template <typename Paint>
RowsOutcome readRows(SourceBytes& bytes, const ImageDescriptor& desc, std::size_t colourCount,
                     std::vector<std::uint8_t>& line, std::uint64_t& endPos, Paint&& paint) {
    GifLzwReader lzw(bytes, desc.dataPos);
    static constexpr std::array<std::uint32_t, 4> kPassStart = {0, 4, 2, 1};
    static constexpr std::array<std::uint32_t, 4> kPassStep = {8, 8, 4, 2};
    const int passes = desc.interlaced ? 4 : 1;
    std::uint64_t pixels = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const std::uint32_t start = desc.interlaced ? kPassStart[pass] : 0;
        const std::uint32_t step = desc.interlaced ? kPassStep[pass] : 1;
        for (std::uint32_t fy = start; fy < desc.height; fy += step) {
            const std::size_t n = lzw.read(line.data(), desc.width);
            if (!indicesFit(line.data(), n, colourCount))
                return RowsOutcome::Broken;
            pixels += n;
            if (lzw.state() == GifLzwReader::State::Broken)
                return RowsOutcome::Broken;
            if (n > 0)
                paint(fy, line.data(), n);
            if (n < desc.width) {
                if (pixels == 0)
                    return RowsOutcome::Broken;
                return lzw.state() == GifLzwReader::State::Short ? RowsOutcome::Cut
                                                               : RowsOutcome::Truncated;
            }
        }
    }
    endPos = lzw.endOfData();
    return RowsOutcome::Complete;
}

// The decoded picture while its first image is painted onto it: palette indices, with a note of
// which pixels the image has covered. One image paints each screen row at most once, from its
// left edge, so a count per row says it all (a file cut short stops inside a row).
struct Canvas {
    Pixmap indexed;
    std::vector<std::uint32_t> rowPainted;  // per screen row: pixels painted from paintLeft on
    std::uint32_t paintLeft = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Calls gap(row, first, end) for every run of unpainted pixels.
    template <typename Gap>
    void forEachGap(Gap&& gap) const {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint32_t end = std::min(width, paintLeft + rowPainted[y]);
            const std::uint32_t from = rowPainted[y] == 0 ? 0 : end;
            if (rowPainted[y] != 0 && paintLeft > 0)
                gap(y, 0u, paintLeft);
            if (from < width)
                gap(y, from, width);
        }
    }
};

Status finishIndexed(Canvas& canvas, int transparent, Pixmap& out) {
    const bool complete =
        canvas.paintLeft == 0 && std::all_of(canvas.rowPainted.begin(), canvas.rowPainted.end(),
                                             [&](std::uint32_t n) { return n >= canvas.width; });
    Pixmap& image = canvas.indexed;
    if (!complete) {
        // Whatever no image painted is left transparent, as other readers show it.
        int fill = transparent;
        if (fill == kGifNoTransparency && image.palette.size() < 256) {
            fill = static_cast<int>(image.palette.size());
            image.palette.push_back({0, 0, 0, 0});
        }
        if (fill == kGifNoTransparency) {
            // A full palette with no transparent entry: only RGBA can show the gap.
            Pixmap rgba;
            if (Status s = convertPixmap(image, PixelFormat::Rgba8, rgba); s != Status::Ok)
                return s;
            canvas.forEachGap([&](std::uint32_t y, std::uint32_t from, std::uint32_t end) {
                std::memset(rgba.row(y) + 4 * std::size_t{from}, 0, 4 * std::size_t{end - from});
            });
            out = std::move(rgba);
            return Status::Ok;
        }
        canvas.forEachGap([&](std::uint32_t y, std::uint32_t from, std::uint32_t end) {
            std::memset(image.row(y) + from, fill, end - from);
        });
    }
    out = std::move(image);
    return Status::Ok;
}

// Frame row fy of an image, clipped to the screen: where it lands and how many pixels show.
struct Placement {
    bool visible = false;
    std::uint32_t y = 0, x = 0, count = 0;
};

Placement place(const ImageDescriptor& desc, std::uint32_t fy, std::size_t n,
                std::uint32_t screenW, std::uint32_t screenH) {
    Placement p;
    const std::uint64_t y = std::uint64_t{desc.top} + fy;
    if (y >= screenH || desc.left >= screenW)
        return p;
    p.visible = true;
    p.y = static_cast<std::uint32_t>(y);
    p.x = desc.left;
    p.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, screenW - desc.left));
    return p;
}

bool coversScreen(const ImageDescriptor& desc, std::uint32_t screenW, std::uint32_t screenH) {
    return desc.left == 0 && desc.top == 0 && desc.width >= screenW && desc.height >= screenH;
}

// Whether the next image (giflib and reader at the record after an image's data) is one that
// paints onto the first picture: written without a graphic control block and smaller than the
// screen. Images like that build up one picture together; the first picture ends with an image
// that has a control block, or before one that fills the whole screen (old files animate that
// way without control blocks). Anything that cannot be read ends it too.
bool nextImagePaints(GifFileType* gif, FileReader& reader, std::uint32_t screenW,
                     std::uint32_t screenH, const std::vector<Rgba>& globalColours,
                     const Limits& limits, ImageRecord& record, ImageDescriptor& desc) {
    if (!findNextImage(gif, record) || !record.found || record.textFirst)
        return false;
    if (!readDescriptor(reader, desc) || desc.width == 0 || desc.height == 0)
        return false;
    if (coversScreen(desc, screenW, screenH))
        return false;
    if (checkDimensions(desc.width, desc.height, limits) != Status::Ok)
        return false;
    return !(desc.localColours.empty() ? globalColours : desc.localColours).empty();
}

// Adds the images that paint onto the first picture (which becomes RGBA then, as their palettes
// may differ); stops quietly at the first image that cannot be read.
void paintFollowingImages(GifFileType* gif, FileReader& reader, std::uint64_t afterFirst,
                          Pixmap& picture, const std::vector<Rgba>& globalColours,
                          const Limits& limits, std::vector<std::uint8_t>& line) {
    reader.pos = afterFirst;
    for (;;) {
        ImageRecord record;
        ImageDescriptor desc;
        if (!nextImagePaints(gif, reader, picture.width, picture.height, globalColours, limits,
                             record, desc))
            return;
        const std::vector<Rgba>& colours = desc.localColours.empty() ? globalColours
                                                                     : desc.localColours;
        if (picture.format != PixelFormat::Rgba8 &&
            convertPixmap(picture, PixelFormat::Rgba8, picture) != Status::Ok)
            return;
        Pixmap& rgba = picture;
        try {
            if (line.size() < desc.width)
                line.resize(desc.width);
        } catch (const std::bad_alloc&) {
            return;
        }
        std::uint64_t endPos = 0;
        const RowsOutcome outcome = readRows(
            reader.bytes, desc, colours.size(), line, endPos,
            [&](std::uint32_t fy, const std::uint8_t* px, std::size_t n) {
                const Placement p = place(desc, fy, n, rgba.width, rgba.height);
                if (!p.visible)
                    return;
                std::uint8_t* o = rgba.row(p.y) + 4 * std::size_t{p.x};
                for (std::uint32_t i = 0; i < p.count; ++i, o += 4) {
                    if (px[i] == record.transparent)
                        continue;
                    const Rgba c = colours[px[i]];
                    o[0] = c.r;
                    o[1] = c.g;
                    o[2] = c.b;
                    o[3] = 255;
                }
            });
        if (outcome != RowsOutcome::Complete || record.hasControlBlock ||
            endPos == GifLzwReader::kNoEnd)
            return;
        reader.pos = endPos;
    }
}

// Whether the bytes from an image's LZW data to the end of the file could paint a fair share of
// width x height. Each code takes at least min code size + 1 bits, and the n-th code after a
// clear expands to at most n pixels (never more than the 4096 of a full table), so the data
// bounds the pixels it can give. A file cut off part-way keeps far more than 1/kMinCoverShare of
// that; areas up to kAreaAlwaysAllowed cost little enough to be shown whatever the data holds.
constexpr std::uint64_t kMinCoverShare = 64;
constexpr std::uint64_t kAreaAlwaysAllowed = std::uint64_t{1} << 20;

bool dataCanCover(SourceBytes& bytes, const ImageDescriptor& desc, std::uint32_t width,
                  std::uint32_t height) {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (area <= kAreaAlwaysAllowed)
        return true;
    const ByteSpan codeSize = bytes.read(desc.dataPos, 1);
    if (codeSize.empty() || desc.dataPos + 1 >= bytes.size())
        return false;
    const std::uint64_t codeBits = std::uint64_t{codeSize[0]} + 1;
    const std::uint64_t codes = (bytes.size() - desc.dataPos - 1) * 8 / codeBits;
    const std::uint64_t pixels = codes >= 8191 ? codes * 4096 : codes * (codes + 1) / 2;
    return pixels * kMinCoverShare >= area;
}

// What a file says before its first image's data: the screen, the colours, and the first image.
// Both ways of reading a GIF start here, so that they refuse the same files.
struct FirstImage {
    GifReader gif;
    std::uint32_t screenW = 0, screenH = 0;
    std::vector<Rgba> globalColours;
    ImageRecord record;
    ImageDescriptor desc;
    std::vector<Rgba> colours;  // the first image's palette, its clear entry clear
    int transparent = kGifNoTransparency;
};

Status readFirstImage(FileReader& reader, const Limits& limits, FirstImage& first) {
    int error = 0;
    first.gif.reset(DGifOpen(&reader, readFromFile, &error));
    GifFileType* gif = first.gif.get();
    if (!gif)
        return error == D_GIF_ERR_NOT_GIF_FILE ? Status::UnknownFormat : Status::CorruptData;

    first.screenW = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    first.screenH = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    if (Status s = checkDimensions(first.screenW, first.screenH, limits); s != Status::Ok)
        return s;

    std::vector<Rgba>& globalColours = first.globalColours;
    if (const ColorMapObject* map = gif->SColorMap; map && map->Colors && map->ColorCount > 0) {
        const int count = std::min(map->ColorCount, 256);
        for (int i = 0; i < count; ++i)
            globalColours.push_back({map->Colors[i].Red, map->Colors[i].Green,
                                     map->Colors[i].Blue, 255});
    }

    if (!findNextImage(gif, first.record) || !first.record.found)
        return Status::CorruptData;
    // Text blocks are drawn by no reader we know of; the image after one is not the first
    // picture, so showing it would be showing the wrong thing.
    if (first.record.textFirst)
        return Status::CorruptData;
    ImageDescriptor& desc = first.desc;
    if (!readDescriptor(reader, desc) || desc.width == 0 || desc.height == 0)
        return Status::CorruptData;
    // The frame's data is read in full even where it falls off the screen, so the frame
    // itself must stay within the limit too.
    if (Status s = checkDimensions(desc.width, desc.height, limits); s != Status::Ok)
        return s;
    // A file with neither table (early GIF87a writers left it to the viewer) shows its indices
    // as greys, index i as grey level i, as Pillow shows it.
    if (globalColours.empty() && desc.localColours.empty())
        for (int i = 0; i < 256; ++i)
            globalColours.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                     static_cast<std::uint8_t>(i), 255});
    first.colours = desc.localColours.empty() ? globalColours : desc.localColours;
    int transparent = first.record.transparent;
    if (transparent < 0 || static_cast<std::size_t>(transparent) >= first.colours.size())
        transparent = kGifNoTransparency;
    first.transparent = transparent;
    if (transparent != kGifNoTransparency)
        first.colours[static_cast<std::size_t>(transparent)].a = 0;

    // A frame of many megapixels under a few bytes of data is a lie, not a file cut short:
    // refuse it before allocating the canvas it claims. The screen is another matter: a small
    // image on a large screen is a valid file, the rest of the screen clear, and the screen is
    // the picture, which the pixel limit bounds.
    if (!dataCanCover(reader.bytes, desc, desc.width, desc.height))
        return Status::CorruptData;
    return Status::Ok;
}

Status decodeGifImpl(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    FileReader reader{bytes, 0};
    FirstImage first;
    if (Status s = readFirstImage(reader, limits, first); s != Status::Ok)
        return s;
    const ImageDescriptor& desc = first.desc;
    const std::uint32_t screenW = first.screenW;
    const std::uint32_t screenH = first.screenH;

    Canvas canvas;
    canvas.paintLeft = std::min(desc.left, screenW);
    canvas.width = screenW;
    canvas.height = screenH;
    if (Status s = allocatePixmap(canvas.indexed, screenW, screenH, PixelFormat::Indexed8, limits);
        s != Status::Ok)
        return s;
    std::vector<std::uint8_t> line;
    try {
        canvas.rowPainted.assign(screenH, 0);
        line.resize(desc.width);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    canvas.indexed.palette = first.colours;

    std::uint64_t endPos = 0;
    const RowsOutcome outcome = readRows(
        bytes, desc, first.colours.size(), line, endPos,
        [&](std::uint32_t fy, const std::uint8_t* px, std::size_t n) {
            const Placement p = place(desc, fy, n, screenW, screenH);
            if (!p.visible)
                return;
            std::memcpy(canvas.indexed.row(p.y) + p.x, px, p.count);
            canvas.rowPainted[p.y] = p.count;
        });
    // A defect inside the data is refused, and so is a file cut off inside the image: the rows
    // that did not arrive (in an interlaced image, most of every pass but the first) are not
    // the picture. An image whose data says it ends early leaves the rest clear.
    if (outcome == RowsOutcome::Broken || outcome == RowsOutcome::Cut)
        return Status::CorruptData;

    Pixmap picture;
    if (Status s = finishIndexed(canvas, first.transparent, picture); s != Status::Ok)
        return s;
    if (outcome == RowsOutcome::Truncated || first.record.hasControlBlock ||
        endPos == GifLzwReader::kNoEnd) {
        out = std::move(picture);
        return Status::Ok;
    }

    paintFollowingImages(first.gif.get(), reader, endPos, picture, first.globalColours, limits,
                         line);
    out = std::move(picture);
    return Status::Ok;
}

// The offset after the sub-blocks that start at pos, or kNoEnd where the file ends first; what
// it walks leaves memory as it goes.
std::uint64_t skipSubBlocks(SourceBytes& bytes, std::uint64_t pos) {
    constexpr std::uint64_t kLetGo = std::uint64_t{4} << 20;
    std::uint64_t kept = pos;
    for (;;) {
        const ByteSpan length = bytes.read(pos, 1);
        if (length.empty())
            return GifLzwReader::kNoEnd;
        pos += 1 + std::uint64_t{length[0]};
        if (length[0] == 0)
            return pos;
        if (pos > bytes.size())
            return GifLzwReader::kNoEnd;
        if (pos - kept >= kLetGo) {
            bytes.release(kept, pos - kept);
            kept = pos;
        }
    }
}

// The first image's rows as its data gives them, for a file whose first image is the whole
// picture: it covers the screen, and no image after it paints onto it. The picture is then the
// image's indices in its own palette, provided that its data holds every row; which it does is
// known only once the last row has come. A file whose data ends early (or breaks) fails the read,
// and says that only the whole decoder can tell what it holds: an image that ends early leaves
// the rest clear, which can add a palette entry or make it RGBA.
//
// An interlaced image stores every even row (in three passes) before the odd ones. The even rows
// are decoded first and held, half the picture; the odd ones then come from the last pass as they
// are asked for, and a rewind goes back to where it starts.
class GifStreamRows final : public RowSource {
public:
    // Null (and Ok) when the file is not one of those; the whole decoder then reads it.
    static Status open(SourceBytes& bytes, const Limits& limits,
                       std::unique_ptr<GifStreamRows>& out);

    std::optional<bool> knownTransparency() const override {
        if (m_transparent == kGifNoTransparency)
            return false;
        return std::nullopt;
    }
    bool needsWholeDecode() const override { return m_needsWhole; }
    bool paletteCoversIndices() const override { return true; }
    // An interlaced image's even rows come from memory, the first of them only once half its
    // data is decoded.
    bool worthReadingAhead() const override { return !m_interlaced; }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override;

private:
    GifStreamRows(SourceBytes& bytes, const FirstImage& first);
    // One row of the image, all of it, its indices checked; false where the data does not hold it.
    bool frameRow(std::uint8_t* row);
    // The rows of an interlaced image's first three passes, into m_evenRows; CorruptData where
    // the data does not hold them.
    Status readEvenRows();

    SourceBytes& m_bytes;
    ImageDescriptor m_desc;
    std::size_t m_colourCount = 0;
    int m_transparent = kGifNoTransparency;
    std::unique_ptr<GifLzwReader> m_lzw;
    PageBuffer m_rows;  // the band handed out
    std::size_t m_rowsRoom = 0;
    // A row of an image larger than the screen: one wider is cut to it, and one taller has rows
    // below it that are read and dropped.
    std::vector<std::uint8_t> m_line;
    bool m_wider = false;
    bool m_needsWhole = false;
    bool m_interlaced = false;
    PageBuffer m_evenRows;  // screen row 2k at k
    std::unique_ptr<GifLzwReader> m_lastPass;  // the reader where the odd rows start
};

// Below a megapixel the picture's indices take less than a megabyte, and decoding them whole costs
// less than setting up the stream.
constexpr std::uint64_t kStreamFromPixels = std::uint64_t{1} << 20;

Status GifStreamRows::open(SourceBytes& bytes, const Limits& limits,
                           std::unique_ptr<GifStreamRows>& out) {
    out.reset();
    FileReader reader{bytes, 0};
    FirstImage first;
    if (Status s = readFirstImage(reader, limits, first); s != Status::Ok)
        return s;
    if (std::uint64_t{first.screenW} * first.screenH < kStreamFromPixels ||
        !coversScreen(first.desc, first.screenW, first.screenH))
        return Status::Ok;
    if (!first.record.hasControlBlock) {
        const std::uint64_t end = skipSubBlocks(bytes, first.desc.dataPos + 1);
        reader.pos = end;
        ImageRecord record;
        ImageDescriptor desc;
        if (end != GifLzwReader::kNoEnd &&
            nextImagePaints(first.gif.get(), reader, first.screenW, first.screenH,
                            first.globalColours, limits, record, desc))
            return Status::Ok;
    }
    out.reset(new GifStreamRows(bytes, first));
    bytes.release(0, bytes.size());
    return out->restart();
}

GifStreamRows::GifStreamRows(SourceBytes& bytes, const FirstImage& first)
    : m_bytes(bytes), m_desc(first.desc), m_colourCount(first.colours.size()),
      m_transparent(first.transparent) {
    m_info.width = first.screenW;
    m_info.height = first.screenH;
    m_info.format = PixelFormat::Indexed8;
    m_info.palette = first.colours;
    m_wider = m_desc.width > m_info.width;
    if (m_wider || m_desc.height > m_info.height)
        m_line.resize(m_desc.width);
    m_interlaced = m_desc.interlaced;
}

Status GifStreamRows::restart() {
    if (m_lastPass) {
        m_lzw = std::make_unique<GifLzwReader>(*m_lastPass);
        m_lzw->reread();
    } else {
        m_lzw = std::make_unique<GifLzwReader>(m_bytes, m_desc.dataPos);
    }
    return Status::Ok;
}

Status GifStreamRows::readEvenRows() {
    const std::size_t width = m_info.width;
    if (!m_evenRows) {
        m_evenRows = allocatePages(width * ((std::size_t{m_info.height} + 1) / 2));
        if (!m_evenRows)
            return Status::OutOfMemory;
    }
    static constexpr std::array<std::uint32_t, 3> kPassStart = {0, 4, 2};
    static constexpr std::array<std::uint32_t, 3> kPassStep = {8, 8, 4};
    for (std::size_t pass = 0; pass < kPassStart.size(); ++pass)
        for (std::uint32_t y = kPassStart[pass]; y < m_desc.height; y += kPassStep[pass]) {
            // Rows below the screen are read and dropped.
            std::uint8_t* const row =
                y < m_info.height ? m_evenRows.get() + width * (y / 2) : nullptr;
            if (!frameRow(row && !m_wider ? row : m_line.data()))
                return Status::CorruptData;
            if (row && m_wider)
                std::memcpy(row, m_line.data(), width);
        }
    m_lastPass = std::make_unique<GifLzwReader>(*m_lzw);
    return Status::Ok;
}

bool GifStreamRows::frameRow(std::uint8_t* row) {
    const std::size_t n = m_lzw->read(row, m_desc.width);
    return n == m_desc.width && m_lzw->state() != GifLzwReader::State::Broken &&
           indicesFit(row, n, m_colourCount);
}

Status GifStreamRows::readRows(std::uint32_t first, std::uint32_t count, RowBand& band) {
    const std::size_t width = m_info.width;
    if (m_interlaced && !m_lastPass) {
        const Status s = readEvenRows();
        m_needsWhole = s == Status::CorruptData;
        if (s != Status::Ok)
            return s;
    }
    if (m_rowsRoom < width * count) {
        m_rows = allocatePages(width * count);
        if (!m_rows)
            return Status::OutOfMemory;
        m_rowsRoom = width * count;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* const row = m_rows.get() + width * i;
        const std::uint32_t y = first + i;
        if (m_interlaced && y % 2 == 0) {
            std::memcpy(row, m_evenRows.get() + width * (y / 2), width);
            continue;
        }
        if (!frameRow(m_wider ? m_line.data() : row)) {
            m_needsWhole = true;
            return Status::CorruptData;
        }
        if (m_wider)
            std::memcpy(row, m_line.data(), width);
    }
    // Rows below the screen are read too: the picture is whole only if the data holds them.
    if (first + count == m_info.height)
        for (std::uint32_t y = m_info.height; y < m_desc.height; ++y)
            if ((!m_interlaced || y % 2 == 1) && !frameRow(m_line.data())) {
                m_needsWhole = true;
                return Status::CorruptData;
            }
    m_bytes.release(0, m_lzw->position());
    band.data = m_rows.get();
    band.stride = width;
    return Status::Ok;
}

}  // namespace

Status decodeGif(ByteSpan data, Pixmap& out, const Limits& limits) {
    SourceBytes bytes(data);
    return decodeGif(bytes, out, limits);
}

Status decodeGif(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    if (bytes.size() == 0)
        return Status::UnknownFormat;
    return decodeGifImpl(bytes, out, limits);
}

Status openGifRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    out.reset();
    if (bytes.size() == 0)
        return Status::UnknownFormat;
    std::unique_ptr<GifStreamRows> rows;
    if (Status s = GifStreamRows::open(bytes, limits, rows); s != Status::Ok)
        return s;
    if (!rows)
        return openDecoded(decodeGif, bytes, limits, out);
    out = std::move(rows);
    return Status::Ok;
}
}  // namespace zimg
