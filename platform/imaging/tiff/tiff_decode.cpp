#include "codecs.h"
#include "core/exif.h"
#include "core/lazy_library.h"
#include "core/parallel.h"
#include "tiff/tiff_exif.h"
#include "tiff/tiff_lzw.h"

#include <tiffio.h>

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

#include <sys/types.h>

namespace zimg {

namespace {

#define TIFF_FUNCTIONS(F, tag)                                                                   \
    F(tag, TIFFClientOpenExt) F(tag, TIFFClose) F(tag, TIFFComputeStrip) F(tag, TIFFComputeTile)  \
    F(tag, TIFFFlush) F(tag, TIFFGetField) F(tag, TIFFGetFieldDefaulted) F(tag, TIFFIsBigEndian)  \
    F(tag, TIFFIsTiled) F(tag, TIFFOpenOptionsAlloc) F(tag, TIFFOpenOptionsFree)                  \
    F(tag, TIFFOpenOptionsSetErrorHandlerExtR) F(tag, TIFFOpenOptionsSetMaxSingleMemAlloc)        \
    F(tag, TIFFOpenOptionsSetWarningHandlerExtR) F(tag, TIFFRGBAImageBegin)                       \
    F(tag, TIFFRGBAImageEnd) F(tag, TIFFRGBAImageGet) F(tag, TIFFRGBAImageOK)                     \
    F(tag, TIFFReadEncodedStrip) F(tag, TIFFReadEncodedTile) F(tag, TIFFSetErrorHandler)          \
    F(tag, TIFFSetField) F(tag, TIFFSetWarningHandler) F(tag, TIFFStripSize) F(tag, TIFFTileSize) \
    F(tag, TIFFWriteRawStrip)

#ifdef ZIMG_LIBTIFF_FILE
ZIMG_OPENED_LIBRARY(Tiff, TIFF_FUNCTIONS, ZIMG_LIBTIFF_FILE)
#else
ZIMG_LINKED_LIBRARY(Tiff, TIFF_FUNCTIONS)
#endif

// libtiff talks on stderr unless told otherwise; a broken file is reported through our status.
// Some of its decoders report a broken stream only through the error handler and still return
// success (CCITT fax data does), so the handler keeps a note that the reading code checks.
struct Diagnostics {
    bool error = false;
};

int noteError(TIFF*, void* user, const char*, const char*, va_list) {
    if (user)
        static_cast<Diagnostics*>(user)->error = true;
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

void silenceLibraryWide() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

std::unique_ptr<TIFFOpenOptions, OptionsDeleter> quietOptions(Diagnostics* diagnostics,
                                                              std::uint64_t maxAlloc) {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteError, diagnostics);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(std::min(maxAlloc, cap)));
    return options;
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct MemoryFile {
    ByteSpan data;
    std::uint64_t pos = 0;
};

tmsize_t memRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0 || f->pos >= f->data.size())
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                     f->data.size() - f->pos);
    std::memcpy(buffer, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memWrite(thandle_t, void*, tmsize_t) {
    return -1;
}

// A seek in a file of size bytes that libtiff reads through the client functions. Seeking past
// the end is allowed, as with a file; reads there return nothing.
toff_t seekIn(std::uint64_t& pos, std::uint64_t size, toff_t offset, int whence) {
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = pos;
    else if (whence == SEEK_END)
        base = size;
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    if (offset > std::numeric_limits<std::uint64_t>::max() - base)
        return static_cast<toff_t>(-1);
    pos = base + offset;
    return pos;
}

toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    return seekIn(f->pos, f->data.size(), offset, whence);
}

int memClose(thandle_t) {
    return 0;
}

toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->data.size();
}

int memMap(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    // libtiff only reads through the mapping of a file opened for reading.
    *base = const_cast<std::uint8_t*>(f->data.data());
    *size = f->data.size();
    return 1;
}

void memUnmap(thandle_t, void*, toff_t) {}

// Facts of directory 0 that decide how it is read.
struct Layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t inkSet = INKSET_CMYK;
    std::uint16_t extraCount = 0;
    std::uint16_t alphaKind = EXTRASAMPLE_UNSPECIFIED;  // of the first extra sample
    bool tiled = false;
    double low = 0, high = 1;  // the range that floating-point samples span from black to full
};

bool readLayout(TIFF* tif, Layout& l) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
        return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &l.inkSet);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    std::uint16_t* kinds = nullptr;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &l.extraCount, &kinds) &&
        l.extraCount > 0 && kinds)
        l.alphaKind = kinds[0];
    l.tiled = TIFFIsTiled(tif) != 0;
    double low = 0, high = 0;
    if (l.sampleFormat == SAMPLEFORMAT_IEEEFP && TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &low) &&
        TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &high) && std::isfinite(low) &&
        std::isfinite(high) && high > low) {
        l.low = low;
        l.high = high;
    }
    return true;
}

int colourChannels(const Layout& l) {
    switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
        return 1;
    case PHOTOMETRIC_RGB:
        return 3;
    case PHOTOMETRIC_SEPARATED:
        return 4;
    default:
        return 0;
    }
}

// CMYK is shown opaque whatever its extra samples say, as libtiff's own reader shows it. The
// extra-samples tag may claim an alpha that the samples per pixel leave no room for; the samples
// decide.
bool hasAlpha(const Layout& l) {
    return l.photometric != PHOTOMETRIC_PALETTE && l.photometric != PHOTOMETRIC_SEPARATED &&
           l.extraCount > 0 && l.samples > colourChannels(l) &&
           (l.alphaKind == EXTRASAMPLE_ASSOCALPHA || l.alphaKind == EXTRASAMPLE_UNASSALPHA);
}

// Grey, palette, RGB and CMYK images are read sample by sample: that keeps 16 bits, unassociated
// alpha and palettes exactly, where libtiff's RGBA reader premultiplies and narrows (and knows no
// RGB below 8 bits, no 16-bit CMYK, no depth other than 1, 2, 4, 8 and 16 bits, no signed or
// floating-point samples). Unsigned samples of 1 to 32 bits are scaled to 8 bits (up to 8) or 16;
// signed ones of 8, 16 or 32 bits are shifted up by half their range first, so that the most
// negative value is black, as ImageMagick shows them; floating-point ones of 16, 32 or 64 bits
// are clamped to their range (SMinSampleValue to SMaxSampleValue, else 0 to 1) and given 16 bits.
// Palette indices up to 16 bits are looked up in the colour map.
bool sampleFormatReadable(const Layout& l) {
    switch (l.sampleFormat) {
    case SAMPLEFORMAT_UINT:
        return l.bits >= 1 && l.bits <= 32 && (l.photometric != PHOTOMETRIC_PALETTE || l.bits <= 16);
    case SAMPLEFORMAT_INT:
        return (l.bits == 8 || l.bits == 16 || l.bits == 32) &&
               l.photometric != PHOTOMETRIC_PALETTE;
    case SAMPLEFORMAT_IEEEFP:
        return (l.bits == 16 || l.bits == 32 || l.bits == 64) &&
               l.photometric != PHOTOMETRIC_PALETTE;
    default:
        return false;
    }
}

bool readsDirectly(const Layout& l) {
    const int colour = colourChannels(l);
    if (colour == 0 || !sampleFormatReadable(l))
        return false;
    if (l.samples < colour || l.samples > colour + l.extraCount)
        return false;
    if (l.photometric == PHOTOMETRIC_SEPARATED && l.inkSet != INKSET_CMYK)
        return false;
    if (l.compression == COMPRESSION_OJPEG)
        return false;
    return l.planar == PLANARCONFIG_CONTIG || l.planar == PLANARCONFIG_SEPARATE;
}

// Signed, floating-point or deep palette samples that the direct reader does not take would
// come out of libtiff's RGBA reader as unsigned bit patterns: wrong pixels, so they are refused.
// Its own log-luminance models are the exception: libtiff decodes those to colours itself.
bool readsViaRgba(const Layout& l) {
    if (l.photometric == PHOTOMETRIC_LOGLUV || l.photometric == PHOTOMETRIC_LOGL)
        return true;
    return l.sampleFormat == SAMPLEFORMAT_UINT || l.sampleFormat == SAMPLEFORMAT_VOID;
}

// Directly read images of more than 8 bits per sample, or floating-point ones, come out in 16.
bool deepOutput(const Layout& l) {
    return l.bits > 8 || l.sampleFormat == SAMPLEFORMAT_IEEEFP;
}

template <typename T>
constexpr std::uint32_t kFull = std::numeric_limits<T>::max();

template <typename T>
T unpremultiply(T c, T a) {
    if (a == 0)
        return 0;
    const std::uint64_t v = (std::uint64_t{c} * kFull<T> + a / 2) / a;
    return static_cast<T>(std::min<std::uint64_t>(v, kFull<T>));
}

// A colour map of 16-bit values, for palettes of more than 8 bits, which are read as 16-bit RGB.
struct ColourMap {
    const std::uint16_t* r = nullptr;
    const std::uint16_t* g = nullptr;
    const std::uint16_t* b = nullptr;
    bool eightBit = false;  // the writer stored 8-bit values in the 16-bit fields
};

// Turns one row of the file's samples (gathered contiguous: colour channels, then the extras)
// into the output pixel format.
template <typename T>
void convertRow(const Layout& l, const ColourMap& map, const T* in, T* out, std::uint32_t width) {
    const int colour = colourChannels(l);
    const bool alpha = hasAlpha(l);
    const bool associated = alpha && l.alphaKind == EXTRASAMPLE_ASSOCALPHA;
    const std::size_t step = l.samples;
    constexpr std::uint64_t full = kFull<T>;
    for (std::uint32_t x = 0; x < width; ++x, in += step) {
        const T a = alpha ? in[colour] : static_cast<T>(full);
        auto colourOf = [&](T c) { return associated ? unpremultiply<T>(c, a) : c; };
        switch (l.photometric) {
        case PHOTOMETRIC_PALETTE:
            if (map.r) {
                const auto wide = [&map](std::uint16_t v) {
                    return static_cast<T>(map.eightBit ? v * 257 : v);
                };
                *out++ = wide(map.r[in[0]]);
                *out++ = wide(map.g[in[0]]);
                *out++ = wide(map.b[in[0]]);
            } else {
                *out++ = in[0];
            }
            break;
        case PHOTOMETRIC_MINISWHITE:
            *out++ = colourOf(static_cast<T>(full - in[0]));
            break;
        case PHOTOMETRIC_MINISBLACK:
            *out++ = colourOf(in[0]);
            break;
        case PHOTOMETRIC_RGB:
            *out++ = colourOf(in[0]);
            *out++ = colourOf(in[1]);
            *out++ = colourOf(in[2]);
            break;
        default: {  // CMYK, by the plain formula
            const std::uint64_t k = full - in[3];
            for (int i = 0; i < 3; ++i)
                *out++ = colourOf(static_cast<T>(((full - in[i]) * k + full / 2) / full));
            break;
        }
        }
        if (alpha)
            *out++ = a;
    }
}

PixelFormat directFormat(const Layout& l) {
    if (l.photometric == PHOTOMETRIC_PALETTE)
        return l.bits <= 8 ? PixelFormat::Indexed8 : PixelFormat::Rgb16;
    const bool grey = colourChannels(l) == 1;
    const bool alpha = hasAlpha(l);
    if (deepOutput(l)) {
        if (grey)
            return alpha ? PixelFormat::GrayAlpha16 : PixelFormat::Gray16;
        return alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16;
    }
    if (grey)
        return alpha ? PixelFormat::GrayAlpha8 : PixelFormat::Gray8;
    return alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8;
}

bool readColourMap(TIFF* tif, const Layout& l, ColourMap& map) {
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &map.r, &map.g, &map.b) || !map.r || !map.g || !map.b)
        return false;
    // Some writers store 8-bit values in the 16-bit fields; a map with no value above 255 is
    // taken as one of those, as libtiff's own reader does.
    const std::size_t entries = std::size_t{1} << l.bits;
    map.eightBit = true;
    for (std::size_t i = 0; i < entries && map.eightBit; ++i)
        map.eightBit = map.r[i] < 256 && map.g[i] < 256 && map.b[i] < 256;
    return true;
}

// The colour map as 8-bit colours, for palettes of up to 8 bits.
void narrowPalette(const Layout& l, const ColourMap& map, std::vector<Rgba>& palette) {
    const std::size_t entries = std::size_t{1} << l.bits;
    auto narrow = [&map](std::uint16_t v) {
        return static_cast<std::uint8_t>(map.eightBit ? v : std::uint32_t{v} * 255 / 65535);
    };
    palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i)
        palette[i] = {narrow(map.r[i]), narrow(map.g[i]), narrow(map.b[i]), 255};
}

float halfToFloat(std::uint16_t h) {
    const int sign = h >> 15;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float v = 0;
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? std::numeric_limits<float>::quiet_NaN()
                     : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return sign ? -v : v;
}

// Turns count samples of a row, as libtiff delivers them (whole-byte samples in native byte
// order, other depths packed MSB first), into T's full range as the comment on
// sampleFormatReadable says; palette indices stay indices.
template <typename T>
void readSamples(const Layout& l, const std::uint8_t* in, T* out, std::size_t count) {
    constexpr double full = kFull<T>;
    const bool scale = l.photometric != PHOTOMETRIC_PALETTE;
    if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) {
        const double span = l.high - l.low;
        for (std::size_t i = 0; i < count; ++i) {
            double v = 0;
            if (l.bits == 16) {
                std::uint16_t h;
                std::memcpy(&h, in + 2 * i, 2);
                v = halfToFloat(h);
            } else if (l.bits == 32) {
                float f;
                std::memcpy(&f, in + 4 * i, 4);
                v = f;
            } else {
                std::memcpy(&v, in + 8 * i, 8);
            }
            v = (v - l.low) / span;
            out[i] = static_cast<T>(std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0) * full + 0.5);
        }
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << l.bits) - 1;
    const std::uint64_t flip = l.sampleFormat == SAMPLEFORMAT_INT ? std::uint64_t{1} << (l.bits - 1) : 0;
    const auto put = [&](std::size_t i, std::uint64_t v) {
        v = (v ^ flip) & mask;  // a signed value plus half the range, in two's complement
        out[i] = static_cast<T>(scale ? (v * kFull<T> + mask / 2) / mask : v);
    };
    if (l.bits % 8 == 0) {
        const int bytes = l.bits / 8;
        for (std::size_t i = 0; i < count; ++i, in += bytes) {
            std::uint64_t v = 0;
            if (bytes == 1) {
                v = in[0];
            } else if (bytes == 2) {
                std::uint16_t w;
                std::memcpy(&w, in, 2);
                v = w;
            } else if (bytes == 4) {
                std::uint32_t w;
                std::memcpy(&w, in, 4);
                v = w;
            } else {  // 24 bits, which libtiff also puts into the machine's byte order
                for (int b = 0; b < 3; ++b)
                    v |= std::uint64_t{in[b]} << (8 * (std::endian::native == std::endian::little ? b : 2 - b));
            }
            put(i, v);
        }
        return;
    }
    std::uint64_t bits = 0;  // the low `have` bits are the ones not yet used
    int have = 0;
    for (std::size_t i = 0; i < count; ++i) {
        while (have < l.bits) {
            bits = (bits << 8) | *in++;
            have += 8;
        }
        have -= l.bits;
        put(i, bits >> have);
    }
}

// The strips or tiles of an image and how their rows are laid out.
struct Blocks {
    std::uint32_t width = 0;   // a tile's, or the image's for strips
    std::uint32_t height = 0;  // a tile's, or the rows of a strip
    tmsize_t bytes = 0;        // of one decoded strip or tile
    std::uint64_t rowBytes = 0;
    bool separate = false;     // one plane per sample
    std::uint16_t planes = 1;
    std::size_t planeSamples = 0;  // samples of a pixel in one plane
};

// Reads and checks the block layout: each block must hold its rows, and none may be far larger
// than the whole image, a lie meant to make us allocate.
Status readBlocks(TIFF* tif, const Layout& l, const Limits& limits, Blocks& b) {
    const std::size_t spp = l.samples;
    b.separate = l.planar == PLANARCONFIG_SEPARATE && spp > 1;
    b.planes = b.separate ? l.samples : 1;
    b.planeSamples = b.separate ? 1 : spp;
    b.width = l.width;
    if (l.tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &b.width) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &b.height) || b.width == 0 || b.height == 0)
            return Status::CorruptData;
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &b.height);
        b.height = std::clamp<std::uint32_t>(b.height, 1, l.height);
    }
    b.bytes = l.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (b.bytes <= 0)
        return Status::CorruptData;
    // Rows inside a strip or tile start on whole bytes.
    b.rowBytes = (std::uint64_t{b.width} * b.planeSamples * l.bits + 7) / 8;
    if (b.rowBytes == 0 || static_cast<std::uint64_t>(b.bytes) / b.rowBytes <
                               std::min<std::uint64_t>(b.height, l.height))
        return Status::CorruptData;
    // Tiles may overhang the image, but not by this much.
    const std::uint64_t imageBytes = (std::uint64_t{l.width} * spp * l.bits + 7) / 8 * l.height;
    const auto bytes = static_cast<std::uint64_t>(b.bytes);
    if (bytes > std::max<std::uint64_t>(imageBytes * 4, 1u << 24) || bytes > limits.maxBytes)
        return Status::TooLarge;
    return Status::Ok;
}

// Whether the strips' samples are already the image's own, so that they can go straight into
// its rows.
template <typename T>
bool readsAsStored(const Layout& l, const Blocks& b, const Pixmap& image) {
    const std::size_t spp = l.samples;
    return !l.tiled && !b.separate && l.bits == 8 * sizeof(T) &&
           l.sampleFormat == SAMPLEFORMAT_UINT &&
           (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_RGB ||
            l.photometric == PHOTOMETRIC_PALETTE) &&
           !(hasAlpha(l) && l.alphaKind == EXTRASAMPLE_ASSOCALPHA) &&
           spp == static_cast<std::size_t>(channelCount(image.format)) &&
           image.stride == std::size_t{l.width} * spp * sizeof(T);
}

Status readStripsAsStored(TIFF* tif, const Layout& l, std::uint32_t bandH, Pixmap& image) {
    for (std::uint32_t y0 = 0; y0 < l.height; y0 += bandH) {
        const std::uint32_t rows = std::min(bandH, l.height - y0);
        const auto wanted = static_cast<tmsize_t>(std::size_t{rows} * image.stride);
        const std::uint32_t strip = TIFFComputeStrip(tif, y0, 0);
        // The last strip may be shorter, but never shorter than its rows.
        if (TIFFReadEncodedStrip(tif, strip, image.row(y0), wanted) < wanted)
            return Status::CorruptData;
    }
    return Status::Ok;
}

// Buffers for reading a band of rows: the band with interleaved samples, one decoded block, and
// one block row of unpacked samples where they are not stored as T.
template <typename T>
struct BandBuffers {
    std::vector<T> band;
    std::vector<std::uint8_t> block;
    std::vector<T> unpacked;
    bool asIs = false;  // the samples are stored as T
};

// Reads the rows [y0, y0 + rows) of every block that covers them into the band.
template <typename T>
Status readBand(TIFF* tif, const Layout& l, const Blocks& b, std::uint32_t y0, std::uint32_t rows,
                BandBuffers<T>& buffers) {
    const std::uint32_t width = l.width;
    const std::size_t spp = l.samples;
    for (std::uint16_t plane = 0; plane < b.planes; ++plane) {
        for (std::uint32_t x0 = 0; x0 < width; x0 += b.width) {
            tmsize_t got = 0;
            if (l.tiled) {
                const std::uint32_t tile = TIFFComputeTile(tif, x0, y0, 0, plane);
                got = TIFFReadEncodedTile(tif, tile, buffers.block.data(), b.bytes);
            } else {
                // The strip's own size, which b.bytes holds: given a size, libtiff would read an
                // uncompressed strip of a file it reads (not maps) straight from the file,
                // passing over a byte count too small for the strip's rows.
                const std::uint32_t strip = TIFFComputeStrip(tif, y0, plane);
                got = TIFFReadEncodedStrip(tif, strip, buffers.block.data(), -1);
            }
            if (got < 0)
                return Status::CorruptData;
            const std::uint32_t cols = std::min(b.width, width - x0);
            for (std::uint32_t r = 0; r < rows; ++r) {
                // The last strip may be shorter, but never shorter than its rows.
                if (std::uint64_t{r + 1} * b.rowBytes > static_cast<std::uint64_t>(got))
                    return Status::CorruptData;
                const std::uint8_t* raw = buffers.block.data() + r * b.rowBytes;
                const T* s = reinterpret_cast<const T*>(raw);
                if (!buffers.asIs) {
                    readSamples<T>(l, raw, buffers.unpacked.data(), buffers.unpacked.size());
                    s = buffers.unpacked.data();
                }
                T* d = buffers.band.data() + (std::size_t{r} * width + x0) * spp;
                if (!b.separate) {
                    std::memcpy(d, s, std::size_t{cols} * spp * sizeof(T));
                } else {
                    for (std::uint32_t c = 0; c < cols; ++c)
                        d[c * spp + plane] = s[c];
                }
            }
        }
    }
    return Status::Ok;
}

// Reads strips or tiles into a band of whole rows with interleaved samples, then converts the
// band row by row into the image.
template <typename T>
Status readDirect(TIFF* tif, const Layout& l, const ColourMap& map, Pixmap& image,
                  const Limits& limits) {
    Blocks b;
    if (const Status s = readBlocks(tif, l, limits, b); s != Status::Ok)
        return s;
    const std::uint32_t bandH = std::min(b.height, l.height);
    if (readsAsStored<T>(l, b, image))
        return readStripsAsStored(tif, l, bandH, image);

    const std::uint32_t width = l.width;
    const std::size_t spp = l.samples;
    BandBuffers<T> buffers;
    buffers.asIs = l.bits == 8 * sizeof(T) && l.sampleFormat == SAMPLEFORMAT_UINT;
    try {
        buffers.band.resize(std::size_t{width} * bandH * spp);
        buffers.block.resize(static_cast<std::size_t>(b.bytes));
        if (!buffers.asIs)
            buffers.unpacked.resize(std::size_t{b.width} * b.planeSamples);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    for (std::uint32_t y0 = 0; y0 < l.height; y0 += bandH) {
        const std::uint32_t rows = std::min(bandH, l.height - y0);
        if (const Status s = readBand(tif, l, b, y0, rows, buffers); s != Status::Ok)
            return s;
        for (std::uint32_t r = 0; r < rows; ++r)
            convertRow<T>(l, map, buffers.band.data() + std::size_t{r} * width * spp,
                          reinterpret_cast<T*>(image.row(y0 + r)), width);
    }
    return Status::Ok;
}

// Everything else goes through libtiff's RGBA reader: YCbCr, old-style JPEG, Lab, LogLuv.
Status readViaRgba(TIFF* tif, const Layout& l, Pixmap& image, const Limits& limits) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message))
        return Status::CorruptData;
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, 1, message))
        return Status::CorruptData;
    struct Ender {
        TIFFRGBAImage* img;
        ~Ender() { TIFFRGBAImageEnd(img); }
    } ender{&img};
    // The stored raster, top row first: libtiff would apply only the flips among the
    // orientations, so turning the image upright is left to the caller, as for the other path.
    img.req_orientation = ORIENTATION_TOPLEFT;
    img.orientation = ORIENTATION_TOPLEFT;

    Pixmap rgba;
    if (Status s = allocatePixmap(rgba, l.width, l.height, PixelFormat::Rgba8, limits);
        s != Status::Ok)
        return s;
    static_assert(sizeof(std::uint32_t) == 4);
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
            p[3] = alpha ? a : 255;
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
    const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK ||
                      l.photometric == PHOTOMETRIC_MINISWHITE;
    return convertPixmap(rgba, grey ? PixelFormat::Gray8 : PixelFormat::Rgb8, image);
}

Status decodeTiffImpl(ByteSpan data, Pixmap& out, const Limits& limits) {
    silenceLibraryWide();
    Diagnostics diagnostics;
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
    if (Status s = checkDimensions(layout.width, layout.height, limits); s != Status::Ok)
        return s;
    if (layout.samples == 0 || layout.bits == 0)
        return Status::CorruptData;

    Pixmap image;
    if (readsDirectly(layout)) {
        if (Status s = allocatePixmap(image, layout.width, layout.height, directFormat(layout),
                                      limits);
            s != Status::Ok)
            return s;
        ColourMap map;
        if (layout.photometric == PHOTOMETRIC_PALETTE) {
            if (!readColourMap(tif.get(), layout, map))
                return Status::CorruptData;
            if (layout.bits <= 8) {
                narrowPalette(layout, map, image.palette);
                map = {};
            }
        }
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
    if (diagnostics.error)
        return Status::CorruptData;

    // A scanner or camera may record its turn instead of turning the pixels; the TIFF tag has
    // the values that EXIF later took over. Every output is written upright.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    if (Status s = applyExifOrientation(image, orientation); s != Status::Ok)
        return s;

    std::uint32_t iccSize = 0;
    void* icc = nullptr;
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
    image.exif = tidyExif(exifFromTiff(data), true, image.width, image.height);
    out = std::move(image);
    return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// Decoding a strip at a time

// libtiff reads a source file through these, a range at a time, so that only the strip being
// decoded need be in memory.
struct SourceFile {
    SourceBytes* bytes = nullptr;
    std::uint64_t pos = 0;
    std::uint64_t readTo = 0;  // the end of the last range read
};

// A large range (a strip that holds much of the picture) is copied a piece at a time and each
// piece let go at once, so that it is not in memory twice.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

tmsize_t sourceRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<SourceFile*>(h);
    if (size <= 0 || f->pos >= f->bytes->size())
        return 0;
    auto left = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->bytes->size() - f->pos));
    auto* to = static_cast<std::uint8_t*>(buffer);
    tmsize_t done = 0;
    while (left > 0) {
        const std::size_t piece = std::min(left, kReadPiece);
        const ByteSpan got = f->bytes->read(f->pos, piece);
        if (got.empty())
            break;
        std::memcpy(to + done, got.data(), got.size());
        if (left > kReadPiece || done > 0)
            f->bytes->release(f->pos, got.size());
        f->pos += got.size();
        done += static_cast<tmsize_t>(got.size());
        left -= got.size();
        if (got.size() < piece)  // the file ends early
            break;
    }
    f->readTo = f->pos;
    return done;
}

toff_t sourceSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<SourceFile*>(h);
    return seekIn(f->pos, f->bytes->size(), offset, whence);
}

toff_t sourceSize(thandle_t h) {
    return static_cast<SourceFile*>(h)->bytes->size();
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

constexpr std::uint64_t kLargestStreamedStrip = std::uint64_t{16} << 20;

// The layouts that readDirect reads strip by strip with its samples interleaved, upright, handed
// out a strip (or the strips a read asks for) at a time with the very calls and checks readDirect
// makes, so that pixels and failures are the whole decoder's. The rest (tiles, planes, the RGBA
// reader's models, a turn to make) is decoded whole.
class TiffRows final : public RowSource {
public:
    explicit TiffRows(SourceBytes& bytes) { m_file.bytes = &bytes; }

    // Reads the directory and what the picture carries; false for a file this does not stream
    // or that fails before its first strip, which the whole decoder then reads.
    bool open(const Limits& limits);

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override {
        m_rowsFirst = 0;
        m_rowsCount = 0;
        return Status::Ok;
    }

private:
    template <typename T>
    Status decodeStrip(std::uint32_t y0, std::uint32_t rows, BandBuffers<T>& buffers,
                       std::uint8_t* into);
    template <typename T>
    bool prepare(BandBuffers<T>& buffers);

    SourceFile m_file;
    Diagnostics m_diagnostics;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> m_options;
    TiffHandle m_tif;
    Layout m_layout;
    Blocks m_blocks;
    ColourMap m_map;
    bool m_deep = false;
    bool m_asStored = false;
    BandBuffers<std::uint8_t> m_buffers8;
    BandBuffers<std::uint16_t> m_buffers16;
    std::uint32_t m_stripRows = 0;
    std::size_t m_stride = 0;
    PageBuffer m_rows;  // decoded rows [m_rowsFirst, m_rowsFirst + m_rowsCount)
    std::size_t m_capacity = 0;
    std::uint32_t m_rowsFirst = 0;
    std::uint32_t m_rowsCount = 0;
};

template <typename T>
bool TiffRows::prepare(BandBuffers<T>& buffers) {
    Pixmap shape;
    shape.format = m_info.format;
    shape.stride = m_stride;
    m_asStored = readsAsStored<T>(m_layout, m_blocks, shape);
    if (m_asStored)
        return true;
    buffers.asIs = m_layout.bits == 8 * sizeof(T) && m_layout.sampleFormat == SAMPLEFORMAT_UINT;
    try {
        buffers.band.resize(std::size_t{m_layout.width} * m_stripRows * m_layout.samples);
        buffers.block.resize(static_cast<std::size_t>(m_blocks.bytes));
        if (!buffers.asIs)
            buffers.unpacked.resize(std::size_t{m_blocks.width} * m_blocks.planeSamples);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool TiffRows::open(const Limits& limits) {
    silenceLibraryWide();
    m_options = quietOptions(&m_diagnostics, limits.maxBytes);
    if (!m_options)
        return false;
    // "m": never mapped, so that libtiff reads each strip as it needs it.
    m_tif.reset(TIFFClientOpenExt("source", "rm", &m_file, sourceRead, memWrite, sourceSeek,
                                  memClose, sourceSize, noMap, memUnmap, m_options.get()));
    if (!m_tif)
        return false;
    TIFF* tif = m_tif.get();
    Layout& l = m_layout;
    if (!readLayout(tif, l) || checkDimensions(l.width, l.height, limits) != Status::Ok ||
        l.samples == 0 || l.bits == 0 || !readsDirectly(l) || l.tiled ||
        (l.planar == PLANARCONFIG_SEPARATE && l.samples > 1))
        return false;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation != ORIENTATION_TOPLEFT)
        return false;

    // The whole decoder's allocation would have to pass too.
    const PixelFormat format = directFormat(l);
    const std::uint64_t stride = std::uint64_t{l.width} * bytesPerPixel(format);
    if (stride > std::numeric_limits<std::uint64_t>::max() / l.height ||
        stride * l.height > limits.maxBytes || stride * l.height > std::numeric_limits<std::size_t>::max())
        return false;
    m_stride = static_cast<std::size_t>(stride);
    m_info.width = l.width;
    m_info.height = l.height;
    m_info.format = format;
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        if (!readColourMap(tif, l, m_map))
            return false;
        if (l.bits <= 8) {
            narrowPalette(l, m_map, m_info.palette);
            m_map = {};
        }
    }
    // A strip that holds much of a large picture would be held whole and its rows copied on
    // again: such a file is better decoded whole, straight into its picture.
    if (readBlocks(tif, l, limits, m_blocks) != Status::Ok ||
        static_cast<std::uint64_t>(m_blocks.bytes) > kLargestStreamedStrip)
        return false;
    m_stripRows = std::min(m_blocks.height, l.height);
    m_deep = deepOutput(l);
    if (!(m_deep ? prepare(m_buffers16) : prepare(m_buffers8)))
        return false;

    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(icc);
        m_info.iccProfile.assign(bytes, bytes + iccSize);
    }
    std::uint32_t xmpSize = 0;
    void* xmp = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp && xmpSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(xmp);
        m_info.xmp = tidyXmp(ByteSpan(bytes, xmpSize), true);
    }
    SourceBytes& source = *m_file.bytes;
    m_info.exif = tidyExif(exifFromTiff(source.size(),
                                        [&source](std::uint64_t offset, std::size_t count) {
                                            return source.read(offset, count);
                                        }),
                           true, l.width, l.height);
    if (m_diagnostics.error)
        return false;
    // The directory is read; the strips are read as they come.
    source.release(0, source.size());
    return true;
}

template <typename T>
Status TiffRows::decodeStrip(std::uint32_t y0, std::uint32_t rows, BandBuffers<T>& buffers,
                             std::uint8_t* into) {
    TIFF* tif = m_tif.get();
    if (m_asStored) {
        const auto wanted = static_cast<tmsize_t>(std::size_t{rows} * m_stride);
        const std::uint32_t strip = TIFFComputeStrip(tif, y0, 0);
        // The last strip may be shorter, but never shorter than its rows. The strip is decoded
        // to its own size (its rows, as here) for the reason readBand gives.
        return TIFFReadEncodedStrip(tif, strip, into, -1) < wanted ? Status::CorruptData
                                                                   : Status::Ok;
    }
    if (const Status s = readBand(tif, m_layout, m_blocks, y0, rows, buffers); s != Status::Ok)
        return s;
    const std::size_t samples = std::size_t{m_layout.width} * m_layout.samples;
    for (std::uint32_t r = 0; r < rows; ++r)
        convertRow<T>(m_layout, m_map, buffers.band.data() + r * samples,
                      reinterpret_cast<T*>(into + r * m_stride), m_layout.width);
    return Status::Ok;
}

Status TiffRows::readRows(std::uint32_t first, std::uint32_t count, RowBand& band) {
    const std::uint32_t end = first + count;
    if (end > m_rowsFirst + m_rowsCount) {
        // Rows handed out go; the rest of the last strip moves to the front.
        const std::uint32_t keep = m_rowsFirst + m_rowsCount - first;
        if (keep > 0)
            std::memmove(m_rows.get(), m_rows.get() + (first - m_rowsFirst) * m_stride,
                         keep * m_stride);
        m_rowsFirst = first;
        m_rowsCount = keep;
        while (m_rowsFirst + m_rowsCount < end) {
            const std::uint32_t y0 = m_rowsFirst + m_rowsCount;
            const std::uint32_t rows = std::min(m_stripRows, m_info.height - y0);
            // Room for a whole strip as libtiff decodes it, whatever it holds.
            const std::size_t need =
                std::size_t{m_rowsCount} * m_stride +
                std::max(std::size_t{rows} * m_stride, static_cast<std::size_t>(m_blocks.bytes));
            if (m_capacity < need) {
                PageBuffer grown = allocatePages(need);
                if (!grown)
                    return Status::OutOfMemory;
                if (m_rowsCount > 0)
                    std::memcpy(grown.get(), m_rows.get(), std::size_t{m_rowsCount} * m_stride);
                m_rows = std::move(grown);
                m_capacity = need;
            }
            std::uint8_t* into = m_rows.get() + std::size_t{m_rowsCount} * m_stride;
            const Status s = m_deep ? decodeStrip(y0, rows, m_buffers16, into)
                                    : decodeStrip(y0, rows, m_buffers8, into);
            if (s != Status::Ok)
                return s;
            // libtiff reports some broken streams only to its error handler.
            if (m_diagnostics.error)
                return Status::CorruptData;
            m_rowsCount += rows;
            // Strips mostly lie in order: what comes before this one's end is done with. One
            // out of order is read from the disk again.
            m_file.bytes->release(0, m_file.readTo);
        }
    }
    band.data = m_rows.get() + (first - m_rowsFirst) * m_stride;
    band.stride = m_stride;
    return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// Encoding

// libtiff writes through these onto the caller's stream; offsets count from where the stream
// stood when the encoder began, and closing leaves the stream open.
struct StreamFile {
    std::FILE* stream = nullptr;
    off_t base = 0;
};

tmsize_t streamRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<StreamFile*>(h);
    if (size <= 0)
        return 0;
    return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<std::size_t>(size), f->stream));
}

tmsize_t streamWrite(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<StreamFile*>(h);
    if (size <= 0)
        return 0;
    const std::size_t n = std::fwrite(buffer, 1, static_cast<std::size_t>(size), f->stream);
    return n == static_cast<std::size_t>(size) ? size : -1;
}

toff_t streamSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<StreamFile*>(h);
    if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max()))
        return static_cast<toff_t>(-1);
    off_t target = static_cast<off_t>(offset);
    if (whence == SEEK_SET)
        target += f->base;
    if (fseeko(f->stream, target, whence) != 0)
        return static_cast<toff_t>(-1);
    const off_t now = ftello(f->stream);
    return now < f->base ? static_cast<toff_t>(-1) : static_cast<toff_t>(now - f->base);
}

int streamClose(thandle_t) {
    return 0;
}

toff_t streamSize(thandle_t h) {
    auto* f = static_cast<StreamFile*>(h);
    const off_t here = ftello(f->stream);
    if (here < 0 || fseeko(f->stream, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(f->stream);
    fseeko(f->stream, here, SEEK_SET);
    return end < f->base ? 0 : static_cast<toff_t>(end - f->base);
}

int streamMap(thandle_t, void**, toff_t*) {
    return 0;
}

void streamUnmap(thandle_t, void*, toff_t) {}

// A palette image whose table a TIFF colour map can hold.
bool paletteFits(const Pixmap& image) {
    return image.format == PixelFormat::Indexed8 && !image.palette.empty() &&
           image.palette.size() <= 256;
}

// Palette images without see-through entries stay palette images; the rest is written as the
// grey, RGB or RGBA samples the image already has.
bool writesAsPalette(const Pixmap& image) {
    return paletteFits(image) && std::all_of(image.palette.begin(), image.palette.end(),
                                             [](const Rgba& c) { return c.a == 255; });
}

// A grey ramp (see isGreyRamp) is a grey image in the only form BMP has for 8-bit grey. It is
// written as grey samples: every reader shows it as grey, and the predictor then shrinks it (a
// tenth off a page of scanned text, half off a bilevel one). TIFF palettes take a byte per pixel
// whatever their size, so small ramps gain too. A colour profile stays with the colour model it
// was made for, so a palette that carries one stays a palette.
bool writesPaletteAsGrey(const Pixmap& image) {
    return writesAsPalette(image) && image.iccProfile.empty() && isGreyRamp(image.palette);
}

// The horizontal predictor: each sample minus the same sample of the pixel before it, wrapping.
template <typename Sample>
void differenceRow(const Sample* in, Sample* out, std::size_t samples, int channels) {
    const auto step = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < std::min(step, samples); ++i)
        out[i] = in[i];
    for (std::size_t i = step; i < samples; ++i)
        out[i] = static_cast<Sample>(in[i] - in[i - step]);
}

// The same for the grey values of palette indices.
void differenceGreyOf(const std::uint8_t* indices, const std::array<std::uint8_t, 256>& greyOf,
                      std::uint8_t* out, std::size_t width) {
    std::uint8_t before = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t value = greyOf[indices[i]];
        out[i] = static_cast<std::uint8_t>(value - before);
        before = value;
    }
}

// The EXIF block's descriptive tags go into the main directory; its EXIF and GPS directories are
// written here, after the strips, and the main directory, which libtiff writes at the end of the
// file when flushed, points at them.
Status writeExif(TIFF* t, StreamFile& file, const std::vector<std::uint8_t>& exif) {
    if (exif.empty())
        return Status::Ok;
    const toff_t end = streamSize(&file);
    if (end < 8)  // not even the header: the size cannot be read
        return Status::CannotWrite;
    const TiffExif parts = exifForTiff(exif, TIFFIsBigEndian(t) != 0, end + (end & 1));
    for (const auto& [tag, text] : parts.text)
        TIFFSetField(t, tag, text.c_str());
    if (parts.directories.empty())
        return Status::Ok;
    static constexpr std::uint8_t kPad = 0;
    if (fseeko(file.stream, file.base + static_cast<off_t>(end), SEEK_SET) != 0 ||
        ((end & 1) && std::fwrite(&kPad, 1, 1, file.stream) != 1) ||
        std::fwrite(parts.directories.data(), 1, parts.directories.size(), file.stream) !=
            parts.directories.size())
        return Status::CannotWrite;
    if (parts.exifOffset)
        TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{parts.exifOffset});
    if (parts.gpsOffset)
        TIFFSetField(t, TIFFTAG_GPSIFD, std::uint64_t{parts.gpsOffset});
    return Status::Ok;
}

// Scan lines of about this many bytes go into one strip. Each strip starts its LZW table afresh,
// so short strips cost size on pictures that compress well: with 64 KiB a 64 MP logo came out
// 5 % larger than libvips's 128-row strips, with this 1-3 %; larger strips gain little more and
// make a reader hold more.
constexpr std::size_t kStripBytes = 256 * 1024;
// Strips coded and not yet written, where two threads code them.
constexpr std::size_t kStripsInFlight = 8;

// Strips made from one read of a source that streams: enough to keep two threads busy.
constexpr std::uint32_t kStripsPerBand = 8;

// How the image's samples are stored.
struct StoragePlan {
    bool grey = false;     // palette indices written as the grey levels they name
    bool palette = false;  // palette indices written as they are
    bool expand = false;   // palette indices written as the colours they name, in `stored`
    PixelFormat stored = PixelFormat::Rgb8;
    int channels = 0;
    bool sixteen = false;
    bool alpha = false;
    std::size_t rowBytes = 0;
    std::uint32_t rowsPerStrip = 0;
    std::array<std::uint8_t, 256> greyOf{};  // indices past the palette read as black
};

// The plan for image (its pixels aside); stored is the format a palette that is written neither
// as a palette nor as grey expands to, or Indexed8 for a palette whose see-through entries no
// pixel uses, which is written as a palette all the same.
StoragePlan planStorage(const Pixmap& image, PixelFormat stored) {
    StoragePlan plan;
    plan.grey = writesPaletteAsGrey(image);
    plan.palette = !plan.grey && (writesAsPalette(image) ||
                                  (stored == PixelFormat::Indexed8 && paletteFits(image)));
    plan.expand = image.format == PixelFormat::Indexed8 && !plan.grey && !plan.palette;
    plan.stored = plan.grey      ? PixelFormat::Gray8
                  : plan.palette ? PixelFormat::Indexed8
                  : plan.expand  ? stored
                                 : image.format;
    if (plan.grey)
        for (std::size_t i = 0; i < image.palette.size(); ++i)
            plan.greyOf[i] = image.palette[i].r;
    plan.channels = channelCount(plan.stored);
    plan.sixteen = isSixteenBit(plan.stored);
    plan.alpha = hasAlphaChannel(plan.stored);
    plan.rowBytes = std::size_t{image.width} * bytesPerPixel(plan.stored);
    plan.rowsPerStrip = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(kStripBytes / plan.rowBytes, 1, image.height));
    return plan;
}

void setTags(TIFF* t, const Pixmap& image, const StoragePlan& plan) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, plan.sixteen ? 16 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, plan.channels);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (plan.palette) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<std::uint16_t> r(256, 0), g(256, 0), b(256, 0);
        for (std::size_t i = 0; i < image.palette.size(); ++i) {
            r[i] = static_cast<std::uint16_t>(image.palette[i].r * 257);
            g[i] = static_cast<std::uint16_t>(image.palette[i].g * 257);
            b[i] = static_cast<std::uint16_t>(image.palette[i].b * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    } else {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     plan.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        // Differencing neighbours makes photographs compress far better under LZW.
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (plan.alpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, plan.rowsPerStrip);
    if (!image.iccProfile.empty() &&
        image.iccProfile.size() <= std::numeric_limits<std::uint32_t>::max())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.iccProfile.size()),
                     image.iccProfile.data());
    if (!image.xmp.empty() && image.xmp.size() <= std::numeric_limits<std::uint32_t>::max())
        TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(image.xmp.size()),
                     image.xmp.data());
}

// Whether a picture whose palette has see-through entries uses one of them, found out as its
// rows go by. The writing stops at the band where one shows.
class SeeThroughWatch {
public:
    explicit SeeThroughWatch(const std::vector<Rgba>& palette) {
        for (std::size_t i = 0; i < palette.size() && i < 256; ++i)
            m_seeThrough[i] = palette[i].a != 255;
    }
    void look(const RowBand& band, std::uint32_t width) {
        for (std::uint32_t r = 0; r < band.count && !m_seen; ++r) {
            const std::uint8_t* p = band.row(r);
            for (std::uint32_t x = 0; x < width && !m_seen; ++x)
                m_seen = m_seeThrough[p[x]];
        }
    }
    bool seen() const { return m_seen; }

private:
    std::array<bool, 256> m_seeThrough{};
    bool m_seen = false;
};

// The rows [first, first + rows) of band as stored, differenced where the predictor applies;
// expanded (a strip's room) takes a palette's colours on the way.
void prepareStripRows(const Pixmap& info, const StoragePlan& plan, const RowBand& band,
                      std::uint32_t first, std::uint32_t rows, std::uint8_t* expanded,
                      std::uint8_t* strip) {
    const std::uint8_t* source = band.row(first - band.first);
    std::size_t sourceStride = band.stride;
    if (plan.expand) {
        // Cannot fail: both formats are 8-bit and the palette is the picture's.
        convertRowsTo(source, sourceStride, info.width, rows, info.format, info.palette,
                      plan.stored, expanded, plan.rowBytes);
        source = expanded;
        sourceStride = plan.rowBytes;
    }
    const std::size_t samplesPerRow = std::size_t{info.width} * plan.channels;
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* out = strip + std::size_t{r} * plan.rowBytes;
        const std::uint8_t* in = source + r * sourceStride;
        if (plan.palette)
            std::memcpy(out, in, plan.rowBytes);
        else if (plan.grey)
            differenceGreyOf(in, plan.greyOf, out, info.width);
        else if (plan.sixteen)
            differenceRow(reinterpret_cast<const std::uint16_t*>(in),
                          reinterpret_cast<std::uint16_t*>(out), samplesPerRow, plan.channels);
        else
            differenceRow(in, out, samplesPerRow, plan.channels);
    }
}

// Strips are differenced and coded here and handed to libtiff whole: its LZW coder costs more
// than the rest of a save together. Where there are two cores, both code strips, a few ahead of
// the one being written, and the strips are written in order. They are made from bands of the
// source: the whole picture at once when it is in memory, else a few dozen strips at a time.
Status writeStrips(TIFF* t, RowSource& source, const StoragePlan& plan, SeeThroughWatch* watch) {
    const Pixmap& info = source.info();
    const std::size_t slots = pictureThreads() > 1 ? kStripsInFlight : 1;
    const std::size_t stripBytes = plan.rowBytes * plan.rowsPerStrip;
    const std::size_t codedBound = tiffLzwBound(stripBytes);
    // In pages that are touched only as they are written: a coded strip fills a fraction of its
    // room, and a small picture a fraction of the strips.
    const PageBuffer strips = allocatePages(stripBytes * slots);
    const PageBuffer coded = allocatePages(codedBound * slots);
    const PageBuffer expanded = plan.expand ? allocatePages(stripBytes * slots) : nullptr;
    std::vector<std::size_t> codedBytes(slots);
    if (!strips || !coded || (plan.expand && !expanded))
        return Status::OutOfMemory;
    const std::uint32_t bandRows =
        source.whole() ? info.height
                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             std::uint64_t{plan.rowsPerStrip} * kStripsPerBand, info.height));
    RowBand band;
    std::size_t firstStrip = 0;
    const auto makeStrip = [&](std::size_t index, std::size_t slot) {
        const auto first = static_cast<std::uint32_t>((firstStrip + index) * plan.rowsPerStrip);
        const std::uint32_t rows = std::min(plan.rowsPerStrip, info.height - first);
        std::uint8_t* strip = strips.get() + slot * stripBytes;
        prepareStripRows(info, plan, band, first, rows,
                         plan.expand ? expanded.get() + slot * stripBytes : nullptr, strip);
        codedBytes[slot] = encodeTiffLzw(strip, std::size_t{rows} * plan.rowBytes,
                                         coded.get() + slot * codedBound);
        return true;
    };
    const auto writeStrip = [&](std::size_t index, std::size_t slot) {
        return TIFFWriteRawStrip(t, static_cast<std::uint32_t>(firstStrip + index),
                                 coded.get() + slot * codedBound,
                                 static_cast<tmsize_t>(codedBytes[slot])) >= 0;
    };
    while (source.nextRow() < info.height) {
        if (Status s = source.read(bandRows, band); s != Status::Ok)
            return s;
        if (watch) {
            watch->look(band, info.width);
            if (watch->seen())
                return Status::InvalidArgument;
        }
        firstStrip = band.first / plan.rowsPerStrip;
        const std::size_t count = (std::size_t{band.count} + plan.rowsPerStrip - 1) /
                                  plan.rowsPerStrip;
        if (!runInOrder(count, slots, makeStrip, writeStrip))
            return Status::CannotWrite;
    }
    return Status::Ok;
}

Status writeTiff(RowSource& source, PixelFormat stored, StreamFile& file,
                 SeeThroughWatch* watch) {
    silenceLibraryWide();
    Diagnostics diagnostics;
    auto options = quietOptions(&diagnostics, std::numeric_limits<std::uint64_t>::max());
    if (!options)
        return Status::OutOfMemory;
    TiffHandle tif(TIFFClientOpenExt("stream", "w", &file, streamRead, streamWrite, streamSeek,
                                     streamClose, streamSize, streamMap, streamUnmap,
                                     options.get()));
    if (!tif)
        return Status::CannotWrite;
    TIFF* t = tif.get();

    const Pixmap& info = source.info();
    const StoragePlan plan = planStorage(info, stored);
    setTags(t, info, plan);
    if (Status s = writeStrips(t, source, plan, watch); s != Status::Ok)
        return s;
    if (Status s = writeExif(t, file, info.exif); s != Status::Ok)
        return s;
    if (!TIFFFlush(t) || diagnostics.error)
        return Status::CannotWrite;
    tif.reset();
    // libtiff's last write may have been the header; leave the stream at the end of the file.
    if (fseeko(file.stream, 0, SEEK_END) != 0 || std::fflush(file.stream) != 0 ||
        std::ferror(file.stream))
        return Status::CannotWrite;
    return Status::Ok;
}

}  // namespace

Status decodeTiff(ByteSpan data, Pixmap& out, const Limits& limits) {
    if (data.size() < 8 || !lazyTiff())
        return Status::UnknownFormat;
    return decodeTiffImpl(data, out, limits);
}

Status encodeTiff(const Pixmap& image, std::FILE* out) {
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodeTiffRows(rows, out);
}

Status openTiffRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    if (bytes.size() >= 8 && lazyTiff()) {
        auto rows = std::make_unique<TiffRows>(bytes);
        if (rows->open(limits)) {
            out = std::move(rows);
            return Status::Ok;
        }
    }
    return openDecoded(decodeTiff, bytes, limits, out);
}

// A palette with see-through entries that no pixel uses is written as a palette, else as RGBA,
// which needs the whole picture looked at. A source that cannot tell without reading it is
// written as a palette while its rows are watched, and written again as RGBA from the band where
// a see-through pixel shows: at the top, as a rule, for a picture on a clear background.
Status encodeTiffRows(RowSource& source, std::FILE* out) {
    const Pixmap& info = source.info();
    if (!out || info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    if (!lazyTiff())
        return Status::UnknownEncoder;
    StreamFile file{out, ftello(out)};
    if (file.base < 0)
        return Status::CannotWrite;
    if (source.nextRow() != 0)
        if (Status s = source.rewind(); s != Status::Ok)
            return s;
    if (info.format != PixelFormat::Indexed8 || writesAsPalette(info))
        return writeTiff(source, info.format, file, nullptr);
    if (const std::optional<bool> known = source.knownTransparency())
        return writeTiff(source, *known ? PixelFormat::Rgba8 : PixelFormat::Indexed8, file,
                         nullptr);
    // A second attempt starts the stream afresh, which only a stream of this file alone allows.
    if (file.base != 0)
        return withWholePicture(source,
                                [&](const Pixmap& picture) { return encodeTiff(picture, out); });
    SeeThroughWatch watch(info.palette);
    const Status opaque = writeTiff(source, PixelFormat::Indexed8, file, &watch);
    if (!watch.seen())
        return opaque;
    if (Status s = restartOutput(out); s != Status::Ok)
        return s;
    if (Status s = source.rewind(); s != Status::Ok)
        return s;
    return writeTiff(source, PixelFormat::Rgba8, file, nullptr);
}

}  // namespace zimg
