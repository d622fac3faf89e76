/*
 * Filters rows of unfiltered bytes for writing. Each of the five filter functions writes its
 * result and returns a cost: the sum of each output byte's magnitude when read as a signed number.
 * PngRowFilterer either copies each row behind a None type byte, or runs all five filters into its
 * own buffers and keeps the cheapest. filterPngRows fetches rows in order and passes each one on
 * as the row above the next.
 */
#include "png/png_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zimg {

namespace {

// Each filter predicts a byte from its left (a), upper (b) and upper-left (c) neighbours in the
// unfiltered image; the first bpp bytes have no left neighbour and use 0. Partial sums of the
// cost stay in 32 bits (at most 128 per byte) for blocks of this many bytes, which lets the loops
// vectorise.
constexpr std::size_t kCostBlock = std::size_t{1} << 24;

// A byte read as two's complement, then made positive: 255 gives 1, 128 gives 128 and 127 gives
// 127, so no byte costs more than 128.
inline std::uint32_t magnitude(std::uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

template <typename Predict>
std::uint64_t filterRange(const std::uint8_t* cur, std::size_t from, std::size_t to,
                          std::uint8_t* out, Predict predict)
{
    std::uint64_t total = 0;
    // A block of 2^24 bytes costs at most 2^24 * 128 = 2^31, which still fits the 32-bit partial
    // sum.
    for (std::size_t start = from; start < to; start += kCostBlock) {
        const std::size_t end = std::min(to, start + kCostBlock);
        std::uint32_t sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            // The cast wraps the difference modulo 256: cur 3 with a prediction of 5 gives 254,
            // which costs 2.
            const auto v = static_cast<std::uint8_t>(cur[i] - predict(i));
            out[i] = v;
            sum += magnitude(v);
        }
        total += sum;
    }
    return total;
}

}  // namespace

// Same as filterRange with a prediction of 0, but nothing is written, because the output would
// equal cur.
std::uint64_t pngFilterCostOfNone(const std::uint8_t* cur, std::size_t n)
{
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < n; start += kCostBlock) {
        const std::size_t end = std::min(n, start + kCostBlock);
        std::uint32_t sum = 0;
        for (std::size_t i = start; i < end; ++i)
            sum += magnitude(cur[i]);
        total += sum;
    }
    return total;
}

std::uint64_t pngFilterSub(const std::uint8_t* cur, std::size_t n, std::size_t bpp,
                           std::uint8_t* out)
{
    // The clamp keeps a row shorter than a pixel from reading before cur: with bpp 3 and n 2, head
    // is 2 and the second range is empty.
    const std::size_t head = std::min(n, bpp);
    return filterRange(cur, 0, head, out, [](std::size_t) { return 0; }) +
           filterRange(cur, head, n, out, [&](std::size_t i) { return cur[i - bpp]; });
}

std::uint64_t pngFilterUp(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                          std::uint8_t* out)
{
    return filterRange(cur, 0, n, out, [&](std::size_t i) { return prev[i]; });
}

std::uint64_t pngFilterAverage(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                               std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(n, bpp);
    // In the head a is 0, so the prediction is b halved. In the tail the sum is an int, so 200 +
    // 100 gives 150, not a wrapped value.
    return filterRange(cur, 0, head, out, [&](std::size_t i) { return prev[i] >> 1; }) +
           filterRange(cur, head, n, out,
                       [&](std::size_t i) { return (cur[i - bpp] + prev[i]) >> 1; });
}

std::uint64_t pngFilterPaeth(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                             std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(n, bpp);
    // With a and c both 0 the predictor is always b.
    return filterRange(cur, 0, head, out, [&](std::size_t i) { return prev[i]; }) +
           filterRange(cur, head, n, out, [&](std::size_t i) {
               const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
               const int pa = std::abs(b - c);
               const int pb = std::abs(a - c);
               const int pc = std::abs(a + b - 2 * c);
               // Ties go to a, then b, the same order unfilterPngRow's paeth uses, so decoding
               // gets the same prediction back.
               return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
           });
}

PngRowFilterer::PngRowFilterer(std::size_t rowBytes, std::size_t bpp, bool adaptive)
    : m_rowBytes(rowBytes), m_bpp(bpp), m_adaptive(adaptive)
{
    if (!m_adaptive)
        return;
    // Serves as prev for the first row, since each filter reads a missing row above as zeros.
    m_zeros.assign(m_rowBytes, 0);
    for (auto& candidate : m_candidates)
        candidate.resize(m_rowBytes);
}

void PngRowFilterer::filter(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out)
{
    if (!m_adaptive) {
        out[0] = kPngFilterNone;
        std::memcpy(out + 1, cur, m_rowBytes);
        return;
    }
    if (!prev)
        prev = m_zeros.data();
    const std::size_t n = m_rowBytes;
    // Indexed by filter type; the candidate buffer for type t is m_candidates[t - 1].
    const std::uint64_t costs[5] = {
        pngFilterCostOfNone(cur, n),
        pngFilterSub(cur, n, m_bpp, m_candidates[0].data()),
        pngFilterUp(cur, prev, n, m_candidates[1].data()),
        pngFilterAverage(cur, prev, n, m_bpp, m_candidates[2].data()),
        pngFilterPaeth(cur, prev, n, m_bpp, m_candidates[3].data()),
    };
    std::uint8_t best = kPngFilterNone;
    // The comparison is strict, so on a tie the lower type wins, None first of all.
    for (std::uint8_t t = kPngFilterSub; t <= kPngFilterPaeth; ++t)
        if (costs[t] < costs[best])
            best = t;
    out[0] = best;
    std::memcpy(out + 1, best == kPngFilterNone ? cur : m_candidates[best - 1].data(), n);
}

void filterPngRows(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                   std::uint32_t first, std::uint32_t last, const std::uint8_t*& prev,
                   std::uint8_t* out)
{
    for (std::uint32_t y = first; y < last; ++y, out += rowBytes + 1) {
        const std::uint8_t* cur = rows.row(y);
        filterer.filter(cur, prev, out);
        // This relies on the source keeping cur valid until the row after next is fetched.
        prev = cur;
    }
}

}  // namespace zimg
