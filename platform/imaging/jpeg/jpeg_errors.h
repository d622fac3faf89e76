// libjpeg's errors, as the JPEG decoder and encoder both take them: turned into a jump back to the
// caller and a Status.
#pragma once

#include "zimg/status.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace zimg {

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

}  // namespace zimg
