#include "codecs.h"
#include "core/byte_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace zimg {

namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// One image of the directory, measured from its own data: the directory's sizes and depths are
// often wrong, and a cursor keeps its hotspot where an icon keeps its depth.
struct Candidate {
    ByteSpan bytes;
    bool png = false;
    std::uint64_t pixels = 0;
    int depth = 0;
};

std::optional<Candidate> measure(ByteSpan entry) {
    Candidate c;
    c.bytes = entry;
    if (entry.size() >= 33 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), entry.begin())) {
        c.png = true;
        c.pixels = std::uint64_t{be32(&entry[16])} * be32(&entry[20]);
        static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const int colourType = entry[25];
        c.depth = entry[24] * (colourType < 7 ? kChannels[colourType] : 1);
        return c;
    }
    if (entry.size() < 40 || le32(&entry[0]) < 40)
        return std::nullopt;
    const auto width = static_cast<std::int32_t>(le32(&entry[4]));
    const auto doubled = static_cast<std::int32_t>(le32(&entry[8]));
    if (width <= 0 || doubled < 2)
        return std::nullopt;
    c.pixels = std::uint64_t(width) * std::uint64_t(doubled / 2);
    c.depth = le16(&entry[14]);
    return c;
}

// An entry's bitmap is a BMP without its file header, twice as tall as the image because the
// 1-bit AND mask follows the colour rows. It is decoded as a BMP of the top half, after which
// the mask supplies transparency unless the colour data carried real alpha.
Status decodeDibEntry(ByteSpan dib, Pixmap& out, const Limits& limits) {
    const std::uint32_t headerSize = le32(&dib[0]);
    if (headerSize > dib.size())
        return Status::CorruptData;
    const auto width = static_cast<std::uint32_t>(le32(&dib[4]));
    const auto height = static_cast<std::uint32_t>(le32(&dib[8])) / 2;
    const std::uint16_t bitCount = le16(&dib[14]);
    const std::uint32_t compression = le32(&dib[16]);
    const std::uint32_t colorsUsed = le32(&dib[32]);
    if (Status s = checkDimensions(width, height, limits); s != Status::Ok)
        return s;
    // Icon bitmaps are stored uncompressed; anything else is not an icon a system would draw.
    if (compression != 0 && compression != 3)
        return Status::CorruptData;

    // The pixel rows start after the header, the colour table and, with bit fields in a
    // 40-byte header, the three masks.
    std::uint64_t pixelStart = headerSize;
    if (bitCount <= 8)
        pixelStart += 4 * std::uint64_t(colorsUsed ? colorsUsed : 1u << bitCount);
    if (headerSize == 40 && compression == 3)
        pixelStart += 12;
    if (pixelStart > dib.size())
        return Status::CorruptData;

    // A 40-byte header becomes a 56-byte one so that the fourth byte of 32-bit pixels is read as
    // the alpha it is in icons; bit-field masks move into it from behind the header.
    std::vector<std::uint8_t> bmp;
    const bool widen = headerSize == 40;
    const std::size_t infoSize = widen ? 56 : headerSize;
    const std::size_t restStart = widen && compression == 3 ? 52 : headerSize;
    try {
        bmp.assign(14 + infoSize + (dib.size() - restStart), 0);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(&bmp[2], static_cast<std::uint32_t>(std::min<std::size_t>(bmp.size(), UINT32_MAX)));
    put32(&bmp[10], static_cast<std::uint32_t>(14 + infoSize + (pixelStart - restStart)));
    std::memcpy(&bmp[14], dib.data(), std::min<std::size_t>(headerSize, infoSize));
    put32(&bmp[14 + 8], height);
    if (widen) {
        put32(&bmp[14], 56);
        if (compression == 3) {
            std::memcpy(&bmp[14 + 40], &dib[40], 12);
        } else {
            put32(&bmp[14 + 40], 0x00FF0000);
            put32(&bmp[14 + 44], 0x0000FF00);
            put32(&bmp[14 + 48], 0x000000FF);
            put32(&bmp[14 + 52], 0xFF000000);
        }
    }
    std::memcpy(&bmp[14 + infoSize], dib.data() + restStart, dib.size() - restStart);

    Pixmap colour;
    if (Status s = decodeBmp(ByteSpan(bmp), colour, limits); s != Status::Ok)
        return s;
    colour.resolution = {};  // an icon's bitmap leaves its resolution fields unused

    // Real alpha: 32-bit rows whose fourth bytes are not all zero.
    const std::uint64_t xorRow = (std::uint64_t{width} * bitCount + 31) / 32 * 4;
    const std::uint64_t xorBytes = xorRow * height;
    bool hasAlpha = false;
    if (bitCount == 32 && pixelStart + xorBytes <= dib.size()) {
        const std::uint8_t* p = dib.data() + pixelStart;
        for (std::uint64_t i = 3; i < xorBytes && !hasAlpha; i += 4)
            hasAlpha = p[i] != 0;
    }
    const std::uint64_t maskRow = (std::uint64_t{width} + 31) / 32 * 4;
    const std::uint64_t maskStart = pixelStart + xorBytes;
    const bool maskPresent = maskStart + maskRow * height <= dib.size();
    if (hasAlpha || !maskPresent) {
        out = std::move(colour);
        return Status::Ok;
    }

    Pixmap rgba;
    if (Status s = convertPixmap(colour, PixelFormat::Rgba8, rgba); s != Status::Ok)
        return s;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* mask = dib.data() + maskStart + r * maskRow;
        std::uint8_t* row = rgba.row(height - 1 - r);
        for (std::uint32_t x = 0; x < width; ++x)
            if (mask[x / 8] & (0x80 >> (x % 8)))
                std::memset(row + 4 * x, 0, 4);  // masked pixels show the screen, not a colour
    }
    out = std::move(rgba);
    return Status::Ok;
}

}  // namespace

Status decodeIco(ByteSpan data, Pixmap& out, const Limits& limits) {
    if (data.size() < kDirectoryHeader || le16(&data[0]) != 0)
        return Status::CorruptData;
    const std::uint16_t type = le16(&data[2]);
    const std::size_t count = le16(&data[4]);
    if ((type != 1 && type != 2) || count == 0)
        return Status::CorruptData;
    if (kDirectoryHeader + count * kEntrySize > data.size())
        return Status::CorruptData;

    std::optional<Candidate> best;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data.data() + kDirectoryHeader + i * kEntrySize;
        const std::uint32_t size = le32(e + 8);
        const std::uint32_t offset = le32(e + 12);
        if (offset < kDirectoryHeader + count * kEntrySize || offset >= data.size() || size == 0)
            continue;
        // A size running past the end is cut to what is there; the decoder judges the rest.
        const std::size_t length = std::min<std::size_t>(size, data.size() - offset);
        const auto c = measure(data.subspan(offset, length));
        if (!c)
            continue;
        if (!best || c->pixels > best->pixels ||
            (c->pixels == best->pixels && c->depth > best->depth))
            best = c;
    }
    if (!best)
        return Status::CorruptData;
    return best->png ? decodePng(best->bytes, out, limits) : decodeDibEntry(best->bytes, out, limits);
}

Status decodeIco(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    // The directory, then the file as far as its furthest image reaches.
    const ByteSpan head = bytes.read(0, kDirectoryHeader);
    if (head.size() < kDirectoryHeader)
        return Status::CorruptData;
    const std::size_t count = le16(&head[4]);
    const ByteSpan directory = bytes.read(0, kDirectoryHeader + count * kEntrySize);
    if (directory.size() < kDirectoryHeader + count * kEntrySize)
        return Status::CorruptData;
    std::uint64_t extent = directory.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = directory.data() + kDirectoryHeader + i * kEntrySize;
        extent = std::max(extent, std::uint64_t{le32(e + 12)} + le32(e + 8));
    }
    return decodeIco(bytes.read(0, static_cast<std::size_t>(std::min(extent, bytes.size()))), out,
                     limits);
}

}  // namespace zimg
