// What the BMP reader and writer share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimg {

enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,  // in an OS/2 2.x header this value means Huffman 1D instead
    kJpeg = 4,       // ... and this one RLE24
    kPng = 5,
    kAlphaBitfields = 6,
};

// The file header before the info header: "BM", the file's size, two reserved words, the offset
// of the pixels.
inline constexpr std::size_t kFileHeaderSize = 14;

}  // namespace zimg
