// What the JPEG decoder and encoder share: libjpeg's errors turned into a jump back to the caller
// and a Status, the limits of the format's markers, and the check that a colour profile fits.
#pragma once

#include "zimg/status.h"

#include <csetjmp>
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

// libjpeg's error manager, where a failed call jumps back to, and what the warnings told.
struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    unsigned warnings;
    bool fileEnded;     // the file ended before its end-of-image marker
    bool scanRanShort;  // ... and with that a scan's coded data, before its last block
};

// Points cinfo's errors at err: a fatal error jumps to err.jump with its code in err.pub.msg_code,
// warnings are counted (too many end the work as broken data), nothing is printed.
void installJpegErrorManager(j_common_ptr cinfo, JpegErrorManager& err);

// The status for the code of the fatal error that ended a libjpeg call.
Status statusForJpegError(int msgCode);

// Whether a profile describes samples of this many channels: its data colour space, bytes 16..19
// of the header. A profile for other samples would make every colour-managed reader wrong.
bool iccMatchesChannels(const std::uint8_t* icc, std::size_t size, int channels);

}  // namespace zimg
