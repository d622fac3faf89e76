#include "jpeg/jpeg_errors.h"

#include <cstring>

#include <jerror.h>

namespace zimg {

namespace {

// libjpeg reports broken entropy data as warnings and fills the damage with grey, which is how
// most viewers show a truncated or slightly damaged photo, so a few warnings still count as a
// decoded image. A stream that raises thousands of them is noise posing as a picture (fuzzed
// headers claiming 30000 rows over a few hundred bytes); beyond this many it is refused.
constexpr unsigned kMaxCorruptionWarnings = 1000;

[[noreturn]] void onError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level >= 0)
        return;  // trace output
    // The source puts an end marker where the file ends (after JWRN_JPEG_EOF); a scan that hits
    // it before its last block has lost the rest. Damage inside a file can end a restart
    // interval early too, but that loses one interval, not the rest of the picture.
    if (err->pub.msg_code == JWRN_JPEG_EOF)
        err->fileEnded = true;
    if (err->pub.msg_code == JWRN_HIT_MARKER && err->fileEnded)
        err->scanRanShort = true;
    if (++err->warnings > kMaxCorruptionWarnings) {
        err->pub.msg_code = JERR_BAD_DCTSIZE;  // any code that maps to CorruptData
        std::longjmp(err->jump, 1);
    }
}

void discardOutput(j_common_ptr) {}

}  // namespace

Status statusForJpegError(int msgCode)
{
    switch (msgCode) {
    case JERR_OUT_OF_MEMORY: return Status::OutOfMemory;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_NO_BACKING_STORE: return Status::TooLarge;
    case JERR_FILE_WRITE: return Status::CannotWrite;
    default: return Status::CorruptData;
    }
}

void installJpegErrorManager(j_common_ptr cinfo, JpegErrorManager& err)
{
    cinfo->err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.emit_message = onMessage;
    err.pub.output_message = discardOutput;
    err.warnings = 0;
    err.fileEnded = false;
    err.scanRanShort = false;
}

}  // namespace zimg
