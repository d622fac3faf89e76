#include "core/exif.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace zimg {

namespace {

struct TiffReader {
    ByteSpan bytes;
    bool bigEndian = false;

    bool has(std::size_t offset, std::size_t count) const
    {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    std::uint16_t u16(std::size_t offset) const
    {
        const std::uint8_t* p = bytes.data() + offset;
        return bigEndian ? std::uint16_t((p[0] << 8) | p[1]) : std::uint16_t((p[1] << 8) | p[0]);
    }
    std::uint32_t u32(std::size_t offset) const
    {
        const std::uint8_t* p = bytes.data() + offset;
        return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | p[3]
                         : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                               (std::uint32_t{p[1]} << 8) | p[0];
    }
};

}  // namespace

ExifOrientation readExifOrientation(ByteSpan exif)
{
    static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, 6) == 0)
        exif = exif.subspan(sizeof kExifHeader);

    TiffReader tiff{exif};
    if (!tiff.has(0, 8))
        return 1;
    if (exif[0] == 'I' && exif[1] == 'I')
        tiff.bigEndian = false;
    else if (exif[0] == 'M' && exif[1] == 'M')
        tiff.bigEndian = true;
    else
        return 1;
    if (tiff.u16(2) != 42)
        return 1;

    const std::size_t ifd = tiff.u32(4);
    if (!tiff.has(ifd, 2))
        return 1;
    const std::size_t entries = tiff.u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        if (!tiff.has(entry, 12))
            return 1;
        if (tiff.u16(entry) != kOrientationTag)
            continue;
        if (tiff.u16(entry + 2) != kTiffTypeShort || tiff.u32(entry + 4) < 1)
            return 1;
        const std::uint16_t value = tiff.u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

Status applyExifOrientation(Pixmap& image, ExifOrientation orientation)
{
    if (orientation < 2 || orientation > 8)
        return Status::Ok;
    if (!image.data)
        return Status::InvalidArgument;

    const bool swapsAxes = orientation >= 5;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    Pixmap turned;
    if (const Status s = allocatePixmap(turned, swapsAxes ? h : w, swapsAxes ? w : h, image.format);
        s != Status::Ok)
        return s;
    turned.palette = image.palette;
    copyCarried(image, turned);

    // Output pixel (x, y) comes from source (sx, sy), both linear in x and y; walking an output
    // row is then a fixed step through the source.
    struct Map {
        int sxPerX, sxPerY, syPerX, syPerY;
        bool sxFromRight, syFromBottom;
    };
    static constexpr Map kMaps[9] = {
        {}, {},
        {-1, 0, 0, 1, true, false},   // 2: mirrored left to right
        {-1, 0, 0, -1, true, true},   // 3: turned half round
        {1, 0, 0, -1, false, true},   // 4: mirrored top to bottom
        {0, 1, 1, 0, false, false},   // 5: transposed
        {0, 1, -1, 0, false, true},   // 6: turned a quarter clockwise
        {0, -1, -1, 0, true, true},   // 7: transversed
        {0, -1, 1, 0, true, false},   // 8: turned a quarter anticlockwise
    };
    const Map& m = kMaps[orientation];
    const auto bpp = static_cast<std::ptrdiff_t>(bytesPerPixel(image.format));
    const auto stride = static_cast<std::ptrdiff_t>(image.stride);
    const std::ptrdiff_t sx0 = m.sxFromRight ? std::ptrdiff_t{w} - 1 : 0;
    const std::ptrdiff_t sy0 = m.syFromBottom ? std::ptrdiff_t{h} - 1 : 0;
    const std::ptrdiff_t stepX = m.sxPerX * bpp + m.syPerX * stride;
    for (std::uint32_t y = 0; y < turned.height; ++y) {
        const std::ptrdiff_t sx = sx0 + m.sxPerY * std::ptrdiff_t{y};
        const std::ptrdiff_t sy = sy0 + m.syPerY * std::ptrdiff_t{y};
        const std::uint8_t* src = image.data.get() + sy * stride + sx * bpp;
        std::uint8_t* dst = turned.row(y);
        for (std::uint32_t x = 0; x < turned.width; ++x, dst += bpp, src += stepX)
            std::memcpy(dst, src, static_cast<std::size_t>(bpp));
    }
    image = std::move(turned);
    return Status::Ok;
}

namespace {

constexpr std::uint16_t kPixelXTag = 0xA002;
constexpr std::uint16_t kPixelYTag = 0xA003;

struct ExifEditor {
    std::vector<std::uint8_t>& bytes;
    bool bigEndian = false;
    bool orientationApplied = false;
    std::uint32_t width = 0, height = 0;
    std::size_t end = 8;  // one past the last byte a kept directory uses

    TiffReader reader() const { return {ByteSpan(bytes), bigEndian}; }
    void put(std::size_t at, std::uint32_t v, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + (bigEndian ? size - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Walks one directory and the ones it points to; depth bounds the chain
    // IFD0 -> EXIF or GPS -> interoperability, so that no loop of offsets can run for ever.
    bool walk(std::size_t ifd, int depth)
    {
        const TiffReader r = reader();
        if (depth > 2 || !r.has(ifd, 2))
            return false;
        const std::size_t count = r.u16(ifd);
        if (!r.has(ifd + 2, count * 12 + 4))
            return false;
        end = std::max(end, ifd + 2 + count * 12 + 4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = ifd + 2 + i * 12;
            const std::uint16_t tag = r.u16(entry);
            const std::uint16_t type = r.u16(entry + 2);
            const std::uint32_t n = r.u32(entry + 4);
            const std::uint64_t size = std::uint64_t{tiffTypeSize(type)} * n;
            if (size > 4) {
                const std::uint32_t at = r.u32(entry + 8);
                if (!r.has(at, size))
                    return false;
                end = std::max<std::size_t>(end, at + size);
            }
            const bool pointer = (depth == 0 && (tag == kExifIfdTag || tag == kGpsIfdTag)) ||
                                 (depth == 1 && tag == kInteropIfdTag);
            if (pointer && n == 1 && (type == 4 || type == 13) && !walk(r.u32(entry + 8), depth + 1))
                return false;
            if (depth == 0 && tag == kOrientationTag && type == kTiffTypeShort && n == 1 &&
                orientationApplied)
                put(entry + 8, 1, 2);
            if (depth == 1 && (tag == kPixelXTag || tag == kPixelYTag) && n == 1 &&
                (type == kTiffTypeShort || type == 4)) {
                const std::uint32_t v = tag == kPixelXTag ? width : height;
                if (type == 4 || v <= 0xFFFF)
                    put(entry + 8, v, type == 4 ? 4 : 2);
            }
        }
        if (depth == 0)
            put(ifd + 2 + count * 12, 0, 4);  // no next directory: the thumbnail's is dropped
        return true;
    }
};

}  // namespace

std::vector<std::uint8_t> tidyExif(ByteSpan exif, bool orientationApplied, std::uint32_t width,
                                   std::uint32_t height)
{
    static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, 6) == 0)
        exif = exif.subspan(sizeof kExifHeader);
    if (exif.size() < 8)
        return {};
    std::vector<std::uint8_t> bytes(exif.begin(), exif.end());
    ExifEditor editor{bytes};
    if (bytes[0] == 'M' && bytes[1] == 'M')
        editor.bigEndian = true;
    else if (bytes[0] != 'I' || bytes[1] != 'I')
        return {};
    editor.orientationApplied = orientationApplied;
    editor.width = width;
    editor.height = height;
    if (editor.reader().u16(2) != 42 || !editor.walk(editor.reader().u32(4), 0))
        return {};
    bytes.resize(editor.end);
    return bytes;
}

std::vector<std::uint8_t> tidyXmp(ByteSpan xmp, bool orientationApplied)
{
    std::string text(xmp.begin(), xmp.end());
    if (orientationApplied) {
        // Both spellings XMP allows: an attribute and an element.
        for (const char* open : {"tiff:Orientation=\"", "<tiff:Orientation>"}) {
            for (std::size_t at = text.find(open); at != std::string::npos;
                 at = text.find(open, at + 1)) {
                const std::size_t value = at + std::strlen(open);
                const std::size_t stop = text.find_first_not_of("0123456789", value);
                if (stop != std::string::npos && stop > value)
                    text.replace(value, stop - value, "1");
            }
        }
    }
    return {text.begin(), text.end()};
}

std::size_t tiffTypeSize(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: return 4;          // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

}  // namespace zimg
