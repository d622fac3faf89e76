// WebP, read with libwebp and its demux library: lossy, lossless, alpha, and the first frame of an
// animation on its canvas; the ICC profile, EXIF and XMP chunks travel with the pixels.
#pragma once

#include "core/pixmap.h"

namespace zimg {

// The pixels are shown as stored: like the browsers, which are what WebP files are made for, the
// decoder does not turn them by an EXIF orientation, and the EXIF it carries on says 1.
Status decodeWebp(ByteSpan data, Pixmap& out, const Limits& limits = {});

}  // namespace zimg
