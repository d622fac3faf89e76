/*
 * Decodes an AVIF picture through libavif into a Pixmap. The file is parsed, its size checked
 * against the limits and its first image decoded, and libavif's own planes are handed to
 * convertPlanes without being copied. The clean-aperture crop moves each plane's start pointer.
 * Then irot and imir are applied as EXIF orientations, so the order is crop, convert, turn,
 * mirror. statusFor turns every libavif result into a Status, and isAvif is the cheap brand check
 * made before any of this.
 */
#include "heif/avif_libavif.h"

#include "core/exif.h"

#include "heif/heif_colour.h"
#include "core/parallel.h"

#include <avif/avif.h>

#include <algorithm>
#include <memory>

namespace zimg {

namespace {

struct DecoderFree {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

// Only the three listed results mean a file of a kind this decoder cannot read; every other
// failure except running out of memory counts as corrupt data.
Status statusFor(avifResult result)
{
    switch (result) {
    case AVIF_RESULT_OK:
        return Status::Ok;
    case AVIF_RESULT_INVALID_FTYP:
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
        return Status::UnknownFormat;
    case AVIF_RESULT_OUT_OF_MEMORY:
        return Status::OutOfMemory;
    default:
        return Status::CorruptData;
    }
}

}  // namespace

// Reads the big-endian size of the leading box and scans brands four bytes at a time from offset
// 8. Offset 12 is skipped because it holds the minor version, not a brand. The scan stops at the
// end of the box or of the data, whichever comes first, so a size field of 20 checks only offsets
// 8 and 16.
bool isAvif(ByteSpan data)
{
    if (data.size() < 16 || !std::equal(data.begin() + 4, data.begin() + 8, "ftyp"))
        return false;
    const std::size_t boxSize = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                                (std::size_t{data[2]} << 8) | data[3];
    const std::size_t end = std::min(boxSize, data.size());
    for (std::size_t at = 8; at + 4 <= end; at += 4)
        if (at != 12 && (std::equal(data.begin() + at, data.begin() + at + 4, "avis") ||
                         std::equal(data.begin() + at, data.begin() + at + 4, "avif")))
            return true;
    return false;
}

Status decodeAvifWithLibavif(ByteSpan data, Pixmap& out, const Limits& limits)
{
    const std::unique_ptr<avifDecoder, DecoderFree> decoder(avifDecoderCreate());
    if (!decoder)
        return Status::OutOfMemory;
    decoder->maxThreads = static_cast<int>(pictureThreads());
    // The smaller of the caller's pixel limit and libavif's default, so the caller can only
    // tighten what libavif already allows.
    decoder->imageSizeLimit = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limits.maxPixels, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
    decoder->imageDimensionLimit = 32768;
    // Only the first frame is read; a sequence that claims more frames than any real one holds
    // is refused before its sample table is walked.
    decoder->imageCountLimit = 1 << 16;
    if (const Status s = statusFor(avifDecoderSetIOMemory(decoder.get(), data.data(), data.size()));
        s != Status::Ok)
        return s;
    if (const Status s = statusFor(avifDecoderParse(decoder.get())); s != Status::Ok)
        return s;
    const avifImage* image = decoder->image;
    // Checked against the parsed header before the frame is decoded, so an oversized picture costs
    // no decoding.
    if (const Status s = checkDimensions(image->width, image->height, limits); s != Status::Ok)
        return s;
    if (const Status s = statusFor(avifDecoderNextImage(decoder.get())); s != Status::Ok)
        return s;
    image = decoder->image;
    // A depth outside 8 to 16 bits or a missing luma plane is refused before any plane pointer is
    // used.
    if (image->width == 0 || image->height == 0 || image->depth < 8 || image->depth > 16 ||
        !image->yuvPlanes[0])
        return Status::CorruptData;

    // The crop of a clap box, taken by moving the planes' start; an origin that a subsampled
    // chroma plane cannot follow is refused by libavif's own check.
    avifCropRect crop = {0, 0, image->width, image->height};
    if (image->transformFlags & AVIF_TRANSFORM_CLAP) {
        avifDiagnostics diagnostics;
        if (!avifCropRectConvertCleanApertureBox(&crop, &image->clap, image->width, image->height,
                                                 image->yuvFormat, &diagnostics))
            return Status::CorruptData;
    }
    CodedPlanes planes;
    planes.width = crop.width;
    planes.height = crop.height;
    planes.bits = static_cast<int>(image->depth);
    planes.grey = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    planes.chromaShiftX = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV420 ||
                          image->yuvFormat == AVIF_PIXEL_FORMAT_YUV422;
    planes.chromaShiftY = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV420;
    for (int c = 0; c < (planes.grey ? 1 : 3); ++c) {
        if (!image->yuvPlanes[c])
            return Status::CorruptData;
        // Samples above 8 bits take two bytes each, so the horizontal byte offset doubles.
        const std::size_t sample = image->depth > 8 ? 2 : 1;
        // Chroma origins are shifted by the subsampling: in 4:2:0 a crop origin of (10, 6) starts
        // the chroma planes at (5, 3).
        const std::uint32_t x = c == 0 ? crop.x : crop.x >> planes.chromaShiftX;
        const std::uint32_t y = c == 0 ? crop.y : crop.y >> planes.chromaShiftY;
        planes.plane[c] = image->yuvPlanes[c] + std::size_t{y} * image->yuvRowBytes[c] + x * sample;
        planes.stride[c] = image->yuvRowBytes[c];
    }
    if (image->alphaPlane) {
        // Alpha has full resolution, so it takes the luma origin unshifted.
        planes.alpha = image->alphaPlane + std::size_t{crop.y} * image->alphaRowBytes +
                       crop.x * (image->depth > 8 ? 2u : 1u);
        planes.alphaStride = image->alphaRowBytes;
        planes.alphaBits = planes.bits;
        planes.premultiplied = image->alphaPremultiplied;
    }
    Nclx nclx;
    nclx.primaries = image->colorPrimaries;
    nclx.transfer = image->transferCharacteristics;
    nclx.matrix = image->matrixCoefficients;
    nclx.fullRange = image->yuvRange == AVIF_RANGE_FULL;

    Pixmap decoded;
    if (const Status s = allocatePixmap(decoded, planes.width, planes.height,
                                        decodedFormat(planes, nclx), limits);
        s != Status::Ok)
        return s;
    convertPlanes(planes, nclx, decoded);
    describeColour(nclx, planes.grey, ByteSpan(image->icc.data, image->icc.size), decoded);

    // Then the quarter turns anticlockwise, then the mirror, as the orientations of EXIF put them.
    if (image->transformFlags & AVIF_TRANSFORM_IROT) {
        // The angle is masked to 0..3 before indexing, so any stored value stays inside the table;
        // angle 0 selects orientation 1, which leaves the picture as it is.
        static constexpr ExifOrientation kTurn[4] = {1, 8, 3, 6};
        if (const Status s = applyExifOrientation(decoded, kTurn[image->irot.angle & 3]); s != Status::Ok)
            return s;
    }
    if (image->transformFlags & AVIF_TRANSFORM_IMIR) {
        // Mirror mode 0 maps to orientation 4, and any other mode maps to 2.
        if (const Status s = applyExifOrientation(decoded, image->imir.mode == 0 ? 4 : 2); s != Status::Ok)
            return s;
    }
    keepExif(ByteSpan(image->exif.data, image->exif.size), decoded);
    // XMP is tidied only when present, while the EXIF span is passed to keepExif whether empty or
    // not.
    if (image->xmp.size > 0)
        decoded.xmp = tidyXmp(ByteSpan(image->xmp.data, image->xmp.size), true);
    out = std::move(decoded);
    return Status::Ok;
}

}  // namespace zimg
