// PNG's row filters (None, Sub, Up, Average, Paeth) for writing, and the choice between them.
// unfilterPngRow (png_unfilter.h) undoes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zimg {

enum PngFilterType : std::uint8_t {
    kPngFilterNone = 0,
    kPngFilterSub = 1,
    kPngFilterUp = 2,
    kPngFilterAverage = 3,
    kPngFilterPaeth = 4,
};

// Each filter writes n filtered bytes of the row cur to out, given prev, the unfiltered row above
// (all zeros for the first row), and bpp, the bytes of a pixel (1 for rows of packed samples). It
// returns the usual heuristic's cost of its result: the bytes read as signed numbers, summed by
// magnitude; the filter with the smallest cost usually deflates best.
std::uint64_t pngFilterCostOfNone(const std::uint8_t* cur, std::size_t n);
std::uint64_t pngFilterSub(const std::uint8_t* cur, std::size_t n, std::size_t bpp,
                           std::uint8_t* out);
std::uint64_t pngFilterUp(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                          std::uint8_t* out);
std::uint64_t pngFilterAverage(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                               std::size_t bpp, std::uint8_t* out);
std::uint64_t pngFilterPaeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                             std::size_t bpp, std::uint8_t* out);

// The rows of an image as the file stores them, before filtering.
class PngRowSource {
public:
    virtual ~PngRowSource() = default;
    // Rows are asked for in runs, each row after the one above it; a run may start at any row.
    // The pointer stays valid until the row after next is asked for.
    virtual const std::uint8_t* row(std::uint32_t y) = 0;
    // Another source of the same rows, with a state of its own, for another thread. May throw
    // std::bad_alloc.
    virtual std::unique_ptr<PngRowSource> another() const = 0;
};

// Writes each row as a filter-type byte and the filtered bytes. Adaptive: each row gets the
// filter of the smallest cost. Otherwise every row is left unfiltered, which is what palette and
// sub-byte rows get, as filtering rarely helps them (and other writers leave them so too).
class PngRowFilterer {
public:
    PngRowFilterer(std::size_t rowBytes, std::size_t bpp, bool adaptive);

    // cur is this row, prev the row above it or null for the first row; both unfiltered. out
    // takes rowBytes + 1 bytes.
    void filter(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out);

private:
    std::size_t m_rowBytes;
    std::size_t m_bpp;
    bool m_adaptive;
    std::vector<std::uint8_t> m_zeros;
    std::vector<std::uint8_t> m_candidates[4];
};

// Filters rows [first, last) into out, one after another, each taking rowBytes + 1 bytes. prev is
// the unfiltered row above first (null for the first row) and is left at the row last - 1.
void filterPngRows(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                   std::uint32_t first, std::uint32_t last, const std::uint8_t*& prev,
                   std::uint8_t* out);

}  // namespace zimg
