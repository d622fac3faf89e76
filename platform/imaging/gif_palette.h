// Any image as GIF can hold it: one index per pixel into at most 256 colours, at most one of
// them transparent. An image of few enough colours keeps them exactly; any other is quantized
// (libimagequant picks the palette, a k-means step refines it) and dithered onto the palette.
#pragma once

#include "pixmap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zimg {

inline constexpr int kGifNoTransparency = -1;

struct GifIndexedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PageBuffer pixels;  // width x height indices, rows one after another
    std::vector<Rgba> palette;
    int transparent = kGifNoTransparency;

    std::size_t pixelCount() const { return std::size_t{width} * height; }
};

// Pixels with alpha below half are transparent, the rest opaque; a palette image's own palette
// is kept, with every transparent entry folded into the first. UnknownEncoder when the quantizer
// library is needed but cannot be loaded.
Status toGifIndexed(const Pixmap& image, GifIndexedImage& out);

}  // namespace zimg
