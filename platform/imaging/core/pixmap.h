// The decoded image as the codecs exchange it: one buffer of rows, a pixel format, and the
// colour data that travels with the pixels (palette, ICC profile).
#pragma once

#include "zimg/status.h"
#include "core/page_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zimg {

enum class PixelFormat : std::uint8_t {
    Gray8,
    GrayAlpha8,
    Rgb8,
    Rgba8,        // unassociated alpha, byte order R G B A
    Gray16,       // 16-bit samples are native-endian std::uint16_t
    GrayAlpha16,
    Rgb16,
    Rgba16,
    Indexed8,     // one byte per pixel into palette; transparency lives in the palette's alpha
};

int channelCount(PixelFormat format);
int bytesPerPixel(PixelFormat format);
bool hasAlphaChannel(PixelFormat format);
bool isSixteenBit(PixelFormat format);

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// True when the palette holds only opaque greys, each no darker than the one before: the form in
// which 8-bit grey images are kept where a format has no grey type (BMP), unlike the palettes a
// quantizer makes (GIF), whose dithered indices compress better left as they are.
bool isGreyRamp(const std::vector<Rgba>& palette);

// Limits a decoder checks before it allocates anything.
struct Limits {
    std::uint64_t maxPixels = std::uint64_t{1} << 28;   // 268 megapixels
    std::uint64_t maxBytes = std::uint64_t{4} << 30;    // 4 GiB of decoded samples
};

// How many pixels a picture has to a unit of length, across and down, as its file records them.
// With no unit the two values are the pixels' aspect ratio alone; zero values, nothing recorded.
struct Resolution {
    enum class Unit : std::uint8_t { None, Inch, Centimetre };
    double x = 0, y = 0;
    Unit unit = Unit::None;

    bool recorded() const { return x > 0 && y > 0; }
    // From pixels per metre, as BMP and PNG keep it: in inches where the value is a whole number
    // of dots per inch rounded to the metre, which is how nearly every writer came by it, else in
    // centimetres; none for zero or less.
    static Resolution perMetre(double x, double y);
    // A unit-less aspect ratio; none when the pixels are square, which is what readers assume.
    static Resolution aspect(double x, double y);
    // What a reader assumes of a picture that records none: 96 dots per inch; for an aspect
    // ratio alone, 96 across with the rows spaced by the ratio.
    Resolution orDefault() const;
    // In pixels per metre, rounded, for a recorded resolution with a unit.
    std::uint32_t xPerMetre() const;
    std::uint32_t yPerMetre() const;
    friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct Pixmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgba8;
    std::size_t stride = 0;  // bytes from one row to the next
    PageBuffer data;
    std::vector<Rgba> palette;               // Indexed8 only, at most 256 entries
    std::vector<std::uint8_t> iccProfile;    // empty when the source carried none
    // What else the picture carries, empty when the source had none (see tidyExif, tidyXmp).
    std::vector<std::uint8_t> exif;          // a TIFF-structured EXIF block, no "Exif" header
    std::vector<std::uint8_t> xmp;           // an XMP packet
    // PNG's own colour chunks, as their bodies; only a PNG is written with them again.
    std::vector<std::uint8_t> pngGamma, pngChromaticities, pngSrgb;
    Resolution resolution;

    std::uint8_t* row(std::uint32_t y) { return data.get() + y * stride; }
    const std::uint8_t* row(std::uint32_t y) const { return data.get() + y * stride; }
    std::size_t byteSize() const { return stride * height; }
    // True when some pixel is not fully opaque (checks the actual samples or palette use).
    bool hasTransparency() const;
};

// Allocates rows for width x height pixels of format, uninitialised, tightly packed.
// Checks the limits and every multiplication before the allocation.
Status allocatePixmap(Pixmap& pixmap, std::uint32_t width, std::uint32_t height,
                      PixelFormat format, const Limits& limits = {});

// Gives to what travels with the pixels of from: profile, EXIF, XMP, PNG colour chunks,
// resolution.
void copyCarried(const Pixmap& from, Pixmap& to);

// Checks width x height against the limits without allocating.
Status checkDimensions(std::uint64_t width, std::uint64_t height, const Limits& limits = {});

// Converts to another pixel format (8 <-> 16 bit, grey <-> colour, palette expansion, adding or
// dropping alpha). Dropping alpha composites onto white. Returns the source unchanged in format
// when it already matches (a deep copy).
Status convertPixmap(const Pixmap& source, PixelFormat target, Pixmap& out);
// The same for count rows of width pixels in format (with palette, for Indexed8), from src to dst.
Status convertRowsTo(const std::uint8_t* src, std::size_t srcStride, std::uint32_t width,
                     std::uint32_t count, PixelFormat format, const std::vector<Rgba>& palette,
                     PixelFormat target, std::uint8_t* dst, std::size_t dstStride);

// Read-only view of a file's bytes, as the decoders take them.
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace zimg
