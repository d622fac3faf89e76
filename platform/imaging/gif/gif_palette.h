// Any image as GIF can hold it: one index per pixel into at most 256 colours, at most one of
// them transparent. An image of few enough colours keeps them exactly; any other is quantized
// (libimagequant picks the palette, a k-means step refines it) and dithered onto the palette.
//
// The colours are chosen from the whole picture before the first index is written, so a picture
// that is not already in memory is read into one copy of its own, 8-bit RGB or RGBA; the indices
// are then made a band of rows at a time, as the writer takes them, never all at once.
#pragma once

#include "core/pixmap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zimg {

class RowSource;

inline constexpr int kGifNoTransparency = -1;

class GifIndexer {
public:
    virtual ~GifIndexer() = default;

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    const std::vector<Rgba>& palette() const { return m_palette; }
    int transparent() const { return m_transparent; }

    // The indices of the next count rows, from the top, width bytes a row into out. Each row is
    // asked for once.
    virtual Status rows(std::uint32_t count, std::uint8_t* out) = 0;

protected:
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::vector<Rgba> m_palette;
    int m_transparent = kGifNoTransparency;
};

// Reads source as far as the choice of colours needs and chooses them. Pixels with alpha below
// half are transparent, the rest opaque; a palette image keeps its own palette, with every
// transparent entry folded into the first (its rows are read a second time for the indices).
// UnknownEncoder when the quantizer library is needed but cannot be loaded.
Status openGifIndexer(RowSource& source, std::unique_ptr<GifIndexer>& out);

}  // namespace zimg
