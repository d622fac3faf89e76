/*
 * Reads the orientation value from IFD0 of an EXIF block and turns a pixmap to match it.
 * readExifOrientation drops an optional "Exif\0\0" prefix, takes the byte order from the TIFF
 * header, then walks IFD0's entries through TiffReader, checking each range with has() before u16
 * or u32 reads it. applyExifOrientation copies every pixel into a newly allocated pixmap along a
 * per-orientation linear map, then moves that pixmap over the input.
 */
#include "exif.h"

#include <cstddef>
#include <cstring>

namespace zimg {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

struct TiffReader {
    ByteSpan bytes;
    bool bigEndian = false;

    // Comparing count with size minus offset, after checking offset, cannot overflow: with size
    // 10, offset 8 and count 4, 4 <= 2 fails.
    bool has(std::size_t offset, std::size_t count) const
    {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    // Does no bounds check of its own; each caller has already checked the range with has().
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
    // The header's 8 bytes hold the byte-order mark, the number 42 and the offset of IFD0.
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
        // Entries are 12 bytes each after the 2-byte count: an IFD at 8 has entry 1 at 8 + 2 + 12
        // = 22.
        const std::size_t entry = ifd + 2 + i * 12;
        if (!tiff.has(entry, 12))
            return 1;
        if (tiff.u16(entry) != kOrientationTag)
            continue;
        // A SHORT value sits inline in the first two bytes of the value field at entry + 8.
        if (tiff.u16(entry + 2) != kTypeShort || tiff.u32(entry + 4) < 1)
            return 1;
        const std::uint16_t value = tiff.u16(entry + 8);
        // The first orientation entry decides; values such as 0 or 9 give 1.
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
    turned.iccProfile = std::move(image.iccProfile);

    // Output pixel (x, y) comes from source (sx, sy), both linear in x and y; walking an output
    // row is then a fixed step through the source.
    struct Map {
        int sxPerX, sxPerY, syPerX, syPerY;
        bool sxFromRight, syFromBottom;
    };
    // Entries 0 and 1 are never used, since those orientations returned above.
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
    // For orientation 6, stepX is -stride: one pixel right in the output is one row up in the
    // source, so output (x, y) comes from source (y, h - 1 - x).
    const std::ptrdiff_t stepX = m.sxPerX * bpp + m.syPerX * stride;
    for (std::uint32_t y = 0; y < turned.height; ++y) {
        const std::ptrdiff_t sx = sx0 + m.sxPerY * std::ptrdiff_t{y};
        const std::ptrdiff_t sy = sy0 + m.syPerY * std::ptrdiff_t{y};
        const std::uint8_t* src = image.data.get() + sy * stride + sx * bpp;
        std::uint8_t* dst = turned.row(y);
        for (std::uint32_t x = 0; x < turned.width; ++x, dst += bpp, src += stepX)
            std::memcpy(dst, src, static_cast<std::size_t>(bpp));
    }
    // The source's pixel buffer is freed here, replaced by the turned copy.
    image = std::move(turned);
    return Status::Ok;
}

}  // namespace zimg
