// The one piece of EXIF the converter acts on: the orientation a camera records instead of turning
// the pixels. Decoders apply it so that every output is upright and carries no rotation hint.
#pragma once

#include "pixmap.h"

namespace zimg {

// Orientation values as EXIF numbers them: 1 is upright, 2..8 are the mirrorings and rotations.
using ExifOrientation = int;

// Reads the orientation tag (0x0112) of IFD0 from an EXIF block, which starts either with the
// "Exif\0\0" header of a JPEG APP1 segment or directly with the TIFF header. Both byte orders.
// Every offset is checked against the block; anything missing, malformed or out of range gives 1.
ExifOrientation readExifOrientation(ByteSpan exif);

// Turns image so that it shows upright. Orientations 5..8 swap width and height. 1 and unknown
// values leave the image as it is.
Status applyExifOrientation(Pixmap& image, ExifOrientation orientation);

}  // namespace zimg
