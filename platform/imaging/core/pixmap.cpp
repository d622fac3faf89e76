/*
 * Describes the pixel formats, checks and allocates pixmaps, and converts pixel rows from one
 * format to another. A conversion first loads each source row into a scratch row of RGBA samples
 * as wide as the source's samples. It then stores that row in the target layout: compositing on
 * white when alpha is dropped, reducing colour to grey by luma, and widening or narrowing the
 * samples. Matching formats are copied row by row instead. convertPixmap builds its result aside
 * and assigns the output only on success. The Resolution helpers turn pixels per metre into
 * inches, centimetres or a bare aspect ratio, and back.
 */
#include "core/pixmap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace zimg {

// Samples per pixel; a value outside the enumerators falls out of the switch and gives 0.
int channelCount(PixelFormat format) {
    switch (format) {
    case PixelFormat::Gray8:
    case PixelFormat::Gray16:
    case PixelFormat::Indexed8:
        return 1;
    case PixelFormat::GrayAlpha8:
    case PixelFormat::GrayAlpha16:
        return 2;
    case PixelFormat::Rgb8:
    case PixelFormat::Rgb16:
        return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba16:
        return 4;
    }
    return 0;
}

bool isSixteenBit(PixelFormat format) {
    switch (format) {
    case PixelFormat::Gray16:
    case PixelFormat::GrayAlpha16:
    case PixelFormat::Rgb16:
    case PixelFormat::Rgba16:
        return true;
    default:
        return false;
    }
}

int bytesPerPixel(PixelFormat format) {
    return channelCount(format) * (isSixteenBit(format) ? 2 : 1);
}

bool hasAlphaChannel(PixelFormat format) {
    switch (format) {
    case PixelFormat::GrayAlpha8:
    case PixelFormat::Rgba8:
    case PixelFormat::GrayAlpha16:
    case PixelFormat::Rgba16:
        return true;
    default:
        return false;
    }
}

bool isGreyRamp(const std::vector<Rgba>& palette) {
    if (palette.empty())
        return false;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const Rgba& c = palette[i];
        // Equal neighbours pass, so greys 0, 0, 128 form a ramp while 128, 0 do not; an empty
        // palette was refused above.
        if (c.a != 255 || c.r != c.g || c.g != c.b || (i > 0 && c.r < palette[i - 1].r))
            return false;
    }
    return true;
}

bool Pixmap::hasTransparency() const {
    if (!data || width == 0 || height == 0)
        return false;
    if (format == PixelFormat::Indexed8) {
        // Marks which palette indices are not fully opaque; indices past the palette's end stay
        // false, so a stray index never counts as transparent.
        std::array<bool, 256> seeThrough{};
        bool any = false;
        for (std::size_t i = 0; i < palette.size() && i < 256; ++i) {
            seeThrough[i] = palette[i].a != 255;
            any = any || seeThrough[i];
        }
        // With no see-through entry no pixel can be see-through, so the rows are not scanned.
        if (!any)
            return false;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* p = row(y);
            for (std::uint32_t x = 0; x < width; ++x)
                if (seeThrough[p[x]])
                    return true;
        }
        return false;
    }
    if (!hasAlphaChannel(format))
        return false;
    const int channels = channelCount(format);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The alpha sample is the last of each pixel's channels, at x*channels+channels-1: 3 for
        // the first Rgba pixel, 1 for the first GrayAlpha pixel.
        if (isSixteenBit(format)) {
            const auto* p = reinterpret_cast<const std::uint16_t*>(row(y));
            for (std::uint32_t x = 0; x < width; ++x)
                if (p[std::size_t{x} * channels + channels - 1] != 0xFFFF)
                    return true;
        } else {
            const std::uint8_t* p = row(y);
            for (std::uint32_t x = 0; x < width; ++x)
                if (p[std::size_t{x} * channels + channels - 1] != 0xFF)
                    return true;
        }
    }
    return false;
}

// Zero in either dimension is a broken header rather than an oversized one, hence CorruptData.
Status checkDimensions(std::uint64_t width, std::uint64_t height, const Limits& limits) {
    if (width == 0 || height == 0)
        return Status::CorruptData;
    if (width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max())
        return Status::TooLarge;
    // Both factors fit in 32 bits, so the product fits in 64.
    if (width * height > limits.maxPixels)
        return Status::TooLarge;
    return Status::Ok;
}

Status allocatePixmap(Pixmap& pixmap, std::uint32_t width, std::uint32_t height,
                      PixelFormat format, const Limits& limits) {
    if (Status s = checkDimensions(width, height, limits); s != Status::Ok)
        return s;
    const std::uint64_t stride = std::uint64_t{width} * bytesPerPixel(format);
    // Guards stride * height against wrapping before it is formed; stride alone can pass 32 bits,
    // e.g. 2^32-1 pixels of Rgba16 is about 2^35 bytes a row.
    if (stride > std::numeric_limits<std::uint64_t>::max() / height)
        return Status::TooLarge;
    const std::uint64_t bytes = stride * height;
    // The byte count must fit both the caller's limit and size_t, which on a 32-bit build is far
    // narrower than 64 bits.
    if (bytes > limits.maxBytes || bytes > std::numeric_limits<std::size_t>::max())
        return Status::TooLarge;
    // Rows are tightly packed, stride being exactly width times bytes per pixel; the other fields
    // are set only once the allocation succeeded.
    pixmap.data = allocatePages(static_cast<std::size_t>(bytes));
    if (!pixmap.data)
        return Status::OutOfMemory;
    pixmap.width = width;
    pixmap.height = height;
    pixmap.format = format;
    pixmap.stride = static_cast<std::size_t>(stride);
    return Status::Ok;
}

namespace {

// Every conversion goes through one row of RGBA samples of type T, T being wide enough for the
// source; 8-bit sources stay 8-bit so the common cases do no extra work.
template <typename T>
constexpr std::uint32_t kMax = std::numeric_limits<T>::max();

// Expands one row into w RGBA quadruples of T, the source's own sample width; grey fills all three
// colour samples and missing alpha becomes T's maximum.
template <typename T>
void loadRow(const std::uint8_t* row, std::uint32_t w, PixelFormat format,
             const std::vector<Rgba>& palette, T* rgba) {
    const int channels = channelCount(format);
    if (format == PixelFormat::Indexed8) {
        const std::uint8_t* p = row;
        for (std::uint32_t x = 0; x < w; ++x) {
            Rgba c{0, 0, 0, 255};
            // An index with no palette entry becomes opaque black instead of reading past the
            // palette.
            if (p[x] < palette.size())
                c = palette[p[x]];
            rgba[4 * x] = c.r;
            rgba[4 * x + 1] = c.g;
            rgba[4 * x + 2] = c.b;
            rgba[4 * x + 3] = c.a;
        }
        return;
    }
    // Non-palette rows are read as T words in place, so T must match the source's sample width, as
    // convertRowsTo chooses it.
    const T* p = reinterpret_cast<const T*>(row);
    for (std::uint32_t x = 0; x < w; ++x, p += channels) {
        T* o = rgba + 4 * std::size_t{x};
        switch (channels) {
        case 1:
            o[0] = o[1] = o[2] = p[0];
            o[3] = static_cast<T>(kMax<T>);
            break;
        case 2:
            o[0] = o[1] = o[2] = p[0];
            o[3] = p[1];
            break;
        case 3:
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
            o[3] = static_cast<T>(kMax<T>);
            break;
        default:
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
            o[3] = p[3];
            break;
        }
    }
}

// Blends c over white with unassociated alpha a, rounded to nearest. For 8 bits, c=0 and a=128
// gives (0+255*127+127)/255 = 127; a=0 gives 255.
template <typename T>
T compositeOnWhite(T c, T a) {
    const std::uint64_t max = kMax<T>;
    return static_cast<T>((std::uint64_t{c} * a + max * (max - a) + max / 2) / max);
}

// Weights of 299, 587 and 114 per thousand, rounded to nearest by the added 500: pure red 255
// gives (76245+500)/1000 = 76.
template <typename T>
T luma(T r, T g, T b) {
    return static_cast<T>((std::uint64_t{r} * 299 + std::uint64_t{g} * 587 +
                           std::uint64_t{b} * 114 + 500) / 1000);
}

// Maps the extremes onto the extremes. Widening multiplies by 257, so 255 becomes 65535; narrowing
// divides by 257 rounded, so 32896 gives (32896+128)/257 = 128.
template <typename T, typename Out>
Out narrowOrWiden(T v) {
    if constexpr (sizeof(T) == sizeof(Out))
        return v;
    else if constexpr (sizeof(Out) == 2)
        return static_cast<Out>(v * 257u);
    else
        return static_cast<Out>((std::uint32_t{v} + 128u) / 257u);
}

// May overwrite the scratch row's colour samples while compositing, which does no harm because
// each row is loaded afresh.
template <typename T, typename Out>
void storeRow(T* rgba, std::uint32_t w, PixelFormat format, Out* o) {
    const int channels = channelCount(format);
    const bool alpha = hasAlphaChannel(format);
    for (std::uint32_t x = 0; x < w; ++x, o += channels) {
        T* s = rgba + 4 * std::size_t{x};
        // A target without alpha gets partly transparent pixels composited on white; opaque pixels
        // keep their exact values.
        if (!alpha && s[3] != kMax<T>) {
            s[0] = compositeOnWhite(s[0], s[3]);
            s[1] = compositeOnWhite(s[1], s[3]);
            s[2] = compositeOnWhite(s[2], s[3]);
        }
        if (channels <= 2) {
            // Pixels already grey keep their exact value; only coloured ones go through luma.
            const T grey = (s[0] == s[1] && s[1] == s[2]) ? s[0] : luma(s[0], s[1], s[2]);
            o[0] = narrowOrWiden<T, Out>(grey);
            if (alpha)
                o[1] = narrowOrWiden<T, Out>(s[3]);
        } else {
            o[0] = narrowOrWiden<T, Out>(s[0]);
            o[1] = narrowOrWiden<T, Out>(s[1]);
            o[2] = narrowOrWiden<T, Out>(s[2]);
            if (alpha)
                o[3] = narrowOrWiden<T, Out>(s[3]);
        }
    }
}

// The scratch row of width RGBA samples is the only allocation and is reused for every row; its
// failure is returned as OutOfMemory instead of thrown.
template <typename T>
Status convertRows(const std::uint8_t* src, std::size_t srcStride, std::uint32_t width,
                   std::uint32_t count, PixelFormat format, const std::vector<Rgba>& palette,
                   PixelFormat target, std::uint8_t* dst, std::size_t dstStride) {
    std::unique_ptr<T[]> rgba;
    try {
        rgba = std::make_unique_for_overwrite<T[]>(std::size_t{width} * 4);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    for (std::uint32_t y = 0; y < count; ++y) {
        loadRow(src + y * srcStride, width, format, palette, rgba.get());
        std::uint8_t* out = dst + y * dstStride;
        if (isSixteenBit(target))
            storeRow(rgba.get(), width, target, reinterpret_cast<std::uint16_t*>(out));
        else
            storeRow(rgba.get(), width, target, out);
    }
    return Status::Ok;
}

}  // namespace

// The palette is not among these; callers copy it where the format keeps one.
void copyCarried(const Pixmap& from, Pixmap& to) {
    to.iccProfile = from.iccProfile;
    to.exif = from.exif;
    to.xmp = from.xmp;
    to.pngGamma = from.pngGamma;
    to.pngChromaticities = from.pngChromaticities;
    to.pngSrgb = from.pngSrgb;
    to.resolution = from.resolution;
}

// NaN fails both comparisons, so NaN, zero or negative values give an empty resolution.
Resolution Resolution::perMetre(double x, double y) {
    if (!(x > 0 && y > 0))
        return {};
    const auto inInches = [](double v) { return std::round(v * 0.0254); };
    // A whole number of dots per inch is a whole number of dots per metre give or take one dot
    // (writers round or cut it): 0.0254 dots per inch.
    const auto whole = [&](double v) { return std::abs(v * 0.0254 - inInches(v)) < 0.026; };
    // For instance 72 dpi is 2834.6 per metre, written as 2835 or 2834. Both land within 0.026 of
    // 72 and come back as 72 per inch. 3000 per metre is 76.2 per inch, too far off, so it becomes
    // 30 per centimetre.
    if (whole(x) && whole(y))
        return {inInches(x), inInches(y), Unit::Inch};
    return {x / 100, y / 100, Unit::Centimetre};
}

// Square pixels record nothing, so aspect(1, 1) equals an empty resolution.
Resolution Resolution::aspect(double x, double y) {
    if (!(x > 0 && y > 0) || x == y)
        return {};
    return {x, y, Unit::None};
}

Resolution Resolution::orDefault() const {
    constexpr double kDefault = 96;
    if (!recorded())
        return {kDefault, kDefault, Unit::Inch};
    if (unit == Unit::None)
        return {kDefault, kDefault * y / x, Unit::Inch};
    return *this;
}

namespace {

// Inches divide by 0.0254, and any other unit is taken as centimetres times 100; 96 per inch gives
// 3779.5, rounded to 3780. The clamp to 0..2^31-1 makes huge values saturate instead of
// overflowing the cast.
std::uint32_t toPerMetre(double v, Resolution::Unit unit) {
    const double m = unit == Resolution::Unit::Inch ? v / 0.0254 : v * 100;
    return static_cast<std::uint32_t>(std::clamp(std::round(m), 0.0, 2147483647.0));
}

}  // namespace

std::uint32_t Resolution::xPerMetre() const { return toPerMetre(x, unit); }
std::uint32_t Resolution::yPerMetre() const { return toPerMetre(y, unit); }

// Indexed8 is produced only from Indexed8, since no palette is built here.
Status convertRowsTo(const std::uint8_t* src, std::size_t srcStride, std::uint32_t width,
                     std::uint32_t count, PixelFormat format, const std::vector<Rgba>& palette,
                     PixelFormat target, std::uint8_t* dst, std::size_t dstStride) {
    if (target == PixelFormat::Indexed8 && format != PixelFormat::Indexed8)
        return Status::InvalidArgument;
    // Copies width*bytesPerPixel bytes a row, so the two strides may differ; Indexed8 to Indexed8
    // takes this path.
    if (target == format) {
        const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(target);
        for (std::uint32_t y = 0; y < count; ++y)
            std::memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
        return Status::Ok;
    }
    // The scratch sample type follows the source: bytes for Indexed8 and the 8-bit formats, words
    // for the 16-bit ones.
    return isSixteenBit(format)
               ? convertRows<std::uint16_t>(src, srcStride, width, count, format, palette,
                                            target, dst, dstStride)
               : convertRows<std::uint8_t>(src, srcStride, width, count, format, palette, target,
                                           dst, dstStride);
}

Status convertPixmap(const Pixmap& source, PixelFormat target, Pixmap& out) {
    if (!source.data || source.width == 0 || source.height == 0)
        return Status::InvalidArgument;
    // No palette is made here: choosing one is the GIF encoder's business.
    if (target == PixelFormat::Indexed8 && source.format != PixelFormat::Indexed8)
        return Status::InvalidArgument;

    // Built aside so that out may be the source itself.
    Pixmap result;
    // No pixel or byte limit applies to a conversion; only allocatePixmap's overflow checks
    // remain.
    const Limits unlimited{std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max()};
    if (Status s = allocatePixmap(result, source.width, source.height, target, unlimited);
        s != Status::Ok)
        return s;
    copyCarried(source, result);

    if (target == source.format) {
        const std::size_t rowBytes = std::size_t{source.width} * bytesPerPixel(target);
        for (std::uint32_t y = 0; y < source.height; ++y)
            std::memcpy(result.row(y), source.row(y), rowBytes);
        // Only a copy in the same format keeps the palette; every conversion has a non-indexed
        // target, whose palette stays empty.
        result.palette = source.palette;
    } else {
        if (Status s = convertRowsTo(source.data.get(), source.stride, source.width,
                                     source.height, source.format, source.palette, target,
                                     result.data.get(), result.stride);
            s != Status::Ok)
            return s;
    }
    // out is assigned only here, so any failure above leaves it as it was.
    out = std::move(result);
    return Status::Ok;
}

}  // namespace zimg
