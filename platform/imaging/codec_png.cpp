#include "codecs.h"
#include "exif.h"
#include "png_unfilter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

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

void readIccProfile(spng_ctx* ctx, Pixmap& image)
{
    spng_iccp iccp{};
    if (spng_get_iccp(ctx, &iccp) == SPNG_OK && iccp.profile && iccp.profile_len > 0) {
        const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
        image.iccProfile.assign(profile, profile + iccp.profile_len);
    }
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

// The most zlib bytes an honest writer can need for an image whose filtered rows take `raw`
// bytes in `rows` rows: stored blocks add 5 bytes per 64 KiB, a poorly chosen Huffman code
// expands literals by less than a quarter, a writer that flushes every row adds a few bytes
// each, plus the zlib header and checksum. Some writers leave a little padding after the
// stream, hence the slack.
constexpr std::uint64_t kIdatSlack = 8 << 10;

std::uint64_t filteredSize(const spng_ihdr& ihdr, std::uint64_t& rows)
{
    static constexpr std::uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t bitsPerPixel =
        std::uint64_t{ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4u} * ihdr.bit_depth;
    auto pass = [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
        if (w == 0 || h == 0)
            return 0;
        rows += h;
        return h * (1 + (w * bitsPerPixel + 7) / 8);
    };
    const std::uint64_t w = ihdr.width, h = ihdr.height;
    rows = 0;
    if (ihdr.interlace_method == 0)
        return pass(w, h);
    // Adam7: start column/row and step of each of the seven passes.
    static constexpr std::uint8_t kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    static constexpr std::uint8_t kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    std::uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        const std::uint64_t pw = w > kStart[p][0] ? (w - kStart[p][0] + kStep[p][0] - 1) / kStep[p][0] : 0;
        const std::uint64_t ph = h > kStart[p][1] ? (h - kStart[p][1] + kStep[p][1] - 1) / kStep[p][1] : 0;
        total += pass(pw, ph);
    }
    return total;
}

// The libraries stop inflating once the last row is complete, so whatever follows in the image
// data would pass unseen: a small image can carry megabytes of deflated junk behind it and be
// reported as fine. More compressed data than any writer needs for this image is refused.
bool idatFitsTheImage(ByteSpan data, const spng_ihdr& ihdr)
{
    std::uint64_t rows = 0;
    const std::uint64_t raw = filteredSize(ihdr, rows);
    const std::uint64_t allowed = raw + raw / 4 + (raw / 65535 + 1) * 5 + rows * 8 + 6 + kIdatSlack;
    std::uint64_t idat = 0;
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::uint64_t length = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                                     std::uint64_t{data[at + 2]} << 8 | data[at + 3];
        if (std::memcmp(data.data() + at + 4, "IDAT", 4) == 0)
            idat += length;
        else if (std::memcmp(data.data() + at + 4, "IEND", 4) == 0)
            break;
        if (length > data.size() - at - 12)
            break;
        at += 12 + static_cast<std::size_t>(length);
    }
    return idat <= allowed;
}

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct LibdeflateDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Ancillary chunks that must come before the image data.
bool belongsBeforeImageData(const std::uint8_t* type)
{
    static constexpr const char* kBefore[] = {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "bKGD", "hIST",
                                              "tRNS", "pHYs", "sPLT", "oFFs", "pCAL", "sCAL", "cICP"};
    for (const char* name : kBefore)
        if (std::memcmp(type, name, 4) == 0)
            return true;
    return false;
}

// The image data of a plain file, found by walking its chunks: every chunk's checksum right,
// the IDAT chunks in one run, after them only text and other ancillary chunks that may stand
// there, then IEND. Anything else is left to spng, which knows every rule and gives the verdict.
// Empty when the file is not plain.
std::vector<ByteSpan> plainImageData(ByteSpan data)
{
    std::vector<ByteSpan> parts;
    bool inImageData = false;
    bool afterImageData = false;
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::uint32_t length = bigEndian32(data.data() + at);
        if (length > 0x7FFFFFFFu || length > data.size() - at - 12)
            return {};
        const std::uint8_t* type = data.data() + at + 4;
        const std::uint32_t stored = bigEndian32(type + 4 + length);
        if (static_cast<std::uint32_t>(libdeflate_crc32(0, type, 4 + std::size_t{length})) != stored)
            return {};
        if (std::memcmp(type, "IEND", 4) == 0)
            return inImageData || afterImageData ? parts : std::vector<ByteSpan>{};
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterImageData)
                return {};  // image data split by other chunks
            parts.emplace_back(type + 4, length);
            inImageData = true;
        } else if (inImageData || afterImageData) {
            const bool ancillary = (type[0] & 0x20) != 0;
            if (!ancillary || belongsBeforeImageData(type))
                return {};
            inImageData = false;
            afterImageData = true;
        }
        at += 12 + std::size_t{length};
    }
    return {};
}

// Plain files of whole-byte samples, not interlaced, wanted as stored, are decoded here: libdeflate
// inflates the image data several times faster than zlib, straight into the image's own memory,
// and the rows are unfiltered in place, each moving up by its filter byte. False when the file
// is not such a file or anything about its data is off; spng then decodes it from the start.
bool decodeStoredRows(ByteSpan data, const spng_ihdr& ihdr, PixelFormat format,
                      const Limits& limits, Pixmap& image)
{
    if (ihdr.interlace_method != 0 || ihdr.bit_depth != 8)
        return false;
    // Room for the filter bytes too; the unfiltered rows end up tightly packed at its start.
    if ((std::uint64_t{ihdr.width} * bytesPerPixel(format) + 1) * ihdr.height > limits.maxBytes)
        return false;
    const std::vector<ByteSpan> parts = plainImageData(data);
    if (parts.empty())
        return false;
    const std::size_t pixelBytes = bytesPerPixel(format);
    const std::size_t rowBytes = std::size_t{ihdr.width} * pixelBytes;
    const std::size_t filtered = (rowBytes + 1) * ihdr.height;

    PageBuffer joined;
    ByteSpan stream = parts.front();
    if (parts.size() > 1) {
        std::size_t total = 0;
        for (const ByteSpan& part : parts)
            total += part.size();
        joined = allocatePages(total);
        if (!joined)
            return false;
        std::size_t at = 0;
        for (const ByteSpan& part : parts) {
            if (!part.empty())
                std::memcpy(joined.get() + at, part.data(), part.size());
            at += part.size();
        }
        stream = ByteSpan(joined.get(), total);
    }

    PageBuffer buffer = allocatePages(filtered);
    std::unique_ptr<libdeflate_decompressor, LibdeflateDecompressorFree> inflater(
        libdeflate_alloc_decompressor());
    if (!buffer || !inflater)
        return false;
    std::size_t inflated = 0;
    if (libdeflate_zlib_decompress(inflater.get(), stream.data(), stream.size(), buffer.get(),
                                   filtered, &inflated) != LIBDEFLATE_SUCCESS ||
        inflated != filtered)
        return false;

    std::uint8_t* rows = buffer.get();
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
        const std::uint8_t* in = rows + std::size_t{y} * (rowBytes + 1);
        std::uint8_t* row = rows + std::size_t{y} * rowBytes;
        if (!unfilterPngRow(in[0], in + 1, y == 0 ? nullptr : row - rowBytes, row, rowBytes,
                            pixelBytes))
            return false;
    }
    image.data = std::move(buffer);
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.format = format;
    image.stride = rowBytes;
    return true;
}

}  // namespace

// The chunks that travel with the pixels, taken as they are from a walk over the file (EXIF and
// XMP may follow the image data, where spng has not looked yet on the fast path). A chunk with a
// wrong checksum or size is left behind; compressed XMP is too.
namespace {

void readCarriedChunks(ByteSpan data, Pixmap& image)
{
    static constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint32_t length = bigEndian32(data.data() + at);
        if (length > 0x7FFFFFFFu || length > data.size() - at - 12)
            return;
        const std::uint8_t* type = data.data() + at + 4;
        const std::uint8_t* body = type + 4;
        at += 12 + std::size_t{length};
        if (static_cast<std::uint32_t>(libdeflate_crc32(0, type, 4 + std::size_t{length})) !=
            bigEndian32(body + length))
            continue;
        const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        if (is("IEND"))
            return;
        if (is("gAMA") && length == 4)
            image.pngGamma.assign(body, body + length);
        else if (is("cHRM") && length == 32)
            image.pngChromaticities.assign(body, body + length);
        else if (is("sRGB") && length == 1)
            image.pngSrgb.assign(body, body + length);
        else if (is("eXIf") && image.exif.empty())
            image.exif = tidyExif(ByteSpan(body, length), false, image.width, image.height);
        else if (is("iTXt") && image.xmp.empty() && length > sizeof kXmpKeyword + 2 &&
                 std::memcmp(body, kXmpKeyword, sizeof kXmpKeyword) == 0 &&
                 body[sizeof kXmpKeyword] == 0) {
            // Keyword, compression flag and method, language tag, translated keyword, text.
            const std::uint8_t* end = body + length;
            const std::uint8_t* p = body + sizeof kXmpKeyword + 2;
            bool whole = true;
            for (int field = 0; field < 2 && whole; ++field) {
                p = std::find(p, end, std::uint8_t{0});
                whole = p != end;
                p += whole ? 1 : 0;
            }
            if (whole)
                image.xmp.assign(p, end);
        }
    }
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

    const bool asStored = plan.flags == 0 && (plan.spngFormat == SPNG_FMT_PNG ||
                                              (plan.format == PixelFormat::Gray8 && ihdr.bit_depth == 8));
    if (asStored && idatFitsTheImage(data, ihdr)) {
        Pixmap fast;
        if (decodeStoredRows(data, ihdr, plan.format, limits, fast)) {
            if (plan.format == PixelFormat::Indexed8) {
                if (const Status s = readPalette(ctx.get(), fast); s != Status::Ok)
                    return s;
            }
            readIccProfile(ctx.get(), fast);
            readCarriedChunks(data, fast);
            out = std::move(fast);
            return Status::Ok;
        }
    }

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
    if (!idatFitsTheImage(data, ihdr))
        return Status::CorruptData;

    readIccProfile(ctx.get(), image);
    readCarriedChunks(data, image);
    out = std::move(image);
    return Status::Ok;
}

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

EncodePlan planEncode(const Pixmap& image, const std::vector<Rgba>& palette)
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

// How the rows are deflated, chosen by measuring photos, screenshots, line art and text against
// what common tools write by default (zlib level 6; adaptive filtering except for palette rows):
// - Filtered rows: zlib's run-length strategy (matches at distance 1 only). The filters have
//   already turned most of what is predictable into zeros and small values, so Huffman coding
//   does nearly all the work; the files come out about the size of zlib's default level, often
//   smaller, in a fraction of its time, and the rows stream through without a copy of the image.
//   Up to kTryBothBytes libdeflate's full match search is tried as well and the smaller kept:
//   pictures with repeated detail (flat art, logos) gain from matches further away, and on an
//   image this small the second try costs little.
// - Palette rows are not filtered, and their repeats are mostly further away than the previous
//   byte; run lengths alone lose a fifth there, so libdeflate does the whole image at a level
//   that stays within about 2 % of zlib's default size; tiny images (icons), where the fixed
//   costs weigh more and there is no time to save, at the level that matches it.
constexpr int kDeflateLevel = 6;
constexpr int kPaletteDeflateLevel = 3;
constexpr std::size_t kSmallPaletteBytes = std::size_t{64} << 10;
constexpr std::size_t kTryBothBytes = std::size_t{4} << 20;
constexpr std::size_t kTryUnfilteredBytes = std::size_t{256} << 10;

// Image data is written in IDAT chunks of this size; any size is valid, this one keeps the chunk
// count small without making a reader hold large chunks.
constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;

// Rows are filtered and deflated in bands of about this many bytes, which stay in cache.
constexpr std::size_t kBandBytes = std::size_t{256} << 10;

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

void putBigEndian32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes whole chunks: length, type, data, CRC over type and data. Remembers the first failure so
// that the caller checks once at the end.
class ChunkWriter {
public:
    explicit ChunkWriter(std::FILE* out) : out_(out) {}

    void raw(const void* data, std::size_t size)
    {
        if (ok_ && size > 0 && std::fwrite(data, 1, size, out_) != size)
            ok_ = false;
    }

    void chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size)
    {
        std::uint8_t head[8];
        putBigEndian32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (size > 0)
            crc = libdeflate_crc32(crc, data, size);
        std::uint8_t tail[4];
        putBigEndian32(tail, crc);
        raw(head, sizeof head);
        raw(data, size);
        raw(tail, sizeof tail);
    }

    bool ok() const { return ok_; }

private:
    std::FILE* out_;
    bool ok_ = true;
};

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
void shapeRow(const Pixmap& image, const std::vector<Rgba>& palette, const EncodePlan& plan,
              std::uint32_t y, std::uint8_t* out)
{
    const std::uint8_t* src = image.row(y);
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

// The rows as the file stores them, unfiltered. Rows that are the image's own bytes are read in
// place; the others are reshaped into two slots in turn, this row and the one above, which the
// filters read.
class PngRows {
public:
    PngRows(const Pixmap& image, const std::vector<Rgba>& palette, const EncodePlan& plan,
            std::size_t rowBytes)
        : image_(image), palette_(palette), plan_(plan), rowBytes_(rowBytes),
          direct_(!plan.dropAlpha && !plan.greyFromPalette && plan.bitDepth != 16 &&
                  (plan.colourType != kIndexed || plan.bitDepth == 8))
    {
        if (!direct_)
            slots_.resize(2 * rowBytes_);
    }

    // Rows must be asked for in order, each after the one above it.
    const std::uint8_t* row(std::uint32_t y)
    {
        if (direct_)
            return image_.row(y);
        std::uint8_t* slot = slots_.data() + (y % 2) * rowBytes_;
        shapeRow(image_, palette_, plan_, y, slot);
        return slot;
    }

private:
    const Pixmap& image_;
    const std::vector<Rgba>& palette_;
    EncodePlan plan_;
    std::size_t rowBytes_;
    bool direct_;
    std::vector<std::uint8_t> slots_;
};

// Row filtering. Each filter predicts a byte from its left (a), upper (b) and upper-left (c)
// neighbours in the unfiltered image; the first bpp bytes have no left neighbour and use 0.
// Each function returns the usual heuristic's cost of its result: the bytes read as signed
// numbers, summed by magnitude; the smallest usually deflates best. Partial sums stay in 32 bits
// (at most 128 per byte), which lets the loops vectorise.
enum FilterType : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

constexpr std::size_t kCostBlock = std::size_t{1} << 24;

inline std::uint32_t magnitude(std::uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

template <typename Predict>
std::uint64_t filterRange(const std::uint8_t* cur, std::size_t from, std::size_t to,
                          std::uint8_t* out, Predict predict)
{
    std::uint64_t total = 0;
    for (std::size_t start = from; start < to; start += kCostBlock) {
        const std::size_t end = std::min(to, start + kCostBlock);
        std::uint32_t sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            const auto v = static_cast<std::uint8_t>(cur[i] - predict(i));
            out[i] = v;
            sum += magnitude(v);
        }
        total += sum;
    }
    return total;
}

std::uint64_t costOfNone(const std::uint8_t* cur, std::size_t n)
{
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < n; start += kCostBlock) {
        const std::size_t end = std::min(n, start + kCostBlock);
        std::uint32_t sum = 0;
        for (std::size_t i = start; i < end; ++i)
            sum += magnitude(cur[i]);
        total += sum;
    }
    return total;
}

std::uint64_t filterSub(const std::uint8_t* cur, std::size_t n, std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(n, bpp);
    return filterRange(cur, 0, head, out, [](std::size_t) { return 0; }) +
           filterRange(cur, head, n, out, [&](std::size_t i) { return cur[i - bpp]; });
}

std::uint64_t filterUp(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                       std::uint8_t* out)
{
    return filterRange(cur, 0, n, out, [&](std::size_t i) { return prev[i]; });
}

std::uint64_t filterAverage(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                            std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(n, bpp);
    return filterRange(cur, 0, head, out, [&](std::size_t i) { return prev[i] >> 1; }) +
           filterRange(cur, head, n, out,
                       [&](std::size_t i) { return (cur[i - bpp] + prev[i]) >> 1; });
}

std::uint64_t filterPaeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                          std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(n, bpp);
    // With a and c both 0 the predictor is always b.
    return filterRange(cur, 0, head, out, [&](std::size_t i) { return prev[i]; }) +
           filterRange(cur, head, n, out, [&](std::size_t i) {
               const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
               const int pa = std::abs(b - c);
               const int pb = std::abs(a - c);
               const int pc = std::abs(a + b - 2 * c);
               return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
           });
}

// Writes each row as a filter-type byte and the filtered bytes. Palette and sub-byte rows are
// left unfiltered, as filtering rarely helps them (and other writers leave them so too); the
// rest get the filter the heuristic picks.
class RowFilterer {
public:
    RowFilterer(std::size_t rowBytes, std::size_t bpp, bool adaptive)
        : rowBytes_(rowBytes), bpp_(bpp), adaptive_(adaptive)
    {
        if (!adaptive_)
            return;
        zeros_.assign(rowBytes_, 0);
        for (auto& candidate : candidates_)
            candidate.resize(rowBytes_);
    }

    // cur is this row, prev the row above it or null for the first row; both unfiltered.
    void filter(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out)
    {
        if (!adaptive_) {
            out[0] = kNone;
            std::memcpy(out + 1, cur, rowBytes_);
            return;
        }
        if (!prev)
            prev = zeros_.data();
        const std::size_t n = rowBytes_;
        const std::uint64_t costs[5] = {
            costOfNone(cur, n),
            filterSub(cur, n, bpp_, candidates_[0].data()),
            filterUp(cur, prev, n, candidates_[1].data()),
            filterAverage(cur, prev, n, bpp_, candidates_[2].data()),
            filterPaeth(cur, prev, n, bpp_, candidates_[3].data()),
        };
        std::uint8_t best = kNone;
        for (std::uint8_t t = kSub; t <= kPaeth; ++t)
            if (costs[t] < costs[best])
                best = t;
        out[0] = best;
        std::memcpy(out + 1, best == kNone ? cur : candidates_[best - 1].data(), n);
    }

private:
    std::size_t rowBytes_;
    std::size_t bpp_;
    bool adaptive_;
    std::vector<std::uint8_t> zeros_;
    std::vector<std::uint8_t> candidates_[4];
};

// Collects compressed bytes and writes them out as IDAT chunks of kIdatChunkBytes.
class IdatSink {
public:
    explicit IdatSink(ChunkWriter& writer)
        : writer_(writer), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kIdatChunkBytes))
    {
    }

    std::uint8_t* space() { return buffer_.get() + used_; }
    std::size_t room() const { return kIdatChunkBytes - used_; }

    void commit(std::size_t bytes)
    {
        used_ += bytes;
        if (used_ == kIdatChunkBytes)
            flush();
    }

    void flush()
    {
        if (used_ > 0)
            writer_.chunk("IDAT", buffer_.get(), used_);
        used_ = 0;
    }

private:
    ChunkWriter& writer_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

void writeIdatChunks(ChunkWriter& writer, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t offset = 0; offset < size; offset += kIdatChunkBytes)
        writer.chunk("IDAT", data + offset, std::min(kIdatChunkBytes, size - offset));
}

// Collects compressed bytes in memory.
class MemorySink {
public:
    explicit MemorySink(std::size_t expected) { grow(std::max<std::size_t>(expected, 4096)); }

    std::uint8_t* space() { return bytes_.get() + used_; }
    std::size_t room() const { return capacity_ - used_; }

    void commit(std::size_t bytes)
    {
        used_ += bytes;
        if (used_ == capacity_)
            grow(capacity_ * 2);
    }

    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return used_; }

private:
    void grow(std::size_t capacity)
    {
        // Not value-initialised: only the pages written to become resident.
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (used_ > 0)
            std::memcpy(bigger.get(), bytes_.get(), used_);
        bytes_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// zlib with the run-length strategy, fed in pieces.
// The working state of zlib and libdeflate is a few hundred KiB each, allocated and cleared on
// every use; on a small image that costs more than the compression itself (fresh pages from the
// system each time). Each thread keeps the state it last used and resets it instead.
struct CachedZStream {
    z_stream stream{};
    bool ready = false;
    CachedZStream() = default;
    CachedZStream(const CachedZStream&) = delete;
    CachedZStream& operator=(const CachedZStream&) = delete;
    ~CachedZStream()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

libdeflate_compressor* cachedCompressor(int level)
{
    thread_local Compressor compressors[13];
    if (level < 0 || level > 12)
        return nullptr;
    Compressor& slot = compressors[level];
    if (!slot)
        slot.reset(libdeflate_alloc_compressor(level));
    return slot.get();
}

class RleDeflater {
public:
    RleDeflater() = default;
    RleDeflater(const RleDeflater&) = delete;
    RleDeflater& operator=(const RleDeflater&) = delete;

    Status start()
    {
        thread_local CachedZStream cached;
        if (cached.ready) {
            if (deflateReset(&cached.stream) == Z_OK) {
                stream_ = &cached.stream;
                return Status::Ok;
            }
            deflateEnd(&cached.stream);
            cached.ready = false;
        }
        // memLevel 9: larger blocks, each with its own Huffman tables, pay off slightly here.
        // A raw stream, with the zlib header and checksum added here: libdeflate's checksum is
        // several times faster than zlib's own.
        cached.stream = z_stream{};
        const int err =
            deflateInit2(&cached.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
        if (err != Z_OK)
            return err == Z_MEM_ERROR ? Status::OutOfMemory : Status::InvalidArgument;
        cached.ready = true;
        stream_ = &cached.stream;
        return Status::Ok;
    }

    // The most bytes the whole stream can take for size bytes of input.
    std::size_t bound(std::size_t size)
    {
        return deflateBound(stream_, static_cast<uLong>(std::min<std::size_t>(size, ULONG_MAX))) +
               6;
    }

    // Compresses data into sink; finish ends the stream.
    template <typename Sink>
    Status feed(const std::uint8_t* data, std::size_t size, bool finish, Sink& sink)
    {
        if (!headerWritten_) {
            // Deflate with a 32 KiB window, no dictionary, "fast" compression level.
            static constexpr std::uint8_t kHeader[2] = {0x78, 0x01};
            emit(kHeader, sizeof kHeader, sink);
            headerWritten_ = true;
        }
        adler_ = libdeflate_adler32(adler_, data, size);
        // zlib counts in unsigned int; a larger piece goes in several steps.
        constexpr std::size_t kStep = std::size_t{1} << 30;
        do {
            const std::size_t step = std::min(size, kStep);
            const bool last = step == size;
            stream_->next_in = const_cast<std::uint8_t*>(data);
            stream_->avail_in = static_cast<uInt>(step);
            const int flush = finish && last ? Z_FINISH : Z_NO_FLUSH;
            int err = Z_OK;
            do {
                stream_->next_out = sink.space();
                stream_->avail_out = static_cast<uInt>(sink.room());
                err = deflate(stream_, flush);
                if (err == Z_STREAM_ERROR)
                    return Status::InvalidArgument;
                sink.commit(sink.room() - stream_->avail_out);
            } while (stream_->avail_out == 0 || (flush == Z_FINISH && err != Z_STREAM_END));
            data += step;
            size -= step;
        } while (size > 0);
        if (finish) {
            std::uint8_t trailer[4];
            putBigEndian32(trailer, adler_);
            emit(trailer, sizeof trailer, sink);
        }
        return Status::Ok;
    }

private:
    template <typename Sink>
    static void emit(const std::uint8_t* data, std::size_t size, Sink& sink)
    {
        while (size > 0) {
            const std::size_t take = std::min(size, sink.room());
            std::memcpy(sink.space(), data, take);
            data += take;
            size -= take;
            sink.commit(take);
        }
    }

    z_stream* stream_ = nullptr;
    bool headerWritten_ = false;
    std::uint32_t adler_ = 1;
};

// zlib-compresses data whole with libdeflate; an empty result means failure.
std::vector<std::uint8_t> deflateWhole(const std::uint8_t* data, std::size_t size)
{
    libdeflate_compressor* compressor = cachedCompressor(kDeflateLevel);
    if (!compressor)
        return {};
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, size));
    out.resize(libdeflate_zlib_compress(compressor, data, size, out.data(), out.size()));
    return out;
}

void writeIccp(ChunkWriter& writer, const std::vector<std::uint8_t>& profile)
{
    // Name, its terminator, compression method 0 (zlib), then the compressed profile.
    static constexpr char kName[] = "ICC profile";
    const std::vector<std::uint8_t> compressed = deflateWhole(profile.data(), profile.size());
    if (compressed.empty() || compressed.size() > kMaxChunkLength - sizeof kName - 1)
        return;  // a profile too large for a chunk is dropped rather than the whole save failing
    std::vector<std::uint8_t> body(kName, kName + sizeof kName);
    body.push_back(0);
    body.insert(body.end(), compressed.begin(), compressed.end());
    writer.chunk("iCCP", body.data(), body.size());
}

// Filters rows [first, last) into out, one after another.
void filterRows(PngRows& rows, RowFilterer& filterer, std::size_t rowBytes, std::uint32_t first,
                std::uint32_t last, const std::uint8_t*& prev, std::uint8_t* out)
{
    for (std::uint32_t y = first; y < last; ++y, out += rowBytes + 1) {
        const std::uint8_t* cur = rows.row(y);
        filterer.filter(cur, prev, out);
        prev = cur;
    }
}

// The whole image's rows, filtered, in one buffer.
// Null when out of memory.
PageBuffer filterWhole(const Pixmap& image, PngRows& rows, RowFilterer& filterer,
                       std::size_t rowBytes)
{
    auto filtered = allocatePages((rowBytes + 1) * image.height);
    if (!filtered)
        return filtered;
    const std::uint8_t* prev = nullptr;
    filterRows(rows, filterer, rowBytes, 0, image.height, prev, filtered.get());
    return filtered;
}

// Data compressed whole by libdeflate; size 0 when out of memory.
struct Searched {
    PageBuffer bytes;
    std::size_t size = 0;
};

Searched deflateSearched(int level, const std::uint8_t* data, std::size_t size)
{
    Searched out;
    libdeflate_compressor* compressor = cachedCompressor(level);
    if (!compressor)
        return out;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, size);
    out.bytes = allocatePages(bound);
    if (out.bytes)
        out.size = libdeflate_zlib_compress(compressor, data, size, out.bytes.get(), bound);
    return out;
}

// A small image: filtered whole, deflated both ways, the smaller kept. Icons, logos and other
// flat art often deflate better with no filter at all, their repeats intact: the smallest images
// try that too (emblemdebian, 64 x 64: 1.6 KB instead of 2.1).
Status writeSmallImageData(const Pixmap& image, PngRows& rows, RowFilterer& filterer,
                           std::size_t rowBytes, ChunkWriter& writer)
{
    const std::size_t filteredSize = (rowBytes + 1) * image.height;
    const auto filtered = filterWhole(image, rows, filterer, rowBytes);
    if (!filtered)
        return Status::OutOfMemory;

    RleDeflater rle;
    if (const Status s = rle.start(); s != Status::Ok)
        return s;
    MemorySink runs(rle.bound(filteredSize));
    if (const Status s = rle.feed(filtered.get(), filteredSize, true, runs); s != Status::Ok)
        return s;
    Searched best = deflateSearched(kDeflateLevel, filtered.get(), filteredSize);
    if (filteredSize <= kTryUnfilteredBytes) {
        RowFilterer plain(rowBytes, 1, false);
        if (const auto unfiltered = filterWhole(image, rows, plain, rowBytes)) {
            Searched other = deflateSearched(kDeflateLevel, unfiltered.get(), filteredSize);
            if (other.size > 0 && (best.size == 0 || other.size < best.size))
                best = std::move(other);
        }
    }
    if (best.size > 0 && best.size < runs.size())
        writeIdatChunks(writer, best.bytes.get(), best.size);
    else
        writeIdatChunks(writer, runs.data(), runs.size());
    return Status::Ok;
}

// Palette rows, unfiltered, deflated whole by libdeflate.
Status writePaletteImageData(const Pixmap& image, PngRows& rows, RowFilterer& filterer,
                             std::size_t rowBytes, ChunkWriter& writer)
{
    const std::size_t filteredSize = (rowBytes + 1) * image.height;
    const auto filtered = filterWhole(image, rows, filterer, rowBytes);
    if (!filtered)
        return Status::OutOfMemory;
    const int level = filteredSize <= kSmallPaletteBytes ? kDeflateLevel : kPaletteDeflateLevel;
    const Searched compressed = deflateSearched(level, filtered.get(), filteredSize);
    if (compressed.size == 0)
        return Status::OutOfMemory;
    writeIdatChunks(writer, compressed.bytes.get(), compressed.size);
    return Status::Ok;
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

    const EncodePlan plan = planEncode(image, palette);
    const std::size_t rowBytes = (std::size_t{image.width} * bitsPerPixel(plan) + 7) / 8;
    const std::size_t bpp = std::max<std::size_t>(1, bitsPerPixel(plan) / 8);

    std::uint8_t ihdr[13];
    putBigEndian32(ihdr, image.width);
    putBigEndian32(ihdr + 4, image.height);
    ihdr[8] = plan.bitDepth;
    ihdr[9] = plan.colourType;
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced

    ChunkWriter writer(out);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    writer.raw(kSignature, sizeof kSignature);
    writer.chunk("IHDR", ihdr, sizeof ihdr);
    // The colour chunks in the order the format gives them; sRGB only where no profile is
    // written, since the two must not both be there.
    if (!image.pngChromaticities.empty())
        writer.chunk("cHRM", image.pngChromaticities.data(), image.pngChromaticities.size());
    if (!image.pngGamma.empty())
        writer.chunk("gAMA", image.pngGamma.data(), image.pngGamma.size());
    const bool iccp = iccFitsColourType(image.iccProfile, plan.colourType);
    if (iccp)
        writeIccp(writer, image.iccProfile);
    else if (!image.pngSrgb.empty())
        writer.chunk("sRGB", image.pngSrgb.data(), image.pngSrgb.size());
    if (!image.exif.empty() && image.exif.size() <= kMaxChunkLength)
        writer.chunk("eXIf", image.exif.data(), image.exif.size());
    if (!image.xmp.empty()) {
        // Keyword, no compression (flag and method 0), empty language tag and translation.
        static constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
        std::vector<std::uint8_t> body(kXmpKeyword, kXmpKeyword + sizeof kXmpKeyword);
        body.insert(body.end(), {0, 0, 0, 0});
        body.insert(body.end(), image.xmp.begin(), image.xmp.end());
        if (body.size() <= kMaxChunkLength)
            writer.chunk("iTXt", body.data(), body.size());
    }
    if (plan.colourType == kIndexed) {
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

    PngRows rows(image, palette, plan, rowBytes);
    RowFilterer filterer(rowBytes, bpp, plan.colourType != kIndexed);
    const std::size_t filteredRow = rowBytes + 1;
    const std::uint64_t filteredTotal = std::uint64_t{filteredRow} * image.height;
    if (plan.colourType == kIndexed) {
        if (const Status s = writePaletteImageData(image, rows, filterer, rowBytes, writer);
            s != Status::Ok)
            return s;
    } else if (filteredTotal <= kTryBothBytes) {
        if (const Status s = writeSmallImageData(image, rows, filterer, rowBytes, writer);
            s != Status::Ok)
            return s;
    } else {
        IdatSink sink(writer);
        RleDeflater rle;
        if (const Status s = rle.start(); s != Status::Ok)
            return s;
        const auto bandRows = static_cast<std::uint32_t>(
            std::clamp<std::size_t>(kBandBytes / filteredRow, 1, image.height));
        std::vector<std::uint8_t> band(filteredRow * bandRows);
        const std::uint8_t* prev = nullptr;
        for (std::uint32_t y = 0; y < image.height; y += bandRows) {
            const std::uint32_t last = std::min(image.height, y + bandRows);
            filterRows(rows, filterer, rowBytes, y, last, prev, band.data());
            if (const Status s = rle.feed(band.data(), filteredRow * (last - y),
                                          last == image.height, sink);
                s != Status::Ok)
                return s;
        }
        sink.flush();
    }
    writer.chunk("IEND", nullptr, 0);
    if (!writer.ok())
        return Status::CannotWrite;
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}

}  // namespace zimg
