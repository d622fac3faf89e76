/*
 * Decodes JPEG XL through libjxl's event loop, with the whole input given and closed up front.
 * decodeJxl checks the signature and configures the decoder, and JxlReader::run handles the events
 * in the order libjxl sends them. The basic-info event checks size and channels. The colour event
 * chooses between no profile, an ICC profile and HDR tone mapping, and the later output-buffer
 * event allocates a matching Pixmap. Boxes collects the first EXIF and XMP boxes along the way,
 * and finish moves the pixels, profile and tidied metadata into out.
 */
#include "jxl/jxl_decode.h"

#include "core/exif.h"
#include "jxl/hdr_to_sdr.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <cstring>
#include <memory>
#include <optional>

namespace zimg {

namespace {

// These deleters destroy the decoder and the thread runner on every return path of decodeJxl.
struct DecoderDeleter {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct RunnerDeleter {
    void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// Beyond any EXIF or XMP a picture needs; a box that grows past it is dropped, not the picture.
constexpr std::size_t kMaxBoxBytes = std::size_t{16} << 20;
constexpr std::size_t kThreads = 2;

// One colour channel picks a grey format and anything else picks RGB: 3 channels with alpha and 16
// bits give Rgba16.
PixelFormat pixelFormatFor(std::uint32_t colourChannels, bool alpha, bool sixteen) {
    if (colourChannels == 1)
        return sixteen ? (alpha ? PixelFormat::GrayAlpha16 : PixelFormat::Gray16)
                       : (alpha ? PixelFormat::GrayAlpha8 : PixelFormat::Gray8);
    return sixteen ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16)
                   : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
}

// A grey encoding counts as sRGB on white point and transfer alone, since it has no primaries to
// compare.
bool isSrgb(const JxlColorEncoding& c) {
    return c.white_point == JXL_WHITE_POINT_D65 &&
           c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY ||
            (c.color_space == JXL_COLOR_SPACE_RGB && c.primaries == JXL_PRIMARIES_SRGB));
}

// Starts from sRGB primaries and D65 white, so any enum value not listed keeps those; custom
// values come from the encoding's own xy pairs.
Chromaticities chromaticitiesOf(const JxlColorEncoding& c) {
    Chromaticities p = kSrgbChromaticities;
    switch (c.primaries) {
    case JXL_PRIMARIES_2100: p.red = {0.708, 0.292}; p.green = {0.170, 0.797}; p.blue = {0.131, 0.046}; break;
    case JXL_PRIMARIES_P3: p.red = {0.680, 0.320}; p.green = {0.265, 0.690}; p.blue = {0.150, 0.060}; break;
    case JXL_PRIMARIES_CUSTOM:
        p.red = {c.primaries_red_xy[0], c.primaries_red_xy[1]};
        p.green = {c.primaries_green_xy[0], c.primaries_green_xy[1]};
        p.blue = {c.primaries_blue_xy[0], c.primaries_blue_xy[1]};
        break;
    default: break;
    }
    switch (c.white_point) {
    case JXL_WHITE_POINT_DCI: p.white = {0.314, 0.351}; break;
    case JXL_WHITE_POINT_E: p.white = {1.0 / 3, 1.0 / 3}; break;
    case JXL_WHITE_POINT_CUSTOM: p.white = {c.white_point_xy[0], c.white_point_xy[1]}; break;
    default: break;
    }
    return p;
}

// The boxes that travel on, collected as the decoder passes them.
class Boxes {
public:
    // At a box event (or the end): finishes the box before, starts this one when it is wanted.
    Status next(JxlDecoder* decoder, bool atEnd) {
        // The previous box's buffer is released first and trimmed to the bytes written into it.
        finish(decoder);
        if (atEnd)
            return Status::Ok;
        JxlBoxType type;
        if (JxlDecoderGetBoxType(decoder, type, JXL_TRUE) != JXL_DEC_SUCCESS)
            return Status::CorruptData;
        m_current = nullptr;
        // Only the first box of each type is collected, while its vector is still empty. A box
        // that grow dropped leaves its vector empty, so a later box of the same type can take its
        // place.
        if (std::memcmp(type, "Exif", 4) == 0 && m_exif.empty())
            m_current = &m_exif;
        else if (std::memcmp(type, "xml ", 4) == 0 && m_xmp.empty())
            m_current = &m_xmp;
        if (m_current) {
            m_current->resize(4096);
            m_filled = 0;
            return give(decoder);
        }
        return Status::Ok;
    }

    // The decoder wants more room for the box it is writing.
    Status grow(JxlDecoder* decoder) {
        if (!m_current)
            return Status::CorruptData;
        // Release returns the unused tail, so the bytes written so far are the size minus it; give
        // then offers only the space after them.
        m_filled = m_current->size() - JxlDecoderReleaseBoxBuffer(decoder);
        // Doubling from 4096 reaches 16 MiB after twelve steps; at that size the box is dropped,
        // so no buffer ever exceeds 16 MiB.
        if (m_current->size() >= kMaxBoxBytes) {
            m_current->clear();
            m_current = nullptr;
            return Status::Ok;  // the rest of the box is skipped without a buffer
        }
        m_current->resize(m_current->size() * 2);
        return give(decoder);
    }

    // The EXIF box begins with the offset of its TIFF header.
    std::vector<std::uint8_t> exif() const {
        // With fewer than four bytes there is no offset to read, and the size - 4 below would
        // wrap.
        if (m_exif.size() < 4)
            return {};
        // The offset is big-endian. An offset of 0 means the TIFF header starts at byte 4; an
        // offset reaching past the box yields no EXIF.
        const std::size_t offset = (std::size_t{m_exif[0]} << 24) | (std::size_t{m_exif[1]} << 16) |
                                   (std::size_t{m_exif[2]} << 8) | m_exif[3];
        if (offset > m_exif.size() - 4)
            return {};
        return {m_exif.begin() + 4 + static_cast<std::ptrdiff_t>(offset), m_exif.end()};
    }
    const std::vector<std::uint8_t>& xmp() const { return m_xmp; }

private:
    Status give(JxlDecoder* decoder) {
        return JxlDecoderSetBoxBuffer(decoder, m_current->data() + m_filled,
                                      m_current->size() - m_filled) == JXL_DEC_SUCCESS
                   ? Status::Ok
                   : Status::CorruptData;
    }
    void finish(JxlDecoder* decoder) {
        const std::size_t unused = JxlDecoderReleaseBoxBuffer(decoder);
        if (m_current)
            m_current->resize(m_current->size() - unused);
        m_current = nullptr;
    }

    std::vector<std::uint8_t> m_exif, m_xmp;
    std::vector<std::uint8_t>* m_current = nullptr;
    std::size_t m_filled = 0;
};

struct HdrTarget {
    HdrToSdr mapping;
    Pixmap* image;
    int channels;
};

// libjxl calls this with count float pixels starting at column x of row y, which become 16-bit
// samples in place. It relies on outputBuffer having allocated a 16-bit format of the same channel
// count, as it does for HDR.
void writeHdrRow(void* opaque, std::size_t x, std::size_t y, std::size_t count, const void* pixels) {
    const auto* target = static_cast<const HdrTarget*>(opaque);
    auto* row = reinterpret_cast<std::uint16_t*>(target->image->row(static_cast<std::uint32_t>(y)));
    target->mapping.map(static_cast<const float*>(pixels), target->channels, count,
                        row + x * static_cast<std::size_t>(target->channels));
}

class JxlReader {
public:
    JxlReader(JxlDecoder* decoder, const Limits& limits) : m_decoder(decoder), m_limits(limits) {}

    Status run(Pixmap& out) {
        for (;;) {
            // The input is complete and closed before this loop, so no event can wait for more
            // data.
            const JxlDecoderStatus event = JxlDecoderProcessInput(m_decoder);
            Status s = Status::Ok;
            switch (event) {
            case JXL_DEC_BASIC_INFO: s = basicInfo(); break;
            case JXL_DEC_COLOR_ENCODING: s = colour(); break;
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: s = outputBuffer(); break;
            case JXL_DEC_BOX: s = m_boxes.next(m_decoder, false); break;
            case JXL_DEC_BOX_NEED_MORE_OUTPUT: s = m_boxes.grow(m_decoder); break;
            case JXL_DEC_FULL_IMAGE:
                // For a still picture the loop goes on to SUCCESS, so that boxes placed after the
                // codestream are still collected.
                m_done = true;
                // The frames after an animation's first are not wanted, nor decoded.
                if (m_info.have_animation)
                    return finish(out);
                break;
            case JXL_DEC_SUCCESS:
                // With atEnd, next only trims the last box and always returns Ok. A SUCCESS
                // without a full image means the file held no pixels.
                m_boxes.next(m_decoder, true);
                return m_done ? finish(out) : Status::CorruptData;
            case JXL_DEC_NEED_MORE_INPUT:  // the input is closed: the file ended early
            default: return Status::CorruptData;
            }
            if (s != Status::Ok)
                return s;
        }
    }

private:
    Status basicInfo() {
        if (JxlDecoderGetBasicInfo(m_decoder, &m_info) != JXL_DEC_SUCCESS)
            return Status::CorruptData;
        // The sizes are those of the picture turned upright.
        if (const Status s = checkDimensions(m_info.xsize, m_info.ysize, m_limits); s != Status::Ok)
            return s;
        if (m_info.num_color_channels != 1 && m_info.num_color_channels != 3)
            return Status::UnknownFormat;
        return Status::Ok;
    }

    Status colour() {
        // A lossy picture can be decoded to any space libjxl names; without a name for its own,
        // sRGB instead of the linear light libjxl would choose.
        JxlColorEncoding original;
        // When a lossy picture's original space has no encoded description, sRGB (grey for one
        // channel) is requested as the output space.
        if (!m_info.uses_original_profile &&
            JxlDecoderGetColorAsEncodedProfile(m_decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                               &original) != JXL_DEC_SUCCESS) {
            JxlColorEncoding srgb{};
            JxlColorEncodingSetToSRGB(&srgb, m_info.num_color_channels == 1);
            if (JxlDecoderSetPreferredColorProfile(m_decoder, &srgb) != JXL_DEC_SUCCESS)
                return Status::CorruptData;
        }
        JxlColorEncoding data;
        const bool named = JxlDecoderGetColorAsEncodedProfile(
                               m_decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) ==
                           JXL_DEC_SUCCESS;
        // HDR pixels get no profile because they leave as sRGB, tone-mapped with the file's
        // intensity target as peak.
        if (named && (data.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
                      data.transfer_function == JXL_TRANSFER_FUNCTION_HLG)) {
            m_hdr.emplace(data.transfer_function == JXL_TRANSFER_FUNCTION_PQ ? HdrTransfer::Pq
                                                                             : HdrTransfer::Hlg,
                          chromaticitiesOf(data), m_info.intensity_target);
            return Status::Ok;
        }
        if (named && isSrgb(data))
            return Status::Ok;
        std::size_t size = 0;
        // In every other case the data space travels as ICC. If libjxl cannot produce it, the
        // picture goes out without a profile instead of failing.
        if (JxlDecoderGetICCProfileSize(m_decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                JXL_DEC_SUCCESS &&
            size > 0) {
            m_icc.resize(size);
            if (JxlDecoderGetColorAsICCProfile(m_decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                               m_icc.data(), size) != JXL_DEC_SUCCESS)
                m_icc.clear();
        }
        return Status::Ok;
    }

    Status outputBuffer() {
        const bool alpha = m_info.alpha_bits > 0;
        // Samples are 16-bit whenever there is more than 8 bits of precision: deeper samples,
        // floating point, or HDR, whose mapping writes 16-bit values.
        const bool sixteen = m_hdr || m_info.bits_per_sample > 8 || m_info.exponent_bits_per_sample > 0;
        const std::uint32_t channels = m_info.num_color_channels + (alpha ? 1 : 0);
        if (const Status s = allocatePixmap(m_image, m_info.xsize, m_info.ysize,
                                            pixelFormatFor(m_info.num_color_channels, alpha, sixteen),
                                            m_limits);
            s != Status::Ok)
            return s;
        if (m_hdr) {
            // The target lives in a member, so the pointer handed to libjxl stays valid until
            // decoding ends; it holds a copy of m_hdr and points at m_image.
            m_hdrTarget.emplace(HdrTarget{*m_hdr, &m_image, static_cast<int>(channels)});
            const JxlPixelFormat format{channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
            return JxlDecoderSetImageOutCallback(m_decoder, &format, writeHdrRow, &*m_hdrTarget) ==
                           JXL_DEC_SUCCESS
                       ? Status::Ok
                       : Status::CorruptData;
        }
        // Alignment 0 asks for tightly packed rows, so the size check demands a Pixmap without row
        // padding; any mismatch ends as CorruptData before libjxl writes.
        const JxlPixelFormat format{channels, sixteen ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                    JXL_NATIVE_ENDIAN, 0};
        std::size_t size = 0;
        if (JxlDecoderImageOutBufferSize(m_decoder, &format, &size) != JXL_DEC_SUCCESS ||
            size != m_image.byteSize())
            return Status::CorruptData;
        return JxlDecoderSetImageOutBuffer(m_decoder, &format, m_image.data.get(), size) ==
                       JXL_DEC_SUCCESS
                   ? Status::Ok
                   : Status::CorruptData;
    }

    Status finish(Pixmap& out) {
        // No image data means an output buffer was never requested, so there are no pixels.
        if (!m_image.data)
            return Status::CorruptData;
        m_image.iccProfile = std::move(m_icc);
        if (const auto exif = m_boxes.exif(); !exif.empty())
            m_image.exif = tidyExif(exif, true, m_image.width, m_image.height);
        if (!m_boxes.xmp().empty())
            m_image.xmp = tidyXmp(m_boxes.xmp(), true);
        out = std::move(m_image);
        return Status::Ok;
    }

    JxlDecoder* m_decoder;
    // This is a reference, so the reader must not outlive the caller's limits; decodeJxl uses it
    // within a single expression.
    const Limits& m_limits;
    JxlBasicInfo m_info{};
    Pixmap m_image;
    std::vector<std::uint8_t> m_icc;
    std::optional<HdrToSdr> m_hdr;
    std::optional<HdrTarget> m_hdrTarget;
    Boxes m_boxes;
    bool m_done = false;
};

}  // namespace

Status decodeJxl(ByteSpan data, Pixmap& out, const Limits& limits) {
    const JxlSignature signature = JxlSignatureCheck(data.data(), data.size());
    // Anything but a bare codestream or a container, a signature cut too short included, is not
    // taken as JPEG XL.
    if (signature != JXL_SIG_CODESTREAM && signature != JXL_SIG_CONTAINER)
        return Status::UnknownFormat;
    const std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
    const std::unique_ptr<void, RunnerDeleter> runner(
        JxlThreadParallelRunnerCreate(nullptr, kThreads));
    if (!decoder || !runner)
        return Status::OutOfMemory;
    JxlDecoder* d = decoder.get();
    // Box decompression makes Brotli-wrapped EXIF and XMP arrive as plain bytes. The orientation
    // is applied, alpha is unpremultiplied and layers are coalesced into full frames.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                         JXL_DEC_FULL_IMAGE | JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
        JxlDecoderSetParallelRunner(d, JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(d, JXL_FALSE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetCoalescing(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetDecompressBoxes(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, data.data(), data.size()) != JXL_DEC_SUCCESS)
        return Status::CorruptData;
    // Once the input is closed, run can read NEED_MORE_INPUT as a truncated file.
    JxlDecoderCloseInput(d);
    return JxlReader(d, limits).run(out);
}

}  // namespace zimg
