// What the PNG reader knows of a file's chunks before it decodes anything: the size its image data
// may have, which chunks travel with the pixels, and a walk over the chunks of a file read in pieces.
#pragma once

#include "core/pixmap.h"
#include "core/source_bytes.h"

#include <cstdint>
#include <vector>

#include <spng.h>

namespace zimg {

// The most zlib bytes an honest writer can need for an image whose filtered rows take `raw`
// bytes in `rows` rows: stored blocks add 5 bytes per 64 KiB, a poorly chosen Huffman code
// expands literals by less than a quarter, a writer that flushes every row adds a few bytes
// each, plus the zlib header and checksum. Some writers leave a little padding after the
// stream, hence the slack.
inline constexpr std::uint64_t kIdatSlack = 8 << 10;

// Compressed bytes are read, and released behind, in pieces of this size.
inline constexpr std::size_t kInputPiece = std::size_t{1} << 20;

// The bytes of filtered rows (each with its filter byte) the header promises, all seven passes of
// an interlaced picture counted; rows receives the number of rows.
std::uint64_t filteredSize(const spng_ihdr& ihdr, std::uint64_t& rows);

// The libraries stop inflating once the last row is complete, so whatever follows in the image
// data would pass unseen: a small image can carry megabytes of deflated junk behind it and be
// reported as fine. More compressed data than any writer needs for this image is refused.
bool idatFitsTheImage(ByteSpan data, const spng_ihdr& ihdr);

// Ancillary chunks that must come before the image data.
bool belongsBeforeImageData(const std::uint8_t* type);

// The image data of a plain file, found by walking its chunks: every chunk's checksum right,
// the IDAT chunks in one run, after them only text and other ancillary chunks that may stand
// there, then IEND. Anything else is left to spng, which knows every rule and gives the verdict.
// Empty when the file is not plain.
std::vector<ByteSpan> plainImageData(ByteSpan data);

// The ancillary chunks that travel with the pixels into the output.
bool isCarriedChunk(const std::uint8_t* type);

// What a walk over a file's chunks finds: where the image data lies, where the chunks that travel
// with the pixels are, and where IEND ends, which is as far as any decoder need read.
struct ChunkWalk {
    struct Part {
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::vector<Part> imageData;  // the IDAT chunks' data, in order
    std::vector<Part> carried;    // whole chunks (from their length field) that travel along
    std::uint64_t firstIdat = 0;
    std::uint64_t end = 0;
    // Every checksum right, the image data in one run, only text and the like after it: the
    // layout decodeStoredRows and idatFitsTheImage take.
    bool plain = true;
};

// Walks every chunk of a file read in pieces, checking what the header and the chunk lengths
// promise before reading on: a file whose first chunk is no header, that holds a critical chunk
// nobody knows, more image data than its picture can need, or that ends before IEND (a file cut
// short) is refused here, with only its chunk headers read past that point.
Status walkChunks(SourceBytes& bytes, const Limits& limits, ChunkWalk& walk);

}  // namespace zimg
