// What the JPEG decoder and encoder both know of the format's markers: the XMP segment's name,
// the size limits of a segment, of a colour profile and of the picture, and whether a profile
// fits the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace zimg {

// An APP1 segment holding an XMP packet starts with this name, its terminator included.
inline constexpr char kXmpHeader[29] = "http://ns.adobe.com/xap/1.0/";
// Largest body of one marker segment.
inline constexpr std::size_t kMaxMarkerBytes = 65533;

// Largest ICC profile the APP2 chunking can carry: 255 markers of 65519 payload bytes.
inline constexpr std::size_t kMaxIccBytes = 255u * 65519u;

// libjpeg's own ceiling for either dimension.
inline constexpr std::uint32_t kMaxJpegDimension = JPEG_MAX_DIMENSION;

// Whether a profile describes samples of this many channels: its data colour space, bytes 16..19
// of the header. A profile for other samples would make every colour-managed reader wrong.
bool iccMatchesChannels(const std::uint8_t* icc, std::size_t size, int channels);

}  // namespace zimg
