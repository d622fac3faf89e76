#include "codecs.h"
#include "core/byte_order.h"
#include "png/png_chunks.h"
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

// Ancillary chunks (text, profiles) are held in memory whole and compressed ones are inflated
// there, a few kilobytes as a rule. What one chunk inflates to is capped: the largest real ICC
// profiles (printer tables) take a megabyte or two, and text of megabytes is no caption. All the
// chunks kept take no more than kMaxChunkCache together. A file that goes past either is refused
// (TooLarge) after a few milliseconds, not after inflating a bomb of hundreds of megabytes.
constexpr std::size_t kMaxChunkBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxChunkCache = std::size_t{32} << 20;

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

// The palette as the file gives it, with its alpha.
Status readPaletteEntries(spng_ctx* ctx, std::vector<Rgba>& palette)
{
    spng_plte plte{};
    if (spng_get_plte(ctx, &plte) != SPNG_OK || plte.n_entries == 0)
        return Status::CorruptData;
    palette.resize(std::min<std::uint32_t>(plte.n_entries, 256));
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
    spng_trns trns{};
    if (spng_get_trns(ctx, &trns) == SPNG_OK) {
        const std::size_t n = std::min<std::size_t>(trns.n_type3_entries, palette.size());
        for (std::size_t i = 0; i < n; ++i)
            palette[i].a = trns.type3_alpha[i];
    }
    return Status::Ok;
}

Status readPalette(spng_ctx* ctx, Pixmap& image)
{
    if (const Status s = readPaletteEntries(ctx, image.palette); s != Status::Ok)
        return s;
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

struct LibdeflateDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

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

// A chunk that travels with the pixels, given its type and body, into image (whose size is set).
void carryChunk(const std::uint8_t* type, const std::uint8_t* body, std::uint32_t length,
                Pixmap& image)
{
    static constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
    const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (is("gAMA") && length == 4)
        image.pngGamma.assign(body, body + length);
    else if (is("cHRM") && length == 32)
        image.pngChromaticities.assign(body, body + length);
    else if (is("sRGB") && length == 1)
        image.pngSrgb.assign(body, body + length);
    else if (is("pHYs") && length == 9 && body[8] <= 1)
        image.resolution = body[8] == 1
                               ? Resolution::perMetre(be32(body), be32(body + 4))
                               : Resolution::aspect(be32(body), be32(body + 4));
    else if (is("eXIf") && image.exif.empty())
        image.exif.assign(body, body + length);  // settled once the pixels are upright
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

void readCarriedChunks(ByteSpan data, Pixmap& image)
{
    for (std::size_t at = 8; at + 12 <= data.size();) {
        const std::uint32_t length = be32(data.data() + at);
        if (length > 0x7FFFFFFFu || length > data.size() - at - 12)
            return;
        const std::uint8_t* type = data.data() + at + 4;
        const std::uint8_t* body = type + 4;
        at += 12 + std::size_t{length};
        if (static_cast<std::uint32_t>(libdeflate_crc32(0, type, 4 + std::size_t{length})) !=
            be32(body + length))
            continue;
        if (std::memcmp(type, "IEND", 4) == 0)
            return;
        carryChunk(type, body, length, image);
    }
}

// Turns the picture as its EXIF says, once, and makes what it carries say so.
Status settlePicture(Pixmap& image)
{
    if (const Status s = applyExifOrientation(image, readExifOrientation(image.exif));
        s != Status::Ok)
        return s;
    settleCarried(image);
    return Status::Ok;
}

// A decoder that keeps within limits and holds no ancillary chunk larger than the caps.
SpngContext newDecoder(const Limits& limits)
{
    SpngContext ctx(spng_ctx_new(0));
    if (!ctx)
        return ctx;
    const auto side = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limits.maxPixels, kMaxPngDimension));
    spng_set_image_limits(ctx.get(), side, side);
    spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
    return ctx;
}

}  // namespace

Status decodePng(ByteSpan data, Pixmap& out, const Limits& limits)
{
    SpngContext ctx = newDecoder(limits);
    if (!ctx)
        return Status::OutOfMemory;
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
            if (const Status s = settlePicture(fast); s != Status::Ok)
                return s;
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
    if (const Status s = settlePicture(image); s != Status::Ok)
        return s;
    out = std::move(image);
    return Status::Ok;
}

namespace {

// From this many bytes of filtered rows on, a plain file streams: zlib inflates it a band at a
// time. Below it the picture is small enough to hold, and libdeflate, which inflates only whole
// streams, does it in about half zlib's time.
constexpr std::uint64_t kStreamFrom = std::uint64_t{16} << 20;

struct InflateEnd {
    void operator()(z_stream* z) const
    {
        inflateEnd(z);
        delete z;
    }
};

// The rows of a plain file (as decodeStoredRows takes them) inflated and unfiltered a band at a
// time, the image data read as it is needed and let go behind. The file was walked at open, so
// the rows and the whole decoder's are the same, and a fault in the image data is the one the
// whole decoder reports for it: zlib judges it there too, once libdeflate has given up.
class PngStreamRows final : public RowSource {
public:
    // Null (and Ok) when the file is not plain or not worth streaming; the whole decoder then
    // reads its first wholeBytes bytes, as far as IEND. A file walkChunks refuses is refused.
    static Status open(SourceBytes& bytes, const Limits& limits,
                       std::unique_ptr<PngStreamRows>& out, std::uint64_t& wholeBytes);

    std::optional<bool> knownTransparency() const override
    {
        if (m_info.format != PixelFormat::Indexed8)
            return RowSource::knownTransparency();
        for (const Rgba& c : m_info.palette)
            if (c.a != 255)
                return std::nullopt;
        return false;
    }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override;

private:
    explicit PngStreamRows(SourceBytes& bytes) : m_bytes(bytes) {}
    Status inflateRows(std::uint8_t* out, std::size_t size);

    using Part = ChunkWalk::Part;
    SourceBytes& m_bytes;
    std::vector<Part> m_parts;  // the IDAT chunks' data, in order
    std::size_t m_rowBytes = 0;
    std::size_t m_pixelBytes = 0;
    std::unique_ptr<z_stream, InflateEnd> m_inflater;
    std::size_t m_part = 0;         // the part input comes from next
    std::uint64_t m_partDone = 0;   // its bytes handed to zlib
    std::vector<std::uint8_t> m_filtered;
    std::vector<std::uint8_t> m_rows;  // the row above the band, then the band
};

Status PngStreamRows::open(SourceBytes& bytes, const Limits& limits,
                           std::unique_ptr<PngStreamRows>& out, std::uint64_t& wholeBytes)
{
    out.reset();
    ChunkWalk walk;
    if (const Status s = walkChunks(bytes, limits, walk); s != Status::Ok)
        return s;
    wholeBytes = walk.end;
    const std::uint64_t size = bytes.size();
    std::unique_ptr<PngStreamRows> rows(new PngStreamRows(bytes));
    rows->m_parts = walk.imageData;
    const std::uint64_t firstIdat = walk.firstIdat;
    if (!walk.plain)
        return Status::Ok;

    // The header as the whole decoder reads it, from the chunks before the image data.
    SpngContext ctx = newDecoder(limits);
    const ByteSpan front = bytes.read(0, static_cast<std::size_t>(firstIdat + 8));
    if (!ctx || front.size() != firstIdat + 8 ||
        spng_set_png_buffer(ctx.get(), front.data(), front.size()) != SPNG_OK)
        return Status::Ok;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != SPNG_OK ||
        checkDimensions(ihdr.width, ihdr.height, limits) != Status::Ok)
        return Status::Ok;
    if (ihdr.interlace_method != 0 || ihdr.bit_depth != 8)
        return Status::Ok;
    spng_trns trns{};
    const bool hasColourKey = (ihdr.color_type == kGrey || ihdr.color_type == kTrueColour) &&
                              spng_get_trns(ctx.get(), &trns) == SPNG_OK;
    const DecodePlan plan = planDecode(ihdr, hasColourKey);
    if (plan.flags != 0)
        return Status::Ok;
    std::uint64_t filteredRows = 0;
    const std::uint64_t filtered = filteredSize(ihdr, filteredRows);
    if (filtered < kStreamFrom || filtered > limits.maxBytes)
        return Status::Ok;

    Pixmap& info = rows->m_info;
    info.width = ihdr.width;
    info.height = ihdr.height;
    info.format = plan.format;
    if (plan.format == PixelFormat::Indexed8) {
        // Indices past a short palette are only found with the whole picture.
        if (readPaletteEntries(ctx.get(), info.palette) != Status::Ok ||
            info.palette.size() != 256)
            return Status::Ok;
    }
    readIccProfile(ctx.get(), info);
    for (const Part& chunk : walk.carried) {
        const ByteSpan whole = bytes.read(chunk.offset, std::size_t{chunk.length} + 8);
        if (whole.size() != std::size_t{chunk.length} + 8)
            return Status::Ok;
        carryChunk(whole.data() + 4, whole.data() + 8, chunk.length, info);
    }
    bytes.release(0, size);
    // A picture to be turned is turned whole.
    if (readExifOrientation(info.exif) != 1)
        return Status::Ok;
    settleCarried(info);

    rows->m_pixelBytes = static_cast<std::size_t>(bytesPerPixel(plan.format));
    rows->m_rowBytes = std::size_t{ihdr.width} * rows->m_pixelBytes;
    rows->m_inflater.reset(new z_stream{});
    if (inflateInit(rows->m_inflater.get()) != Z_OK)
        return Status::Ok;
    out = std::move(rows);
    return Status::Ok;
}

Status PngStreamRows::restart()
{
    if (inflateReset(m_inflater.get()) != Z_OK)
        return Status::OutOfMemory;
    m_inflater->next_in = nullptr;
    m_inflater->avail_in = 0;
    m_part = 0;
    m_partDone = 0;
    m_bytes.release(0, m_bytes.size());
    return Status::Ok;
}

// The next size bytes of filtered rows; what comes after them in the stream is not looked at,
// as spng does not look at it either.
Status PngStreamRows::inflateRows(std::uint8_t* out, std::size_t size)
{
    z_stream& z = *m_inflater;
    while (size > 0) {
        if (z.avail_in == 0) {
            while (m_part < m_parts.size() && m_partDone == m_parts[m_part].length) {
                ++m_part;
                m_partDone = 0;
            }
            if (m_part == m_parts.size())
                return Status::CorruptData;
            const Part& part = m_parts[m_part];
            // Everything before this piece has been inflated.
            m_bytes.release(0, part.offset + m_partDone);
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(part.length - m_partDone, kInputPiece));
            const ByteSpan piece = m_bytes.read(part.offset + m_partDone, want);
            if (piece.size() < want)
                return Status::CorruptData;
            z.next_in = const_cast<std::uint8_t*>(piece.data());
            z.avail_in = static_cast<uInt>(want);
            m_partDone += want;
        }
        const std::size_t step = std::min<std::size_t>(size, std::size_t{1} << 30);
        const uInt input = z.avail_in;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(step);
        const int err = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = step - z.avail_out;
        out += made;
        size -= made;
        if (err == Z_MEM_ERROR)
            return Status::OutOfMemory;
        if (err == Z_STREAM_END ? size > 0 : err != Z_OK && err != Z_BUF_ERROR)
            return Status::CorruptData;
        if (made == 0 && z.avail_in == input)
            return Status::CorruptData;  // no way on
    }
    return Status::Ok;
}

Status PngStreamRows::readRows(std::uint32_t first, std::uint32_t count, RowBand& band)
{
    const std::size_t filteredRow = m_rowBytes + 1;
    try {
        if (m_filtered.size() < filteredRow * count)
            m_filtered.resize(filteredRow * count);
        if (m_rows.size() < m_rowBytes * (std::size_t{count} + 1))
            m_rows.resize(m_rowBytes * (std::size_t{count} + 1));
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    if (const Status s = inflateRows(m_filtered.data(), filteredRow * count); s != Status::Ok)
        return s;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* in = m_filtered.data() + i * filteredRow;
        std::uint8_t* row = m_rows.data() + (std::size_t{i} + 1) * m_rowBytes;
        if (!unfilterPngRow(in[0], in + 1, first + i == 0 ? nullptr : row - m_rowBytes, row,
                            m_rowBytes, m_pixelBytes))
            return Status::CorruptData;
    }
    // The row above the next band, in front of it.
    std::memcpy(m_rows.data(), m_rows.data() + std::size_t{count} * m_rowBytes, m_rowBytes);
    band.data = m_rows.data() + m_rowBytes;
    band.stride = m_rowBytes;
    return Status::Ok;
}

}  // namespace

Status decodePng(SourceBytes& bytes, Pixmap& out, const Limits& limits)
{
    ChunkWalk walk;
    if (const Status s = walkChunks(bytes, limits, walk); s != Status::Ok)
        return s;
    return decodePng(bytes.read(0, static_cast<std::size_t>(walk.end)), out, limits);
}

Status openPngRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    try {
        std::unique_ptr<PngStreamRows> rows;
        std::uint64_t wholeBytes = 0;
        if (const Status s = PngStreamRows::open(bytes, limits, rows, wholeBytes); s != Status::Ok)
            return s;
        if (rows) {
            out = std::move(rows);
            return Status::Ok;
        }
        return openDecoded(decodePng, bytes, wholeBytes, limits, out);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
}

}  // namespace zimg
