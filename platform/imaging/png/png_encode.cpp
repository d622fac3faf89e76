#include "codecs.h"
#include "png/png_common.h"
#include "core/exif.h"
#include "png/png_deflate.h"
#include "png/png_unfilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

namespace zimg {

namespace {

struct EncodePlan {
    std::uint8_t colourType;
    std::uint8_t bitDepth;
    bool dropAlpha;  // the source has an alpha channel that holds nothing but opaque samples
    bool greyFromPalette = false;  // palette indices written as the grey levels they name
};

// A grey ramp as palette, more than 16 opaque greys in rising order, is how 8-bit greyscale BMPs
// and TIFFs are stored. Written as a grey image, the same pixels get rows that can be filtered,
// which deflate far better than raw indices (a quarter smaller on scanned text). Quantized
// palettes (GIF) are left alone: their dithered indices deflate better unfiltered, and smaller
// palettes keep their packed indices, which win.
bool writesAsGrey(const std::vector<Rgba>& palette)
{
    return palette.size() > 16 && isGreyRamp(palette);
}

// transparent says whether some pixel is not opaque; an alpha channel without it is dropped.
EncodePlan planEncode(const Pixmap& image, const std::vector<Rgba>& palette, bool transparent)
{
    const bool opaque = hasAlphaChannel(image.format) && !transparent;
    switch (image.format) {
    case PixelFormat::Gray8: return {kGrey, 8, false};
    case PixelFormat::GrayAlpha8: return {opaque ? kGrey : kGreyAlpha, 8, opaque};
    case PixelFormat::Rgb8: return {kTrueColour, 8, false};
    case PixelFormat::Rgba8: return {opaque ? kTrueColour : kTrueColourAlpha, 8, opaque};
    case PixelFormat::Gray16: return {kGrey, 16, false};
    case PixelFormat::GrayAlpha16: return {opaque ? kGrey : kGreyAlpha, 16, opaque};
    case PixelFormat::Rgb16: return {kTrueColour, 16, false};
    case PixelFormat::Rgba16: return {opaque ? kTrueColour : kTrueColourAlpha, 16, opaque};
    case PixelFormat::Indexed8: {
        // A profile stays with the colour model it was made for.
        if (image.iccProfile.empty() && writesAsGrey(palette))
            return {kGrey, 8, false, true};
        const std::size_t n = palette.size();
        const std::uint8_t bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
        return {kIndexed, bits, false};
    }
    }
    return {kTrueColourAlpha, 8, false};
}

// A PNG may only carry a profile of its own colour model: GRAY for grey images, RGB otherwise.
bool iccFitsColourType(const std::vector<std::uint8_t>& icc, std::uint8_t colourType)
{
    if (icc.size() < 20)
        return false;
    const bool grey = colourType == kGrey || colourType == kGreyAlpha;
    return std::memcmp(icc.data() + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

std::size_t bitsPerPixel(const EncodePlan& plan)
{
    switch (plan.colourType) {
    case kIndexed: return plan.bitDepth;
    case kGrey: return plan.bitDepth;
    case kGreyAlpha: return std::size_t{plan.bitDepth} * 2;
    case kTrueColour: return std::size_t{plan.bitDepth} * 3;
    default: return std::size_t{plan.bitDepth} * 4;
    }
}

// Turns one source row into the bytes the PNG row holds: alpha stripped, indices packed, 16-bit
// samples big-endian.
void shapeRow(const std::uint8_t* src, const Pixmap& image, const std::vector<Rgba>& palette,
              const EncodePlan& plan, std::uint8_t* out)
{
    if (plan.greyFromPalette) {
        for (std::uint32_t x = 0; x < image.width; ++x)
            out[x] = palette[src[x]].r;
        return;
    }
    if (plan.colourType == kIndexed) {
        const int bits = plan.bitDepth;
        const int perByte = 8 / bits;
        std::memset(out, 0, (std::size_t{image.width} + perByte - 1) / perByte);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const int shift = 8 - bits * (static_cast<int>(x % perByte) + 1);
            out[x / perByte] |= static_cast<std::uint8_t>(src[x] << shift);
        }
        return;
    }
    const std::size_t inPixel = static_cast<std::size_t>(bytesPerPixel(image.format));
    const std::size_t sampleBytes = plan.bitDepth / 8;
    const std::size_t outPixel = plan.dropAlpha ? inPixel - sampleBytes : inPixel;
    if (sampleBytes == 1) {
        for (std::uint32_t x = 0; x < image.width; ++x)
            std::memcpy(out + x * outPixel, src + x * inPixel, outPixel);
        return;
    }
    const std::size_t samples = outPixel / 2;
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* in = src + x * inPixel;
        std::uint8_t* o = out + x * outPixel;
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            o[2 * i] = static_cast<std::uint8_t>(v >> 8);
            o[2 * i + 1] = static_cast<std::uint8_t>(v);
        }
    }
}

// Whether the picture's rows are the bytes the file stores.
bool rowsAsStored(const EncodePlan& plan)
{
    return !plan.dropAlpha && !plan.greyFromPalette && plan.bitDepth != 16 &&
           (plan.colourType != kIndexed || plan.bitDepth == 8);
}

// The rows as the file stores them, unfiltered. Rows that are the image's own bytes are read in
// place; the others are reshaped into two slots in turn, this row and the one above, which the
// filters read.
class PngRows final : public PngRowSource {
public:
    PngRows(const Pixmap& image, const std::vector<Rgba>& palette, const EncodePlan& plan,
            std::size_t rowBytes)
        : m_image(image), m_palette(palette), m_plan(plan), m_rowBytes(rowBytes),
          m_direct(rowsAsStored(plan))
    {
        if (!m_direct)
            m_slots.resize(2 * m_rowBytes);
    }

    const std::uint8_t* row(std::uint32_t y) override
    {
        if (m_direct)
            return m_image.row(y);
        std::uint8_t* slot = m_slots.data() + (y % 2) * m_rowBytes;
        shapeRow(m_image.row(y), m_image, m_palette, m_plan, slot);
        return slot;
    }

    std::unique_ptr<PngRowSource> another() const override
    {
        return std::make_unique<PngRows>(m_image, m_palette, m_plan, m_rowBytes);
    }

private:
    const Pixmap& m_image;
    const std::vector<Rgba>& m_palette;
    EncodePlan m_plan;
    std::size_t m_rowBytes;
    bool m_direct;
    std::vector<std::uint8_t> m_slots;
};

void writeIccp(PngChunkWriter& writer, const std::vector<std::uint8_t>& profile)
{
    // Name, its terminator, compression method 0 (zlib), then the compressed profile.
    static constexpr char kName[] = "ICC profile";
    const std::vector<std::uint8_t> compressed = zlibCompress(profile.data(), profile.size());
    if (compressed.empty() || compressed.size() > kMaxChunkLength - sizeof kName - 1)
        return;  // a profile too large for a chunk is dropped rather than the whole save failing
    std::vector<std::uint8_t> body(kName, kName + sizeof kName);
    body.push_back(0);
    body.insert(body.end(), compressed.begin(), compressed.end());
    writer.chunk("iCCP", body.data(), body.size());
}

// The signature and IHDR.
void writeHeader(PngChunkWriter& writer, const Pixmap& image, const EncodePlan& plan)
{
    std::uint8_t ihdr[13];
    putPngUint32(ihdr, image.width);
    putPngUint32(ihdr + 4, image.height);
    ihdr[8] = plan.bitDepth;
    ihdr[9] = plan.colourType;
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    writer.raw(kSignature, sizeof kSignature);
    writer.chunk("IHDR", ihdr, sizeof ihdr);
}

// The colour chunks in the order the format gives them; sRGB only where no profile is written,
// since the two must not both be there.
void writeColourChunks(PngChunkWriter& writer, const Pixmap& image, const EncodePlan& plan)
{
    if (!image.pngChromaticities.empty())
        writer.chunk("cHRM", image.pngChromaticities.data(), image.pngChromaticities.size());
    if (!image.pngGamma.empty())
        writer.chunk("gAMA", image.pngGamma.data(), image.pngGamma.size());
    if (iccFitsColourType(image.iccProfile, plan.colourType))
        writeIccp(writer, image.iccProfile);
    else if (!image.pngSrgb.empty())
        writer.chunk("sRGB", image.pngSrgb.data(), image.pngSrgb.size());
}

// The resolution where the picture records one, EXIF (saying the same) and XMP; either of the
// last two is dropped when it is too large for a chunk.
void writeMetadataChunks(PngChunkWriter& writer, const Pixmap& image)
{
    const Resolution& resolution = image.resolution;
    if (resolution.recorded()) {
        std::uint8_t phys[9];
        const bool unit = resolution.unit != Resolution::Unit::None;
        const auto number = [](double v) {
            return static_cast<std::uint32_t>(std::clamp(std::round(v), 1.0, 2147483647.0));
        };
        putPngUint32(phys, unit ? resolution.xPerMetre() : number(resolution.x));
        putPngUint32(phys + 4, unit ? resolution.yPerMetre() : number(resolution.y));
        phys[8] = unit ? 1 : 0;
        writer.chunk("pHYs", phys, sizeof phys);
    }
    const std::vector<std::uint8_t> exif =
        image.exif.empty() ? image.exif
                           : exifForOutput(image.exif, image.width, image.height, &resolution, false);
    if (!exif.empty() && exif.size() <= kMaxChunkLength)
        writer.chunk("eXIf", exif.data(), exif.size());
    if (!image.xmp.empty()) {
        // Keyword, no compression (flag and method 0), empty language tag and translation.
        static constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
        std::vector<std::uint8_t> body(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
        body.insert(body.end(), {0, 0, 0, 0});
        body.insert(body.end(), image.xmp.begin(), image.xmp.end());
        if (body.size() <= kMaxChunkLength)
            writer.chunk("iTXt", body.data(), body.size());
    }
}

void writePaletteChunks(PngChunkWriter& writer, const std::vector<Rgba>& palette)
{
    std::vector<std::uint8_t> plte;
    std::vector<std::uint8_t> trns;
    for (const Rgba& c : palette) {
        plte.insert(plte.end(), {c.r, c.g, c.b});
        trns.push_back(c.a);
    }
    // tRNS may stop after the last entry that is not opaque; the rest default to opaque.
    while (!trns.empty() && trns.back() == 255)
        trns.pop_back();
    writer.chunk("PLTE", plte.data(), plte.size());
    if (!trns.empty())
        writer.chunk("tRNS", trns.data(), trns.size());
}

}  // namespace

namespace {

// What every writer checks first; Ok when the picture can be written.
Status checkEncodable(const Pixmap& info)
{
    if (info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    if (info.width > kMaxPngDimension || info.height > kMaxPngDimension)
        return Status::TooLarge;
    if (info.format == PixelFormat::Indexed8 &&
        (info.palette.empty() || info.palette.size() > 256))
        return Status::InvalidArgument;
    return Status::Ok;
}

// Everything before the image data.
void writeChunksBeforeImageData(PngChunkWriter& writer, const Pixmap& info,
                                const std::vector<Rgba>& palette, const EncodePlan& plan)
{
    writeHeader(writer, info, plan);
    writeColourChunks(writer, info, plan);
    writeMetadataChunks(writer, info);
    if (plan.colourType == kIndexed)
        writePaletteChunks(writer, palette);
}

Status finish(PngChunkWriter& writer, std::FILE* out)
{
    writer.chunk("IEND", nullptr, 0);
    if (!writer.ok())
        return Status::CannotWrite;
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}

std::size_t storedRowBytes(std::uint32_t width, const EncodePlan& plan)
{
    return (std::size_t{width} * bitsPerPixel(plan) + 7) / 8;
}

// A picture held whole: rows read in place, its image data made in pieces on both threads.
Status encodeWhole(const Pixmap& image, bool transparent, std::FILE* out)
{
    // An index past the palette would make the file invalid; give it the black readers show.
    std::vector<Rgba> palette = image.palette;
    if (image.format == PixelFormat::Indexed8)
        coverEveryIndex(palette, image);

    const EncodePlan plan = planEncode(image, palette, transparent);
    const std::size_t rowBytes = storedRowBytes(image.width, plan);
    const std::size_t bpp = std::max<std::size_t>(1, bitsPerPixel(plan) / 8);

    PngChunkWriter writer(out);
    writeChunksBeforeImageData(writer, image, palette, plan);
    PngRows rows(image, palette, plan, rowBytes);
    PngRowFilterer filterer(rowBytes, bpp, plan.colourType != kIndexed);
    if (const Status s = writePngImageData(rows, filterer, rowBytes, image.height,
                                           plan.colourType == kIndexed, writer);
        s != Status::Ok)
        return s;
    return finish(writer, out);
}

// Whether every alpha sample of count pixels is opaque.
bool opaquePixels(const std::uint8_t* row, std::uint32_t count, PixelFormat format)
{
    const std::size_t channels = static_cast<std::size_t>(channelCount(format));
    if (isSixteenBit(format)) {
        std::uint16_t all = 0xFFFF;
        for (std::uint32_t x = 0; x < count; ++x) {
            std::uint16_t a;
            std::memcpy(&a, row + 2 * (x * channels + channels - 1), 2);
            all &= a;
        }
        return all == 0xFFFF;
    }
    std::uint8_t all = 0xFF;
    for (std::uint32_t x = 0; x < count; ++x)
        all &= row[x * channels + channels - 1];
    return all == 0xFF;
}

// The rows of a source that streams, shaped as the file stores them. Where the plan drops an
// alpha channel on the guess that it is opaque throughout, the first pixel that is not ends
// the reading, and the caller writes again keeping it.
class ShapedBands final : public PngBandReader {
public:
    ShapedBands(RowSource& source, const EncodePlan& plan, std::size_t rowBytes)
        : m_source(source), m_plan(plan), m_rowBytes(rowBytes), m_direct(rowsAsStored(plan))
    {
    }

    Status read(std::uint32_t count, std::uint8_t* out) override
    {
        const Pixmap& info = m_source.info();
        while (count > 0) {
            RowBand band;
            if (const Status s = m_source.read(count, band); s != Status::Ok)
                return s;
            for (std::uint32_t i = 0; i < band.count; ++i, out += m_rowBytes) {
                const std::uint8_t* row = band.row(i);
                if (m_plan.dropAlpha && !opaquePixels(row, info.width, info.format)) {
                    m_sawTransparency = true;
                    return Status::InvalidArgument;
                }
                if (m_direct)
                    std::memcpy(out, row, m_rowBytes);
                else
                    shapeRow(row, info, info.palette, m_plan, out);
            }
            count -= band.count;
        }
        return Status::Ok;
    }

    bool sawTransparency() const { return m_sawTransparency; }

private:
    RowSource& m_source;
    EncodePlan m_plan;
    std::size_t m_rowBytes;
    bool m_direct;
    bool m_sawTransparency = false;
};

}  // namespace

Status encodePng(const Pixmap& image, std::FILE* out)
{
    if (!out || !image.data)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodePngRows(rows, out);
}

Status encodePngRows(RowSource& source, std::FILE* out)
{
    const Pixmap& info = source.info();
    if (!out)
        return Status::InvalidArgument;
    if (const Status s = checkEncodable(info); s != Status::Ok)
        return s;
    const bool alpha = hasAlphaChannel(info.format);
    if (const Pixmap* whole = source.whole())
        return encodeWhole(*whole, alpha && source.knownTransparency().value_or(true), out);

    // Palette images whose palette may have to grow to cover the indices, and small images, are
    // read whole. The rest streams.
    const std::optional<bool> known = source.knownTransparency();
    const EncodePlan plan = planEncode(info, info.palette, alpha && known.value_or(false));
    const std::size_t rowBytes = storedRowBytes(info.width, plan);
    const bool paletteRows = plan.colourType == kIndexed;
    if ((info.format == PixelFormat::Indexed8 && !source.paletteCoversIndices()) ||
        !pngImageDataStreams(rowBytes, info.height))
        return withWholePicture(source, [&](const Pixmap& picture) {
            return encodeWhole(picture, alpha && picture.hasTransparency(), out);
        });

    // Alpha whose use is not known is dropped on the guess that the picture is opaque, as most
    // pictures with an alpha channel are: a picture that is not shows it in its first rows, as a
    // rule, and the file is written again from there with its alpha.
    if (source.nextRow() != 0)
        if (const Status s = source.rewind(); s != Status::Ok)
            return s;
    // The image data is made in pieces on both cores, with the rows read in between on this
    // thread: that keeps both busy, where a thread reading ahead would keep one of them waiting
    // on the other's filtering and deflating.
    source.readHere();
    PngChunkWriter writer(out);
    writeChunksBeforeImageData(writer, info, info.palette, plan);
    ShapedBands rows(source, plan, rowBytes);
    PngRowFilterer filterer(rowBytes, std::max<std::size_t>(1, bitsPerPixel(plan) / 8),
                            !paletteRows);
    const Status s = writePngImageData(rows, filterer, rowBytes, info.height, paletteRows, writer);
    if (rows.sawTransparency()) {
        if (const Status r = restartOutput(out); r != Status::Ok)
            return r;
        if (const Status r = source.rewind(); r != Status::Ok)
            return r;
        const EncodePlan keep = planEncode(info, info.palette, true);
        const std::size_t keptBytes = storedRowBytes(info.width, keep);
        PngChunkWriter again(out);
        writeChunksBeforeImageData(again, info, info.palette, keep);
        ShapedBands all(source, keep, keptBytes);
        PngRowFilterer keptFilterer(keptBytes, bitsPerPixel(keep) / 8, true);
        if (const Status r =
                writePngImageData(all, keptFilterer, keptBytes, info.height, false, again);
            r != Status::Ok)
            return r;
        return finish(again, out);
    }
    if (s != Status::Ok)
        return s;
    return finish(writer, out);
}

}  // namespace zimg
