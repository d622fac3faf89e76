// Encoding with Huffman tables fitted to the image: what the first pass (jpeg_encode.cpp) and the
// second (jpeg_fitted_scan.cpp) share.
//
//
// libjpeg fits its tables by keeping every quantized coefficient of the image (two bytes per
// sample, more than the picture itself in 4:2:0) and coding them once the counts are in. Here the
// first pass codes the image in bands, on every thread there is, and keeps each block's
// coefficients in a compact form (most are zero); a band starts its own DC prediction, and the
// counts for the first block of each component of a band are added once the band before it is
// known. The tables come from libjpeg's own builder, and the second pass codes the kept blocks
// with them as libjpeg's entropy coder does, band by band on every thread there is, so the file
// is byte for byte the one libjpeg writes with optimize_coding.
#pragma once

#include "core/pixmap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace zimg {

// libjpeg's coefficient controller and entropy encoder, as its internal header lays them out (the
// same since libjpeg 6b); only these members are used.
struct CoefController {
    void (*startPass)(j_compress_ptr, int);
    boolean (*compressData)(j_compress_ptr, JSAMPIMAGE);
};
struct EntropyEncoder {
    void (*startPass)(j_compress_ptr, boolean);
    boolean (*encodeMcu)(j_compress_ptr, JBLOCKROW*);
    void (*finishPass)(j_compress_ptr);
};

// The position in a block of each coefficient in zigzag order.
constexpr std::array<std::uint8_t, DCTSIZE2> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Luma and chroma use one table pair each.
constexpr int kTables = 2;
using SymbolCounts = std::array<long, 257>;

// A band's blocks, in the order the entropy coder takes them: per block the DC value (2 bytes),
// then each non-zero AC coefficient as its zigzag index (a byte, kWide set when the value takes
// two bytes) and its value (one byte or two), then a zero byte.
constexpr std::uint8_t kWide = 0x40;
constexpr std::size_t kMaxBlockBytes = 2 + (DCTSIZE2 - 1) * 3 + 1;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

class BlockStore {
public:
    // Room for one block; null when memory ran out.
    std::uint8_t* room() noexcept
    {
        if (m_chunks.empty() || kChunkBytes - m_used.back() < kMaxBlockBytes) {
            std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunkBytes]);
            if (!chunk)
                return nullptr;
            try {
                m_chunks.reserve(m_chunks.size() + 1);
                m_used.reserve(m_used.size() + 1);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            m_chunks.push_back(std::move(chunk));
            m_used.push_back(0);
        }
        return m_chunks.back().get() + m_used.back();
    }
    void commit(std::size_t bytes) noexcept { m_used.back() += bytes; }

    std::size_t chunkCount() const { return m_chunks.size(); }
    const std::uint8_t* chunk(std::size_t i) const { return m_chunks[i].get(); }
    std::size_t chunkSize(std::size_t i) const { return m_used[i]; }
    void release() noexcept
    {
        std::vector<std::unique_ptr<std::uint8_t[]>>().swap(m_chunks);
        std::vector<std::size_t>().swap(m_used);
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> m_chunks;
    std::vector<std::size_t> m_used;
};

// What the first pass keeps of one band.
struct Band {
    BlockStore blocks;
    SymbolCounts dc[kTables] = {};
    SymbolCounts ac[kTables] = {};
    // Per component of the scan: its tables, the DC of its first and last block here, and the
    // DC its first block is coded against (the last one of the band before, 0 in the first).
    int dcTable[MAX_COMPS_IN_SCAN] = {};
    int acTable[MAX_COMPS_IN_SCAN] = {};
    int firstDc[MAX_COMPS_IN_SCAN] = {};
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    int startDc[MAX_COMPS_IN_SCAN] = {};
    bool seen[MAX_COMPS_IN_SCAN] = {};
    int components = 0;
    // The component of each block of an MCU; a band holds whole MCUs.
    int membership[C_MAX_BLOCKS_IN_MCU] = {};
    int blocksInMcu = 0;
    Status status = Status::Ok;
};

// The number of bits of a magnitude: its Huffman category.
inline int category(int value)
{
    return std::bit_width(static_cast<unsigned>(value < 0 ? -value : value));
}

[[noreturn]] inline void failWith(j_compress_ptr cinfo, int code)
{
    cinfo->err->msg_code = code;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort();  // error_exit does not return
}

// The settings both passes share.
inline void setParameters(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height,
                   J_COLOR_SPACE space)
{
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.in_color_space = space;
    cinfo.input_components = space == JCS_EXT_RGBX ? 4 : space == JCS_GRAYSCALE ? 1 : 3;
    // Defaults give JFIF and 2x2 luma sampling (4:2:0). Huffman tables fitted to the image are
    // still baseline and cut 2-20 % off the file.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = FALSE;
}

// The whole image's symbol counts: the bands' own, and the first DC of each component of each
// band coded against the last one of the band before (against 0 in the first band).
void countAll(std::vector<Band>& bands, SymbolCounts (&dc)[kTables],
              SymbolCounts (&ac)[kTables]);

// The second pass: the file, with the fitted tables and the kept blocks. Everything that can
// longjmp lives in this function; the bands and counts belong to the caller.
Status writeFitted(const Pixmap& info, bool grey, J_COLOR_SPACE space, std::vector<Band>& bands,
                   SymbolCounts (&dc)[kTables], SymbolCounts (&ac)[kTables], std::FILE* out);

}  // namespace zimg
