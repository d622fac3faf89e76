// The imaging layer: a small flat API in the shape of the calls the converter makes.
// Start it once, load images by content (never by file name), save them with an encoder named by
// its 16-byte class id, dispose of them. Every call returns a Status; no exception crosses it.
#pragma once

#include "zimg/status.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

namespace zimg {

using ClassId = std::array<std::uint8_t, 16>;
using Token = std::uintptr_t;

// Every format the layer reads, one row each, in a fixed order: the writable ones first. The
// format of a file is found from its content; the name patterns are for pickers and lists.
enum class FileFormat { Unknown, Bmp, Jpeg, Gif, Tiff, Png, Ico, WebP, Jxl, Heif, Avif };
struct FormatInfo {
    FileFormat format;
    const char* name;      // "PNG"
    const char* patterns;  // file-name patterns, space-separated, the usual one first: "*.tiff *.tif"
    const ClassId* encoder;  // the published class id of its encoder; null for a read-only format
};
std::span<const FormatInfo> formats();
// The row of a format, or null for Unknown.
const FormatInfo* formatInfo(FileFormat format);

struct Image;  // opaque; owned by the caller until disposeImage

// What the layer expects of the process's allocator, which it leaves alone itself. A conversion
// allocates and frees a few buffers the size of its image. Under glibc's defaults every block over
// 128 KiB is mapped fresh and freed memory goes back to the system at once, so each conversion
// pays again for zeroed new pages, on small images more than for the decoding (a 700 KiB BMP to
// JPEG: 6.5 ms, 1.2 ms with the buffers reused). A program that converts calls this once at the
// top of main, before it starts threads: with glibc, blocks up to 32 MiB then come from the heap
// (M_MMAP_THRESHOLD) and up to 64 MiB of freed memory is kept for the next conversion
// (M_TRIM_THRESHOLD); elsewhere it does nothing. Whole images and files of 2 MiB and more are
// mapped on huge pages either way (page_memory.h), which fault once per 2 MiB.
void tuneHeapForConversions();

// Starts the layer; *token receives a non-zero value. Starting twice is allowed; each start needs
// its own shutdown.
Status startup(Token* token);
// Stops the layer; afterwards loads and saves fail with NotStarted.
void shutdown(Token token);

// Decodes the whole file into memory. The format is sniffed from the first bytes, before the
// rest of the file is read. On failure *image is left null.
//
// Beyond the common layouts, these are read: TIFF and BigTIFF of every unsigned depth from 1 to
// 32 bits per sample (kept in 16 bits above 8), palettes of up to 16 bits, signed samples of 8,
// 16 and 32 bits (the most negative value as black), floating-point samples of 16, 32 and 64 bits
// (clamped from SMinSampleValue..SMaxSampleValue, else 0..1, to 16 bits); a GIF without any
// colour table (index i as grey level i); RLE bitmaps whose runs overrun their row (clipped at
// the row's end), with the pixels their stream skips transparent.
// These are refused (UnknownFormat): TIFF samples of 64-bit integers, 24-bit floats, complex
// numbers, signed or floating-point palettes, and signed or floating-point samples in a colour
// model that libtiff's RGBA reader would show as unsigned bit patterns. A TIFF whose strips,
// tiles or planes hold less than the picture is CorruptData, and so is any file that ends before
// its image is complete (a JPEG that lacks only its end marker after complete data is read,
// unless it is arithmetic-coded or of several sequential scans, where that cannot be told).
// Damage inside a JPEG's coded data, in a file that goes on to its end, is read as libjpeg reads
// it (it picks up at the next marker and fills what was lost), up to 1000 of its warnings.
Status loadImageFromFile(const std::filesystem::path& path, Image** image);

// Encodes image with the encoder named by encoder (formats() gives each writable format's), with
// the default parameters. The write is atomic and durable: a temporary file next to the destination
// is flushed to the disk and renamed over it only when complete. A destination that is the loaded
// source file fails with SameFile; one that exists and is not a regular file (a folder, device,
// pipe or socket) with CannotWrite, and so does a read-only file (the same on Windows and Linux:
// no write permission for anyone, or none for this user, is read-only there). A symbolic link is
// written through to its target.
// What the source carried goes with the pixels where the target can hold it: the colour profile
// into JPEG, PNG and TIFF; EXIF (orientation 1 where the pixels were turned, no thumbnail) into
// JPEG (APP1), PNG (eXIf) and TIFF, where the descriptive text tags (make, model, date, artist,
// copyright, ...) join the main directory and the camera's and GPS tags go into the file's EXIF
// and GPS directories, without the maker note and without what describes JPEG pixels (component
// order, pixel size, interoperability); XMP into JPEG, PNG and TIFF; PNG's gAMA, cHRM and sRGB
// into PNG. A TIFF source's EXIF is read from its own directories; where any of them is damaged
// it is dropped and the picture read as ever. EXIF written into a JPEG or PNG gives the output's
// pixel size and the resolution its file header gives. The resolution (BMP's pixels per metre,
// JFIF's density or else the EXIF's, PNG's pHYs, TIFF's tags; turned with the pixels) goes into
// every target but GIF; where the source records none, BMP and TIFF say 96 dots per inch, what
// readers assume, JPEG keeps JFIF's 1:1 without a unit and PNG writes no pHYs.
Status saveImageToFile(const Image* image, const std::filesystem::path& path,
                       const ClassId& encoder);

// Loads source and saves it to destination as the two calls above do, with the same result and
// the same file, but without holding the whole picture where the two formats let it pass through
// a band of rows at a time (and the second core decodes while the first encodes). The statuses
// are those of the load, then those of the save; a file found broken only after its header is
// CorruptData, with the destination untouched.
Status convertImageFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, const ClassId& encoder);

// Releases the image; a null image is accepted and returns InvalidArgument.
Status disposeImage(Image* image);

// Facts about a loaded image, for callers and tests.
struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hasAlpha = false;
    int bitsPerChannel = 8;
};
Status getImageInfo(const Image* image, ImageInfo* info);

}  // namespace zimg
