// LZW as TIFF uses it: codes of 9 to 12 bits packed from the most significant bit down, the code
// width growing one code earlier than GIF's, a clear code first and whenever the table fills, an
// end-of-information code last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zimg {

// Replaces out with the coded data (one strip).
void encodeTiffLzw(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

}  // namespace zimg
