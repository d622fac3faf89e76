// Undoing PNG's row filters (None, Sub, Up, Average, Paeth) for samples of whole bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimg {

// Writes the unfiltered row to out. prior is the previous row, unfiltered, or null for the first.
// pixelBytes is 1 to 8. out may lie before in within the same buffer (rows unfiltered in place,
// each moving up by a byte): every byte of in is read before the byte of out that could cover
// it is written. Returns false for a filter type PNG does not define.
bool unfilterPngRow(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* prior,
                    std::uint8_t* out, std::size_t rowBytes, std::size_t pixelBytes);

}  // namespace zimg
