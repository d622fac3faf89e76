#include "codecs.h"
#include "jpeg/jpeg_errors.h"
#include "jpeg/jpeg_markers.h"
#include "jpeg/jpeg_fitted.h"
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
