/*
 * Decodes a TIFF held in memory into a Pixmap with libtiff. decodeTiff rejects inputs shorter than
 * the 8-byte header, or when lazyTiff fails. decodeTiffImpl opens the bytes through memory
 * callbacks, reads and checks the layout, then takes one of two paths. The direct path reads 8- or
 * 16-bit samples, moving small palettes into the pixmap. Otherwise libtiff renders RGBA, which is
 * unpacked and narrowed. Afterwards the recorded orientation is applied, and resolution, ICC
 * profile, XMP and EXIF are carried over.
 */
#include "codecs.h"
#include "core/exif.h"
#include "tiff/tiff_exif.h"
#include "tiff/tiff_library.h"
#include "tiff/tiff_read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace zimg {

namespace {

// Renders through libtiff's 32-bit RGBA reader for layouts the direct path does not take. Each
// pixel is unpacked, alpha is unpremultiplied, and images without alpha are narrowed to grey or
// RGB.
Status readViaRgba(TIFF* tif, const Layout& l, Pixmap& image, const Limits& limits) {
    // libtiff writes its reason for refusing into this buffer, which it expects to hold 1024
    // chars.
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message))
        return Status::CorruptData;
    TIFFRGBAImage img{};
    // The 1 asks libtiff to stop at the first error rather than render the rest.
    if (!TIFFRGBAImageBegin(&img, tif, 1, message))
        return Status::CorruptData;
    // Ends the RGBA image on every return once Begin has succeeded, freeing what libtiff set up.
    struct Ender {
        TIFFRGBAImage* img;
        ~Ender() { TIFFRGBAImageEnd(img); }
    } ender{&img};
    // The stored raster, top row first: libtiff would apply only the flips among the
    // orientations, so turning the image upright is left to the caller, as for the other path.
    img.req_orientation = ORIENTATION_TOPLEFT;
    // Overriding the orientation libtiff read so that it equals the requested one means no flip is
    // done at all.
    img.orientation = ORIENTATION_TOPLEFT;

    Pixmap rgba;
    if (Status s = allocatePixmap(rgba, l.width, l.height, PixelFormat::Rgba8, limits);
        s != Status::Ok)
        return s;
    static_assert(sizeof(std::uint32_t) == 4);
    // TIFFRGBAImageGet fills width × height contiguous words, so padded rows would misplace
    // pixels.
    if (rgba.stride != std::size_t{l.width} * 4)
        return Status::InvalidArgument;
    auto* raster = reinterpret_cast<std::uint32_t*>(rgba.data.get());
    if (!TIFFRGBAImageGet(&img, raster, l.width, l.height))
        return Status::CorruptData;

    // libtiff packs ABGR into native 32-bit words, colour premultiplied by alpha.
    const bool alpha = img.alpha != 0;
    for (std::uint32_t y = 0; y < l.height; ++y) {
        std::uint8_t* p = rgba.row(y);
        const std::uint32_t* w = raster + std::size_t{y} * l.width;
        for (std::uint32_t x = 0; x < l.width; ++x, p += 4) {
            const std::uint32_t v = w[x];
            const auto a = static_cast<std::uint8_t>(TIFFGetA(v));
            p[0] = static_cast<std::uint8_t>(TIFFGetR(v));
            p[1] = static_cast<std::uint8_t>(TIFFGetG(v));
            p[2] = static_cast<std::uint8_t>(TIFFGetB(v));
            // Without an alpha channel, libtiff's A is ignored and every pixel is made opaque.
            p[3] = alpha ? a : 255;
            // Opaque pixels skip unpremultiplying, since their stored colour is already final.
            if (alpha && a != 255) {
                p[0] = unpremultiply<std::uint8_t>(p[0], a);
                p[1] = unpremultiply<std::uint8_t>(p[1], a);
                p[2] = unpremultiply<std::uint8_t>(p[2], a);
            }
        }
    }
    if (alpha) {
        image = std::move(rgba);
        return Status::Ok;
    }
    // Both grey photometrics become Gray8; MINISWHITE was already inverted by libtiff's renderer.
    const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK ||
                      l.photometric == PHOTOMETRIC_MINISWHITE;
    return convertPixmap(rgba, grey ? PixelFormat::Gray8 : PixelFormat::Rgb8, image);
}

Status decodeTiffImpl(ByteSpan data, Pixmap& out, const Limits& limits) {
    silenceLibraryWide();
    Diagnostics diagnostics;
    // Passes diagnostics and limits.maxBytes to libtiff's open options.
    auto options = quietOptions(&diagnostics, limits.maxBytes);
    if (!options)
        return Status::OutOfMemory;
    MemoryFile file{data, 0};
    TiffHandle tif(TIFFClientOpenExt("memory", "r", &file, memRead, memWrite, memSeek, memClose,
                                     memSize, memMap, memUnmap, options.get()));
    if (!tif)
        return Status::CorruptData;

    Layout layout;
    if (!readLayout(tif.get(), layout))
        return Status::CorruptData;
    // Checked against the limits before any pixel buffer is allocated.
    if (Status s = checkDimensions(layout.width, layout.height, limits); s != Status::Ok)
        return s;
    // Zero samples or zero bits per sample cannot describe any pixel.
    if (layout.samples == 0 || layout.bits == 0)
        return Status::CorruptData;

    Pixmap image;
    if (readsDirectly(layout)) {
        if (Status s = allocatePixmap(image, layout.width, layout.height, directFormat(layout),
                                      limits);
            s != Status::Ok)
            return s;
        ColourMap map;
        // Palettes of up to 8 bits become the pixmap's own palette, and the map is emptied so
        // readDirect keeps indices; deeper palettes pass the map to readDirect.
        if (layout.photometric == PHOTOMETRIC_PALETTE) {
            if (!readColourMap(tif.get(), layout, map))
                return Status::CorruptData;
            if (layout.bits <= 8) {
                narrowPalette(layout, map, image.palette);
                map = {};
            }
        }
        // deepOutput selects 16-bit samples; otherwise samples are 8-bit.
        const Status s = deepOutput(layout)
                             ? readDirect<std::uint16_t>(tif.get(), layout, map, image, limits)
                             : readDirect<std::uint8_t>(tif.get(), layout, map, image, limits);
        if (s != Status::Ok)
            return s;
    } else if (!readsViaRgba(layout)) {
        return Status::UnknownFormat;
    } else if (Status s = readViaRgba(tif.get(), layout, image, limits); s != Status::Ok) {
        return s;
    }
    // An error libtiff reported while reading rejects the image even when every read call
    // succeeded.
    if (diagnostics.error)
        return Status::CorruptData;

    // A scanner or camera may record its turn instead of turning the pixels; the TIFF tag has
    // the values that EXIF later took over. Every output is written upright.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    // When the tag is absent, libtiff supplies its default, top-left, so the image stays as
    // stored.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    image.resolution = readResolution(tif.get());
    if (Status s = applyExifOrientation(image, orientation); s != Status::Ok)
        return s;

    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    // The profile is copied because libtiff's pointer belongs to the handle, which closes when tif
    // leaves scope.
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(icc);
        image.iccProfile.assign(bytes, bytes + iccSize);
    }
    std::uint32_t xmpSize = 0;
    void* xmp = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp && xmpSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(xmp);
        image.xmp = tidyXmp(ByteSpan(bytes, xmpSize), true);
    }
    // EXIF is read from the raw bytes rather than through tif. The width and height passed are
    // those after turning, so they describe the upright image.
    image.exif = tidyExif(exifFromTiff(data), true, image.width, image.height);
    out = std::move(image);
    return Status::Ok;
}

}  // namespace

Status decodeTiff(ByteSpan data, Pixmap& out, const Limits& limits) {
    // Eight bytes is the TIFF header: byte order, magic number and first directory offset.
    if (data.size() < 8 || !lazyTiff())
        return Status::UnknownFormat;
    return decodeTiffImpl(data, out, limits);
}

}  // namespace zimg
