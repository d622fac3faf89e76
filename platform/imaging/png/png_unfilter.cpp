#include "png/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZIMG_PNG_SSE2 1
#endif

namespace zimg {

namespace {

inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Byte by byte, for any pixel size. Each byte of in is read before out[i] is written, and out[i]
// can only cover in[j] for j < i.
void unfilterBytes(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* prior,
                   std::uint8_t* out, std::size_t from, std::size_t rowBytes, std::size_t bpp) {
    for (std::size_t i = from; i < rowBytes; ++i) {
        const int x = in[i];
        const int a = i >= bpp ? out[i - bpp] : 0;
        const int b = prior ? prior[i] : 0;
        const int c = prior && i >= bpp ? prior[i - bpp] : 0;
        int predicted = 0;
        switch (filter) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) >> 1; break;
        case 4: predicted = paeth(a, b, c); break;
        default: break;
        }
        out[i] = static_cast<std::uint8_t>(x + predicted);
    }
}

#if ZIMG_PNG_SSE2
// One pixel of 3 or 4 bytes in the low lanes of an SSE register, widened to 16 bits.
// The size is a constant so that the copies compile to plain moves.
template <std::size_t Bpp>
inline __m128i loadPixel(const std::uint8_t* p) {
    std::uint32_t v = 0;
    if constexpr (Bpp == 4)
        std::memcpy(&v, p, 4);
    else  // through a register: a 3-byte copy into memory read back as 4 stalls the load
        v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <std::size_t Bpp>
inline void storePixel(std::uint8_t* p, __m128i wide) {
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(wide, wide)));
    std::memcpy(p, &v, Bpp);
}

inline __m128i absolute(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth and Average carry from pixel to pixel, so they go a pixel at a time, all of its bytes at
// once. The pixel is read whole before it is written.
template <std::size_t Bpp>
void paethPixels(const std::uint8_t* in, const std::uint8_t* prior, std::uint8_t* out,
                 std::size_t rowBytes) {
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128();
    __m128i c = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= rowBytes; i += Bpp) {
        const __m128i x = loadPixel<Bpp>(in + i);
        const __m128i b = loadPixel<Bpp>(prior + i);
        const __m128i pa = absolute(_mm_sub_epi16(b, c));
        const __m128i pb = absolute(_mm_sub_epi16(a, c));
        const __m128i pc = absolute(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i useA = _mm_cmpeq_epi16(pa, smallest);
        const __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(pb, smallest));
        const __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
        const __m128i predicted = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(useA, a), _mm_and_si128(useB, b)), _mm_and_si128(useC, c));
        a = _mm_and_si128(_mm_add_epi16(x, predicted), low);
        c = b;
        storePixel<Bpp>(out + i, a);
    }
}

template <std::size_t Bpp>
void averagePixels(const std::uint8_t* in, const std::uint8_t* prior, std::uint8_t* out,
                   std::size_t rowBytes) {
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i + Bpp <= rowBytes; i += Bpp) {
        const __m128i x = loadPixel<Bpp>(in + i);
        const __m128i b = loadPixel<Bpp>(prior + i);
        a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
        storePixel<Bpp>(out + i, a);
    }
}

// Up has no carry: sixteen bytes at a time. A block of out can only cover bytes of in at or
// before the block just read.
std::size_t upBlocks(const std::uint8_t* in, const std::uint8_t* prior, std::uint8_t* out,
                     std::size_t rowBytes) {
    std::size_t i = 0;
    for (; i + 16 <= rowBytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
    }
    return i;
}
#endif

}  // namespace

bool unfilterPngRow(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* prior,
                    std::uint8_t* out, std::size_t rowBytes, std::size_t pixelBytes) {
    if (filter > 4)
        return false;
    if (filter == 0 || (filter == 2 && !prior)) {
        std::memmove(out, in, rowBytes);
        return true;
    }
#if ZIMG_PNG_SSE2
    if (prior && (pixelBytes == 3 || pixelBytes == 4) && rowBytes % pixelBytes == 0) {
        if (filter == 4) {
            pixelBytes == 3 ? paethPixels<3>(in, prior, out, rowBytes)
                            : paethPixels<4>(in, prior, out, rowBytes);
            return true;
        }
        if (filter == 3) {
            pixelBytes == 3 ? averagePixels<3>(in, prior, out, rowBytes)
                            : averagePixels<4>(in, prior, out, rowBytes);
            return true;
        }
    }
    if (filter == 2) {
        const std::size_t done = upBlocks(in, prior, out, rowBytes);
        unfilterBytes(filter, in, prior, out, done, rowBytes, pixelBytes);
        return true;
    }
#endif
    unfilterBytes(filter, in, prior, out, 0, rowBytes, pixelBytes);
    return true;
}

}  // namespace zimg
