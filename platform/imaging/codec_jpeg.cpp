#include "codecs.h"
#include "exif.h"
#include "jpeg_errors.h"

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
// Real encoders write about ten.
constexpr int kMaxScans = 500;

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

Status openJpegRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    return openDecoded(decodeJpeg, bytes, limits, out);
}

}  // namespace zimg
