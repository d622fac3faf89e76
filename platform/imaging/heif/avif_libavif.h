// AVIF read through libavif, which hands over dav1d's own planes: a still picture then costs its
// coded planes and our pixels and nothing more (libheif copies the planes, then converts them to
// RGB planes of its own), and a sequence gives its first frame, which libheif cannot read.
#pragma once

#include "core/pixmap.h"

namespace zimg {

// Whether the file's ftyp box names an AVIF brand (avif or avis, major or compatible).
bool isAvif(ByteSpan data);

// The primary item of an AVIF file (clap, irot, imir applied), or the first frame of a sequence,
// as decodeHeif gives a picture. libavif is stricter than libheif about the container (one ipma
// box, an integer crop origin): a file it refuses may still be read through libheif.
Status decodeAvifWithLibavif(ByteSpan data, Pixmap& out, const Limits& limits);

}  // namespace zimg
