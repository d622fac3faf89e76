// The one piece of EXIF the converter acts on: the orientation a camera records instead of turning
// the pixels. Decoders apply it so that every output is upright and carries no rotation hint.
#pragma once

#include "core/pixmap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zimg {

// Orientation values as EXIF numbers them: 1 is upright, 2..8 are the mirrorings and rotations.
using ExifOrientation = int;

// The TIFF structure an EXIF block is written in, as both EXIF readers walk it.
inline constexpr std::uint16_t kOrientationTag = 0x0112;
inline constexpr std::uint16_t kExifIfdTag = 0x8769;
inline constexpr std::uint16_t kGpsIfdTag = 0x8825;
inline constexpr std::uint16_t kInteropIfdTag = 0xA005;
inline constexpr std::uint16_t kTiffTypeShort = 3;

// Bytes of one value of a TIFF 6 type, 0 for the rest.
std::size_t tiffTypeSize(std::uint16_t type);

// Reads the orientation tag (0x0112) of IFD0 from an EXIF block, which starts either with the
// "Exif\0\0" header of a JPEG APP1 segment or directly with the TIFF header. Both byte orders.
// Every offset is checked against the block; anything missing, malformed or out of range gives 1.
ExifOrientation readExifOrientation(ByteSpan exif);

// Turns image so that it shows upright. Orientations 5..8 swap width and height, and the
// resolution across and down with them. 1 and unknown values leave the image as it is.
Status applyExifOrientation(Pixmap& image, ExifOrientation orientation);

// The EXIF block as it may travel with the pixels into another file: the thumbnail directory and
// whatever lies past the last byte the remaining directories use are dropped; where the decoder
// has turned the pixels upright, the orientation says 1; the pixel dimensions recorded in the
// EXIF directory are those of the image. Accepts the block with or without the "Exif\0\0"
// header and returns it without; empty when it is not a well-formed EXIF block.
std::vector<std::uint8_t> tidyExif(ByteSpan exif, bool orientationApplied, std::uint32_t width,
                                   std::uint32_t height);

// The resolution IFD0 records (XResolution, YResolution, ResolutionUnit, whose default is the
// inch); none where either value is missing or malformed.
Resolution readExifResolution(ByteSpan exif);

// What a decoder does last, once the pixels are upright (turned by it, or never turned): the EXIF
// and XMP it carries say so and the EXIF's pixel size is the image's; where the file itself
// records no resolution, the EXIF's is taken.
void settleCarried(Pixmap& image);

// The EXIF block as a file of width x height pixels holds it: the pixel size in the EXIF
// directory is the file's, and where resolution is given, the main directory records it as the
// file's own header does; both are added where the block lacks them (the block's other tags,
// and whatever their offsets point at, stay where they are). For a JPEG, IFD0 also gets the
// position of its chroma samples (centred, as libjpeg takes them) where it lacks it, as EXIF
// requires there. Empty when the block is not well formed.
std::vector<std::uint8_t> exifForOutput(ByteSpan exif, std::uint32_t width, std::uint32_t height,
                                        const Resolution* resolution, bool jpeg);

// The XMP packet as it may travel with the pixels: a tiff:Orientation other than 1 says 1 where
// the decoder has turned the pixels upright.
std::vector<std::uint8_t> tidyXmp(ByteSpan xmp, bool orientationApplied);

}  // namespace zimg
