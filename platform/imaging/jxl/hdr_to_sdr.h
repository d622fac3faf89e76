// Maps HDR samples (PQ or HLG transfer) to 16-bit sRGB for a screen of ordinary brightness: the
// samples become light in nits, the reference white of BT.2408 (203 nits) becomes sRGB white, what
// lies above it is compressed by an extended Reinhard curve on luminance so that the picture's
// peak just reaches white, the colours move from the picture's primaries to sRGB's (clipped where
// they lie outside), and the sRGB curve encodes the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zimg {

enum class HdrTransfer { Pq, Hlg };

struct Chromaticities {
    std::array<double, 2> red, green, blue, white;
};
inline constexpr Chromaticities kSrgbChromaticities = {
    {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.3290}};

class HdrToSdr {
public:
    // peakNits: the brightest the picture is mastered for (a PQ picture's intensity target);
    // HLG pictures are shown as on a 1000-nit screen.
    HdrToSdr(HdrTransfer transfer, const Chromaticities& primaries, double peakNits);

    // count pixels of channels floats each (grey, grey + alpha, RGB or RGBA) to as many 16-bit
    // samples. Alpha is only clamped.
    void map(const float* in, int channels, std::size_t count, std::uint16_t* out) const;

private:
    double toNits(double encoded) const;
    double hlgScene(double encoded) const;

    HdrTransfer m_transfer;
    std::array<double, 9> m_toSrgb{};  // linear RGB of the picture's primaries to linear sRGB
    std::array<double, 3> m_luma{};    // luminance weights of the picture's primaries
    double m_peak = 1;                 // the picture's peak in units of reference white
};

}  // namespace zimg
