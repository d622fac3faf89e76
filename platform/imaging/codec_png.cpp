#include "codecs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <spng.h>

namespace zimg {

namespace {

// Ancillary chunks (text, profiles) are held in memory whole and compressed ones are inflated
// there; these caps keep a zTXt or iCCP bomb from taking the machine with it.
constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxChunkCache = std::size_t{128} << 20;
constexpr std::uint32_t kMaxPngDimension = 0x7FFFFFFF;

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

Status statusForSpng(int error)
{
    switch (error) {
    case SPNG_OK: return Status::Ok;
    case SPNG_EMEM: return Status::OutOfMemory;
    case SPNG_EOVERFLOW:
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
    case SPNG_ECHUNK_LIMITS: return Status::TooLarge;
    case SPNG_IO_ERROR: return Status::CannotWrite;
    default: return Status::CorruptData;
    }
}

enum ColourType : std::uint8_t {
    kGrey = 0,
    kTrueColour = 2,
    kIndexed = 3,
    kGreyAlpha = 4,
    kTrueColourAlpha = 6,
};

struct DecodePlan {
    PixelFormat format;
    int spngFormat;
    int flags;
};

// Samples stay as stored, at their own depth: spng's own formats for what needs widening or a
// colour key turned into alpha, the PNG's layout (host-endian) for the rest.
DecodePlan planDecode(const spng_ihdr& ihdr, bool hasColourKey)
{
    const bool deep = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
    case kGrey:
        if (hasColourKey)
            return deep ? DecodePlan{PixelFormat::GrayAlpha16, SPNG_FMT_GA16, SPNG_DECODE_TRNS}
                        : DecodePlan{PixelFormat::GrayAlpha8, SPNG_FMT_GA8, SPNG_DECODE_TRNS};
        return deep ? DecodePlan{PixelFormat::Gray16, SPNG_FMT_PNG, 0}
                    : DecodePlan{PixelFormat::Gray8, SPNG_FMT_G8, 0};
    case kTrueColour:
        if (hasColourKey)
            return deep ? DecodePlan{PixelFormat::Rgba16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS}
                        : DecodePlan{PixelFormat::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS};
        return {deep ? PixelFormat::Rgb16 : PixelFormat::Rgb8, SPNG_FMT_PNG, 0};
    case kIndexed: return {PixelFormat::Indexed8, SPNG_FMT_PNG, 0};
    case kGreyAlpha: return {deep ? PixelFormat::GrayAlpha16 : PixelFormat::GrayAlpha8, SPNG_FMT_PNG, 0};
    default: return {deep ? PixelFormat::Rgba16 : PixelFormat::Rgba8, SPNG_FMT_PNG, 0};
    }
}

// Palette images below 8 bits come packed, most significant bits first.
void unpackIndices(const std::uint8_t* packed, std::uint8_t* out, std::uint32_t width, int bits)
{
    const int perByte = 8 / bits;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits) - 1);
    for (std::uint32_t x = 0; x < width; ++x) {
        const int shift = 8 - bits * (static_cast<int>(x % perByte) + 1);
        out[x] = static_cast<std::uint8_t>((packed[x / perByte] >> shift) & mask);
    }
}

// Grows palette with opaque black until every index the pixels use names an entry.
void coverEveryIndex(std::vector<Rgba>& palette, const Pixmap& indexed)
{
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < indexed.height; ++y) {
        const std::uint8_t* row = indexed.row(y);
        highest = std::max(highest, *std::max_element(row, row + indexed.width));
    }
    if (highest >= palette.size())
        palette.resize(std::size_t{highest} + 1, Rgba{0, 0, 0, 255});
}

Status readPalette(spng_ctx* ctx, Pixmap& image)
{
    spng_plte plte{};
    if (spng_get_plte(ctx, &plte) != SPNG_OK || plte.n_entries == 0)
        return Status::CorruptData;
    image.palette.resize(std::min<std::uint32_t>(plte.n_entries, 256));
    for (std::size_t i = 0; i < image.palette.size(); ++i)
        image.palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
    spng_trns trns{};
    if (spng_get_trns(ctx, &trns) == SPNG_OK) {
        const std::size_t n = std::min<std::size_t>(trns.n_type3_entries, image.palette.size());
        for (std::size_t i = 0; i < n; ++i)
            image.palette[i].a = trns.type3_alpha[i];
    }
    // An index past the palette is an error in the file; readers show it black. Growing the
    // palette keeps every later palette lookup inside it.
    coverEveryIndex(image.palette, image);
    return Status::Ok;
}

Status decodeIndexed(spng_ctx* ctx, const spng_ihdr& ihdr, Pixmap& image)
{
    if (ihdr.bit_depth == 8) {
        const int err = spng_decode_image(ctx, image.data.get(), image.byteSize(), SPNG_FMT_PNG, 0);
        return statusForSpng(err);
    }
    std::size_t packedSize = 0;
    if (int err = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &packedSize); err != SPNG_OK)
        return statusForSpng(err);
    std::vector<std::uint8_t> packed(packedSize);
    if (int err = spng_decode_image(ctx, packed.data(), packed.size(), SPNG_FMT_PNG, 0);
        err != SPNG_OK)
        return statusForSpng(err);
    const std::size_t packedRow = packedSize / image.height;
    for (std::uint32_t y = 0; y < image.height; ++y)
        unpackIndices(packed.data() + y * packedRow, image.row(y), image.width, ihdr.bit_depth);
    return Status::Ok;
}

}  // namespace

Status decodePng(ByteSpan data, Pixmap& out, const Limits& limits)
{
    SpngContext ctx(spng_ctx_new(0));
    if (!ctx)
        return Status::OutOfMemory;
    const auto side = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limits.maxPixels, kMaxPngDimension));
    spng_set_image_limits(ctx.get(), side, side);
    spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
    if (int err = spng_set_png_buffer(ctx.get(), data.data(), data.size()); err != SPNG_OK)
        return statusForSpng(err);

    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.get(), &ihdr); err != SPNG_OK)
        return statusForSpng(err);
    if (const Status s = checkDimensions(ihdr.width, ihdr.height, limits); s != Status::Ok)
        return s;

    spng_trns trns{};
    const bool hasColourKey = (ihdr.color_type == kGrey || ihdr.color_type == kTrueColour) &&
                              spng_get_trns(ctx.get(), &trns) == SPNG_OK;
    const DecodePlan plan = planDecode(ihdr, hasColourKey);

    Pixmap image;
    if (const Status s = allocatePixmap(image, ihdr.width, ihdr.height, plan.format, limits);
        s != Status::Ok)
        return s;

    if (plan.format == PixelFormat::Indexed8) {
        if (const Status s = decodeIndexed(ctx.get(), ihdr, image); s != Status::Ok)
            return s;
        if (const Status s = readPalette(ctx.get(), image); s != Status::Ok)
            return s;
    } else {
        std::size_t expected = 0;
        if (int err = spng_decoded_image_size(ctx.get(), plan.spngFormat, &expected); err != SPNG_OK)
            return statusForSpng(err);
        if (expected != image.byteSize())
            return Status::CorruptData;
        const int err = spng_decode_image(ctx.get(), image.data.get(), image.byteSize(),
                                          plan.spngFormat, plan.flags);
        if (err != SPNG_OK)
            return statusForSpng(err);
    }

    // Read on to the end marker: a file cut off after its pixels is still a broken file.
    if (int err = spng_decode_chunks(ctx.get()); err != SPNG_OK)
        return statusForSpng(err);

    spng_iccp iccp{};
    if (spng_get_iccp(ctx.get(), &iccp) == SPNG_OK && iccp.profile && iccp.profile_len > 0) {
        const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
        image.iccProfile.assign(profile, profile + iccp.profile_len);
    }
    out = std::move(image);
    return Status::Ok;
}

namespace {

struct EncodePlan {
    std::uint8_t colourType;
    std::uint8_t bitDepth;
    bool dropAlpha;  // the source has an alpha channel that holds nothing but opaque samples
};

EncodePlan planEncode(const Pixmap& image, std::size_t paletteSize)
{
    const bool opaque = hasAlphaChannel(image.format) && image.format != PixelFormat::Indexed8 &&
                        !image.hasTransparency();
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
        const std::size_t n = paletteSize;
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

// The compression settings of every PNG the converter writes, kept together so that the deflate
// step can be tuned or replaced in one place.
void configureCompression(spng_ctx* ctx)
{
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
}

// Turns one source row into the bytes the PNG row holds: alpha stripped, indices packed.
void shapeRow(const Pixmap& image, const EncodePlan& plan, std::uint32_t y, std::uint8_t* out)
{
    const std::uint8_t* src = image.row(y);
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
    const std::size_t sampleBytes = plan.bitDepth / 8;
    const std::size_t inPixel = static_cast<std::size_t>(bytesPerPixel(image.format));
    const std::size_t outPixel = inPixel - sampleBytes;
    for (std::uint32_t x = 0; x < image.width; ++x)
        std::memcpy(out + x * outPixel, src + x * inPixel, outPixel);
}

}  // namespace

Status encodePng(const Pixmap& image, std::FILE* out)
{
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    if (image.width > kMaxPngDimension || image.height > kMaxPngDimension)
        return Status::TooLarge;
    if (image.format == PixelFormat::Indexed8 &&
        (image.palette.empty() || image.palette.size() > 256))
        return Status::InvalidArgument;

    // An index past the palette would make the file invalid; give it the black readers show.
    std::vector<Rgba> palette = image.palette;
    if (image.format == PixelFormat::Indexed8)
        coverEveryIndex(palette, image);

    const EncodePlan plan = planEncode(image, palette.size());
    const bool reshaped = plan.dropAlpha || (plan.colourType == kIndexed && plan.bitDepth < 8);

    SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        return Status::OutOfMemory;
    if (int err = spng_set_png_file(ctx.get(), out); err != SPNG_OK)
        return statusForSpng(err);
    configureCompression(ctx.get());

    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = plan.bitDepth;
    ihdr.color_type = plan.colourType;
    if (int err = spng_set_ihdr(ctx.get(), &ihdr); err != SPNG_OK)
        return statusForSpng(err);

    if (plan.colourType == kIndexed) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(palette.size());
        spng_trns trns{};
        for (std::size_t i = 0; i < palette.size(); ++i) {
            plte.entries[i] = {palette[i].r, palette[i].g, palette[i].b, 255};
            trns.type3_alpha[i] = palette[i].a;
            if (palette[i].a != 255)
                trns.n_type3_entries = static_cast<std::uint32_t>(i + 1);
        }
        if (int err = spng_set_plte(ctx.get(), &plte); err != SPNG_OK)
            return statusForSpng(err);
        if (trns.n_type3_entries > 0)
            if (int err = spng_set_trns(ctx.get(), &trns); err != SPNG_OK)
                return statusForSpng(err);
    }

    spng_iccp iccp{};
    if (iccFitsColourType(image.iccProfile, plan.colourType)) {
        std::strcpy(iccp.profile_name, "ICC profile");
        iccp.profile_len = image.iccProfile.size();
        // spng only reads the profile; it stays owned by the image.
        iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(image.iccProfile.data()));
        if (int err = spng_set_iccp(ctx.get(), &iccp); err != SPNG_OK)
            return statusForSpng(err);
    }

    if (int err = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                    SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
        err != SPNG_OK)
        return statusForSpng(err);

    const std::size_t bitsPerPixel = plan.colourType == kIndexed
        ? plan.bitDepth
        : std::size_t{plan.bitDepth} *
              (plan.colourType == kGrey ? 1 : plan.colourType == kGreyAlpha ? 2
                                          : plan.colourType == kTrueColour ? 3 : 4);
    const std::size_t rowBytes = (std::size_t{image.width} * bitsPerPixel + 7) / 8;
    std::vector<std::uint8_t> shaped(reshaped ? rowBytes : 0);
    int err = SPNG_OK;
    for (std::uint32_t y = 0; y < image.height && err == SPNG_OK; ++y) {
        const std::uint8_t* row = image.row(y);
        if (reshaped) {
            shapeRow(image, plan, y, shaped.data());
            row = shaped.data();
        }
        err = spng_encode_row(ctx.get(), row, rowBytes);
    }
    if (err != SPNG_EOI)
        return err == SPNG_OK ? Status::CannotWrite : statusForSpng(err);
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}

}  // namespace zimg
