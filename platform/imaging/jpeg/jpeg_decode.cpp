#include "codecs.h"
#include "core/exif.h"
#include "jpeg/jpeg_coefficients.h"
#include "jpeg/jpeg_errors.h"
#include "jpeg/jpeg_markers.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace zimg {

namespace {

// A progressive file may legally hold any number of scans, and each one makes libjpeg walk the
// whole coefficient buffer again; a few hundred bytes of empty scans can keep it busy for minutes.
// libjpeg-turbo writes ten, and no encoder we know of writes more than a few tens: a file with
// more than kMaxScans is refused before they cost much.
constexpr int kMaxScans = 100;

void limitScans(j_common_ptr cinfo)
{
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->progressive_mode && dinfo->input_scan_number > kMaxScans) {
        cinfo->err->msg_code = JERR_BAD_SCAN_SCRIPT;
        std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
    }
}

// Whether the file stopped before its image was complete. libjpeg goes on with zeros where data
// is missing (grey blocks, or a blurred picture when refining scans are missing) and only warns.
// A Huffman-coded scan whose data runs out says so itself. A file that merely lacks its end
// marker after complete data is whole; one that ends between the scans of a progressive image is
// not, unless every coefficient has had its last refinement (a point transform of 0). Where the
// two cannot be told apart (arithmetic coding, several sequential scans), a file without its end
// marker is taken as cut.
bool endedBeforeTheImage(jpeg_decompress_struct& cinfo, const JpegErrorManager& err)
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

// Hands libjpeg the file a piece at a time as it asks for more, and lets go of what lies behind:
// libjpeg asks for more only once it has taken every byte it was given. Where the file ends it
// warns and gives an end marker, as libjpeg's own memory source does, so that a cut file decodes
// as it does from memory.
struct SourceBytesManager {
    static constexpr std::size_t kPiece = std::size_t{64} << 10;

    jpeg_source_mgr pub;
    SourceBytes* bytes;
    std::uint64_t next;  // where the next piece starts

    void attach(j_decompress_ptr cinfo, SourceBytes& source)
    {
        pub.init_source = [](j_decompress_ptr) {};
        pub.fill_input_buffer = fill;
        pub.skip_input_data = skip;
        pub.resync_to_restart = jpeg_resync_to_restart;
        pub.term_source = [](j_decompress_ptr) {};
        pub.next_input_byte = nullptr;
        pub.bytes_in_buffer = 0;
        bytes = &source;
        next = 0;
        cinfo->src = &pub;
    }

    // libjpeg's position in the file.
    std::uint64_t position() const { return next - pub.bytes_in_buffer; }

    static boolean fill(j_decompress_ptr cinfo)
    {
        static const JOCTET endMarker[2] = {0xFF, JPEG_EOI};
        auto* self = reinterpret_cast<SourceBytesManager*>(cinfo->src);
        self->bytes->release(0, self->next);
        const ByteSpan piece = self->bytes->read(self->next, kPiece);
        if (piece.empty()) {
            WARNMS(cinfo, JWRN_JPEG_EOF);
            self->pub.next_input_byte = endMarker;
            self->pub.bytes_in_buffer = sizeof endMarker;
            return TRUE;
        }
        self->next += piece.size();
        self->pub.next_input_byte = piece.data();
        self->pub.bytes_in_buffer = piece.size();
        return TRUE;
    }

    // As libjpeg's memory source skips, end markers and warnings included past the end.
    static void skip(j_decompress_ptr cinfo, long count)
    {
        jpeg_source_mgr* src = cinfo->src;
        if (count <= 0)
            return;
        while (count > static_cast<long>(src->bytes_in_buffer)) {
            count -= static_cast<long>(src->bytes_in_buffer);
            fill(cinfo);
        }
        src->next_input_byte += count;
        src->bytes_in_buffer -= static_cast<std::size_t>(count);
    }
};

// Whether the first scan's own data, up to the marker that ends it, could be that scan over the
// whole frame, rather than a picture's worth of data under a header claiming one many times its
// size (libjpeg would grey-fill the rest, hundreds of megabytes, and call that a damaged photo).
// With Huffman coding every block of every component in the first scan takes at least one bit for
// its DC difference, and a sequential scan at least one more for the end of its AC coefficients;
// real photos take several. A file cut off inside its first scan is refused with it. Arithmetic
// coding can squeeze a flat block into almost nothing, so it is left to the warning cap.
bool firstScanHoldsTheFrame(const jpeg_decompress_struct& cinfo, SourceBytes& bytes,
                            std::uint64_t scanStart)
{
    if (cinfo.arith_code)
        return true;
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* comp = cinfo.cur_comp_info[i];
        blocks += std::uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
    }
    const bool dcOnly = cinfo.progressive_mode && cinfo.Ss == 0;
    const bool sequential = !cinfo.progressive_mode;
    const std::uint64_t bitsPerBlock = sequential ? 2 : dcOnly ? 1 : 0;
    const std::uint64_t needed = (blocks * bitsPerBlock + 7) / 8;
    // The scan's bytes are read until there are enough of them or a marker other than a restart
    // ends it: never more than the minimum, a fraction of the file.
    bool afterFF = false;
    for (std::uint64_t at = scanStart; at - scanStart < needed;) {
        const ByteSpan piece = bytes.read(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(needed - (at - scanStart),
                                                                 SourceBytesManager::kPiece)));
        if (piece.empty())
            return false;
        for (const std::uint8_t b : piece) {
            if (afterFF && b != 0 && b != 0xFF && (b < JPEG_RST0 || b > JPEG_RST0 + 7))
                return false;
            afterFF = b == 0xFF;
        }
        at += piece.size();
    }
    return true;
}

struct DecodeOutcome {
    Status status = Status::Ok;
    ExifOrientation orientation = 1;
};

// The steps of decodeWithLibjpeg below. Each may longjmp back into it, so none owns an object
// with a destructor.

// Sets a created decompressor up with the scan limit and a cap on libjpeg's working memory
// (progressive coefficient buffers can dwarf the image itself), and reads the header from the
// source it was given, keeping the APP1 (EXIF, XMP) and APP2 (ICC profile) markers. A large
// multi-scan picture keeps its coefficients in coefficients rather than as whole blocks.
void readHeader(jpeg_decompress_struct& cinfo, jpeg_progress_mgr& progress, const Limits& limits,
                CompactCoefficients& coefficients)
{
    progress.progress_monitor = limitScans;
    cinfo.progress = &progress;
    cinfo.mem->max_memory_to_use = static_cast<long>(
        std::min<std::uint64_t>(limits.maxBytes, static_cast<std::uint64_t>(LONG_MAX)));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    coefficients.attach(&cinfo);
}

// What the decoder returns for the colour model the file codes: grey stays grey, CMYK and YCCK are
// taken as CMYK and turned into RGB here, everything else is RGB.
struct OutputModel {
    bool cmyk;
    bool grey;
    PixelFormat format() const { return grey ? PixelFormat::Gray8 : PixelFormat::Rgb8; }
};

OutputModel chooseOutput(jpeg_decompress_struct& cinfo)
{
    OutputModel model;
    model.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    model.grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = model.cmyk ? JCS_CMYK : model.grey ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    return model;
}

// The bytes of a picture of these dimensions in format against the limits, as allocatePixmap
// checks them.
Status checkPictureBytes(std::uint32_t width, std::uint32_t height, PixelFormat format,
                         const Limits& limits)
{
    const std::uint64_t bytes = std::uint64_t{width} * bytesPerPixel(format) * height;
    return bytes > limits.maxBytes || bytes > SIZE_MAX ? Status::TooLarge : Status::Ok;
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

// EXIF and XMP go with the pixels, each from the first APP1 marker that holds it, and the JFIF
// density (settleCarried takes the EXIF's where that records none).
void keepMetadata(const jpeg_decompress_struct& cinfo, Pixmap& image)
{
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 0)
        image.resolution = Resolution::aspect(cinfo.X_density, cinfo.Y_density);
    else if (cinfo.saw_JFIF_marker && cinfo.X_density > 0 && cinfo.Y_density > 0 &&
             (cinfo.density_unit == 1 || cinfo.density_unit == 2))
        image.resolution = {double(cinfo.X_density), double(cinfo.Y_density),
                            cinfo.density_unit == 1 ? Resolution::Unit::Inch
                                                    : Resolution::Unit::Centimetre};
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

// A row of libjpeg's own memory for CMYK samples, which are turned into RGB as they come; null for
// other models. Freed with the image's other memory.
JSAMPROW cmykRow(jpeg_decompress_struct& cinfo, const OutputModel& model)
{
    if (!model.cmyk)
        return nullptr;
    return (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                      cinfo.output_width * 4, 1)[0];
}

// Decodes the next count rows to out, stride bytes apart: straight into it, or for CMYK through
// cmyk (from cmykRow), converted to RGB.
void readRows(jpeg_decompress_struct& cinfo, JSAMPROW cmyk, std::uint32_t count,
              std::uint8_t* out, std::size_t stride)
{
    for (std::uint32_t i = 0; i < count; ++i, out += stride) {
        JSAMPROW row = cmyk ? cmyk : out;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            ERREXIT(&cinfo, JERR_INPUT_EOF);
        if (cmyk)
            cmykRowToRgb(cmyk, out, cinfo.output_width, cinfo.saw_Adobe_marker);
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
// with a destructor: the pixmap and the coefficient store belong to the caller, the profile is
// freed here on both paths and libjpeg's own memory by jpeg_destroy_decompress.
DecodeOutcome decodeWithLibjpeg(SourceBytes& bytes, const Limits& limits, Pixmap& image,
                                CompactCoefficients& coefficients)
{
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    installJpegErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    JOCTET* volatile icc = nullptr;
    const auto fail = [&](Status status) {
        release(cinfo, icc);
        return DecodeOutcome{status};
    };
    if (setjmp(err.jump))
        return fail(statusForJpegError(err.pub.msg_code));

    jpeg_progress_mgr progress{};
    SourceBytesManager manager{};
    jpeg_create_decompress(&cinfo);
    manager.attach(&cinfo, bytes);
    readHeader(cinfo, progress, limits, coefficients);
    if (const Status s = checkDimensions(cinfo.image_width, cinfo.image_height, limits);
        s != Status::Ok)
        return fail(s);
    if (!firstScanHoldsTheFrame(cinfo, bytes, manager.position()))
        return fail(Status::CorruptData);

    const OutputModel model = chooseOutput(cinfo);
    DecodeOutcome outcome;
    outcome.orientation = exifOrientation(cinfo);
    JOCTET* iccData = nullptr;
    unsigned iccSize = 0;
    if (jpeg_read_icc_profile(&cinfo, &iccData, &iccSize))
        icc = iccData;

    jpeg_start_decompress(&cinfo);
    const PixelFormat format = model.format();
    if (const Status s =
            allocatePixmap(image, cinfo.output_width, cinfo.output_height, format, limits);
        s != Status::Ok)
        return fail(s);
    keepMetadata(cinfo, image);
    readRows(cinfo, cmykRow(cinfo, model), cinfo.output_height, image.row(0), image.stride);
    if (endedBeforeTheImage(cinfo, err))
        return fail(Status::CorruptData);
    jpeg_finish_decompress(&cinfo);

    // A CMYK profile describes samples this decoder does not return; keep only one that fits.
    if (icc && iccMatchesChannels(icc, iccSize, channelCount(format)))
        image.iccProfile.assign(icc, icc + iccSize);
    release(cinfo, icc);
    return outcome;
}

}  // namespace

Status decodeJpeg(ByteSpan data, Pixmap& out, const Limits& limits)
{
    SourceBytes bytes(data);
    return decodeJpeg(bytes, out, limits);
}

Status decodeJpeg(SourceBytes& bytes, Pixmap& out, const Limits& limits)
{
    if (bytes.size() < 4)
        return Status::CorruptData;
    Pixmap image;
    DecodeOutcome outcome;
    {
        CompactCoefficients coefficients;
        outcome = decodeWithLibjpeg(bytes, limits, image, coefficients);
    }
    if (outcome.status != Status::Ok)
        return outcome.status;
    if (const Status s = applyExifOrientation(image, outcome.orientation); s != Status::Ok)
        return s;
    settleCarried(image);
    out = std::move(image);
    return Status::Ok;
}

namespace {

// A baseline or progressive file decoded a band at a time, with what decodeJpeg gives for it:
// the same pixels, the same carried data, the same status where the file is damaged. A
// progressive file's coefficients are all read before the first row comes out, as decoding
// whole; a large one's are kept compact (CompactCoefficients). Everything that can longjmp lives
// in begin() and readRows(), which own no object with a destructor.
class JpegRows final : public RowSource {
public:
    JpegRows(SourceBytes& bytes, const Limits& limits) : m_bytes(bytes), m_limits(limits) {}
    ~JpegRows() override
    {
        std::free(m_icc);
        jpeg_destroy_decompress(&m_cinfo);  // nothing to do before it was created
    }
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // Reads the header, checks it as decodeJpeg does and starts the decoder; the first read
    // describes the picture. A file that must be turned makes wholeNeeded true instead.
    Status begin(bool first, bool& wholeNeeded)
    {
        wholeNeeded = false;
        if (setjmp(m_err.jump))
            return statusForJpegError(m_err.pub.msg_code);
        installJpegErrorManager(reinterpret_cast<j_common_ptr>(&m_cinfo), m_err);
        if (first)
            jpeg_create_decompress(&m_cinfo);
        m_manager.attach(&m_cinfo, m_bytes);
        readHeader(m_cinfo, m_progress, m_limits, m_coefficients);
        if (const Status s = checkDimensions(m_cinfo.image_width, m_cinfo.image_height, m_limits);
            s != Status::Ok)
            return s;
        if (!firstScanHoldsTheFrame(m_cinfo, m_bytes, m_manager.position()))
            return Status::CorruptData;
        if (first && exifOrientation(m_cinfo) != 1) {
            wholeNeeded = true;
            return Status::Ok;
        }
        m_model = chooseOutput(m_cinfo);
        if (first) {
            JOCTET* icc = nullptr;
            unsigned iccSize = 0;
            if (jpeg_read_icc_profile(&m_cinfo, &icc, &iccSize)) {
                m_icc = icc;
                m_iccSize = iccSize;
            }
        }
        jpeg_start_decompress(&m_cinfo);
        if (const Status s = checkPictureBytes(m_cinfo.output_width, m_cinfo.output_height,
                                               m_model.format(), m_limits);
            s != Status::Ok)
            return s;
        m_cmyk = cmykRow(m_cinfo, m_model);
        if (first)
            keepMetadata(m_cinfo, m_info);
        return Status::Ok;
    }

    // The picture's description, once begin() has read the header.
    Status describe()
    {
        m_info.width = m_cinfo.output_width;
        m_info.height = m_cinfo.output_height;
        m_info.format = m_model.format();
        // A CMYK profile describes samples this decoder does not return; keep only one that fits.
        if (m_icc && iccMatchesChannels(m_icc, m_iccSize, channelCount(m_info.format)))
            m_info.iccProfile.assign(m_icc, m_icc + m_iccSize);
        std::free(m_icc);
        m_icc = nullptr;
        settleCarried(m_info);
        return Status::Ok;
    }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override
    {
        const std::size_t stride = std::size_t{m_info.width} * bytesPerPixel(m_info.format);
        if (m_rows.size() < stride * count) {
            try {
                m_rows.resize(stride * count);
            } catch (const std::bad_alloc&) {
                return Status::OutOfMemory;
            }
        }
        if (setjmp(m_err.jump))
            return statusForJpegError(m_err.pub.msg_code);
        zimg::readRows(m_cinfo, m_cmyk, count, m_rows.data(), stride);
        if (first + count == m_info.height) {
            if (endedBeforeTheImage(m_cinfo, m_err))
                return Status::CorruptData;
            jpeg_finish_decompress(&m_cinfo);
            m_bytes.release(0, m_bytes.size());
        }
        band.data = m_rows.data();
        band.stride = stride;
        return Status::Ok;
    }

    Status restart() override
    {
        jpeg_abort_decompress(&m_cinfo);
        bool wholeNeeded = false;
        return begin(false, wholeNeeded);
    }

private:
    SourceBytes& m_bytes;
    const Limits m_limits;
    CompactCoefficients m_coefficients;  // outlives m_cinfo, destroyed in the destructor's body
    jpeg_decompress_struct m_cinfo{};
    JpegErrorManager m_err{};
    jpeg_progress_mgr m_progress{};
    SourceBytesManager m_manager{};
    OutputModel m_model{};
    JSAMPROW m_cmyk = nullptr;
    JOCTET* m_icc = nullptr;
    unsigned m_iccSize = 0;
    std::vector<std::uint8_t> m_rows;
};

}  // namespace

Status openJpegRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out)
{
    if (bytes.size() < 4)
        return Status::CorruptData;
    auto rows = std::make_unique<JpegRows>(bytes, limits);
    bool wholeNeeded = false;
    if (const Status s = rows->begin(true, wholeNeeded); s != Status::Ok)
        return s;
    if (wholeNeeded) {
        rows.reset();
        return openDecoded(decodeJpeg, bytes, limits, out);
    }
    if (const Status s = rows->describe(); s != Status::Ok)
        return s;
    out = std::move(rows);
    return Status::Ok;
}

}  // namespace zimg
