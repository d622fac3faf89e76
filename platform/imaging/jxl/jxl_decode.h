// JPEG XL, read with libjxl on two threads: VarDCT and modular pictures, recompressed JPEGs (as
// pixels), grey and colour, 8 to 16 bits and floating point, alpha (premultiplied alpha is
// divided out), and the first frame of an animation with its layers merged. The orientation the
// header records is applied; the EXIF and XMP boxes (Brotli-compressed ones too) travel on, saying
// orientation 1.
//
// Colour: pixels in sRGB carry no profile. Pixels in any other space that stays within the
// ordinary range of brightness (Display P3, Rec. 2020, a camera's ICC profile of a lossless or
// recompressed file) keep it, as the ICC profile that libjxl gives for the decoded samples. A lossy
// picture whose original space is known only as an ICC profile is decoded to sRGB, since libjxl
// cannot write its samples in that profile and would otherwise hand out linear light. HDR
// pictures (PQ or HLG transfer) are tone-mapped to sRGB (hdr_to_sdr.h).
#pragma once

#include "core/pixmap.h"

namespace zimg {

Status decodeJxl(ByteSpan data, Pixmap& out, const Limits& limits = {});

}  // namespace zimg
