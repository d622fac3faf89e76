/*
 * Checks an ICC profile's data colour space field against the channel count: GRAY for one channel,
 * RGB otherwise.
 */
#include "jpeg/jpeg_markers.h"

#include <cstring>

namespace zimg {

bool iccMatchesChannels(const std::uint8_t* icc, std::size_t size, int channels)
{
    if (size < 20)
        return false;
    const char* space = reinterpret_cast<const char*>(icc + 16);
    if (channels == 1)
        return std::memcmp(space, "GRAY", 4) == 0;
    return std::memcmp(space, "RGB ", 4) == 0;
}

}  // namespace zimg
