#include "heif/heif_decode.h"

#include "heif/avif_libavif.h"
#include "core/exif.h"
#include "heif/heif_colour.h"
#include "core/parallel.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace zimg {

namespace {

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using HeifImage = std::unique_ptr<heif_image, ImageFree>;

// libheif refuses larger pictures itself, before it decodes them; ours are checked against the
// caller's limits as well.
constexpr int kMaxSide = 32768;

Status statusFor(const heif_error& error)
{
    if (error.code == heif_error_Ok)
        return Status::Ok;
    if (error.subcode == heif_suberror_Security_limit_exceeded)
        return Status::TooLarge;
    switch (error.code) {
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
        return Status::UnknownFormat;
    case heif_error_Memory_allocation_error:
        return Status::OutOfMemory;
    default:
        return Status::CorruptData;
    }
}

// Checks a picture of width x height in the widest format it may become (RGBA, 16-bit) against
// the limits, before libheif decodes anything.
Status checkPicture(int width, int height, const Limits& limits)
{
    if (width <= 0 || height <= 0)
        return Status::CorruptData;
    if (const Status s = checkDimensions(static_cast<std::uint64_t>(width),
                                         static_cast<std::uint64_t>(height), limits);
        s != Status::Ok)
        return s;
    if (width > kMaxSide || height > kMaxSide)
        return Status::TooLarge;
    return Status::Ok;
}

// The nclx description of the decoded picture: the file's colr box, else what the codec's own
// stream says (libheif fills it in), else the codecs' defaults.
Nclx nclxOf(const heif_image_handle* handle, const heif_image* image)
{
    heif_color_profile_nclx* raw = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok || !raw) {
        raw = nullptr;
        if (heif_image_get_nclx_color_profile(image, &raw).code != heif_error_Ok)
            raw = nullptr;
    }
    Nclx nclx;
    if (raw) {
        const std::unique_ptr<heif_color_profile_nclx, NclxFree> owned(raw);
        nclx.primaries = raw->color_primaries;
        nclx.transfer = raw->transfer_characteristics;
        nclx.matrix = raw->matrix_coefficients;
        nclx.fullRange = raw->full_range_flag != 0;
    }
    return nclx;
}

std::vector<std::uint8_t> iccOf(const heif_image_handle* handle)
{
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0)
        return {};
    std::vector<std::uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok)
        return {};
    return icc;
}

// The first metadata block of this type (and content type, where given), whole.
std::vector<std::uint8_t> metadataBlock(const heif_image_handle* handle, const char* type,
                                        const char* contentType)
{
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
    if (count <= 0)
        return {};
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
    for (const heif_item_id id : ids) {
        if (contentType) {
            const char* found = heif_image_handle_get_metadata_content_type(handle, id);
            if (!found || std::string_view(found) != contentType)
                continue;
        }
        const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
        if (size == 0)
            continue;
        std::vector<std::uint8_t> block(size);
        if (heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok)
            return block;
    }
    return {};
}

// EXIF and XMP go with the pixels; the orientation the EXIF records is never applied again.
void keepMetadata(const heif_image_handle* handle, Pixmap& image)
{
    keepExif(metadataBlock(handle, "Exif", nullptr), image);
    const std::vector<std::uint8_t> xmp = metadataBlock(handle, "mime", "application/rdf+xml");
    if (!xmp.empty())
        image.xmp = tidyXmp(xmp, true);
}

// The planes of a decoded picture. libheif hands a grey picture over as its luma plane, as coded,
// and converts every other to planar R'G'B' of the coded depth itself (with the matrix and range
// of its nclx description; chroma upsampled); its planes are taken in the order G, B, R that an
// identity matrix has.
Status planesOf(const heif_image* image, const heif_image_handle* handle, CodedPlanes& planes,
                bool& converted)
{
    const heif_colorspace space = heif_image_get_colorspace(image);
    const heif_chroma chroma = heif_image_get_chroma_format(image);
    planes.grey = space == heif_colorspace_monochrome;
    converted = space == heif_colorspace_RGB;
    if (!(planes.grey && chroma == heif_chroma_monochrome) && !(converted && chroma == heif_chroma_444))
        return Status::UnknownFormat;
    const heif_channel channels[3] = {planes.grey ? heif_channel_Y : heif_channel_G,
                                      heif_channel_B, heif_channel_R};
    planes.width = static_cast<std::uint32_t>(std::max(0, heif_image_get_width(image, channels[0])));
    planes.height = static_cast<std::uint32_t>(std::max(0, heif_image_get_height(image, channels[0])));
    planes.bits = heif_image_get_bits_per_pixel_range(image, channels[0]);
    if (planes.width == 0 || planes.height == 0 || planes.bits < 8 || planes.bits > 16)
        return Status::CorruptData;
    for (int c = 0; c < (planes.grey ? 1 : 3); ++c) {
        int stride = 0;
        planes.plane[c] = heif_image_get_plane_readonly(image, channels[c], &stride);
        planes.stride[c] = static_cast<std::size_t>(stride);
        // Every plane must hold the samples the picture's size asks of it.
        if (!planes.plane[c] || stride <= 0 ||
            heif_image_get_width(image, channels[c]) != static_cast<int>(planes.width) ||
            heif_image_get_height(image, channels[c]) != static_cast<int>(planes.height) ||
            heif_image_get_bits_per_pixel_range(image, channels[c]) != planes.bits)
            return Status::CorruptData;
    }
    if (heif_image_has_channel(image, heif_channel_Alpha)) {
        int stride = 0;
        planes.alpha = heif_image_get_plane_readonly(image, heif_channel_Alpha, &stride);
        planes.alphaStride = static_cast<std::size_t>(stride);
        planes.alphaBits = heif_image_get_bits_per_pixel_range(image, heif_channel_Alpha);
        if (!planes.alpha || stride <= 0 || planes.alphaBits < 1 || planes.alphaBits > 16 ||
            heif_image_get_width(image, heif_channel_Alpha) < static_cast<int>(planes.width) ||
            heif_image_get_height(image, heif_channel_Alpha) < static_cast<int>(planes.height))
            return Status::CorruptData;
        planes.alphaBits = std::max(planes.alphaBits, 8);
        planes.premultiplied = heif_image_handle_is_premultiplied_alpha(handle) != 0;
    }
    return Status::Ok;
}

// The primary item, through libheif.
Status decodePrimaryItem(ByteSpan data, Pixmap& out, const Limits& limits)
{
    Context context(heif_context_alloc());
    if (!context)
        return Status::OutOfMemory;
    const std::uint64_t side = std::min<std::uint64_t>(kMaxSide, limits.maxPixels);
    heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(side));
    // Tiles of a grid decode side by side, one per core; libheif's default is four threads.
    heif_context_set_max_decoding_threads(context.get(), static_cast<int>(pictureThreads()));
    if (const Status s = statusFor(heif_context_read_from_memory_without_copy(
            context.get(), data.data(), data.size(), nullptr));
        s != Status::Ok)
        return s;

    heif_image_handle* rawHandle = nullptr;
    if (const Status s = statusFor(heif_context_get_primary_image_handle(context.get(), &rawHandle));
        s != Status::Ok)
        return s;
    const Handle handle(rawHandle);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (const Status s = checkPicture(width, height, limits); s != Status::Ok)
        return s;
    if (const Status s = checkPicture(heif_image_handle_get_ispe_width(handle.get()),
                                      heif_image_handle_get_ispe_height(handle.get()), limits);
        s != Status::Ok)
        return s;

    // A grid's canvas is sized by its own header, not by the item's ispe: libheif checks it
    // against this limit before allocating it, so a grid claiming more than its item is refused.
    // (The ispe is the size before a crop, which the handle's size has applied.)
    const int largestSide = std::max({width, height, heif_image_handle_get_ispe_width(handle.get()),
                                      heif_image_handle_get_ispe_height(handle.get())});
    heif_context_set_maximum_image_size_limit(context.get(), largestSide + 1);

    const std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options)
        return Status::OutOfMemory;
    options->strict_decoding = 1;
    heif_image* rawImage = nullptr;
    if (const Status s = statusFor(heif_decode_image(handle.get(), &rawImage, heif_colorspace_undefined,
                                                     heif_chroma_undefined, options.get()));
        s != Status::Ok)
        return s;
    const HeifImage image(rawImage);

    CodedPlanes planes;
    bool converted = false;
    if (const Status s = planesOf(image.get(), handle.get(), planes, converted); s != Status::Ok)
        return s;
    // The handle's size has the crop applied but not a quarter turn; a coded picture of any other
    // size is not the one the file describes.
    const std::uint32_t w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    if (!(planes.width == w && planes.height == h) && !(planes.width == h && planes.height == w))
        return Status::CorruptData;
    const Nclx nclx = nclxOf(handle.get(), image.get());
    Nclx samples = nclx;
    if (converted) {
        samples.matrix = 0;
        samples.fullRange = true;
    }

    Pixmap decoded;
    if (const Status s = allocatePixmap(decoded, planes.width, planes.height,
                                        decodedFormat(planes, samples), limits);
        s != Status::Ok)
        return s;
    convertPlanes(planes, samples, decoded);

    const std::vector<std::uint8_t> icc = iccOf(handle.get());
    describeColour(nclx, planes.grey, icc, decoded);
    keepMetadata(handle.get(), decoded);
    out = std::move(decoded);
    return Status::Ok;
}

}  // namespace

// AVIF goes through libavif first, which costs less memory; a file it refuses, and every HEIF
// file, through libheif.
Status decodeHeif(ByteSpan data, Pixmap& out, const Limits& limits)
{
    if (isAvif(data)) {
        const Status status = decodeAvifWithLibavif(data, out, limits);
        if (status == Status::Ok || status == Status::TooLarge || status == Status::OutOfMemory)
            return status;
    }
    return decodePrimaryItem(data, out, limits);
}

}  // namespace zimg
