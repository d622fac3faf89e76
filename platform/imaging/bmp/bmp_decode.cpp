#include "codecs.h"
#include "bmp/bmp_format.h"
#include "core/byte_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace zimg {

namespace {

// One colour channel of a bit-field pixel: where it sits and how to widen it to 8 bits.
class Channel {
public:
    // False for a mask whose bits are not contiguous.
    bool set(std::uint32_t mask) {
        m_mask = mask;
        if (mask == 0)
            return true;
        m_shift = std::countr_zero(mask);
        m_bits = std::popcount(mask);
        if (std::countr_one(mask >> m_shift) != m_bits)
            return false;
        const std::uint64_t max = (std::uint64_t{1} << m_bits) - 1;
        if (m_bits <= 12) {
            m_table.resize(max + 1);
            for (std::uint64_t v = 0; v <= max; ++v)
                m_table[v] = static_cast<std::uint8_t>((v * 255 + max / 2) / max);
        }
        return true;
    }
    bool present() const { return m_mask != 0; }
    std::uint8_t operator()(std::uint32_t pixel, std::uint8_t absent) const {
        if (m_mask == 0)
            return absent;
        const std::uint32_t v = (pixel & m_mask) >> m_shift;
        if (!m_table.empty())
            return m_table[v];
        const std::uint64_t max = (std::uint64_t{1} << m_bits) - 1;
        return static_cast<std::uint8_t>((v * std::uint64_t{255} + max / 2) / max);
    }

private:
    std::uint32_t m_mask = 0;
    int m_shift = 0;
    int m_bits = 0;
    std::vector<std::uint8_t> m_table;
};

struct Header {
    std::uint32_t pixelOffset = 0;
    std::uint32_t infoSize = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;  // always positive here; see topDown
    bool topDown = false;
    std::uint16_t bitCount = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colorsUsed = 0;
    std::array<std::uint32_t, 4> masks{};  // R, G, B, A
    bool hasMasks = false;
    bool os2 = false;                      // OS/2 1.x: 3-byte palette entries
    std::size_t paletteStart = 0;
    Resolution resolution;
};

Status readHeader(ByteSpan d, Header& h) {
    if (d.size() < kFileHeaderSize + 4 || d[0] != 'B' || d[1] != 'M')
        return Status::CorruptData;
    h.pixelOffset = le32(d, 10);
    h.infoSize = le32(d, 14);
    if (h.infoSize < 12 || h.infoSize > d.size() - kFileHeaderSize)
        return Status::CorruptData;
    const std::size_t info = kFileHeaderSize;

    if (h.infoSize == 12) {
        h.os2 = true;
        h.width = le16(d, info + 4);
        h.height = le16(d, info + 6);
        h.bitCount = le16(d, info + 10);
        h.paletteStart = info + 12;
    } else if (h.infoSize < 16) {
        return Status::CorruptData;
    } else {
        const auto w = static_cast<std::int32_t>(le32(d, info + 4));
        const auto ht = static_cast<std::int32_t>(le32(d, info + 8));
        if (w <= 0 || ht == 0 || ht == std::numeric_limits<std::int32_t>::min())
            return Status::CorruptData;
        h.width = w;
        h.topDown = ht < 0;
        h.height = ht < 0 ? -std::int64_t{ht} : ht;
        h.bitCount = le16(d, info + 14);
        if (h.infoSize >= 20)
            h.compression = le32(d, info + 16);
        if (h.infoSize >= 32)
            h.resolution = Resolution::perMetre(static_cast<std::int32_t>(le32(d, info + 24)),
                                                static_cast<std::int32_t>(le32(d, info + 28)));
        if (h.infoSize >= 36)
            h.colorsUsed = le32(d, info + 32);
        // Header sizes between the Windows ones belong to OS/2 2.x, whose compression codes 3
        // and 4 mean Huffman and RLE24: no writer in use produces either, so neither is read.
        const bool windows = h.infoSize == 40 || h.infoSize == 52 || h.infoSize == 56 ||
                             h.infoSize >= 108;
        if (!windows && (h.compression == kBitfields || h.compression == kJpeg))
            return Status::CorruptData;
        h.paletteStart = info + h.infoSize;
        if (windows && h.infoSize >= 52) {
            for (int i = 0; i < 3; ++i)
                h.masks[i] = le32(d, info + 40 + 4 * i);
            if (h.infoSize >= 56)
                h.masks[3] = le32(d, info + 52);
            h.hasMasks = true;
        } else if (h.infoSize == 40 &&
                   (h.compression == kBitfields || h.compression == kAlphaBitfields)) {
            const int count = h.compression == kAlphaBitfields ? 4 : 3;
            if (h.paletteStart + 4 * count > d.size())
                return Status::CorruptData;
            for (int i = 0; i < count; ++i)
                h.masks[i] = le32(d, h.paletteStart + 4 * i);
            h.paletteStart += 4 * count;
            h.hasMasks = true;
        }
    }
    if (h.width == 0 || h.height == 0)
        return Status::CorruptData;
    return Status::Ok;
}

// Reads the colour table; too short a table is padded with black so that every index is valid.
Status readPalette(ByteSpan d, const Header& h, std::vector<Rgba>& palette) {
    const std::size_t capacity = std::size_t{1} << h.bitCount;
    std::size_t count = h.colorsUsed == 0 ? capacity : h.colorsUsed;
    if (count > capacity)
        return Status::CorruptData;
    const std::size_t entry = h.os2 ? 3 : 4;
    // Some writers leave out part of the table; the pixel offset says how much is really there.
    if (h.pixelOffset >= h.paletteStart)
        count = std::min(count, (h.pixelOffset - h.paletteStart) / entry);
    if (h.paletteStart + count * entry > d.size())
        return Status::CorruptData;
    palette.assign(capacity, Rgba{0, 0, 0, 255});
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = h.paletteStart + i * entry;
        palette[i] = Rgba{d[at + 2], d[at + 1], d[at], 255};
    }
    return Status::Ok;
}

std::uint32_t outputRow(const Header& h, std::uint32_t fileRow) {
    return h.topDown ? fileRow : static_cast<std::uint32_t>(h.height) - 1 - fileRow;
}

// One row of palette indices of bits each, most significant first, one byte per pixel.
void decodeIndexedRow(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, int bits) {
    if (bits == 8) {
        std::memcpy(dst, src, width);
        return;
    }
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits) - 1);
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t bit = std::size_t{x} * bits;
        const int shift = 8 - bits - static_cast<int>(bit % 8);
        dst[x] = static_cast<std::uint8_t>(src[bit / 8] >> shift) & mask;
    }
}

// Rows of 16, 24 or 32-bit pixels made RGB, or RGBA where the layout has alpha.
class DirectRows {
public:
    // CorruptData for a bit-field mask whose bits are not contiguous.
    Status set(const Header& h, PixelFormat format) {
        m_bitCount = h.bitCount;
        m_alpha = format == PixelFormat::Rgba8;
        if (m_bitCount == 24)
            return Status::Ok;
        std::array<std::uint32_t, 4> masks = h.masks;
        const bool bitfields = h.compression == kBitfields || h.compression == kAlphaBitfields;
        if (!bitfields) {
            // The fixed layouts: X1R5G5B5 and X8R8G8B8. A later header's alpha mask is honoured
            // only when it names the whole fourth byte, the one layout writers agree on.
            const std::uint32_t alpha =
                h.bitCount == 32 && h.masks[3] == 0xFF000000u ? h.masks[3] : 0;
            masks = h.bitCount == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                     : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, alpha};
        }
        // The fourth byte of a plain 32-bit pixel is alpha only by a later header's say-so, and
        // many writers say so while leaving it zero: such images are meant opaque. An explicit
        // bit-field alpha channel is taken at its word.
        m_zeroAlphaMeansOpaque = m_alpha && !bitfields;
        for (int i = 0; i < 4; ++i)
            if (!m_channels[i].set(masks[i]))
                return Status::CorruptData;
        return Status::Ok;
    }

    // Whether a picture whose every alpha sample is zero is opaque instead: then the alpha the
    // rows give must be replaced by 255, which takes knowing all of them.
    bool zeroAlphaMeansOpaque() const { return m_zeroAlphaMeansOpaque; }
    // Whether some pixel of a row has a nonzero alpha sample, in the one layout where that
    // matters (zeroAlphaMeansOpaque: alpha is the fourth byte).
    static bool anyAlphaIn(const std::uint8_t* src, std::uint32_t width) {
        for (std::uint32_t x = 0; x < width; ++x)
            if (src[4 * std::size_t{x} + 3] != 0)
                return true;
        return false;
    }

    // One row; returns whether some alpha sample came out nonzero (false without alpha). With
    // opaque, alpha is 255 throughout.
    bool decode(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                bool opaque = false) const {
        if (m_bitCount == 24) {
            for (std::uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
            return false;
        }
        const int step = m_alpha ? 4 : 3;
        bool anyAlpha = false;
        for (std::uint32_t x = 0; x < width; ++x, dst += step) {
            std::uint32_t v;
            if (m_bitCount == 16) {
                v = src[0] | src[1] << 8;
                src += 2;
            } else {
                v = le32(ByteSpan(src, 4), 0);
                src += 4;
            }
            dst[0] = m_channels[0](v, 0);
            dst[1] = m_channels[1](v, 0);
            dst[2] = m_channels[2](v, 0);
            if (m_alpha) {
                dst[3] = opaque ? 255 : m_channels[3](v, 255);
                anyAlpha = anyAlpha || dst[3] != 0;
            }
        }
        return anyAlpha;
    }

private:
    std::array<Channel, 4> m_channels;
    int m_bitCount = 24;
    bool m_alpha = false;
    bool m_zeroAlphaMeansOpaque = false;
};

// An uncompressed file's pixels as its headers describe them.
struct Uncompressed {
    PixelFormat format = PixelFormat::Rgb8;
    std::uint64_t rowBytes = 0;    // from one row of the file to the next
    std::uint64_t rowPayload = 0;  // the bytes of a row that hold pixels, where the last may end
    DirectRows direct;             // all but palette pictures
};

// Whether run-length data of streamBytes bytes could draw a fair share of width x height: every
// two bytes draw at most 255 pixels. A file cut off part-way keeps far more than
// 1/kMinCoverShare of that; an almost empty file claiming 16384 x 16384 would cost a gigabyte of
// transparent pixels. Areas up to kAreaAlwaysAllowed cost little enough to be shown whatever the
// data holds.
constexpr std::uint64_t kMinCoverShare = 64;
constexpr std::uint64_t kAreaAlwaysAllowed = std::uint64_t{1} << 20;

bool runsCanCover(std::uint64_t streamBytes, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t area = std::uint64_t{width} * height;
    return area <= kAreaAlwaysAllowed || streamBytes / 2 * 255 * kMinCoverShare >= area;
}

// What the headers say, checked in the order and with the statuses a decode gives. head holds the
// file's first bytes, at least the headers and the colour table (the whole file where it is
// shorter); fileSize is the whole file's. For run-length data rle is set and plan left alone.
Status examine(ByteSpan head, std::uint64_t fileSize, const Limits& limits, Header& h,
               std::vector<Rgba>& palette, bool& rle, Uncompressed& plan) {
    if (Status s = readHeader(head, h); s != Status::Ok)
        return s;
    if (h.pixelOffset >= fileSize)
        return Status::CorruptData;
    if (Status s = checkDimensions(h.width, h.height, limits); s != Status::Ok)
        return s;

    const std::uint16_t bits = h.bitCount;
    const std::uint32_t comp = h.compression;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    rle = (comp == kRle8 && bits == 8) || (comp == kRle4 && bits == 4);
    bool supported = false;
    if (paletted)
        supported = comp == kRgb || rle;
    else if (bits == 24)
        supported = comp == kRgb;
    else if (bits == 16 || bits == 32)
        supported = comp == kRgb || comp == kBitfields || comp == kAlphaBitfields;
    if (!supported)
        return comp == kJpeg || comp == kPng ? Status::UnknownFormat : Status::CorruptData;
    if ((comp == kBitfields || comp == kAlphaBitfields) && !h.hasMasks)
        return Status::CorruptData;

    if (paletted)
        if (Status s = readPalette(head, h, palette); s != Status::Ok)
            return s;
    if (rle)
        return Status::Ok;

    // Uncompressed: all rows must be there before anything is allocated. The last row may lack
    // its padding, which several writers leave off.
    const auto width = static_cast<std::uint32_t>(h.width);
    const std::uint64_t rowBits = std::uint64_t{width} * bits;
    plan.rowBytes = (rowBits + 31) / 32 * 4;
    plan.rowPayload = (rowBits + 7) / 8;
    const std::uint64_t needed =
        (static_cast<std::uint64_t>(h.height) - 1) * plan.rowBytes + plan.rowPayload;
    if (needed > fileSize - h.pixelOffset)
        return Status::CorruptData;

    plan.format = PixelFormat::Rgb8;
    if (paletted)
        plan.format = PixelFormat::Indexed8;
    else if (bits != 24) {
        const bool bitfields = comp == kBitfields || comp == kAlphaBitfields;
        const bool alpha = bitfields ? h.masks[3] != 0 : (bits == 32 && h.masks[3] == 0xFF000000u);
        if (alpha)
            plan.format = PixelFormat::Rgba8;
    }
    // The limits as the picture's allocation checks them, before anything is allocated.
    const std::uint64_t bytes =
        std::uint64_t{width} * bytesPerPixel(plan.format) * static_cast<std::uint64_t>(h.height);
    if (bytes > limits.maxBytes || bytes > std::numeric_limits<std::size_t>::max())
        return Status::TooLarge;
    if (!paletted)
        return plan.direct.set(h, plan.format);
    return Status::Ok;
}

// The rows of an uncompressed file, read from their place in the file as they are asked for:
// from the end backwards in the usual bottom-up file. What has been read is let go behind.
class BmpRows final : public RowSource {
public:
    BmpRows(SourceBytes& bytes, const Header& h, std::vector<Rgba> palette,
            const Uncompressed& plan)
        : m_bytes(bytes), m_h(h), m_plan(plan) {
        m_info.width = static_cast<std::uint32_t>(h.width);
        m_info.height = static_cast<std::uint32_t>(h.height);
        m_info.format = plan.format;
        m_info.palette = std::move(palette);
        m_info.resolution = h.resolution;
        m_stride = std::size_t{m_info.width} * bytesPerPixel(plan.format);
    }

    // Finds whether a picture whose zero alpha may mean opaque has any other: it reads ahead in
    // the order the rows are handed out until it meets one, the first row in practice, the whole
    // file only when every sample is zero.
    Status settleAlpha() {
        if (!m_plan.direct.zeroAlphaMeansOpaque())
            return Status::Ok;
        const std::uint32_t height = m_info.height;
        const auto rows = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(kScanBytes / m_plan.rowBytes, 1, height));
        for (std::uint32_t first = 0; first < height; first += rows) {
            const std::uint32_t count = std::min(rows, height - first);
            ByteSpan span;
            if (Status s = readFileRows(first, count, span); s != Status::Ok)
                return s;
            for (std::uint32_t i = 0; i < count; ++i)
                if (DirectRows::anyAlphaIn(span.data() + i * m_plan.rowBytes, m_info.width))
                    return Status::Ok;
            releaseBehind(first, count);
        }
        m_opaque = true;
        return Status::Ok;
    }

    std::optional<bool> knownTransparency() const override {
        // A BMP colour table has no alpha, and alpha forced opaque is no transparency.
        if (m_info.format != PixelFormat::Rgba8 || m_opaque)
            return false;
        return std::nullopt;
    }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override {
        ByteSpan span;
        if (Status s = readFileRows(first, count, span); s != Status::Ok)
            return s;
        if (m_band.size() < std::size_t{count} * m_stride)
            m_band.resize(std::size_t{count} * m_stride);
        // The span starts with the file row lowest in the file.
        const std::uint32_t lowest = fileRowOf(m_h.topDown ? first : first + count - 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* src =
                span.data() + (fileRowOf(first + i) - lowest) * m_plan.rowBytes;
            std::uint8_t* dst = m_band.data() + i * m_stride;
            if (m_info.format == PixelFormat::Indexed8)
                decodeIndexedRow(src, dst, m_info.width, m_h.bitCount);
            else
                m_plan.direct.decode(src, dst, m_info.width, m_opaque);
        }
        releaseBehind(first, count);
        band.data = m_band.data();
        band.stride = m_stride;
        return Status::Ok;
    }
    Status restart() override { return Status::Ok; }

private:
    static constexpr std::uint64_t kScanBytes = std::uint64_t{2} << 20;

    std::uint32_t fileRowOf(std::uint32_t y) const { return outputRow(m_h, y); }

    // The file's bytes of picture rows [first, first + count), which lie together in the file.
    Status readFileRows(std::uint32_t first, std::uint32_t count, ByteSpan& span) {
        const std::uint32_t lowest = fileRowOf(m_h.topDown ? first : first + count - 1);
        const std::uint64_t at = m_h.pixelOffset + lowest * m_plan.rowBytes;
        const std::uint64_t length =
            (count - std::uint64_t{1}) * m_plan.rowBytes + m_plan.rowPayload;
        span = m_bytes.read(at, static_cast<std::size_t>(length));
        // The size was checked at open: a short read is a file that has shrunk since.
        return span.size() == length ? Status::Ok : Status::CorruptData;
    }

    // Lets go of everything from the file's start (top-down) or end (bottom-up) up to and
    // including picture rows [first, first + count).
    void releaseBehind(std::uint32_t first, std::uint32_t count) {
        if (m_h.topDown) {
            const std::uint64_t end =
                m_h.pixelOffset + std::uint64_t{first + count} * m_plan.rowBytes;
            m_bytes.release(0, end);
        } else {
            const std::uint64_t at =
                m_h.pixelOffset + std::uint64_t{fileRowOf(first + count - 1)} * m_plan.rowBytes;
            m_bytes.release(at, m_bytes.size() - at);
        }
    }

    SourceBytes& m_bytes;
    Header m_h;
    Uncompressed m_plan;
    std::size_t m_stride = 0;
    bool m_opaque = false;  // every alpha sample is zero, which means opaque
    std::vector<std::uint8_t> m_band;
};

// One command of a run-length stream: a run of one value (two in RLE4, alternating), a literal
// run of pixels, the end of a line or of the bitmap, a delta; Cut where the file ends inside it.
struct RleCommand {
    enum Kind { Run, Literal, EndOfLine, EndOfBitmap, Delta, Cut } kind = Cut;
    std::uint32_t count = 0;  // pixels of a run or a literal
    std::uint8_t value = 0;   // a run's byte
    const std::uint8_t* literal = nullptr;
    std::uint8_t dx = 0, dy = 0;
    std::uint64_t next = 0;  // where the next command starts

    std::uint8_t index(std::uint32_t i, bool four) const {
        const std::uint8_t b = kind == Run ? value : literal[four ? i / 2 : i];
        return four ? ((i & 1) ? b & 0x0F : b >> 4) : b;
    }
};

RleCommand readCommand(SourceBytes& bytes, std::uint64_t at, bool four) {
    RleCommand c;
    const ByteSpan head = bytes.read(at, 2);
    if (head.size() < 2)
        return c;
    c.next = at + 2;
    if (head[0] > 0) {
        c.kind = RleCommand::Run;
        c.count = head[0];
        c.value = head[1];
    } else if (head[1] == 0) {
        c.kind = RleCommand::EndOfLine;
    } else if (head[1] == 1) {
        c.kind = RleCommand::EndOfBitmap;
    } else if (head[1] == 2) {
        const ByteSpan delta = bytes.read(at + 2, 2);
        if (delta.size() < 2)
            return c;
        c.kind = RleCommand::Delta;
        c.dx = delta[0];
        c.dy = delta[1];
        c.next = at + 4;
    } else {  // padded to an even byte count
        c.count = head[1];
        const std::size_t size = four ? (c.count + 1u) / 2 : c.count;
        const ByteSpan literal = bytes.read(at + 2, size);
        if (literal.size() < size)
            return c;
        c.kind = RleCommand::Literal;
        c.literal = literal.data();
        c.next = at + 2 + ((size + 1) & ~std::size_t{1});
    }
    return c;
}

// Run-length data, handed out a row at a time. Pixels the stream never reaches (skipped by a
// delta, an early end of line or of the bitmap) are left transparent, the rendering the BMP suite
// names as its reference; a run that overruns its row is clipped there, as other readers do. The
// stream only ever moves forwards through the rows in file order, so a first walk over it, read a
// piece at a time, notes where each file row's commands start and whether any pixel is left
// unpainted (the picture is RGBA then, else palette indices); each row is then drawn from its own
// commands as it is asked for, from the end of the stream backwards in the usual bottom-up file.
// A stream that ends before its end-of-bitmap marker with pixels still to draw is cut off, and
// one that paints no pixel at all holds no picture: both are refused.
class BmpRleRows final : public RowSource {
public:
    static Status open(SourceBytes& bytes, const Header& h, std::vector<Rgba> palette,
                       std::unique_ptr<BmpRleRows>& out) {
        if (!runsCanCover(bytes.size() - h.pixelOffset, static_cast<std::uint32_t>(h.width),
                          static_cast<std::uint32_t>(h.height)))
            return Status::CorruptData;
        std::unique_ptr<BmpRleRows> rows(new BmpRleRows(bytes, h));
        if (Status s = rows->walk(); s != Status::Ok)
            return s;
        Pixmap& info = rows->m_info;
        info.width = static_cast<std::uint32_t>(h.width);
        info.height = static_cast<std::uint32_t>(h.height);
        info.format = rows->m_gaps ? PixelFormat::Rgba8 : PixelFormat::Indexed8;
        info.resolution = h.resolution;
        rows->m_palette = std::move(palette);
        if (!rows->m_gaps)
            info.palette = rows->m_palette;
        out = std::move(rows);
        return Status::Ok;
    }

    std::optional<bool> knownTransparency() const override { return m_gaps; }
    // The colour table has an entry for every index the bits can hold.
    bool paletteCoversIndices() const override { return true; }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override {
        const std::size_t stride = std::size_t{m_info.width} * bytesPerPixel(m_info.format);
        if (m_band.size() < std::size_t{count} * stride)
            m_band.resize(std::size_t{count} * stride);
        std::uint64_t lowest = kNoStart, highest = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const RowStart start = m_starts[outputRow(m_h, first + i)];
            drawRow(start, m_band.data() + i * stride);
            if (start.offset != kNoStart) {
                lowest = std::min(lowest, start.offset);
                highest = std::max(highest, start.offset);
            }
        }
        // Rows come from the stream's end backwards in a bottom-up file, from its start onwards
        // in a top-down one; what lies behind is let go.
        if (!m_h.topDown && lowest != kNoStart)
            m_bytes.release(lowest, m_bytes.size() - lowest);
        else if (m_h.topDown && highest != 0)
            m_bytes.release(0, highest);
        band.data = m_band.data();
        band.stride = stride;
        return Status::Ok;
    }
    Status restart() override { return Status::Ok; }

private:
    static constexpr std::uint64_t kNoStart = ~std::uint64_t{0};
    // Where a file row's commands start, and at which pixel; kNoStart for a row the stream skips.
    struct RowStart {
        std::uint64_t offset = kNoStart;
        std::uint32_t x = 0;
    };

    BmpRleRows(SourceBytes& bytes, const Header& h)
        : m_bytes(bytes), m_h(h), m_four(h.compression == kRle4),
          m_width(static_cast<std::uint32_t>(h.width)) {}

    Status walk() {
        const auto height = static_cast<std::uint32_t>(m_h.height);
        try {
            m_starts.assign(height, RowStart{});
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        // No honest stream is longer than a two-byte run for every pixel and an end for every
        // row; one that goes on (no-op deltas, say) is no picture's.
        const std::uint64_t longest =
            (2 * std::uint64_t{m_width} + 2) * height + 2 + std::uint64_t{m_h.pixelOffset};
        constexpr std::uint64_t kLetGo = std::uint64_t{4} << 20;
        std::uint64_t at = m_h.pixelOffset, kept = at;
        std::uint32_t x = 0, fileRow = 0;
        std::uint64_t rowPainted = 0;
        bool painted = false, ended = false;
        m_starts[0] = {at, 0};
        const auto endRow = [&] {
            m_gaps = m_gaps || rowPainted < m_width;
            rowPainted = 0;
        };
        while (fileRow < height && !ended) {
            if (at > longest)
                return Status::CorruptData;
            if (at - kept >= kLetGo) {
                m_bytes.release(kept, at - kept);
                kept = at;
            }
            const RleCommand c = readCommand(m_bytes, at, m_four);
            switch (c.kind) {
            case RleCommand::Cut:
                ended = true;
                break;
            case RleCommand::EndOfBitmap:
                ended = true;
                m_ended = true;
                break;
            case RleCommand::Run:
            case RleCommand::Literal: {
                const std::uint32_t inside = x < m_width ? std::min(c.count, m_width - x) : 0;
                rowPainted += inside;
                painted = painted || inside > 0;
                x = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + c.count, m_width));
                break;
            }
            case RleCommand::EndOfLine:
            case RleCommand::Delta: {
                const std::uint32_t down = c.kind == RleCommand::Delta ? c.dy : 1;
                x = c.kind == RleCommand::Delta
                        ? static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + c.dx, m_width))
                        : 0;
                if (down == 0)
                    break;
                endRow();
                m_gaps = m_gaps || down > 1;  // rows skipped whole
                fileRow = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{fileRow} + down, height));
                if (fileRow < height)
                    m_starts[fileRow] = {c.next, x};
                break;
            }
            }
            at = c.next;
        }
        m_bytes.release(0, m_bytes.size());
        if (fileRow < height) {
            // The data ran out with pixels still to draw and no marker saying they are meant empty.
            if (!m_ended && (fileRow + 1 < height || x < m_width))
                return Status::CorruptData;
            endRow();
            m_gaps = m_gaps || fileRow + 1 < height;
        }
        return painted ? Status::Ok : Status::CorruptData;
    }

    // File row `start` belongs to, drawn into row: its pixels from its own commands, those the
    // stream skips transparent.
    void drawRow(RowStart start, std::uint8_t* row) {
        const bool rgba = m_info.format == PixelFormat::Rgba8;
        if (rgba)
            std::memset(row, 0, 4 * std::size_t{m_width});
        std::uint64_t at = start.offset;
        std::uint32_t x = start.x;
        while (at != kNoStart) {
            const RleCommand c = readCommand(m_bytes, at, m_four);
            if (c.kind == RleCommand::Delta && c.dy == 0) {
                x = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + c.dx, m_width));
            } else if (c.kind == RleCommand::Run || c.kind == RleCommand::Literal) {
                const std::uint32_t inside = x < m_width ? std::min(c.count, m_width - x) : 0;
                for (std::uint32_t i = 0; i < inside; ++i) {
                    const std::uint8_t index = c.index(i, m_four);
                    if (!rgba) {
                        row[x + i] = index;
                        continue;
                    }
                    const Rgba colour = m_palette[index];
                    std::uint8_t* p = row + 4 * std::size_t{x + i};
                    p[0] = colour.r;
                    p[1] = colour.g;
                    p[2] = colour.b;
                    p[3] = 255;
                }
                x = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + c.count, m_width));
            } else {
                return;  // the row ends
            }
            at = c.next;
        }
    }

    SourceBytes& m_bytes;
    Header m_h;
    bool m_four;
    std::uint32_t m_width;
    std::vector<RowStart> m_starts;  // per file row
    std::vector<Rgba> m_palette;     // an entry for every index
    bool m_gaps = false;
    bool m_ended = false;  // the stream ends with its end-of-bitmap marker
    std::vector<std::uint8_t> m_band;
};

// The headers and colour table, examined: read as far as the info header's size says they reach,
// with room for the masks and a full table after it, and no further. A header claiming more than
// kLargestHead is no writer's.
Status examineFile(SourceBytes& bytes, const Limits& limits, Header& h, std::vector<Rgba>& palette,
                   bool& rle, Uncompressed& plan) {
    constexpr std::uint64_t kLargestHead = 64 << 10;
    const ByteSpan start = bytes.read(0, kFileHeaderSize + 4);
    std::uint64_t headSize = bytes.size();
    if (start.size() == kFileHeaderSize + 4)
        headSize = std::min<std::uint64_t>(
            headSize, kFileHeaderSize + std::uint64_t{le32(start, 14)} + 16 + 4 * 256);
    if (headSize > kLargestHead)
        return Status::CorruptData;
    const ByteSpan head = bytes.read(0, static_cast<std::size_t>(headSize));
    if (head.size() != headSize)
        return Status::CorruptData;
    return examine(head, bytes.size(), limits, h, palette, rle, plan);
}

}  // namespace

Status decodeBmp(ByteSpan data, Pixmap& out, const Limits& limits) {
    SourceBytes bytes(data);
    return decodeBmp(bytes, out, limits);
}

Status decodeBmp(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    Header h;
    std::vector<Rgba> palette;
    bool rle = false;
    Uncompressed plan;
    if (Status s = examineFile(bytes, limits, h, palette, rle, plan); s != Status::Ok)
        return s;
    if (rle) {
        std::unique_ptr<BmpRleRows> rows;
        if (Status s = BmpRleRows::open(bytes, h, std::move(palette), rows); s != Status::Ok)
            return s;
        return readWholePicture(*rows, out);
    }

    const auto width = static_cast<std::uint32_t>(h.width);
    const auto height = static_cast<std::uint32_t>(h.height);
    // The rows and no more, as the header places them.
    const ByteSpan data = bytes.read(0, static_cast<std::size_t>(
                                            h.pixelOffset + height * plan.rowBytes));
    if (data.size() < h.pixelOffset + (height - std::uint64_t{1}) * plan.rowBytes + plan.rowPayload)
        return Status::CorruptData;
    Pixmap image;
    if (Status s = allocatePixmap(image, width, height, plan.format, limits); s != Status::Ok)
        return s;
    bool anyAlpha = false;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* src = data.data() + h.pixelOffset + r * plan.rowBytes;
        std::uint8_t* dst = image.row(outputRow(h, r));
        if (plan.format == PixelFormat::Indexed8)
            decodeIndexedRow(src, dst, width, h.bitCount);
        else
            anyAlpha = plan.direct.decode(src, dst, width) || anyAlpha;
    }
    if (plan.direct.zeroAlphaMeansOpaque() && !anyAlpha)
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* p = image.row(y);
            for (std::uint32_t x = 0; x < width; ++x)
                p[4 * x + 3] = 255;
        }
    image.palette = std::move(palette);
    image.resolution = h.resolution;
    out = std::move(image);
    return Status::Ok;
}

Status openBmpRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    Header h;
    std::vector<Rgba> palette;
    bool rle = false;
    Uncompressed plan;
    if (Status s = examineFile(bytes, limits, h, palette, rle, plan); s != Status::Ok)
        return s;
    if (rle) {
        std::unique_ptr<BmpRleRows> rows;
        if (Status s = BmpRleRows::open(bytes, h, std::move(palette), rows); s != Status::Ok)
            return s;
        out = std::move(rows);
        return Status::Ok;
    }
    auto rows = std::make_unique<BmpRows>(bytes, h, std::move(palette), plan);
    if (Status s = rows->settleAlpha(); s != Status::Ok)
        return s;
    out = std::move(rows);
    return Status::Ok;
}

}  // namespace zimg
