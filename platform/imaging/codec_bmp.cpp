#include "codecs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace zimg {

namespace {

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,  // in an OS/2 2.x header this value means Huffman 1D instead
    kJpeg = 4,       // ... and this one RLE24
    kPng = 5,
    kAlphaBitfields = 6,
};

constexpr std::size_t kFileHeaderSize = 14;

std::uint16_t le16(ByteSpan d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t le32(ByteSpan d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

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

Status decodeIndexed(ByteSpan d, const Header& h, std::size_t rowBytes, Pixmap& out) {
    const int bits = h.bitCount;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits) - 1);
    for (std::uint32_t r = 0; r < out.height; ++r) {
        const std::uint8_t* src = d.data() + h.pixelOffset + r * rowBytes;
        std::uint8_t* dst = out.row(outputRow(h, r));
        if (bits == 8) {
            std::memcpy(dst, src, out.width);
            continue;
        }
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::size_t bit = std::size_t{x} * bits;
            const int shift = 8 - bits - static_cast<int>(bit % 8);
            dst[x] = static_cast<std::uint8_t>(src[bit / 8] >> shift) & mask;
        }
    }
    return Status::Ok;
}

Status decodeDirect(ByteSpan d, const Header& h, std::size_t rowBytes, Pixmap& out) {
    if (h.bitCount == 24) {
        for (std::uint32_t r = 0; r < out.height; ++r) {
            const std::uint8_t* src = d.data() + h.pixelOffset + r * rowBytes;
            std::uint8_t* dst = out.row(outputRow(h, r));
            for (std::uint32_t x = 0; x < out.width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
        return Status::Ok;
    }

    std::array<std::uint32_t, 4> masks = h.masks;
    const bool bitfields = h.compression == kBitfields || h.compression == kAlphaBitfields;
    if (!bitfields) {
        // The fixed layouts: X1R5G5B5 and X8R8G8B8. A later header's alpha mask is honoured only
        // when it names the whole fourth byte, the one layout writers agree on.
        const std::uint32_t alpha = h.bitCount == 32 && h.masks[3] == 0xFF000000u ? h.masks[3] : 0;
        masks = h.bitCount == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                 : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, alpha};
    }
    std::array<Channel, 4> channels;
    for (int i = 0; i < 4; ++i)
        if (!channels[i].set(masks[i]))
            return Status::CorruptData;

    const bool alpha = out.format == PixelFormat::Rgba8;
    const int step = out.format == PixelFormat::Rgba8 ? 4 : 3;
    // The fourth byte of a plain 32-bit pixel is alpha only by a later header's say-so, and many
    // writers say so while leaving it zero: such images are meant opaque. An explicit bit-field
    // alpha channel is taken at its word.
    const bool zeroAlphaMeansOpaque = !bitfields;
    bool anyAlpha = false;
    for (std::uint32_t r = 0; r < out.height; ++r) {
        const std::uint8_t* src = d.data() + h.pixelOffset + r * rowBytes;
        std::uint8_t* dst = out.row(outputRow(h, r));
        for (std::uint32_t x = 0; x < out.width; ++x, dst += step) {
            std::uint32_t v;
            if (h.bitCount == 16) {
                v = src[0] | src[1] << 8;
                src += 2;
            } else {
                v = le32(ByteSpan(src, 4), 0);
                src += 4;
            }
            dst[0] = channels[0](v, 0);
            dst[1] = channels[1](v, 0);
            dst[2] = channels[2](v, 0);
            if (alpha) {
                dst[3] = channels[3](v, 255);
                anyAlpha = anyAlpha || dst[3] != 0;
            }
        }
    }
    if (alpha && !anyAlpha && zeroAlphaMeansOpaque)
        for (std::uint32_t y = 0; y < out.height; ++y) {
            std::uint8_t* p = out.row(y);
            for (std::uint32_t x = 0; x < out.width; ++x)
                p[4 * x + 3] = 255;
        }
    return Status::Ok;
}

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

// Run-length data. Pixels the stream never reaches (skipped by a delta, an early end of line or
// of the bitmap) are left transparent, the rendering the BMP suite names as its reference. The
// stream only ever moves forwards through the rows in file order, so those pixels are the gaps
// between one command's pixels and the next's, few enough to be listed. A run that overruns its
// row is clipped there, as other readers do: every pixel inside the image is still drawn. A stream
// that ends before its end-of-bitmap marker, with rows still to come, is cut off and refused.
Status decodeRle(ByteSpan d, const Header& h, std::vector<Rgba> palette, Pixmap& out,
                 const Limits& limits) {
    const auto width = static_cast<std::uint32_t>(h.width);
    const auto height = static_cast<std::uint32_t>(h.height);
    if (!runsCanCover(d.size() - h.pixelOffset, width, height))
        return Status::CorruptData;
    Pixmap indices;
    if (Status s = allocatePixmap(indices, width, height, PixelFormat::Indexed8, limits);
        s != Status::Ok)
        return s;
    indices.palette = std::move(palette);
    std::memset(indices.data.get(), 0, indices.byteSize());

    // Positions count pixels in file order: fileRow * width + x.
    struct Gap {
        std::uint64_t from, to;
    };
    std::vector<Gap> gaps;
    const std::uint64_t end = std::uint64_t{width} * height;
    std::uint64_t drawnTo = 0;  // everything before this is drawn or in a gap

    const bool four = h.compression == kRle4;
    std::size_t at = h.pixelOffset;
    std::uint32_t x = 0;
    std::uint32_t fileRow = 0;
    auto position = [&] {
        return std::min(std::uint64_t{fileRow} * width + std::min(x, width), end);
    };
    auto skipTo = [&](std::uint64_t to) {
        if (to > drawnTo)
            gaps.push_back({drawnTo, to});
        drawnTo = std::max(drawnTo, to);
    };
    // Draws count pixels of the row from x on, those past its end dropped.
    auto draw = [&](std::uint32_t count, auto&& indexAt) {
        skipTo(position());
        std::uint8_t* row = indices.row(outputRow(h, fileRow));
        const std::uint32_t inside = x < width ? std::min(count, width - x) : 0;
        for (std::uint32_t i = 0; i < inside; ++i)
            row[x + i] = indexAt(i);
        x = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + count, width));
        drawnTo = position();
    };

    bool ended = false;
    while (fileRow < height) {
        if (at + 2 > d.size())
            break;
        const std::uint8_t count = d[at];
        const std::uint8_t value = d[at + 1];
        at += 2;
        if (count > 0) {
            draw(count, [&](std::uint32_t i) -> std::uint8_t {
                return four ? ((i & 1) ? value & 0x0F : value >> 4) : value;
            });
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++fileRow;
        } else if (value == 1) {  // end of bitmap
            ended = true;
            break;
        } else if (value == 2) {  // delta
            if (at + 2 > d.size())
                break;
            x = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + d[at], width));
            fileRow += d[at + 1];
            at += 2;
        } else {  // a literal run of value pixels, padded to an even byte count
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (at + bytes > d.size())
                break;
            const std::uint8_t* literal = d.data() + at;
            draw(value, [&](std::uint32_t i) -> std::uint8_t {
                const std::uint8_t b = literal[four ? i / 2 : i];
                return four ? ((i & 1) ? b & 0x0F : b >> 4) : b;
            });
            at += (bytes + 1) & ~std::size_t{1};
        }
    }
    // The data ran out with pixels still to draw and no marker saying they are meant empty.
    if (!ended && fileRow < height && position() < end)
        return Status::CorruptData;
    skipTo(end);

    if (gaps.empty()) {
        out = std::move(indices);
        return Status::Ok;
    }
    Pixmap rgba;
    if (Status s = convertPixmap(indices, PixelFormat::Rgba8, rgba); s != Status::Ok)
        return s;
    // The gaps' colour is no colour: transparent black, whatever index the canvas held there.
    for (const Gap& gap : gaps)
        for (std::uint64_t p = gap.from; p < gap.to;) {
            const auto fileRowOf = static_cast<std::uint32_t>(p / width);
            const auto first = static_cast<std::uint32_t>(p % width);
            const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, first + (gap.to - p)));
            std::memset(rgba.row(outputRow(h, fileRowOf)) + 4 * std::size_t{first}, 0,
                        4 * std::size_t{last - first});
            p += last - first;
        }
    out = std::move(rgba);
    return Status::Ok;
}

}  // namespace

Status decodeBmp(ByteSpan data, Pixmap& out, const Limits& limits) {
    Header h;
    if (Status s = readHeader(data, h); s != Status::Ok)
        return s;
    if (h.pixelOffset >= data.size())
        return Status::CorruptData;
    if (Status s = checkDimensions(h.width, h.height, limits); s != Status::Ok)
        return s;

    const std::uint16_t bits = h.bitCount;
    const std::uint32_t comp = h.compression;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    const bool rle = (comp == kRle8 && bits == 8) || (comp == kRle4 && bits == 4);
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

    std::vector<Rgba> palette;
    if (paletted)
        if (Status s = readPalette(data, h, palette); s != Status::Ok)
            return s;

    const auto width = static_cast<std::uint32_t>(h.width);
    const auto height = static_cast<std::uint32_t>(h.height);

    if (rle)
        return decodeRle(data, h, std::move(palette), out, limits);

    // Uncompressed: all rows must be there before anything is allocated. The last row may lack
    // its padding, which several writers leave off.
    const std::uint64_t rowBits = std::uint64_t{width} * bits;
    const std::uint64_t rowBytes = (rowBits + 31) / 32 * 4;
    const std::uint64_t needed = (std::uint64_t{height} - 1) * rowBytes + (rowBits + 7) / 8;
    if (needed > data.size() - h.pixelOffset)
        return Status::CorruptData;

    PixelFormat format = PixelFormat::Rgb8;
    if (paletted)
        format = PixelFormat::Indexed8;
    else if (bits != 24) {
        const bool bitfields = comp == kBitfields || comp == kAlphaBitfields;
        const bool alpha = bitfields ? h.masks[3] != 0 : (bits == 32 && h.masks[3] == 0xFF000000u);
        if (alpha)
            format = PixelFormat::Rgba8;
    }
    Pixmap image;
    if (Status s = allocatePixmap(image, width, height, format, limits); s != Status::Ok)
        return s;
    const Status status = paletted ? decodeIndexed(data, h, rowBytes, image)
                                   : decodeDirect(data, h, rowBytes, image);
    if (status != Status::Ok)
        return status;
    image.palette = std::move(palette);
    out = std::move(image);
    return Status::Ok;
}

namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// What the headers of a file we write say about its pixels.
struct BmpLayout {
    std::uint32_t infoSize;     // 40, or 108 where alpha masks are needed
    int bitsPerPixel;
    std::uint32_t compression;  // kRgb or kBitfields
    std::uint64_t offset;       // of the pixels: both headers and the colour table
    std::uint64_t pixelBytes;
};

// Fills in the file header and the part of the info header that every file we write shares; h
// holds both, zeroed.
void putHeaders(std::uint8_t* h, const Pixmap& image, const BmpLayout& layout) {
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, static_cast<std::uint32_t>(layout.offset + layout.pixelBytes));
    put32(h + 10, static_cast<std::uint32_t>(layout.offset));
    std::uint8_t* info = h + kFileHeaderSize;
    put32(info, layout.infoSize);
    put32(info + 4, image.width);
    put32(info + 8, image.height);  // positive: rows stored bottom-up
    put16(info + 12, 1);
    put16(info + 14, static_cast<std::uint32_t>(layout.bitsPerPixel));
    put32(info + 16, layout.compression);
    put32(info + 20, static_cast<std::uint32_t>(layout.pixelBytes));
    put32(info + 24, 2835);  // 72 dpi
    put32(info + 28, 2835);
}

std::uint8_t highestIndex(const Pixmap& indexed) {
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < indexed.height && highest < 255; ++y) {
        const std::uint8_t* in = indexed.row(y);
        highest = std::max(highest, *std::max_element(in, in + indexed.width));
    }
    return highest;
}

// The indices of every row, bottom-up, packed most significant bits first.
Status writeIndexRows(const Pixmap& image, int bits, std::uint64_t rowBytes, std::FILE* out) {
    std::vector<std::uint8_t> row(rowBytes, 0);
    const int perByte = 8 / bits;
    for (std::uint32_t y = image.height; y-- > 0;) {
        const std::uint8_t* src = image.row(y);
        if (bits == 8) {
            std::memcpy(row.data(), src, image.width);
        } else {
            std::fill(row.begin(), row.end(), 0);
            for (std::uint32_t x = 0; x < image.width; ++x)
                row[x / perByte] |= static_cast<std::uint8_t>(
                    src[x] << (8 - bits * (1 + static_cast<int>(x % perByte))));
        }
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size())
            return Status::CannotWrite;
    }
    return Status::Ok;
}

// An opaque palette picture keeps its palette: 8 bits per pixel, or 4 or 1 where its indices
// fit, a third or less of the 24-bit file. The table holds the entries up to the highest index
// in use (an index past the palette is black, as everywhere in the converter) and says so in
// its colours-used field, which every reader honours.
Status writePaletteBmp(const Pixmap& image, std::FILE* out) {
    const std::uint32_t entries = std::uint32_t{highestIndex(image)} + 1;
    const int bits = entries <= 2 ? 1 : entries <= 16 ? 4 : 8;
    const std::uint64_t rowBytes = (std::uint64_t{image.width} * bits + 31) / 32 * 4;
    const BmpLayout layout{40, bits, kRgb, kFileHeaderSize + 40 + 4 * std::uint64_t{entries},
                           rowBytes * image.height};
    if (layout.offset + layout.pixelBytes > std::numeric_limits<std::uint32_t>::max())
        return Status::TooLarge;

    std::vector<std::uint8_t> header(layout.offset, 0);
    std::uint8_t* h = header.data();
    putHeaders(h, image, layout);
    std::uint8_t* info = h + kFileHeaderSize;
    put32(info + 32, entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const Rgba c = i < image.palette.size() ? image.palette[i] : Rgba{0, 0, 0, 255};
        std::uint8_t* e = info + 40 + 4 * std::size_t{i};
        e[0] = c.b;
        e[1] = c.g;
        e[2] = c.r;
    }
    if (std::fwrite(h, 1, header.size(), out) != header.size())
        return Status::CannotWrite;
    return writeIndexRows(image, bits, rowBytes, out);
}

// The headers of a 24-bit file, or of a 32-bit one with alpha, whose masks only the 108-byte
// header can carry.
Status writeTrueColourHeaders(const Pixmap& image, const BmpLayout& layout, bool alpha,
                              std::FILE* out) {
    std::array<std::uint8_t, kFileHeaderSize + 108> header{};
    std::uint8_t* h = header.data();
    putHeaders(h, image, layout);
    if (alpha) {
        std::uint8_t* info = h + kFileHeaderSize;
        put32(info + 40, 0x00FF0000);
        put32(info + 44, 0x0000FF00);
        put32(info + 48, 0x000000FF);
        put32(info + 52, 0xFF000000);
        put32(info + 56, 0x73524742);  // 'sRGB'
    }
    return std::fwrite(h, 1, layout.offset, out) == layout.offset ? Status::Ok
                                                                  : Status::CannotWrite;
}

// One row of source as BGR, or BGRA with alpha; source is Gray8, Indexed8 (coloured through
// colours), Rgb8 or Rgba8.
void toBgrRow(const Pixmap& source, std::uint32_t y, const std::array<Rgba, 256>& colours,
              bool alpha, std::uint8_t* dst) {
    const std::uint8_t* src = source.row(y);
    const std::uint32_t width = source.width;
    switch (source.format) {
    case PixelFormat::Gray8:
        for (std::uint32_t x = 0; x < width; ++x, dst += 3)
            dst[0] = dst[1] = dst[2] = src[x];
        break;
    case PixelFormat::Indexed8:
        for (std::uint32_t x = 0; x < width; ++x, dst += alpha ? 4 : 3) {
            const Rgba c = colours[src[x]];
            dst[0] = c.b;
            dst[1] = c.g;
            dst[2] = c.r;
            if (alpha)
                dst[3] = c.a;
        }
        break;
    case PixelFormat::Rgba8:
        if (alpha) {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = src[3];
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
        break;
    default:  // Rgb8
        for (std::uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        break;
    }
}

}  // namespace

Status encodeBmp(const Pixmap& image, std::FILE* out) {
    if (!image.data || image.width == 0 || image.height == 0 || !out)
        return Status::InvalidArgument;
    if (image.width > std::numeric_limits<std::int32_t>::max() ||
        image.height > std::numeric_limits<std::int32_t>::max())
        return Status::TooLarge;

    // Transparency needs 32 bits with an alpha mask.
    const bool alpha = image.hasTransparency();
    if (image.format == PixelFormat::Indexed8 && !alpha && image.palette.size() <= 256)
        return writePaletteBmp(image, out);
    // The 8-bit layouts are turned into BMP rows on the fly; only the rarer ones take a
    // converted copy of the whole image first.
    const bool direct = image.format == PixelFormat::Rgb8 || image.format == PixelFormat::Rgba8 ||
                        image.format == PixelFormat::Gray8 ||
                        image.format == PixelFormat::Indexed8;
    Pixmap converted;
    const Pixmap* source = &image;
    if (!direct) {
        const PixelFormat format = alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8;
        if (Status s = convertPixmap(image, format, converted); s != Status::Ok)
            return s;
        source = &converted;
    }
    // An index past the palette shows black, as everywhere else in the converter.
    std::array<Rgba, 256> colours;
    colours.fill(Rgba{0, 0, 0, 255});
    if (source->format == PixelFormat::Indexed8)
        std::copy_n(image.palette.begin(), std::min<std::size_t>(image.palette.size(), 256),
                    colours.begin());

    const std::uint32_t infoSize = alpha ? 108 : 40;
    const int bytesPer = alpha ? 4 : 3;
    const std::uint64_t rowBytes = (std::uint64_t{image.width} * bytesPer + 3) / 4 * 4;
    const BmpLayout layout{infoSize, bytesPer * 8, alpha ? kBitfields : kRgb,
                           kFileHeaderSize + infoSize, rowBytes * image.height};
    if (layout.offset + layout.pixelBytes > std::numeric_limits<std::uint32_t>::max())
        return Status::TooLarge;
    if (Status s = writeTrueColourHeaders(image, layout, alpha, out); s != Status::Ok)
        return s;

    std::vector<std::uint8_t> row(rowBytes, 0);
    for (std::uint32_t y = image.height; y-- > 0;) {
        toBgrRow(*source, y, colours, alpha, row.data());
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size())
            return Status::CannotWrite;
    }
    return Status::Ok;
}

Status openBmpRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    return openDecoded(decodeBmp, bytes, limits, out);
}

Status encodeBmpRows(RowSource& source, std::FILE* out) {
    return withWholePicture(source, [&](const Pixmap& picture) { return encodeBmp(picture, out); });
}

}  // namespace zimg
