/*
 * Decodes a WebP file into a Pixmap in three steps. The demuxer parses the container and gives the
 * canvas size, the first frame and the metadata chunks. WebPDecode then writes that frame's
 * bitstream straight into the pixmap's memory at the frame's offset. Canvas dimensions go through
 * checkDimensions before anything is allocated. The frame's own header is compared with the
 * container's geometry first. out is assigned only after every step has succeeded, so a failed
 * decode leaves the caller's pixmap as it was.
 */
#include "webp/webp_decode.h"

#include "core/exif.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace zimg {

namespace {

// Lets unique_ptr hand the demuxer back to libwebp on every return path of decodeWebp.
struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

// The body of the first chunk of that id, empty when there is none.
std::vector<std::uint8_t> chunk(const WebPDemuxer* demux, const char id[4]) {
    WebPChunkIterator it;
    std::vector<std::uint8_t> body;
    // Chunk number 1 asks for the first chunk with that fourcc.
    if (WebPDemuxGetChunk(demux, id, 1, &it))
        body.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return body;
}

// Only out-of-memory and unsupported-feature keep their own meaning; every other libwebp code,
// including OK-but-incomplete cases, is reported as CorruptData.
Status statusOf(VP8StatusCode code) {
    switch (code) {
    case VP8_STATUS_OK: return Status::Ok;
    case VP8_STATUS_OUT_OF_MEMORY: return Status::OutOfMemory;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return Status::UnknownFormat;
    default: return Status::CorruptData;
    }
}

}  // namespace

Status decodeWebp(ByteSpan data, Pixmap& out, const Limits& limits) {
    // The demuxer refuses a file that ends before its last chunk does, so a truncated file
    // fails here instead of giving the rows it had.
    const WebPData whole{data.data(), data.size()};
    // WebPDemux returns null for data it cannot parse as a complete file, which the check below
    // turns into CorruptData.
    const DemuxPtr demux(WebPDemux(&whole));
    if (!demux)
        return Status::CorruptData;
    const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    // Checked before allocatePixmap, so an oversized canvas is refused without reserving its
    // memory.
    if (const Status s = checkDimensions(width, height, limits); s != Status::Ok)
        return s;

    // The first frame, which for a still picture is the picture. On an animation's canvas it is
    // drawn over full transparency, as the animation starts, without blending.
    WebPIterator frame;
    // Frame numbers start at 1.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
        return Status::CorruptData;
    // Releases the frame iterator on each of the later returns.
    const std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> releaseFrame(
        &frame, WebPDemuxReleaseIterator);
    WebPBitstreamFeatures features;
    // Reads the frame bitstream's own header for its size and alpha flag, independently of what
    // the container says.
    if (const Status s = statusOf(WebPGetFeatures(frame.fragment.bytes, frame.fragment.size,
                                                  &features));
        s != Status::Ok)
        return s;
    const auto frameWidth = static_cast<std::uint32_t>(frame.width);
    const auto frameHeight = static_cast<std::uint32_t>(frame.height);
    // Negative offsets, or a bitstream whose size differs from the frame's recorded size, are
    // refused. The room check subtracts the offset from the canvas size instead of adding the
    // offset to the frame size.
    if (frame.x_offset < 0 || frame.y_offset < 0 || features.width != frame.width ||
        features.height != frame.height || frameWidth > width - std::uint32_t(frame.x_offset) ||
        frameHeight > height - std::uint32_t(frame.y_offset))
        return Status::CorruptData;
    const bool coversCanvas = frameWidth == width && frameHeight == height;
    // A frame smaller than the canvas leaves pixels it does not cover transparent, so it needs
    // alpha even when the bitstream is opaque. For example, a 40×30 frame on a 100×100 canvas
    // decodes to Rgba8.
    const bool alpha = features.has_alpha || !coversCanvas;

    Pixmap image;
    if (const Status s = allocatePixmap(image, width, height,
                                        alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8, limits);
        s != Status::Ok)
        return s;
    // All-zero RGBA bytes are fully transparent, which is what the uncovered canvas must show. A
    // frame covering the whole canvas overwrites every byte, so it skips this.
    if (!coversCanvas)
        std::memset(image.data.get(), 0, image.byteSize());

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return Status::CorruptData;
    config.options.use_threads = 1;
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    // With external memory the decoder writes into the pixmap rather than a buffer of its own.
    config.output.is_external_memory = 1;
    const int bytes = alpha ? 4 : 3;
    WebPRGBABuffer& rgba = config.output.u.RGBA;
    // The output starts at the frame's top-left pixel inside the canvas. Combined with the canvas
    // stride, each decoded row lands in its place.
    rgba.rgba = image.row(std::uint32_t(frame.y_offset)) + std::size_t(frame.x_offset) * bytes;
    rgba.stride = static_cast<int>(image.stride);
    // Ends exactly at the last pixel of the frame's last row. For a 100-pixel-wide Rgba8 canvas
    // (stride 400) and a 40×30 frame: 400·29 + 40·4 = 11760 bytes.
    rgba.size = image.stride * (frameHeight - 1) + std::size_t{frameWidth} * bytes;
    const Status decoded = statusOf(WebPDecode(frame.fragment.bytes, frame.fragment.size, &config));
    WebPFreeDecBuffer(&config.output);
    if (decoded != Status::Ok)
        return decoded;

    image.iccProfile = chunk(demux.get(), "ICCP");
    if (const auto exif = chunk(demux.get(), "EXIF"); !exif.empty())
        image.exif = tidyExif(exif, true, width, height);
    if (const auto xmp = chunk(demux.get(), "XMP "); !xmp.empty())
        image.xmp = tidyXmp(xmp, true);
    // Assigned only here, after pixels and metadata are complete.
    out = std::move(image);
    return Status::Ok;
}

}  // namespace zimg
