#include "codecs.h"
#include "jpeg/jpeg_errors.h"
#include "core/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

// Builds the Huffman table that libjpeg's own optimisation builds from these symbol counts
// (freq holds 257 entries; the last is libjpeg's own). Exported by libjpeg, declared only in a
// header it does not install.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

namespace zimg {

namespace {

// Composites one 8-bit sample onto white, rounding as the pixel-format conversion does.
inline std::uint8_t onWhite(std::uint32_t c, std::uint32_t a)
{
    return static_cast<std::uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
}

// Hands the encoder the rows of a band in the layout it takes: 8-bit RGB and grey go in as they
// are, RGBA as RGBX with only rows that hold transparency laid onto white in a row buffer, and
// every other format through the pixel-format conversion, a band at a time.
class JpegRowFeeder {
public:
    JpegRowFeeder(const Pixmap& info, bool grey) : m_info(info)
    {
        if (info.format == PixelFormat::Rgb8 || info.format == PixelFormat::Gray8) {
            m_mode = Mode::Direct;
        } else if (info.format == PixelFormat::Rgba8) {
            m_mode = Mode::Rgbx;
        } else {
            m_mode = Mode::Convert;
            m_target = grey ? PixelFormat::Gray8 : PixelFormat::Rgb8;
        }
    }

    J_COLOR_SPACE colourSpace(bool grey) const
    {
        if (m_mode == Mode::Rgbx)
            return JCS_EXT_RGBX;
        return grey ? JCS_GRAYSCALE : JCS_RGB;
    }

    // Takes the rows of band, converting them where the format needs it; they must stay where
    // they are until the next load.
    Status load(const RowBand& band)
    {
        m_band = band;
        try {
            if (m_mode == Mode::Rgbx)
                m_converted.resize(std::size_t{m_info.width} * 4);
            if (m_mode != Mode::Convert)
                return Status::Ok;
            const std::size_t stride = std::size_t{m_info.width} * bytesPerPixel(m_target);
            m_converted.resize(stride * band.count);
            m_band.data = m_converted.data();
            m_band.stride = stride;
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        return convertRowsTo(band.data, band.stride, m_info.width, band.count, m_info.format,
                             m_info.palette, m_target, m_converted.data(), m_band.stride);
    }

    // Row i of the band as the encoder wants it, valid until the next call. Never throws: it is
    // called between libjpeg's setjmp and longjmp.
    const std::uint8_t* row(std::uint32_t i) noexcept
    {
        return m_mode == Mode::Rgbx ? rgbxRow(m_band.row(i)) : m_band.row(i);
    }

private:
    enum class Mode { Direct, Rgbx, Convert };

    const std::uint8_t* rgbxRow(const std::uint8_t* src) noexcept
    {
        const std::size_t bytes = std::size_t{m_info.width} * 4;
        bool opaque = true;
        for (std::size_t i = 3; i < bytes; i += 4)
            opaque &= src[i] == 255;
        if (opaque)
            return src;
        std::uint8_t* out = m_converted.data();
        for (std::size_t i = 0; i < bytes; i += 4) {
            const std::uint32_t a = src[i + 3];
            out[i] = onWhite(src[i], a);
            out[i + 1] = onWhite(src[i + 1], a);
            out[i + 2] = onWhite(src[i + 2], a);
        }
        return out;
    }

    const Pixmap& m_info;
    Mode m_mode = Mode::Direct;
    PixelFormat m_target = PixelFormat::Rgb8;
    RowBand m_band;
    std::vector<std::uint8_t> m_converted;  // the RGBX row, or the converted band
};

// ---------------------------------------------------------------------------------------------
// Encoding with Huffman tables fitted to the image.
//
// libjpeg fits its tables by keeping every quantized coefficient of the image (two bytes per
// sample, more than the picture itself in 4:2:0) and coding them once the counts are in. Here the
// first pass codes the image in bands, on every thread there is, and keeps each block's
// coefficients in a compact form (most are zero); a band starts its own DC prediction, and the
// counts for the first block of each component of a band are added once the band before it is
// known. The tables come from libjpeg's own builder, and the second pass codes the kept blocks
// with them as libjpeg's entropy coder does, band by band on every thread there is, so the file
// is byte for byte the one libjpeg writes with optimize_coding.

// libjpeg's coefficient controller and entropy encoder, as its internal header lays them out (the
// same since libjpeg 6b); only these members are used.
struct CoefController {
    void (*startPass)(j_compress_ptr, int);
    boolean (*compressData)(j_compress_ptr, JSAMPIMAGE);
};
struct EntropyEncoder {
    void (*startPass)(j_compress_ptr, boolean);
    boolean (*encodeMcu)(j_compress_ptr, JBLOCKROW*);
    void (*finishPass)(j_compress_ptr);
};

// The position in a block of each coefficient in zigzag order.
constexpr std::array<std::uint8_t, DCTSIZE2> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Luma and chroma use one table pair each.
constexpr int kTables = 2;
using SymbolCounts = std::array<long, 257>;

// A band's blocks, in the order the entropy coder takes them: per block the DC value (2 bytes),
// then each non-zero AC coefficient as its zigzag index (a byte, kWide set when the value takes
// two bytes) and its value (one byte or two), then a zero byte.
constexpr std::uint8_t kWide = 0x40;
constexpr std::size_t kMaxBlockBytes = 2 + (DCTSIZE2 - 1) * 3 + 1;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

class BlockStore {
public:
    // Room for one block; null when memory ran out.
    std::uint8_t* room() noexcept
    {
        if (m_chunks.empty() || kChunkBytes - m_used.back() < kMaxBlockBytes) {
            std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunkBytes]);
            if (!chunk)
                return nullptr;
            try {
                m_chunks.reserve(m_chunks.size() + 1);
                m_used.reserve(m_used.size() + 1);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            m_chunks.push_back(std::move(chunk));
            m_used.push_back(0);
        }
        return m_chunks.back().get() + m_used.back();
    }
    void commit(std::size_t bytes) noexcept { m_used.back() += bytes; }

    std::size_t chunkCount() const { return m_chunks.size(); }
    const std::uint8_t* chunk(std::size_t i) const { return m_chunks[i].get(); }
    std::size_t chunkSize(std::size_t i) const { return m_used[i]; }
    void release() noexcept
    {
        std::vector<std::unique_ptr<std::uint8_t[]>>().swap(m_chunks);
        std::vector<std::size_t>().swap(m_used);
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> m_chunks;
    std::vector<std::size_t> m_used;
};

// What the first pass keeps of one band.
struct Band {
    BlockStore blocks;
    SymbolCounts dc[kTables] = {};
    SymbolCounts ac[kTables] = {};
    // Per component of the scan: its tables, the DC of its first and last block here, and the
    // DC its first block is coded against (the last one of the band before, 0 in the first).
    int dcTable[MAX_COMPS_IN_SCAN] = {};
    int acTable[MAX_COMPS_IN_SCAN] = {};
    int firstDc[MAX_COMPS_IN_SCAN] = {};
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    int startDc[MAX_COMPS_IN_SCAN] = {};
    bool seen[MAX_COMPS_IN_SCAN] = {};
    int components = 0;
    // The component of each block of an MCU; a band holds whole MCUs.
    int membership[C_MAX_BLOCKS_IN_MCU] = {};
    int blocksInMcu = 0;
    Status status = Status::Ok;
};

// The number of bits of a magnitude: its Huffman category.
inline int category(int value)
{
    return std::bit_width(static_cast<unsigned>(value < 0 ? -value : value));
}

[[noreturn]] void failWith(j_compress_ptr cinfo, int code)
{
    cinfo->err->msg_code = code;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort();  // error_exit does not return
}

// Takes the place of the entropy coder in the first pass: counts the symbols as libjpeg's own
// statistics pass does and keeps the blocks.
boolean keepMcu(j_compress_ptr cinfo, JBLOCKROW* data)
{
    Band& band = *static_cast<Band*>(cinfo->client_data);
    for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
        const int ci = cinfo->MCU_membership[b];
        const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
        const JCOEF* block = data[b][0];
        std::uint8_t* out = band.blocks.room();
        if (!out)
            failWith(cinfo, JERR_OUT_OF_MEMORY);
        std::uint8_t* const begin = out;

        const int dc = block[0];
        if (band.seen[ci]) {
            const int bits = category(dc - band.lastDc[ci]);
            if (bits > 11)
                failWith(cinfo, JERR_BAD_DCT_COEF);
            ++band.dc[comp->dc_tbl_no][bits];
        } else {
            band.seen[ci] = true;
            band.firstDc[ci] = dc;
        }
        band.lastDc[ci] = dc;
        const auto dcBits = static_cast<std::uint16_t>(dc);
        *out++ = static_cast<std::uint8_t>(dcBits);
        *out++ = static_cast<std::uint8_t>(dcBits >> 8);

        SymbolCounts& ac = band.ac[comp->ac_tbl_no];
        int run = 0;
        for (int k = 1; k < DCTSIZE2; ++k) {
            const int v = block[kNaturalOrder[k]];
            if (v == 0) {
                ++run;
                continue;
            }
            for (; run > 15; run -= 16)
                ++ac[0xF0];
            const int bits = category(v);
            if (bits > 10)
                failWith(cinfo, JERR_BAD_DCT_COEF);
            ++ac[(run << 4) + bits];
            run = 0;
            if (v >= -128 && v <= 127) {
                *out++ = static_cast<std::uint8_t>(k);
                *out++ = static_cast<std::uint8_t>(v);
            } else {
                const auto wide = static_cast<std::uint16_t>(v);
                *out++ = static_cast<std::uint8_t>(k | kWide);
                *out++ = static_cast<std::uint8_t>(wide);
                *out++ = static_cast<std::uint8_t>(wide >> 8);
            }
        }
        if (run > 0)
            ++ac[0];
        *out++ = 0;
        band.blocks.commit(static_cast<std::size_t>(out - begin));
    }
    return TRUE;
}

// A destination that drops what it is given: the first pass's file is not wanted.
struct NullDestination {
    jpeg_destination_mgr pub;
    JOCTET buffer[4096];
};

void nullInit(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<NullDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean nullEmpty(j_compress_ptr cinfo)
{
    nullInit(cinfo);
    return TRUE;
}

void nullTerm(j_compress_ptr) {}

// The settings both passes share.
void setParameters(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height,
                   J_COLOR_SPACE space)
{
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.in_color_space = space;
    cinfo.input_components = space == JCS_EXT_RGBX ? 4 : space == JCS_GRAYSCALE ? 1 : 3;
    // Defaults give JFIF and 2x2 luma sampling (4:2:0). Huffman tables fitted to the image are
    // still baseline and cut 2-20 % off the file.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = FALSE;
}

// Codes the rows the feeder holds into band. Everything that can longjmp lives in this function;
// the feeder, which owns memory, belongs to the caller.
Status keepBand(std::uint32_t width, std::uint32_t rows, J_COLOR_SPACE space,
                JpegRowFeeder& feeder, Band& band)
{
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    installJpegErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    NullDestination dest;
    dest.pub.init_destination = nullInit;
    dest.pub.empty_output_buffer = nullEmpty;
    dest.pub.term_destination = nullTerm;

    if (setjmp(err.jump)) {
        const Status s = statusForJpegError(err.pub.msg_code);
        jpeg_destroy_compress(&cinfo);
        return s == Status::CorruptData ? Status::InvalidArgument : s;
    }

    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    setParameters(cinfo, width, rows, space);
    jpeg_start_compress(&cinfo, FALSE);
    cinfo.client_data = &band;
    reinterpret_cast<EntropyEncoder*>(cinfo.entropy)->encodeMcu = keepMcu;
    band.components = cinfo.comps_in_scan;
    for (int ci = 0; ci < cinfo.comps_in_scan; ++ci) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[ci];
        if (comp->dc_tbl_no >= kTables || comp->ac_tbl_no >= kTables)
            failWith(&cinfo, JERR_NO_HUFF_TABLE);
        band.dcTable[ci] = comp->dc_tbl_no;
        band.acTable[ci] = comp->ac_tbl_no;
    }
    band.blocksInMcu = cinfo.blocks_in_MCU;
    for (int b = 0; b < cinfo.blocks_in_MCU; ++b)
        band.membership[b] = cinfo.MCU_membership[b];
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's API is not const-correct; it only reads the rows.
        JSAMPROW row = const_cast<JSAMPROW>(feeder.row(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return Status::Ok;
}

// The second pass codes the kept blocks with the fitted tables as libjpeg's Huffman coder does,
// a band at a time on every thread there is: each band into bits of its own, unstuffed, from the
// DC predictions the band before it ends with. The calling thread then joins the bands' bits in
// order, with libjpeg's 0xFF 0x00 stuffing and its padding of the last byte with 1-bits, between
// the headers and the trailer that libjpeg writes itself.

// A Huffman table as the coder uses it: each symbol's code and its length in bits.
struct HuffCodes {
    std::uint32_t code[256] = {};
    std::uint8_t size[256] = {};
};

// The codes libjpeg derives from a table's counts of codes per length and its symbols.
void deriveCodes(const JHUFF_TBL& table, HuffCodes& codes)
{
    std::uint32_t code = 0;
    int p = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table.bits[length] && p < 256; ++i, ++p) {
            codes.code[table.huffval[p]] = code++;
            codes.size[table.huffval[p]] = static_cast<std::uint8_t>(length);
        }
        code <<= 1;
    }
}

// One band's coded bits: whole bytes, not yet stuffed, then up to 7 bits more.
struct BandBits {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint32_t tail = 0;
    int tailBits = 0;

    // Room for `more` bytes after those used; false when memory ran out.
    bool reserve(std::size_t more) noexcept
    {
        if (capacity - used >= more)
            return true;
        const std::size_t grown = std::max(capacity * 2, used + more + (std::size_t{1} << 16));
        std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[grown]);
        if (!bigger)
            return false;
        if (used > 0)
            std::memcpy(bigger.get(), bytes.get(), used);
        bytes = std::move(bigger);
        capacity = grown;
        return true;
    }
};

// Most bytes one block can take: 64 codes of at most 16 bits, each with at most 11 bits of value.
constexpr std::size_t kMaxBlockBits = 64 * (16 + 11);
constexpr std::size_t kMaxCodedBlockBytes = kMaxBlockBits / 8 + 8;

// Codes the blocks of band into bits, starting from its first DC predictions.
bool codeBand(const Band& band, const HuffCodes* const (&dcCodes)[MAX_COMPS_IN_SCAN],
              const HuffCodes* const (&acCodes)[MAX_COMPS_IN_SCAN], BandBits& bits) noexcept
{
    bits.used = 0;
    int last[MAX_COMPS_IN_SCAN];
    std::copy(std::begin(band.startDc), std::end(band.startDc), last);
    std::uint64_t acc = 0;
    int pending = 0;  // bits of acc not yet in bytes, below 32 between blocks
    std::uint8_t* out = nullptr;
    const auto put = [&](std::uint32_t value, int count) {
        acc = (acc << count) | value;
        pending += count;
        if (pending >= 32) {
            pending -= 32;
            const auto word = static_cast<std::uint32_t>(acc >> pending);
            out[0] = static_cast<std::uint8_t>(word >> 24);
            out[1] = static_cast<std::uint8_t>(word >> 16);
            out[2] = static_cast<std::uint8_t>(word >> 8);
            out[3] = static_cast<std::uint8_t>(word);
            out += 4;
        }
    };
    // A symbol's code followed by the low `count` bits of value.
    const auto code = [&](const HuffCodes& codes, int symbol, int value, int count) {
        const std::uint32_t extra = static_cast<std::uint32_t>(value) & ((1u << count) - 1);
        put(codes.code[symbol] << count | extra, codes.size[symbol] + count);
    };

    std::size_t blockIndex = 0;
    for (std::size_t c = 0; c < band.blocks.chunkCount(); ++c) {
        const std::uint8_t* in = band.blocks.chunk(c);
        const std::uint8_t* const end = in + band.blocks.chunkSize(c);
        while (in < end) {
            if (!bits.reserve(kMaxCodedBlockBytes))
                return false;
            out = bits.bytes.get() + bits.used;
            const int ci = band.membership[blockIndex];
            if (++blockIndex == static_cast<std::size_t>(band.blocksInMcu))
                blockIndex = 0;
            const HuffCodes& ac = *acCodes[ci];

            const int dc = static_cast<std::int16_t>(in[0] | in[1] << 8);
            in += 2;
            const int diff = dc - last[ci];
            last[ci] = dc;
            const int dcBits = category(diff);
            code(*dcCodes[ci], dcBits, diff < 0 ? diff - 1 : diff, dcBits);

            int previous = 0;
            for (std::uint8_t k; (k = *in++) != 0;) {
                int v;
                if (k & kWide) {
                    k &= static_cast<std::uint8_t>(~kWide);
                    v = static_cast<std::int16_t>(in[0] | in[1] << 8);
                    in += 2;
                } else {
                    v = static_cast<std::int8_t>(*in++);
                }
                int run = k - previous - 1;
                previous = k;
                for (; run > 15; run -= 16)
                    code(ac, 0xF0, 0, 0);
                const int acBits = category(v);
                code(ac, (run << 4) + acBits, v < 0 ? v - 1 : v, acBits);
            }
            if (previous < DCTSIZE2 - 1)
                code(ac, 0, 0, 0);
            bits.used = static_cast<std::size_t>(out - bits.bytes.get());
        }
    }
    for (out = bits.bytes.get() + bits.used; pending >= 8; pending -= 8)
        *out++ = static_cast<std::uint8_t>(acc >> (pending - 8));
    bits.used = static_cast<std::size_t>(out - bits.bytes.get());
    bits.tail = static_cast<std::uint32_t>(acc) & ((1u << pending) - 1);
    bits.tailBits = pending;
    return true;
}

// Joins the bands' bits into the file's scan data: a byte 0xFF is followed by a 0x00, and the
// last byte is filled up with 1-bits.
class ScanWriter {
public:
    explicit ScanWriter(std::FILE* out) : m_out(out) {}

    // Whole bytes of bits, which go on after the bits before them.
    bool append(const std::uint8_t* data, std::size_t count)
    {
        std::size_t i = 0;
        const int shift = m_pendingBits;
        for (; i + 8 <= count; i += 8) {
            std::uint64_t word = 0;
            for (int b = 0; b < 8; ++b)
                word = word << 8 | data[i + b];
            if (shift == 0) {
                if (!putWord(word))
                    return false;
            } else {
                const std::uint64_t joined = std::uint64_t{m_pending} << (64 - shift) | word >> shift;
                m_pending = static_cast<std::uint32_t>(word) & ((1u << shift) - 1);
                if (!putWord(joined))
                    return false;
            }
        }
        for (; i < count; ++i)
            if (!bits(data[i], 8))
                return false;
        return true;
    }

    // The low count bits of value (count at most 8).
    bool bits(std::uint32_t value, int count)
    {
        m_pending = m_pending << count | value;
        m_pendingBits += count;
        if (m_pendingBits < 8)
            return true;
        m_pendingBits -= 8;
        const auto byte = static_cast<std::uint8_t>(m_pending >> m_pendingBits);
        m_pending &= (1u << m_pendingBits) - 1;
        return putByte(byte);
    }

    bool finish()
    {
        if (m_pendingBits > 0 &&
            !putByte(static_cast<std::uint8_t>(m_pending << (8 - m_pendingBits) |
                                               0xFFu >> m_pendingBits)))
            return false;
        return flush();
    }

private:
    bool putWord(std::uint64_t word)
    {
        // Whether any byte of the word is 0xFF: a zero byte in its complement.
        const std::uint64_t flipped = ~word;
        if (((flipped - 0x0101010101010101u) & ~flipped & 0x8080808080808080u) != 0) {
            for (int b = 56; b >= 0; b -= 8)
                if (!putByte(static_cast<std::uint8_t>(word >> b)))
                    return false;
            return true;
        }
        for (int b = 56; b >= 0; b -= 8)
            m_buffer[m_used++] = static_cast<std::uint8_t>(word >> b);
        return m_used + 16 <= sizeof m_buffer || flush();
    }

    bool putByte(std::uint8_t byte)
    {
        m_buffer[m_used++] = byte;
        if (byte == 0xFF)
            m_buffer[m_used++] = 0;
        return m_used + 16 <= sizeof m_buffer || flush();
    }

    bool flush()
    {
        const bool ok = m_used == 0 || std::fwrite(m_buffer, 1, m_used, m_out) == m_used;
        m_used = 0;
        return ok;
    }

    std::FILE* m_out;
    std::uint32_t m_pending = 0;
    int m_pendingBits = 0;
    std::size_t m_used = 0;
    std::uint8_t m_buffer[1 << 16];
};

// libjpeg's output to a file, as its stdio destination writes it, with a way to write what it
// holds before the scan data goes to the file directly.
struct FileDestination {
    jpeg_destination_mgr pub;
    std::FILE* file;
    JOCTET buffer[4096];

    static void init(j_compress_ptr cinfo)
    {
        auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
        dest->pub.next_output_byte = dest->buffer;
        dest->pub.free_in_buffer = sizeof dest->buffer;
    }
    static boolean empty(j_compress_ptr cinfo)
    {
        auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
        dest->pub.free_in_buffer = 0;
        flushHeld(cinfo);
        return TRUE;
    }
    static void term(j_compress_ptr cinfo) { flushHeld(cinfo); }
    // Writes what the buffer holds; can longjmp.
    static void flushHeld(j_compress_ptr cinfo)
    {
        auto* dest = reinterpret_cast<FileDestination*>(cinfo->dest);
        const std::size_t held = sizeof dest->buffer - dest->pub.free_in_buffer;
        if (held > 0 && std::fwrite(dest->buffer, 1, held, dest->file) != held)
            failWith(cinfo, JERR_FILE_WRITE);
        init(cinfo);
    }
};

// Takes the place of libjpeg's coefficient controller in the second pass: at its first row of
// MCUs it writes the whole scan's data, and the rest find nothing left to do. libjpeg's entropy
// coder is never handed a block, so its finish writes nothing.
class ScanCoder {
public:
    ScanCoder(std::vector<Band>& bands, std::FILE* out) : m_bands(bands), m_out(out) {}

    static boolean compressRow(j_compress_ptr cinfo, JSAMPIMAGE)
    {
        auto& coder = *static_cast<ScanCoder*>(cinfo->client_data);
        if (coder.m_done)
            return TRUE;
        coder.m_done = true;
        if (cinfo->restart_interval != 0 || cinfo->comps_in_scan > MAX_COMPS_IN_SCAN)
            failWith(cinfo, JERR_NOT_COMPILED);
        HuffCodes dc[kTables], ac[kTables];
        for (int t = 0; t < kTables; ++t) {
            deriveCodes(*cinfo->dc_huff_tbl_ptrs[t], dc[t]);
            deriveCodes(*cinfo->ac_huff_tbl_ptrs[t], ac[t]);
        }
        FileDestination::flushHeld(cinfo);
        const int code = coder.writeScan(dc, ac);
        if (code != 0)
            failWith(cinfo, code);
        return TRUE;
    }

private:
    // The scan's data; a libjpeg error code where it fails, else 0. Does not longjmp.
    int writeScan(const HuffCodes (&dc)[kTables], const HuffCodes (&ac)[kTables])
    {
        if (m_bands.empty())
            return JERR_BAD_BUFFER_MODE;
        const Band& first = m_bands.front();
        const HuffCodes* dcCodes[MAX_COMPS_IN_SCAN] = {};
        const HuffCodes* acCodes[MAX_COMPS_IN_SCAN] = {};
        for (int ci = 0; ci < first.components; ++ci) {
            dcCodes[ci] = &dc[first.dcTable[ci]];
            acCodes[ci] = &ac[first.acTable[ci]];
        }
        std::unique_ptr<ScanWriter> writer(new (std::nothrow) ScanWriter(m_out));
        constexpr std::size_t kSlots = 3;
        BandBits slots[kSlots];
        std::atomic<bool> outOfMemory{false};
        const bool ok = writer && runInOrder(
            m_bands.size(), kSlots,
            [&](std::size_t i, std::size_t slot) {
                const bool coded = codeBand(m_bands[i], dcCodes, acCodes, slots[slot]);
                m_bands[i].blocks.release();
                if (!coded)
                    outOfMemory = true;
                return coded;
            },
            [&](std::size_t, std::size_t slot) {
                const BandBits& bits = slots[slot];
                return writer->append(bits.bytes.get(), bits.used) &&
                       writer->bits(bits.tail, bits.tailBits);
            });
        if (!writer || outOfMemory)
            return JERR_OUT_OF_MEMORY;
        if (!ok || !writer->finish())
            return JERR_FILE_WRITE;
        return 0;
    }

    std::vector<Band>& m_bands;
    std::FILE* m_out;
    bool m_done = false;
};

// The whole image's symbol counts: the bands' own, and the first DC of each component of each
// band coded against the last one of the band before (against 0 in the first band).
void countAll(std::vector<Band>& bands, SymbolCounts (&dc)[kTables],
              SymbolCounts (&ac)[kTables])
{
    int last[MAX_COMPS_IN_SCAN] = {};
    for (Band& band : bands) {
        std::copy(std::begin(last), std::end(last), band.startDc);
        for (int t = 0; t < kTables; ++t)
            for (std::size_t i = 0; i < dc[t].size(); ++i) {
                dc[t][i] += band.dc[t][i];
                ac[t][i] += band.ac[t][i];
            }
        for (int ci = 0; ci < band.components; ++ci) {
            if (!band.seen[ci])
                continue;
            ++dc[band.dcTable[ci]][category(band.firstDc[ci] - last[ci])];
            last[ci] = band.lastDc[ci];
        }
    }
}

void writeCarried(jpeg_compress_struct& cinfo, const Pixmap& info, bool grey)
{
    // EXIF first, as readers look for it right after the start; a block too large for one
    // segment is left out.
    if (!info.exif.empty() && info.exif.size() <= kMaxMarkerBytes - 6) {
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1, static_cast<unsigned>(info.exif.size() + 6));
        for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'})
            jpeg_write_m_byte(&cinfo, c);
        for (const std::uint8_t b : info.exif)
            jpeg_write_m_byte(&cinfo, b);
    }
    if (!info.xmp.empty() && info.xmp.size() <= kMaxMarkerBytes - sizeof kXmpHeader) {
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1,
                            static_cast<unsigned>(info.xmp.size() + sizeof kXmpHeader));
        for (const char c : kXmpHeader)
            jpeg_write_m_byte(&cinfo, c);
        for (const std::uint8_t b : info.xmp)
            jpeg_write_m_byte(&cinfo, b);
    }
    if (info.iccProfile.size() <= kMaxIccBytes &&
        iccMatchesChannels(info.iccProfile.data(), info.iccProfile.size(), grey ? 1 : 3))
        jpeg_write_icc_profile(&cinfo, info.iccProfile.data(),
                               static_cast<unsigned>(info.iccProfile.size()));
}

// The second pass: the file, with the fitted tables and the kept blocks. Everything that can
// longjmp lives in this function; the bands and counts belong to the caller.
Status writeFitted(const Pixmap& info, bool grey, J_COLOR_SPACE space, std::vector<Band>& bands,
                   SymbolCounts (&dc)[kTables], SymbolCounts (&ac)[kTables], std::FILE* out)
{
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    installJpegErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    ScanCoder coder(bands, out);
    FileDestination dest;
    dest.pub.init_destination = FileDestination::init;
    dest.pub.empty_output_buffer = FileDestination::empty;
    dest.pub.term_destination = FileDestination::term;
    dest.file = out;

    if (setjmp(err.jump)) {
        const Status s = statusForJpegError(err.pub.msg_code);
        jpeg_destroy_compress(&cinfo);
        return s == Status::CorruptData ? Status::InvalidArgument : s;
    }

    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    setParameters(cinfo, info.width, info.height, space);
    // As libjpeg's own statistics pass does: each table once, in the order the components use
    // them.
    bool didDc[NUM_HUFF_TBLS] = {}, didAc[NUM_HUFF_TBLS] = {};
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const int dcTable = cinfo.comp_info[ci].dc_tbl_no;
        const int acTable = cinfo.comp_info[ci].ac_tbl_no;
        if (dcTable >= kTables || acTable >= kTables)
            failWith(&cinfo, JERR_NO_HUFF_TABLE);
        if (!didDc[dcTable])
            jpeg_gen_optimal_table(&cinfo, cinfo.dc_huff_tbl_ptrs[dcTable], dc[dcTable].data());
        if (!didAc[acTable])
            jpeg_gen_optimal_table(&cinfo, cinfo.ac_huff_tbl_ptrs[acTable], ac[acTable].data());
        didDc[dcTable] = didAc[acTable] = true;
    }
    // The scan data comes from the kept blocks, through a coefficient controller that is
    // replaced before it reads any of these (empty) arrays.
    jvirt_barray_ptr noArrays[MAX_COMPONENTS] = {};
    jpeg_write_coefficients(&cinfo, noArrays);
    writeCarried(cinfo, info, grey);
    cinfo.client_data = &coder;
    reinterpret_cast<CoefController*>(cinfo.coef)->compressData = ScanCoder::compressRow;
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}

// Bands of about this many bytes of encoder rows are coded in the first pass, as jobs for the
// threads.
constexpr std::size_t kBandBytes = std::size_t{2} << 20;

// The first pass: the source's bands read in turn, by whichever thread is free, and coded into
// bands. Reading is one at a time; while one thread codes a band, the other reads and codes the
// next. A source that hands out views into its own buffer is copied first when two threads work,
// since the next read replaces what the view shows.
Status keepAll(RowSource& source, bool grey, J_COLOR_SPACE space, std::uint32_t bandRows,
               std::vector<Band>& bands)
{
    const Pixmap& info = source.info();
    const bool copy = pictureThreads() > 1 && bands.size() > 1 && source.whole() == nullptr;
    const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(info.format);
    std::mutex reading;
    std::size_t next = 0;
    bool stop = false;
    runJobs(2, [&](std::size_t) {
        JpegRowFeeder feeder(info, grey);
        std::vector<std::uint8_t> own;
        for (;;) {
            RowBand rows;
            Band* band = nullptr;
            {
                std::lock_guard lock(reading);
                if (stop || next == bands.size())
                    return;
                band = &bands[next++];
                band->status = source.read(bandRows, rows);
                if (band->status == Status::Ok && copy) {
                    try {
                        own.resize(rowBytes * rows.count);
                    } catch (const std::bad_alloc&) {
                        band->status = Status::OutOfMemory;
                    }
                    if (band->status == Status::Ok) {
                        for (std::uint32_t i = 0; i < rows.count; ++i)
                            std::memcpy(own.data() + i * rowBytes, rows.row(i), rowBytes);
                        rows.data = own.data();
                        rows.stride = rowBytes;
                    }
                }
                if (band->status != Status::Ok) {
                    stop = true;
                    return;
                }
            }
            band->status = feeder.load(rows);
            if (band->status == Status::Ok)
                band->status = keepBand(info.width, rows.count, space, feeder, *band);
            if (band->status != Status::Ok) {
                band->blocks.release();
                std::lock_guard lock(reading);
                stop = true;
                return;
            }
        }
    });
    for (const Band& band : bands)
        if (band.status != Status::Ok)
            return band.status;
    return Status::Ok;
}

Status encodeFitted(RowSource& source, bool grey, std::FILE* out)
{
    const Pixmap& info = source.info();
    // 4:2:0 codes 16 rows of the image at a time, grey 8; a band ends only where such a row of
    // MCUs does, so that the bands together code exactly what the image does whole.
    const std::uint32_t mcuRows = grey ? DCTSIZE : 2 * DCTSIZE;
    const std::size_t rowBytes = std::size_t{info.width} * (grey ? 1 : 3);
    const std::uint32_t bandRows = static_cast<std::uint32_t>(std::max<std::size_t>(
        1, kBandBytes / rowBytes / mcuRows)) * mcuRows;
    const std::size_t bandCount = (std::size_t{info.height} + bandRows - 1) / bandRows;
    std::vector<Band> bands;
    try {
        bands.resize(bandCount);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    if (source.nextRow() != 0)
        if (const Status s = source.rewind(); s != Status::Ok)
            return s;
    const J_COLOR_SPACE space = JpegRowFeeder(info, grey).colourSpace(grey);
    if (const Status s = keepAll(source, grey, space, bandRows, bands); s != Status::Ok)
        return s;
    SymbolCounts dc[kTables] = {}, ac[kTables] = {};
    countAll(bands, dc, ac);
    // The source has handed out its last row, so a thread that read it ahead is gone (rows.h)
    // and the second pass has both cores.
    return writeFitted(info, grey, space, bands, dc, ac, out);
}

}  // namespace

Status encodeJpeg(const Pixmap& image, std::FILE* out)
{
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodeJpegRows(rows, out);
}

Status encodeJpegRows(RowSource& source, std::FILE* out)
{
    const Pixmap& info = source.info();
    if (!out || info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    if (info.width > kMaxJpegDimension || info.height > kMaxJpegDimension)
        return Status::TooLarge;

    // Grey stays grey, a palette of greys too (BMP's only form of 8-bit grey) unless it carries a
    // colour profile, which stays with the colour model it was made for; everything else becomes
    // 8-bit RGB, with alpha laid onto white.
    const bool greyPalette =
        info.format == PixelFormat::Indexed8 && info.iccProfile.empty() &&
        std::all_of(info.palette.begin(), info.palette.end(),
                    [](const Rgba& c) { return c.r == c.g && c.g == c.b; });
    const bool grey = info.format == PixelFormat::Gray8 || info.format == PixelFormat::Gray16 ||
                      info.format == PixelFormat::GrayAlpha8 ||
                      info.format == PixelFormat::GrayAlpha16 || greyPalette;
    return encodeFitted(source, grey, out);
}

}  // namespace zimg
