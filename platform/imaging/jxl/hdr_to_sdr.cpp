/*
 * Converts HDR samples to 16-bit sRGB. The constructor builds, through CIE XYZ, a matrix from the
 * picture's primaries to sRGB's, the luminance weights of those primaries and the picture's peak
 * relative to reference white. For each pixel, map then decodes to relative light, applies the HLG
 * gain when needed, changes primaries, bends highlights above the knee and encodes with the sRGB
 * curve. map only reads what the constructor fixed.
 */
#include "jxl/hdr_to_sdr.h"

#include <algorithm>
#include <cmath>

namespace zimg {

namespace {

using Matrix = std::array<double, 9>;

constexpr double kReferenceWhiteNits = 203;
constexpr double kHlgScreenNits = 1000;
// Luminance below this share of white passes unchanged; above it the curve bends.
constexpr double kKnee = 0.75;

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
    return m;
}

// Inverts by cofactors over the determinant, reusing the first column's cofactors a, b and c for
// the determinant. A nearly singular matrix yields the identity instead of a division by almost
// zero.
Matrix inverse(const Matrix& m) {
    const double a = m[4] * m[8] - m[5] * m[7];
    const double b = m[5] * m[6] - m[3] * m[8];
    const double c = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * a + m[1] * b + m[2] * c;
    if (std::abs(det) < 1e-12)
        return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double f = 1 / det;
    return {a * f, (m[2] * m[7] - m[1] * m[8]) * f, (m[1] * m[5] - m[2] * m[4]) * f,
            b * f, (m[0] * m[8] - m[2] * m[6]) * f, (m[2] * m[3] - m[0] * m[5]) * f,
            c * f, (m[1] * m[6] - m[0] * m[7]) * f, (m[0] * m[4] - m[1] * m[3]) * f};
}

// Linear RGB of these primaries to CIE XYZ, white at Y = 1.
Matrix rgbToXyz(const Chromaticities& p) {
    const auto column = [](const std::array<double, 2>& xy) {
        const double y = std::max(xy[1], 1e-9);
        return std::array<double, 3>{xy[0] / y, 1, (1 - xy[0] - xy[1]) / y};
    };
    const auto r = column(p.red), g = column(p.green), b = column(p.blue), w = column(p.white);
    const Matrix m = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    // s solves M · s = white, the amount of each primary that mixes to the white point.
    const Matrix inv = inverse(m);
    std::array<double, 3> s{};
    for (int i = 0; i < 3; ++i)
        s[i] = inv[i * 3] * w[0] + inv[i * 3 + 1] * w[1] + inv[i * 3 + 2] * w[2];
    // Scaling column c by s[c] makes RGB (1, 1, 1) land on the white's XYZ, so equal channels stay
    // neutral.
    Matrix scaled = m;
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            scaled[row * 3 + c] *= s[c];
    return scaled;
}

double srgbEncode(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

std::uint16_t toSample(double value) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

}  // namespace

HdrToSdr::HdrToSdr(HdrTransfer transfer, const Chromaticities& primaries, double peakNits)
    : m_transfer(transfer) {
    const Matrix toXyz = rgbToXyz(primaries);
    m_toSrgb = multiply(inverse(rgbToXyz(kSrgbChromaticities)), toXyz);
    m_luma = {toXyz[3], toXyz[4], toXyz[5]};
    const double peak = transfer == HdrTransfer::Hlg ? kHlgScreenNits : peakNits;
    // The peak is in units of reference white and never below 1. A 1000-nit PQ target gives 1000 /
    // 203 ≈ 4.93; a 100-nit target gives 1, which turns the knee off.
    m_peak = std::max(peak, kReferenceWhiteNits) / kReferenceWhiteNits;
}

// SMPTE ST 2084.
double HdrToSdr::toNits(double encoded) const {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double e = std::pow(std::clamp(encoded, 0.0, 1.0), 1 / m2);
    return 10000 * std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1 / m1);
}

// The inverse of the HLG OETF (BT.2100): scene light from 0 to 1.
double HdrToSdr::hlgScene(double encoded) const {
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    const double e = std::clamp(encoded, 0.0, 1.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

void HdrToSdr::map(const float* in, int channels, std::size_t count, std::uint16_t* out) const {
    const bool colour = channels >= 3;
    const int colourChannels = colour ? 3 : 1;
    const bool alpha = channels == 2 || channels == 4;
    // Input and output advance by the same number of channels per pixel, so out must hold count ×
    // channels samples.
    for (std::size_t i = 0; i < count; ++i, in += channels, out += channels) {
        double rgb[3];
        for (int c = 0; c < colourChannels; ++c)
            rgb[c] = in[c];
        if (m_transfer == HdrTransfer::Pq) {
            for (int c = 0; c < colourChannels; ++c)
                rgb[c] = toNits(rgb[c]) / kReferenceWhiteNits;
        } else {
            // The HLG system gamma of a 1000-nit screen, 1.2, applied on scene luminance.
            for (int c = 0; c < colourChannels; ++c)
                rgb[c] = hlgScene(rgb[c]);
            const double scene = colour ? m_luma[0] * rgb[0] + m_luma[1] * rgb[1] + m_luma[2] * rgb[2]
                                        : rgb[0];
            // Displayed luminance becomes 4.93 · Ys^1.2 in units where 203 nits is 1, so a scene
            // luminance of 1 reaches the 1000-nit screen's peak.
            const double gain = kHlgScreenNits / kReferenceWhiteNits * std::pow(scene, 0.2);
            for (int c = 0; c < colourChannels; ++c)
                rgb[c] *= gain;
        }
        if (colour) {
            const double r = rgb[0], g = rgb[1], b = rgb[2];
            for (int c = 0; c < 3; ++c)
                rgb[c] = m_toSrgb[c * 3] * r + m_toSrgb[c * 3 + 1] * g + m_toSrgb[c * 3 + 2] * b;
        }
        const double y = colour ? 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2] : rgb[0];
        // x and peak are measured from 0.75 in units of the remaining 0.25. y = 0.75 maps to 0.75,
        // and y = m_peak maps to exactly 1: with m_peak 4.93, peak is 16.7, and x = 16.7 gives
        // 0.75 + 0.25 · 16.7 · (1 + 1/16.7) / 17.7 = 1. Anything brighter lands above 1 and is
        // clipped in srgbEncode.
        if (y > kKnee && m_peak > 1) {
            const double x = (y - kKnee) / (1 - kKnee);
            const double peak = (m_peak - kKnee) / (1 - kKnee);
            const double mapped = kKnee + (1 - kKnee) * x * (1 + x / (peak * peak)) / (1 + x);
            for (int c = 0; c < colourChannels; ++c)
                rgb[c] *= mapped / y;
        }
        for (int c = 0; c < colourChannels; ++c)
            out[c] = toSample(srgbEncode(rgb[c]));
        // Alpha is taken linearly from the input's last channel, only clamped and scaled to 16
        // bits.
        if (alpha)
            out[channels - 1] = toSample(in[channels - 1]);
    }
}

}  // namespace zimg
