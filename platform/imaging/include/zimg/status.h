// What every call of the imaging layer returns. Apart from imaging.h, which includes it, so that
// the layer's own core speaks in statuses without seeing the calls above it.
#pragma once

namespace zimg {

enum class Status : int {
    Ok = 0,
    InvalidArgument,  // null handle, null output pointer
    FileNotFound,     // missing or unreadable source
    UnknownFormat,    // content matches no decoder
    CorruptData,      // a decoder found the data broken or truncated
    TooLarge,         // dimensions beyond the pixel limit, or arithmetic that would overflow
    UnknownEncoder,   // the class id names no encoder
    CannotWrite,      // destination cannot be created, written or renamed into place
    SameFile,         // destination is the loaded source itself
    NotStarted,       // the layer is not started (or already shut down)
    OutOfMemory,
};

// A short English name for the status, for logs and test messages.
const char* statusName(Status status);

}  // namespace zimg
