// What the PNG reader and writer share.
#pragma once

#include "core/pixmap.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zimg {

// The colour types of the header.
enum ColourType : std::uint8_t {
    kGrey = 0,
    kTrueColour = 2,
    kIndexed = 3,
    kGreyAlpha = 4,
    kTrueColourAlpha = 6,
};

inline constexpr std::uint32_t kMaxPngDimension = 0x7FFFFFFF;

// Grows palette with opaque black until every index the pixels use names an entry.
inline void coverEveryIndex(std::vector<Rgba>& palette, const Pixmap& indexed)
{
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < indexed.height; ++y) {
        const std::uint8_t* row = indexed.row(y);
        highest = std::max(highest, *std::max_element(row, row + indexed.width));
    }
    if (highest >= palette.size())
        palette.resize(std::size_t{highest} + 1, Rgba{0, 0, 0, 255});
}

}  // namespace zimg
