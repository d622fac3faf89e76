// HEIF and AVIF pictures, read through libheif (libde265 for HEVC, dav1d for AV1). Read only.
#pragma once

#include "core/pixmap.h"

namespace zimg {

// Decodes the primary image of a HEIF or AVIF file (an image sequence without one: its first
// frame) as it is meant to be shown: a grid assembled, its crop, rotation and mirroring applied,
// its alpha item joined. 8-bit sources give 8-bit pixels, deeper ones 16-bit. The colour the
// pixels mean goes with them as an ICC profile: the file's own, or one made from its nclx
// description when that is not sRGB. PQ and HLG pictures are mapped to SDR (heif_colour.h).
// EXIF (orientation 1, since the file's own transforms already turned the pixels; no thumbnail)
// and XMP go with the pixels. Every size is checked against limits before any pixel is decoded.
Status decodeHeif(ByteSpan data, Pixmap& out, const Limits& limits = {});

}  // namespace zimg
