// libtiff as every TIFF file here calls it: opened when first needed (lazy_library.h), quiet, and
// with its errors noted for the reading code to check.
#pragma once

#include "core/lazy_library.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace zimg {

#define TIFF_FUNCTIONS(F, tag)                                                                   \
    F(tag, TIFFClientOpenExt) F(tag, TIFFClose) F(tag, TIFFComputeStrip) F(tag, TIFFComputeTile)  \
    F(tag, TIFFFlush) F(tag, TIFFGetField) F(tag, TIFFGetFieldDefaulted) F(tag, TIFFIsBigEndian)  \
    F(tag, TIFFIsTiled) F(tag, TIFFOpenOptionsAlloc) F(tag, TIFFOpenOptionsFree)                  \
    F(tag, TIFFOpenOptionsSetErrorHandlerExtR) F(tag, TIFFOpenOptionsSetMaxSingleMemAlloc)        \
    F(tag, TIFFOpenOptionsSetWarningHandlerExtR) F(tag, TIFFRGBAImageBegin)                       \
    F(tag, TIFFRGBAImageEnd) F(tag, TIFFRGBAImageGet) F(tag, TIFFRGBAImageOK)                     \
    F(tag, TIFFReadEncodedStrip) F(tag, TIFFReadEncodedTile) F(tag, TIFFSetErrorHandler)          \
    F(tag, TIFFSetField) F(tag, TIFFSetWarningHandler) F(tag, TIFFStripSize) F(tag, TIFFTileSize) \
    F(tag, TIFFWriteRawStrip)

#ifdef ZIMG_LIBTIFF_FILE
ZIMG_OPENED_LIBRARY(Tiff, TIFF_FUNCTIONS, ZIMG_LIBTIFF_FILE)
#else
ZIMG_LINKED_LIBRARY(Tiff, TIFF_FUNCTIONS)
#endif

// libtiff talks on stderr unless told otherwise; a broken file is reported through our status.
// Some of its decoders report a broken stream only through the error handler and still return
// success (CCITT fax data does), so the handler keeps a note that the reading code checks.
struct Diagnostics {
    bool error = false;
};

inline int noteError(TIFF*, void* user, const char*, const char*, va_list) {
    if (user)
        static_cast<Diagnostics*>(user)->error = true;
    return 1;
}

inline int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

inline void silenceLibraryWide() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

inline std::unique_ptr<TIFFOpenOptions, OptionsDeleter> quietOptions(Diagnostics* diagnostics,
                                                              std::uint64_t maxAlloc) {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteError, diagnostics);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max());
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(std::min(maxAlloc, cap)));
    return options;
}

}  // namespace zimg
