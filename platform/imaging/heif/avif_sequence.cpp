/*
 * Decodes the first frame of an AVIF image sequence into a Pixmap through libavif, reading from
 * the track rather than from any primary still item. The steps match the still decoder: parse,
 * check the size against the limits, decode one frame, then hand libavif's planes to convertPlanes
 * without copying them. The planes are passed whole from their own start. No crop, rotation,
 * mirror, EXIF or XMP is taken from the file.
 */
#include "avif_sequence.h"

#include "heif_colour.h"
#include "parallel.h"

#include <avif/avif.h>

#include <algorithm>
#include <memory>

namespace zimg {

namespace {

struct DecoderFree {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

// Results not listed here, other than running out of memory, are reported as corrupt data.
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

// Works like the brand scan for stills, but only the avis brand counts, whether major or
// compatible. Offset 12 holds the minor version and is skipped, and the scan ends at the end of
// the ftyp box or of the data.
bool isAvifSequence(ByteSpan data)
{
    if (data.size() < 16 || !std::equal(data.begin() + 4, data.begin() + 8, "ftyp"))
        return false;
    const std::size_t boxSize = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                                (std::size_t{data[2]} << 8) | data[3];
    const std::size_t end = std::min(boxSize, data.size());
    for (std::size_t at = 8; at + 4 <= end; at += 4)
        if (at != 12 && std::equal(data.begin() + at, data.begin() + at + 4, "avis"))
            return true;
    return false;
}

Status decodeAvifSequence(ByteSpan data, Pixmap& out, const Limits& limits)
{
    const std::unique_ptr<avifDecoder, DecoderFree> decoder(avifDecoderCreate());
    if (!decoder)
        return Status::OutOfMemory;
    decoder->maxThreads = static_cast<int>(pictureThreads());
    // Tracks are requested, so a file holding both a still item and a sequence gives its first
    // frame rather than the still.
    decoder->requestedSource = AVIF_DECODER_SOURCE_TRACKS;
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
    // Dimensions come from the parsed header, so a picture over the limits is refused before its
    // frame is decoded.
    if (const Status s = checkDimensions(image->width, image->height, limits); s != Status::Ok)
        return s;
    if (const Status s = statusFor(avifDecoderNextImage(decoder.get())); s != Status::Ok)
        return s;
    image = decoder->image;
    if (image->width == 0 || image->height == 0 || image->depth < 8 || image->depth > 16 ||
        !image->yuvPlanes[0])
        return Status::CorruptData;

    CodedPlanes planes;
    planes.width = image->width;
    planes.height = image->height;
    planes.bits = static_cast<int>(image->depth);
    planes.grey = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    planes.chromaShiftX = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV420 ||
                          image->yuvFormat == AVIF_PIXEL_FORMAT_YUV422;
    planes.chromaShiftY = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV420;
    for (int c = 0; c < (planes.grey ? 1 : 3); ++c) {
        if (!image->yuvPlanes[c])
            return Status::CorruptData;
        // Each plane is used from its first byte with libavif's own row stride; the chroma shifts
        // set above tell convertPlanes how much smaller those planes are.
        planes.plane[c] = image->yuvPlanes[c];
        planes.stride[c] = image->yuvRowBytes[c];
    }
    if (image->alphaPlane) {
        planes.alpha = image->alphaPlane;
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
    // Only colour information is carried over; the frame gets no orientation or metadata from the
    // file.
    describeColour(nclx, planes.grey, ByteSpan(image->icc.data, image->icc.size), decoded);
    out = std::move(decoded);
    return Status::Ok;
}

}  // namespace zimg
