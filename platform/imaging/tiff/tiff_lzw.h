// LZW as TIFF uses it: codes of 9 to 12 bits packed from the most significant bit down, the code
// width growing one code earlier than GIF's, a clear code first and whenever the table fills, an
// end-of-information code last.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimg {

// The most bytes encodeTiffLzw writes for size bytes of data.
std::size_t tiffLzwBound(std::size_t size);

// Codes one strip into out, which holds at least tiffLzwBound(size) bytes; returns the number of
// bytes written.
std::size_t encodeTiffLzw(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

}  // namespace zimg
