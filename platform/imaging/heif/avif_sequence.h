// AVIF image sequences, which libheif does not read: their first frame, through libavif.
#pragma once

#include "pixmap.h"

namespace zimg {

// Whether the file's ftyp box names the AVIF sequence brand (major or compatible).
bool isAvifSequence(ByteSpan data);

// The first frame of an AVIF sequence's track, as decodeHeif gives a still picture.
Status decodeAvifSequence(ByteSpan data, Pixmap& out, const Limits& limits);

}  // namespace zimg
