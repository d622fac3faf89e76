#include "codecs.h"
#include "jpeg/jpeg_errors.h"
#include "jpeg/jpeg_markers.h"
#include "jpeg/jpeg_fitted.h"
#include "core/exif.h"
#include "core/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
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

}  // namespace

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

namespace {

// The resolution as JFIF records it: whole numbers to 65535, in inches or centimetres, or an
// aspect ratio alone. A picture that records none keeps libjpeg's 1:1 without a unit, JFIF's own
// way of saying so (readers take their default for it, as for a PNG without pHYs).
Resolution jfifDensity(const Resolution& r)
{
    using Unit = Resolution::Unit;
    if (!r.recorded())
        return {};
    const auto fits = [](double v) { return v == std::round(v) && v >= 1 && v <= 65535; };
    if (r.unit == Unit::None || (r.unit == Unit::Centimetre && fits(r.x) && fits(r.y))) {
        const double scale = std::min(1.0, 65535 / std::max(r.x, r.y));
        return {std::max(1.0, std::round(r.x * scale)), std::max(1.0, std::round(r.y * scale)),
                r.unit};
    }
    const double toInch = r.unit == Unit::Centimetre ? 2.54 : 1;
    const auto dots = [&](double v) { return std::clamp(std::round(v * toInch), 1.0, 65535.0); };
    return {dots(r.x), dots(r.y), Unit::Inch};
}

// The EXIF block as this file holds it: its resolution the JFIF's, or where that records none,
// EXIF's default of 72 dots per inch, which its readers assume without it.
std::vector<std::uint8_t> exifOfJpeg(const Pixmap& info, const Resolution& density)
{
    if (info.exif.empty())
        return {};
    const Resolution written =
        density.recorded() ? density : Resolution{72, 72, Resolution::Unit::Inch};
    return exifForOutput(info.exif, info.width, info.height, &written, true);
}

void writeCarried(jpeg_compress_struct& cinfo, const Pixmap& info,
                  const std::vector<std::uint8_t>& exif, bool grey)
{
    // EXIF first, as readers look for it right after the start; a block too large for one
    // segment is left out.
    if (!exif.empty() && exif.size() <= kMaxMarkerBytes - 6) {
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1, static_cast<unsigned>(exif.size() + 6));
        for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'})
            jpeg_write_m_byte(&cinfo, c);
        for (const std::uint8_t b : exif)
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

}  // namespace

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
    const Resolution density = jfifDensity(info.resolution);
    const std::vector<std::uint8_t> exif = exifOfJpeg(info, density);

    if (setjmp(err.jump)) {
        const Status s = statusForJpegError(err.pub.msg_code);
        jpeg_destroy_compress(&cinfo);
        return s == Status::CorruptData ? Status::InvalidArgument : s;
    }

    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    setParameters(cinfo, info.width, info.height, space);
    if (density.recorded()) {
        cinfo.density_unit = density.unit == Resolution::Unit::Inch         ? 1
                             : density.unit == Resolution::Unit::Centimetre ? 2
                                                                            : 0;
        cinfo.X_density = static_cast<UINT16>(density.x);
        cinfo.Y_density = static_cast<UINT16>(density.y);
    }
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
    writeCarried(cinfo, info, exif, grey);
    cinfo.client_data = &coder;
    reinterpret_cast<CoefController*>(cinfo.coef)->compressData = ScanCoder::compressRow;
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}
}  // namespace zimg
