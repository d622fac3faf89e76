// EXIF inside a TIFF file. A JPEG or PNG carries EXIF as a small TIFF of its own (the block that
// Pixmap::exif holds); a TIFF keeps the same directories inside itself: the descriptive tags in its
// main directory, the camera's tags in an EXIF directory and the position in a GPS directory, both
// pointed at from the main one. These functions translate between the two forms without a codec
// library: the values are copied, turned into the target's byte order, and laid out anew.
//
// A maker note is left behind, since its own offsets are private to the camera maker and would
// point into nothing once moved. So are the entries of types that TIFF 6 does not name.
#pragma once

#include "core/pixmap.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zimg {

// The EXIF block of a TIFF or BigTIFF file (the whole file in memory): a TIFF header, a main
// directory with the file's descriptive text tags (image description, make, model, software, date
// and time, artist, host computer, copyright), its orientation, and pointers to copies of its EXIF
// directory (with its interoperability directory) and its GPS directory, in the file's byte order.
// The decoder, which turns the pixels upright, then sets the orientation to 1 (tidyExif). Empty
// when the file has nothing of these but the orientation, and when any of them is damaged: an offset or a size past the
// end of the data, a directory reached twice, more than a megabyte of values.
std::vector<std::uint8_t> exifFromTiff(ByteSpan file);
// The same for a file of size bytes read a range at a time: read(offset, count) gives the bytes
// there (fewer only where the file ends early), valid until the call returns. Only the
// directories and values named above are read, so a large file need not be in memory.
using TiffFileRead = std::function<ByteSpan(std::uint64_t offset, std::size_t count)>;
std::vector<std::uint8_t> exifFromTiff(std::uint64_t size, const TiffFileRead& read);

// What an EXIF block puts into a TIFF being written.
struct TiffExif {
    // The block's descriptive text tags (as exifFromTiff names them) for the main directory; no
    // tag there describes the pixels or their layout.
    std::vector<std::pair<std::uint16_t, std::string>> text;
    // The EXIF and GPS directories with their values, laid out to be written at the file offset
    // given, in the file's byte order; empty when the block has none or is damaged. The EXIF
    // directory leaves out what describes a compressed picture of the JPEG family (component
    // order, compressed bits per pixel, pixel size, the interoperability directory): a TIFF's own
    // tags say that.
    std::vector<std::uint8_t> directories;
    // File offsets of the EXIF and GPS directories, for the main directory's pointers; 0 for none.
    std::uint32_t exifOffset = 0;
    std::uint32_t gpsOffset = 0;
};

// Lays out the EXIF block (with or without the "Exif\0\0" header) for a classic TIFF of the given
// byte order, its directories to start at file offset at (even). The directories are left out when
// they would reach past 4 GiB.
TiffExif exifForTiff(ByteSpan exif, bool bigEndian, std::uint64_t at);

}  // namespace zimg
