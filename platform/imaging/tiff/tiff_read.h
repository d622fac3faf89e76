// What the whole decoder and the row source share to read a TIFF: a file in memory for libtiff,
// the layout of the first directory, its colour map and the samples of a band of strips or tiles
// turned into our pixel formats.
#pragma once

#include "codecs.h"
#include "tiff/tiff_library.h"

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

struct MemoryFile {
    ByteSpan data;
    std::uint64_t pos = 0;
};

inline tmsize_t memRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0 || f->pos >= f->data.size())
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                     f->data.size() - f->pos);
    std::memcpy(buffer, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

inline tmsize_t memWrite(thandle_t, void*, tmsize_t) {
    return -1;
}

// A seek in a file of size bytes that libtiff reads through the client functions. Seeking past
// the end is allowed, as with a file; reads there return nothing.
inline toff_t seekIn(std::uint64_t& pos, std::uint64_t size, toff_t offset, int whence) {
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

inline toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    return seekIn(f->pos, f->data.size(), offset, whence);
}

inline int memClose(thandle_t) {
    return 0;
}

inline toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->data.size();
}

inline int memMap(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    // libtiff only reads through the mapping of a file opened for reading.
    *base = const_cast<std::uint8_t*>(f->data.data());
    *size = f->data.size();
    return 1;
}

inline void memUnmap(thandle_t, void*, toff_t) {}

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

inline bool readLayout(TIFF* tif, Layout& l) {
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

inline int colourChannels(const Layout& l) {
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
inline bool hasAlpha(const Layout& l) {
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
inline bool sampleFormatReadable(const Layout& l) {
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

inline bool readsDirectly(const Layout& l) {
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
inline bool readsViaRgba(const Layout& l) {
    if (l.photometric == PHOTOMETRIC_LOGLUV || l.photometric == PHOTOMETRIC_LOGL)
        return true;
    return l.sampleFormat == SAMPLEFORMAT_UINT || l.sampleFormat == SAMPLEFORMAT_VOID;
}

// Directly read images of more than 8 bits per sample, or floating-point ones, come out in 16.
inline bool deepOutput(const Layout& l) {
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

inline PixelFormat directFormat(const Layout& l) {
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

inline bool readColourMap(TIFF* tif, const Layout& l, ColourMap& map) {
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
inline void narrowPalette(const Layout& l, const ColourMap& map, std::vector<Rgba>& palette) {
    const std::size_t entries = std::size_t{1} << l.bits;
    auto narrow = [&map](std::uint16_t v) {
        return static_cast<std::uint8_t>(map.eightBit ? v : std::uint32_t{v} * 255 / 65535);
    };
    palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i)
        palette[i] = {narrow(map.r[i]), narrow(map.g[i]), narrow(map.b[i]), 255};
}

inline float halfToFloat(std::uint16_t h) {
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
inline Status readBlocks(TIFF* tif, const Layout& l, const Limits& limits, Blocks& b) {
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

inline Status readStripsAsStored(TIFF* tif, const Layout& l, std::uint32_t bandH, Pixmap& image) {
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


// The resolution the directory records; none without both values.
inline Resolution readResolution(TIFF* tif) {
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y))
        return {};
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!(x > 0 && y > 0) || !std::isfinite(x) || !std::isfinite(y))
        return {};
    if (unit == RESUNIT_NONE)
        return Resolution::aspect(x, y);
    if (unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER)
        return {};
    return {x, y, unit == RESUNIT_INCH ? Resolution::Unit::Inch : Resolution::Unit::Centimetre};
}

}  // namespace zimg
