// Writing a PNG's chunks, and its image data deflated: the rows filtered and compressed the way
// that suits them, then cut into IDAT chunks.
#pragma once

#include "zimg/status.h"
#include "png/png_filter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace zimg {

// Every number in a PNG is big-endian.
inline void putPngUint32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes whole chunks: length, type, data, CRC over type and data. Remembers the first failure
// (a full disk shows as one when the stream's buffer goes out), after which nothing more is
// written: the image data stops at the next piece, and other callers check once at the end.
class PngChunkWriter {
public:
    explicit PngChunkWriter(std::FILE* out) : m_out(out) {}

    void raw(const void* data, std::size_t size);
    // size is at most 2^31 - 1, as a chunk's length must be.
    void chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size);
    bool ok() const { return m_ok; }

private:
    std::FILE* m_out;
    bool m_ok = true;
};

// Writes the image data as IDAT chunks: rowBytes bytes in each of height rows, filtered by
// filterer. paletteRows says that they are rows of palette indices (left unfiltered), which
// deflate best another way.
Status writePngImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                         std::uint32_t height, bool paletteRows, PngChunkWriter& writer);

// Whether such rows may come as a stream (the PngBandReader form below): the image data of a
// larger picture is made from each row read once, in order. Smaller pictures are read from a
// picture held whole.
bool pngImageDataStreams(std::size_t rowBytes, std::uint32_t height);

// Rows that come once, top to bottom, from a picture that is not held whole.
class PngBandReader {
public:
    virtual ~PngBandReader() = default;
    // The next count rows as the file stores them, unfiltered, rowBytes apart, into out. A
    // failure ends the writing with its status.
    virtual Status read(std::uint32_t count, std::uint8_t* out) = 0;
};

// The same image data, as writePngImageData writes it, for rows that stream
// (pngImageDataStreams holds): each row is read once, in order, and only a few bands are held.
Status writePngImageData(PngBandReader& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                         std::uint32_t height, bool paletteRows, PngChunkWriter& writer);

// data as one zlib stream, compressed as well as the image data is; empty on failure.
std::vector<std::uint8_t> zlibCompress(const std::uint8_t* data, std::size_t size);

}  // namespace zimg
