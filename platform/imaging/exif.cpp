#include "exif.h"

#include <cstring>

namespace zimg {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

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
        if (tiff.u16(entry + 2) != kTypeShort || tiff.u32(entry + 4) < 1)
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
    turned.iccProfile = std::move(image.iccProfile);

    // For each output pixel (x, y), the source pixel it comes from.
    const std::size_t bpp = static_cast<std::size_t>(bytesPerPixel(image.format));
    for (std::uint32_t y = 0; y < turned.height; ++y) {
        std::uint8_t* dst = turned.row(y);
        for (std::uint32_t x = 0; x < turned.width; ++x, dst += bpp) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; sy = y; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sx = x; sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(dst, image.row(sy) + sx * bpp, bpp);
        }
    }
    image = std::move(turned);
    return Status::Ok;
}

}  // namespace zimg
