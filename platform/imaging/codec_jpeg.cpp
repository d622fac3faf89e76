#include "codecs.h"
#include "exif.h"
#include "parallel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// libjpeg reports broken entropy data as warnings and fills the damage with grey, which is how
// most viewers show a truncated or slightly damaged photo, so a few warnings still count as a
// decoded image. A stream that raises thousands of them is noise posing as a picture (fuzzed
// headers claiming 30000 rows over a few hundred bytes); beyond this many it is refused.
constexpr unsigned kMaxCorruptionWarnings = 1000;

// A progressive file may legally hold any number of scans, and each one makes libjpeg walk the
// whole coefficient buffer again; a few hundred bytes of empty scans can keep it busy for minutes.
// Real encoders write about ten.
constexpr int kMaxScans = 500;

// An APP1 segment holding an XMP packet starts with this name, its terminator included.
constexpr char kXmpHeader[29] = "http://ns.adobe.com/xap/1.0/";
// Largest body of one marker segment.
constexpr std::size_t kMaxMarkerBytes = 65533;

// Largest ICC profile the APP2 chunking can carry: 255 markers of 65519 payload bytes.
constexpr std::size_t kMaxIccBytes = 255u * 65519u;

// libjpeg's own ceiling for either dimension.
constexpr std::uint32_t kMaxJpegDimension = JPEG_MAX_DIMENSION;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    unsigned warnings;
    bool fileEnded;     // the file ended before its end-of-image marker
    bool scanRanShort;  // ... and with that a scan's coded data, before its last block
};

Status statusForError(int msgCode)
{
    switch (msgCode) {
    case JERR_OUT_OF_MEMORY: return Status::OutOfMemory;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_NO_BACKING_STORE: return Status::TooLarge;
    case JERR_FILE_WRITE: return Status::CannotWrite;
    default: return Status::CorruptData;
    }
}

[[noreturn]] void onError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level >= 0)
        return;  // trace output
    // The source puts an end marker where the file ends (after JWRN_JPEG_EOF); a scan that hits
    // it before its last block has lost the rest. Damage inside a file can end a restart
    // interval early too, but that loses one interval, not the rest of the picture.
    if (err->pub.msg_code == JWRN_JPEG_EOF)
        err->fileEnded = true;
    if (err->pub.msg_code == JWRN_HIT_MARKER && err->fileEnded)
        err->scanRanShort = true;
    if (++err->warnings > kMaxCorruptionWarnings) {
        err->pub.msg_code = JERR_BAD_DCTSIZE;  // any code that maps to CorruptData
        std::longjmp(err->jump, 1);
    }
}

void discardOutput(j_common_ptr) {}

void limitScans(j_common_ptr cinfo)
{
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->progressive_mode && dinfo->input_scan_number > kMaxScans) {
        cinfo->err->msg_code = JERR_BAD_SCAN_SCRIPT;
        std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
    }
}

void installErrorManager(j_common_ptr cinfo, ErrorManager& err)
{
    cinfo->err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.emit_message = onMessage;
    err.pub.output_message = discardOutput;
    err.warnings = 0;
    err.fileEnded = false;
    err.scanRanShort = false;
}

// Whether the file stopped before its image was complete. libjpeg goes on with zeros where data
// is missing (grey blocks, or a blurred picture when refining scans are missing) and only warns.
// A Huffman-coded scan whose data runs out says so itself. A file that merely lacks its end
// marker after complete data is whole; one that ends between the scans of a progressive image is
// not, unless every coefficient has had its last refinement (a point transform of 0). Where the
// two cannot be told apart (arithmetic coding, several sequential scans), a file without its end
// marker is taken as cut.
bool endedBeforeTheImage(jpeg_decompress_struct& cinfo, const ErrorManager& err)
{
    if (!err.fileEnded)
        return false;
    if (err.scanRanShort || cinfo.arith_code)
        return true;
    if (!cinfo.progressive_mode)
        return jpeg_has_multiple_scans(&cinfo);
    if (cinfo.coef_bits == nullptr)
        return true;
    for (int ci = 0; ci < cinfo.num_components; ++ci)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo.coef_bits[ci][k] != 0)
                return true;
    return false;
}

// Whether a profile describes samples of this many channels: its data colour space, bytes 16..19
// of the header. A profile for other samples would make every colour-managed reader wrong.
bool iccMatchesChannels(const std::uint8_t* icc, std::size_t size, int channels)
{
    if (size < 20)
        return false;
    const char* space = reinterpret_cast<const char*>(icc + 16);
    if (channels == 1)
        return std::memcmp(space, "GRAY", 4) == 0;
    return std::memcmp(space, "RGB ", 4) == 0;
}

// Adobe applications write CMYK JPEGs with every sample inverted and say so with an APP14 marker;
// other writers store plain CMYK. The conversion is the plain, uncalibrated one viewers use.
void cmykRowToRgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted)
{
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k;
        }
        rgb[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        rgb[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        rgb[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

// Whether the bytes after the first scan header could be the start of that scan, rather than a
// few hundred bytes under a header claiming 16384 x 16384 (libjpeg would grey-fill the whole of
// it, hundreds of megabytes, and call that a damaged photo). With Huffman coding every block of
// every component in the first scan takes at least one bit for its DC difference, and a sequential
// scan at least one more for the end of its AC coefficients; real photos take tens of bits. A file
// cut off part-way still holds a good share of that minimum; one that holds less than
// 1/kMinScanShare of it was never that image. Arithmetic coding can squeeze a flat block into
// almost nothing, so it is left to the warning cap.
constexpr std::uint64_t kMinScanShare = 16;

bool scanCanHoldTheFrame(const jpeg_decompress_struct& cinfo)
{
    if (cinfo.arith_code || cinfo.src == nullptr)
        return true;
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[i];
        blocks += std::uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
    }
    const bool dcOnly = cinfo.progressive_mode && cinfo.Ss == 0;
    const bool sequential = !cinfo.progressive_mode;
    const std::uint64_t bitsPerBlock = sequential ? 2 : dcOnly ? 1 : 0;
    const std::uint64_t minimumBits = blocks * bitsPerBlock;
    const std::uint64_t presentBits = std::uint64_t{cinfo.src->bytes_in_buffer} * 8;
    return presentBits * kMinScanShare >= minimumBits;
}

struct DecodeOutcome {
    Status status = Status::Ok;
    ExifOrientation orientation = 1;
};

// The steps of decodeWithLibjpeg below. Each may longjmp back into it, so none owns an object
// with a destructor.

// Sets the decompressor up over data, with the scan limit and a cap on libjpeg's working memory
// (progressive coefficient buffers can dwarf the image itself), and reads the header, keeping the
// APP1 (EXIF, XMP) and APP2 (ICC profile) markers.
void readHeader(jpeg_decompress_struct& cinfo, jpeg_progress_mgr& progress, ByteSpan data,
                const Limits& limits)
{
    jpeg_create_decompress(&cinfo);
    progress.progress_monitor = limitScans;
    cinfo.progress = &progress;
    cinfo.mem->max_memory_to_use = static_cast<long>(
        std::min<std::uint64_t>(limits.maxBytes, static_cast<std::uint64_t>(LONG_MAX)));
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
}

bool isExif(const jpeg_marker_struct& m)
{
    return m.marker == JPEG_APP0 + 1 && m.data_length >= 6 &&
           std::memcmp(m.data, "Exif\0\0", 6) == 0;
}

// The orientation the first EXIF block gives; 1 without one.
ExifOrientation exifOrientation(const jpeg_decompress_struct& cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
        if (isExif(*m))
            return readExifOrientation(ByteSpan(m->data, m->data_length));
    return 1;
}

// EXIF and XMP go with the pixels, each from the first APP1 marker that holds it.
void keepMetadata(const jpeg_decompress_struct& cinfo, Pixmap& image)
{
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1)
            continue;
        const ByteSpan body(m->data, m->data_length);
        if (image.exif.empty() && isExif(*m))
            image.exif.assign(body.begin() + 6, body.end());
        else if (image.xmp.empty() && body.size() > sizeof kXmpHeader &&
                 std::memcmp(body.data(), kXmpHeader, sizeof kXmpHeader) == 0)
            image.xmp.assign(body.begin() + sizeof kXmpHeader, body.end());
    }
}

// Decodes every row into image: straight into it, or for CMYK through a row of libjpeg's own
// memory, converted to RGB.
void readRows(jpeg_decompress_struct& cinfo, bool cmyk, Pixmap& image)
{
    if (!cmyk) {
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = image.row(cinfo.output_scanline);
            if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
                ERREXIT(&cinfo, JERR_INPUT_EOF);
        }
        return;
    }
    const bool inverted = cinfo.saw_Adobe_marker;
    JSAMPARRAY buffer = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                   JPOOL_IMAGE, cinfo.output_width * 4, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION y = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, buffer, 1) != 1)
            ERREXIT(&cinfo, JERR_INPUT_EOF);
        cmykRowToRgb(buffer[0], image.row(y), cinfo.output_width, inverted);
    }
}

// Frees the profile read from the file, first, so that it is never freed twice, and libjpeg's
// memory.
void release(jpeg_decompress_struct& cinfo, JOCTET* volatile& icc)
{
    std::free(icc);
    icc = nullptr;
    jpeg_destroy_decompress(&cinfo);
}

// Everything that can longjmp lives in this function and the steps above, which own no object
// with a destructor: the pixmap belongs to the caller, the profile is freed here on both paths and
// libjpeg's own memory by jpeg_destroy_decompress.
DecodeOutcome decodeWithLibjpeg(ByteSpan data, const Limits& limits, Pixmap& image)
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    installErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    JOCTET* volatile icc = nullptr;
    const auto fail = [&](Status status) {
        release(cinfo, icc);
        return DecodeOutcome{status};
    };
    if (setjmp(err.jump))
        return fail(statusForError(err.pub.msg_code));

    jpeg_progress_mgr progress{};
    readHeader(cinfo, progress, data, limits);
    if (const Status s = checkDimensions(cinfo.image_width, cinfo.image_height, limits);
        s != Status::Ok)
        return fail(s);
    if (!scanCanHoldTheFrame(cinfo))
        return fail(Status::CorruptData);

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    DecodeOutcome outcome;
    outcome.orientation = exifOrientation(cinfo);
    JOCTET* iccData = nullptr;
    unsigned iccSize = 0;
    if (jpeg_read_icc_profile(&cinfo, &iccData, &iccSize))
        icc = iccData;

    jpeg_start_decompress(&cinfo);
    const PixelFormat format = grey ? PixelFormat::Gray8 : PixelFormat::Rgb8;
    if (const Status s =
            allocatePixmap(image, cinfo.output_width, cinfo.output_height, format, limits);
        s != Status::Ok)
        return fail(s);
    keepMetadata(cinfo, image);
    readRows(cinfo, cmyk, image);
    if (endedBeforeTheImage(cinfo, err))
        return fail(Status::CorruptData);
    jpeg_finish_decompress(&cinfo);

    // A CMYK profile describes samples this decoder does not return; keep only one that fits.
    if (icc && iccMatchesChannels(icc, iccSize, channelCount(format)))
        image.iccProfile.assign(icc, icc + iccSize);
    release(cinfo, icc);
    return outcome;
}

// Composites one 8-bit sample onto white, rounding as the pixel-format conversion does.
inline std::uint8_t onWhite(std::uint32_t c, std::uint32_t a)
{
    return static_cast<std::uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
}

// Hands the encoder its rows in the layout it takes, one at a time, without a converted copy of
// the whole image: 8-bit RGB and grey go in as they are, RGBA as RGBX with only rows that hold
// transparency laid onto white in a row buffer, and every other format through the pixel-format
// conversion a strip of rows at a time.
class JpegRowFeeder {
public:
    JpegRowFeeder(const Pixmap& image, bool grey) : m_image(image)
    {
        if (image.format == PixelFormat::Rgb8 || image.format == PixelFormat::Gray8) {
            m_mode = Mode::Direct;
        } else if (image.format == PixelFormat::Rgba8) {
            m_mode = Mode::Rgbx;
        } else {
            m_mode = Mode::Strip;
            m_target = grey ? PixelFormat::Gray8 : PixelFormat::Rgb8;
        }
    }

    J_COLOR_SPACE colourSpace(bool grey) const
    {
        if (m_mode == Mode::Rgbx)
            return JCS_EXT_RGBX;
        return grey ? JCS_GRAYSCALE : JCS_RGB;
    }

    // Allocates what row() needs.
    Status prepare()
    {
        try {
            if (m_mode == Mode::Rgbx)
                m_rowBuffer.resize(std::size_t{m_image.width} * 4);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        return Status::Ok;
    }

    // The row y as the encoder wants it, valid until the next call; null when memory ran out.
    // Never throws: it is called between libjpeg's setjmp and longjmp.
    const std::uint8_t* row(std::uint32_t y) noexcept
    {
        try {
            switch (m_mode) {
            case Mode::Direct: return m_image.row(y);
            case Mode::Rgbx: return rgbxRow(y);
            case Mode::Strip: return stripRow(y);
            }
        } catch (const std::bad_alloc&) {
        }
        return nullptr;
    }

private:
    enum class Mode { Direct, Rgbx, Strip };
    static constexpr std::uint32_t kStripRows = 16;

    const std::uint8_t* rgbxRow(std::uint32_t y)
    {
        const std::uint8_t* src = m_image.row(y);
        const std::size_t bytes = std::size_t{m_image.width} * 4;
        bool opaque = true;
        for (std::size_t i = 3; i < bytes; i += 4)
            opaque &= src[i] == 255;
        if (opaque)
            return src;
        std::uint8_t* out = m_rowBuffer.data();
        for (std::size_t i = 0; i < bytes; i += 4) {
            const std::uint32_t a = src[i + 3];
            out[i] = onWhite(src[i], a);
            out[i + 1] = onWhite(src[i + 1], a);
            out[i + 2] = onWhite(src[i + 2], a);
        }
        return out;
    }

    const std::uint8_t* stripRow(std::uint32_t y)
    {
        if (!m_converted.data || y < m_stripFirst || y >= m_stripFirst + m_converted.height) {
            m_stripFirst = y;
            const std::uint32_t rows = std::min(kStripRows, m_image.height - y);
            Pixmap strip;
            if (allocatePixmap(strip, m_image.width, rows, m_image.format) != Status::Ok)
                return nullptr;
            const std::size_t rowBytes = std::size_t{m_image.width} * bytesPerPixel(m_image.format);
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(strip.row(r), m_image.row(y + r), rowBytes);
            strip.palette = m_image.palette;
            if (convertPixmap(strip, m_target, m_converted) != Status::Ok)
                return nullptr;
        }
        return m_converted.row(y - m_stripFirst);
    }

    const Pixmap& m_image;
    Mode m_mode = Mode::Direct;
    PixelFormat m_target = PixelFormat::Rgb8;
    std::vector<std::uint8_t> m_rowBuffer;
    Pixmap m_converted;
    std::uint32_t m_stripFirst = 0;
};

// ---------------------------------------------------------------------------------------------
// Encoding with Huffman tables fitted to the image.
//
// libjpeg fits its tables by keeping every quantized coefficient of the image (two bytes per
// sample, more than the picture itself in 4:2:0) and coding them once the counts are in. Here the
// first pass codes the image in bands, on every thread there is, and keeps each block's
// coefficients in a compact form (most are zero); a band starts its own DC prediction, and the
// counts for the first block of each component of a band are added once the band before it is
// known. The tables come from libjpeg's own builder, and the second pass hands the kept blocks to
// libjpeg's own entropy coder, so the file is byte for byte the one libjpeg writes with
// optimize_coding.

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
    // Per component of the scan: its DC table, and the DC of its first and last block here.
    int dcTable[MAX_COMPS_IN_SCAN] = {};
    int firstDc[MAX_COMPS_IN_SCAN] = {};
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    bool seen[MAX_COMPS_IN_SCAN] = {};
    int components = 0;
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

// Codes rows [first, first + rows) of the image into band. Everything that can longjmp lives in
// this function; the feeder, which owns memory, belongs to the caller.
Status keepBand(const Pixmap& image, J_COLOR_SPACE space, JpegRowFeeder& feeder,
                std::uint32_t first, std::uint32_t rows, Band& band)
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    installErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    NullDestination dest;
    dest.pub.init_destination = nullInit;
    dest.pub.empty_output_buffer = nullEmpty;
    dest.pub.term_destination = nullTerm;

    if (setjmp(err.jump)) {
        const Status s = statusForError(err.pub.msg_code);
        jpeg_destroy_compress(&cinfo);
        return s == Status::CorruptData ? Status::InvalidArgument : s;
    }

    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    setParameters(cinfo, image.width, rows, space);
    jpeg_start_compress(&cinfo, FALSE);
    cinfo.client_data = &band;
    reinterpret_cast<EntropyEncoder*>(cinfo.entropy)->encodeMcu = keepMcu;
    band.components = cinfo.comps_in_scan;
    for (int ci = 0; ci < cinfo.comps_in_scan; ++ci) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[ci];
        if (comp->dc_tbl_no >= kTables || comp->ac_tbl_no >= kTables)
            failWith(&cinfo, JERR_NO_HUFF_TABLE);
        band.dcTable[ci] = comp->dc_tbl_no;
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* source = feeder.row(first + cinfo.next_scanline);
        if (!source) {
            jpeg_destroy_compress(&cinfo);
            return Status::OutOfMemory;
        }
        // libjpeg's API is not const-correct; it only reads the rows.
        JSAMPROW row = const_cast<JSAMPROW>(source);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return Status::Ok;
}

// Hands the kept blocks back to libjpeg's entropy coder, one row of MCUs per call, freeing each
// band once it is read.
class Replay {
public:
    explicit Replay(std::vector<Band>& bands) : m_bands(bands)
    {
        for (int b = 0; b < C_MAX_BLOCKS_IN_MCU; ++b)
            m_rows[b] = &m_blocks[b];
    }

    static boolean compressRow(j_compress_ptr cinfo, JSAMPIMAGE)
    {
        auto& replay = *static_cast<Replay*>(cinfo->client_data);
        for (JDIMENSION m = 0; m < cinfo->MCUs_per_row; ++m) {
            for (int b = 0; b < cinfo->blocks_in_MCU; ++b)
                if (!replay.next(replay.m_blocks[b]))
                    failWith(cinfo, JERR_BAD_BUFFER_MODE);
            if (!(*reinterpret_cast<EntropyEncoder*>(cinfo->entropy)->encodeMcu)(cinfo,
                                                                                 replay.m_rows))
                return FALSE;
        }
        return TRUE;
    }

private:
    // Reads the next block; false when there is none.
    bool next(JBLOCK& block)
    {
        for (;;) {
            if (m_band == m_bands.size())
                return false;
            BlockStore& store = m_bands[m_band].blocks;
            if (m_chunk < store.chunkCount()) {
                if (m_pos < store.chunkSize(m_chunk))
                    break;
                ++m_chunk;
            } else {
                store.release();
                ++m_band;
                m_chunk = 0;
            }
            m_pos = 0;
        }
        const std::uint8_t* in = m_bands[m_band].blocks.chunk(m_chunk) + m_pos;
        const std::uint8_t* const begin = in;
        std::memset(block, 0, sizeof(JBLOCK));
        block[0] = static_cast<JCOEF>(static_cast<std::int16_t>(in[0] | in[1] << 8));
        in += 2;
        for (std::uint8_t k; (k = *in++) != 0;) {
            if (k & kWide) {
                block[kNaturalOrder[k & ~kWide]] =
                    static_cast<JCOEF>(static_cast<std::int16_t>(in[0] | in[1] << 8));
                in += 2;
            } else {
                block[kNaturalOrder[k]] = static_cast<JCOEF>(static_cast<std::int8_t>(*in++));
            }
        }
        m_pos += static_cast<std::size_t>(in - begin);
        return true;
    }

    std::vector<Band>& m_bands;
    std::size_t m_band = 0, m_chunk = 0, m_pos = 0;
    JBLOCK m_blocks[C_MAX_BLOCKS_IN_MCU];
    JBLOCKROW m_rows[C_MAX_BLOCKS_IN_MCU];
};

// The whole image's symbol counts: the bands' own, and the first DC of each component of each
// band coded against the last one of the band before (against 0 in the first band).
void countAll(const std::vector<Band>& bands, SymbolCounts (&dc)[kTables],
              SymbolCounts (&ac)[kTables])
{
    int last[MAX_COMPS_IN_SCAN] = {};
    for (const Band& band : bands) {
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

void writeCarried(jpeg_compress_struct& cinfo, const Pixmap& image, bool grey)
{
    // EXIF first, as readers look for it right after the start; a block too large for one
    // segment is left out.
    if (!image.exif.empty() && image.exif.size() <= kMaxMarkerBytes - 6) {
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1, static_cast<unsigned>(image.exif.size() + 6));
        for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'})
            jpeg_write_m_byte(&cinfo, c);
        for (const std::uint8_t b : image.exif)
            jpeg_write_m_byte(&cinfo, b);
    }
    if (!image.xmp.empty() && image.xmp.size() <= kMaxMarkerBytes - sizeof kXmpHeader) {
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 1,
                            static_cast<unsigned>(image.xmp.size() + sizeof kXmpHeader));
        for (const char c : kXmpHeader)
            jpeg_write_m_byte(&cinfo, c);
        for (const std::uint8_t b : image.xmp)
            jpeg_write_m_byte(&cinfo, b);
    }
    if (image.iccProfile.size() <= kMaxIccBytes &&
        iccMatchesChannels(image.iccProfile.data(), image.iccProfile.size(), grey ? 1 : 3))
        jpeg_write_icc_profile(&cinfo, image.iccProfile.data(),
                               static_cast<unsigned>(image.iccProfile.size()));
}

// The second pass: the file, with the fitted tables and the kept blocks. Everything that can
// longjmp lives in this function; the bands and counts belong to the caller.
Status writeFitted(const Pixmap& image, bool grey, J_COLOR_SPACE space, std::vector<Band>& bands,
                   SymbolCounts (&dc)[kTables], SymbolCounts (&ac)[kTables], std::FILE* out)
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    installErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    Replay replay(bands);

    if (setjmp(err.jump)) {
        const Status s = statusForError(err.pub.msg_code);
        jpeg_destroy_compress(&cinfo);
        return s == Status::CorruptData ? Status::InvalidArgument : s;
    }

    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    setParameters(cinfo, image.width, image.height, space);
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
    // The coefficients come from the kept blocks, through a coefficient controller that is
    // replaced before it reads any of these (empty) arrays.
    jvirt_barray_ptr noArrays[MAX_COMPONENTS] = {};
    jpeg_write_coefficients(&cinfo, noArrays);
    writeCarried(cinfo, image, grey);
    cinfo.client_data = &replay;
    reinterpret_cast<CoefController*>(cinfo.coef)->compressData = Replay::compressRow;
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fflush(out) == 0 && !std::ferror(out) ? Status::Ok : Status::CannotWrite;
}

// Bands of about this many bytes of source rows are coded in the first pass, as jobs for the
// threads.
constexpr std::size_t kBandBytes = std::size_t{2} << 20;

Status encodeFitted(const Pixmap& image, bool grey, std::FILE* out)
{
    // 4:2:0 codes 16 rows of the image at a time, grey 8; a band ends only where such a row of
    // MCUs does, so that the bands together code exactly what the image does whole.
    const std::uint32_t mcuRows = grey ? DCTSIZE : 2 * DCTSIZE;
    const std::size_t rowBytes = std::size_t{image.width} * (grey ? 1 : 3);
    const std::uint32_t bandRows = static_cast<std::uint32_t>(std::max<std::size_t>(
        1, kBandBytes / rowBytes / mcuRows)) * mcuRows;
    const std::size_t bandCount = (std::size_t{image.height} + bandRows - 1) / bandRows;
    std::vector<Band> bands;
    try {
        bands.resize(bandCount);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    const J_COLOR_SPACE space = JpegRowFeeder(image, grey).colourSpace(grey);
    runJobs(bandCount, [&](std::size_t b) {
        Band& band = bands[b];
        const auto first = static_cast<std::uint32_t>(b * bandRows);
        JpegRowFeeder feeder(image, grey);
        band.status = feeder.prepare();
        if (band.status == Status::Ok)
            band.status = keepBand(image, space, feeder, first,
                                   std::min(bandRows, image.height - first), band);
        if (band.status != Status::Ok)
            band.blocks.release();
    });
    for (const Band& band : bands)
        if (band.status != Status::Ok)
            return band.status;
    SymbolCounts dc[kTables] = {}, ac[kTables] = {};
    countAll(bands, dc, ac);
    return writeFitted(image, grey, space, bands, dc, ac, out);
}

}  // namespace

Status decodeJpeg(ByteSpan data, Pixmap& out, const Limits& limits)
{
    if (data.size() < 4)
        return Status::CorruptData;
    Pixmap image;
    const DecodeOutcome outcome = decodeWithLibjpeg(data, limits, image);
    if (outcome.status != Status::Ok)
        return outcome.status;
    if (const Status s = applyExifOrientation(image, outcome.orientation); s != Status::Ok)
        return s;
    if (!image.exif.empty())
        image.exif = tidyExif(image.exif, true, image.width, image.height);
    if (!image.xmp.empty())
        image.xmp = tidyXmp(image.xmp, true);
    out = std::move(image);
    return Status::Ok;
}

Status encodeJpeg(const Pixmap& image, std::FILE* out)
{
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    if (image.width > kMaxJpegDimension || image.height > kMaxJpegDimension)
        return Status::TooLarge;

    // Grey stays grey, a palette of greys too (BMP's only form of 8-bit grey) unless it carries a
    // colour profile, which stays with the colour model it was made for; everything else becomes
    // 8-bit RGB, with alpha laid onto white.
    const bool greyPalette =
        image.format == PixelFormat::Indexed8 && image.iccProfile.empty() &&
        std::all_of(image.palette.begin(), image.palette.end(),
                    [](const Rgba& c) { return c.r == c.g && c.g == c.b; });
    const bool grey = image.format == PixelFormat::Gray8 || image.format == PixelFormat::Gray16 ||
                      image.format == PixelFormat::GrayAlpha8 ||
                      image.format == PixelFormat::GrayAlpha16 || greyPalette;
    return encodeFitted(image, grey, out);
}

}  // namespace zimg
