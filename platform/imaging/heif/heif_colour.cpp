/*
 * Turns an nclx colour description and a picture's coded planes into output pixels and an ICC
 * profile. convertPlanes cuts the picture into bands of 64 rows and runs convertRows on each
 * through runJobs. Each row's samples are scaled to 0..1 by depth and range, then either
 * un-matrixed with the weights from weightsOf or reordered from G, B, R. Partial alpha is
 * unpremultiplied, and PQ or HLG colour goes through shared lookup tables down to SDR.
 * describeColour then keeps the file's ICC or, where the colour is not sRGB, one that
 * iccProfileFor builds from the primaries and transfer curve.
 */
#include "heif/heif_colour.h"

#include "core/exif.h"
#include "jpeg/jpeg_markers.h"
#include "core/parallel.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace zimg {

namespace {

// Chromaticities of red, green, blue and white, by H.273 colour primaries code point.
struct Primaries {
    // CIE xy chromaticities of the red, green and blue primaries, then of the white point.
    double rx, ry, gx, gy, bx, by, wx, wy;
};
constexpr double kD65x = 0.3127, kD65y = 0.3290;

// Codes without an entry of their own, 1 and 2 among them, get the BT.709 values; 6 and 7 share
// theirs.
Primaries primariesOf(int code)
{
    switch (code) {
    case 4: return {0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316};
    case 5: return {0.64, 0.33, 0.29, 0.60, 0.15, 0.06, kD65x, kD65y};
    case 6:
    case 7: return {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, kD65x, kD65y};
    case 8: return {0.681, 0.319, 0.243, 0.692, 0.145, 0.049, 0.310, 0.316};
    case 9: return {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, kD65x, kD65y};
    case 11: return {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
    case 12: return {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, kD65x, kD65y};
    case 22: return {0.630, 0.340, 0.295, 0.605, 0.155, 0.077, kD65x, kD65y};
    default: return {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, kD65x, kD65y};  // BT.709 and sRGB
    }
}

// Lets isSrgb treat a primaries code outside this list as BT.709 rather than as a gamut of its
// own.
bool knownPrimaries(int code)
{
    return code == 1 || code == 2 || (code >= 4 && code <= 9) || code == 11 || code == 12 ||
           code == 22;
}

// The luminance weights of red and blue in these primaries (the middle row of their RGB to XYZ
// matrix), as matrix coefficients 12 and 13 derive them.
std::array<double, 2> luminanceWeights(const Primaries& p)
{
    // XYZ of a chromaticity scaled to Y = 1: D65 (0.3127, 0.3290) gives about (0.9505, 1, 1.0891).
    const auto column = [](double x, double y) {
        return std::array<double, 3>{x / y, 1.0, (1 - x - y) / y};
    };
    const auto r = column(p.rx, p.ry), g = column(p.gx, p.gy), b = column(p.bx, p.by);
    const auto w = column(p.wx, p.wy);
    // Solve [r g b] * s = w for the scale of each primary.
    const double det = r[0] * (g[1] * b[2] - g[2] * b[1]) - g[0] * (r[1] * b[2] - r[2] * b[1]) +
                       b[0] * (r[1] * g[2] - r[2] * g[1]);
    // By Cramer's rule, sr puts w in place of the first column and sb in place of the third; since
    // every column has Y = 1, the scales are the luminance weights themselves, about 0.2126 and
    // 0.0722 for BT.709 with D65. Green's weight is not needed, as convertRows takes it as 1 − kr
    // − kb.
    const double sr = (w[0] * (g[1] * b[2] - g[2] * b[1]) - g[0] * (w[1] * b[2] - w[2] * b[1]) +
                       b[0] * (w[1] * g[2] - w[2] * g[1])) / det;
    const double sb = (r[0] * (g[1] * w[2] - g[2] * w[1]) - g[0] * (r[1] * w[2] - r[2] * w[1]) +
                       w[0] * (r[1] * g[2] - r[2] * g[1])) / det;
    return {sr, sb};
}

// Luminance weights of red and blue; green's weight follows from them.
struct MatrixWeights {
    double kr, kb;
    bool identity;  // the planes are G, B, R
};

MatrixWeights weightsOf(const Nclx& nclx)
{
    // Cases 9 and 10 share the BT.2020 weights; only 12 and 13 depend on the primaries as well.
    switch (nclx.matrix) {
    case 0: return {0, 0, true};
    case 1: return {0.2126, 0.0722, false};
    case 4: return {0.30, 0.11, false};
    case 7: return {0.212, 0.087, false};
    case 9:
    case 10: return {0.2627, 0.0593, false};
    case 12:
    case 13: {
        const auto [kr, kb] = luminanceWeights(primariesOf(nclx.primaries));
        return {kr, kb, false};
    }
    default: return {0.299, 0.114, false};  // 5, 6 and unspecified
    }
}

// A tone curve in lcms2's parametric form 4: Y = (aX + b)^g for X >= d, else cX.
cmsToneCurve* transferCurve(int transfer)
{
    // Parameters in lcms2's order g, a, b, c, d: for sRGB at X = 1, ((1 + 0.055) / 1.055)^2.4 = 1.
    static constexpr double kSrgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    static constexpr double kBt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
    static constexpr double kSmpte240[5] = {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 0.0913};
    // PQ (16) and HLG (18) fall to the sRGB curve because mapToSdr re-encodes their pixels with
    // it. The caller owns the curve returned; it is null when lcms2 cannot build one.
    switch (transfer) {
    case 1:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: return cmsBuildParametricToneCurve(nullptr, 4, kBt709);
    // Type 1 is the plain power Y = X^g.
    case 4: {
        const double gamma = 2.2;
        return cmsBuildParametricToneCurve(nullptr, 1, &gamma);
    }
    case 5: {
        const double gamma = 2.8;
        return cmsBuildParametricToneCurve(nullptr, 1, &gamma);
    }
    case 7: return cmsBuildParametricToneCurve(nullptr, 4, kSmpte240);
    case 8: {
        const double gamma = 1.0;
        return cmsBuildParametricToneCurve(nullptr, 1, &gamma);
    }
    default: return cmsBuildParametricToneCurve(nullptr, 4, kSrgb);  // sRGB, and PQ/HLG once mapped
    }
}

// Feeds the profile description, so it keeps the same cases as primariesOf.
const char* primariesName(int code)
{
    switch (code) {
    case 4: return "BT.470 System M";
    case 5: return "BT.470 System B, G";
    case 6: return "BT.601";
    case 7: return "SMPTE 240M";
    case 8: return "Generic film";
    case 9: return "BT.2020";
    case 11: return "DCI-P3";
    case 12: return "Display P3";
    case 22: return "EBU 3213";
    default: return "BT.709";
    }
}

// Feeds the profile description, so it keeps the same cases as transferCurve, plus the two HDR
// codes.
const char* transferName(int code)
{
    switch (code) {
    case 1:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: return "BT.709 curve";
    case 4: return "gamma 2.2";
    case 5: return "gamma 2.8";
    case 7: return "SMPTE 240M curve";
    case 8: return "linear";
    case 16: return "sRGB curve (mapped from PQ)";
    case 18: return "sRGB curve (mapped from HLG)";
    default: return "sRGB curve";
    }
}

// --- HDR to SDR ------------------------------------------------------------------------------

constexpr double kReferenceWhite = 203.0;  // cd/m², BT.2408
// With reference white at 1.0, this peak sits at 1000 / 203 ≈ 4.93, where the Reinhard curve in
// mapToSdr reaches exactly 1.
constexpr double kBrightest = 1000.0;      // cd/m², taken as the picture's peak

// Display light in cd/m² for a PQ-coded value.
double pqToNits(double e)
{
    // The PQ constants of SMPTE ST 2084: e = 1 gives p = 1 and a ratio of 1, so 10000 cd/m²; the
    // max() keeps values below black at 0.
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// Scene light (0..1) for an HLG-coded value.
double hlgToScene(double e)
{
    // The BT.2100 HLG constants; both branches meet at e = 0.5, giving 1/12.
    constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
    e = std::clamp(e, 0.0, 1.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

// The inverse of the sRGB curve in transferCurve, with its linear segment below 0.0031308.
double srgbEncode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// Tables of the curves above: 4096 steps of the coded value in, 65536 of linear light out.
struct HdrTables {
    std::vector<float> decode;  // coded value -> cd/m²
    std::vector<float> encode;  // linear 0..1 -> sRGB-coded 0..1
    // For HLG the decode table holds scene light in 0..1, not cd/m²; mapToSdr's gain turns it into
    // display light.
    bool hlg = false;
};
constexpr int kDecodeSteps = 4096;
constexpr int kEncodeSteps = 65536;

// Each table has steps + 1 entries, so lookUp can always read the entry after i. C++ builds
// function statics once even when bands call in at the same time, so every job shares the two
// tables without locks.
const HdrTables& hdrTables(bool hlg)
{
    const auto make = [](bool isHlg) {
        HdrTables t;
        t.hlg = isHlg;
        t.decode.resize(kDecodeSteps + 1);
        for (int i = 0; i <= kDecodeSteps; ++i) {
            const double e = double(i) / kDecodeSteps;
            t.decode[i] = static_cast<float>(isHlg ? hlgToScene(e) : pqToNits(e));
        }
        t.encode.resize(kEncodeSteps + 1);
        for (int i = 0; i <= kEncodeSteps; ++i)
            t.encode[i] = static_cast<float>(srgbEncode(double(i) / kEncodeSteps));
        return t;
    };
    static const HdrTables pq = make(false), hlgTables = make(true);
    return hlg ? hlgTables : pq;
}

// Linear interpolation; capping i at steps − 1 lets x = 1 read the last pair with f = 1 instead of
// running off the end.
float lookUp(const std::vector<float>& table, int steps, float x)
{
    const float at = std::clamp(x, 0.0f, 1.0f) * steps;
    const int i = std::min(static_cast<int>(at), steps - 1);
    const float f = at - i;
    return table[i] + (table[i + 1] - table[i]) * f;
}

// rgb: coded R'G'B' in 0..1, becomes sRGB-coded SDR in 0..1 (primaries unchanged).
void mapToSdr(const HdrTables& t, float rgb[3])
{
    float light[3];
    for (int c = 0; c < 3; ++c)
        light[c] = lookUp(t.decode, kDecodeSteps, rgb[c]);
    // Display light = 1000 · Ys^0.2 · scene light, that is the OOTF with system gamma 1.2; the
    // floor on Ys keeps the power finite for black.
    if (t.hlg) {
        // The reference OOTF for a 1000 cd/m² display: system gamma 1.2 on BT.2100 luminance.
        const float ys = 0.2627f * light[0] + 0.6780f * light[1] + 0.0593f * light[2];
        const float gain = static_cast<float>(kBrightest) * std::pow(std::max(ys, 1e-6f), 0.2f);
        for (float& v : light)
            v *= gain;
    }
    constexpr float white = static_cast<float>(kBrightest / kReferenceWhite);
    float x[3], m = 0;
    for (int c = 0; c < 3; ++c) {
        x[c] = light[c] / static_cast<float>(kReferenceWhite);
        m = std::max(m, x[c]);
    }
    // Extended Reinhard on the largest component, the same factor for all three so their ratios
    // stay. With W ≈ 4.93, reference white (m = 1) scales by (1 + 1/24.27) / 2 ≈ 0.52, which
    // encodes to about 0.75 sRGB; m = W lands exactly on 1.
    const float scale = m > 0 ? (1 + m / (white * white)) / (1 + m) : 0;
    for (int c = 0; c < 3; ++c)
        rgb[c] = lookUp(t.encode, kEncodeSteps, x[c] * scale);
}

// --- planes to pixels ------------------------------------------------------------------------

struct SampleScale {
    float offset, scale;  // normalised = (sample - offset) * scale
};

// Limited range maps 16..235 at 8 bits to 0..1, scaled by 2^(bits − 8): at 10 bits the offset is
// 64 and the span 876. Alpha and identity planes use this scale as well; bits below 8 would break
// the shift, and planesOf keeps them at 8 or more.
SampleScale lumaScale(int bits, bool fullRange)
{
    const float maximum = static_cast<float>((1 << bits) - 1);
    if (fullRange)
        return {0, 1 / maximum};
    const float unit = static_cast<float>(1 << (bits - 8));
    return {16 * unit, 1 / (219 * unit)};
}

// Chroma centres on 2^(bits − 1) (128 at 8 bits). Limited range gives ±0.5 at 16 and 240; full
// range gives about −0.502 and 0.498 at 0 and 255.
SampleScale chromaScale(int bits, bool fullRange)
{
    const float maximum = static_cast<float>((1 << bits) - 1);
    const float middle = static_cast<float>(1 << (bits - 1));
    if (fullRange)
        return {middle, 1 / maximum};
    const float unit = static_cast<float>(1 << (bits - 8));
    return {middle, 1 / (224 * unit)};
}

// A deep sample is two bytes in native order; memcpy reads it whatever the row's alignment.
inline float sampleAt(const std::uint8_t* row, std::uint32_t x, bool deep)
{
    if (deep) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * std::size_t{x}, 2);
        return v;
    }
    return row[x];
}

// index counts samples, not bytes. The value is clamped, scaled to 255 or 65535 and rounded by
// adding 0.5.
template <typename T>
void store(std::uint8_t* row, std::uint32_t index, float value)
{
    constexpr float maximum = std::is_same_v<T, std::uint16_t> ? 65535.0f : 255.0f;
    const T v = static_cast<T>(std::clamp(value, 0.0f, 1.0f) * maximum + 0.5f);
    std::memcpy(row + index * sizeof(T), &v, sizeof(T));
}

// Converts rows [first, last); out must already have the planes' size and decodedFormat's layout.
template <typename T>
void convertRows(const CodedPlanes& p, const Nclx& nclx, Pixmap& out, std::uint32_t first,
                 std::uint32_t last)
{
    const bool deep = p.bits > 8;
    const bool alphaDeep = p.alphaBits > 8;
    const SampleScale luma = lumaScale(p.bits, nclx.fullRange);
    const SampleScale chroma = chromaScale(p.bits, nclx.fullRange);
    const SampleScale alpha = lumaScale(p.alphaBits, p.alphaFullRange);
    const MatrixWeights w = weightsOf(nclx);
    const float kr = static_cast<float>(w.kr), kb = static_cast<float>(w.kb);
    const float kg = 1 - kr - kb;
    // Transfer 18 selects the HLG tables and 16 the PQ ones.
    const HdrTables* hdr = nclx.hdr() ? &hdrTables(nclx.transfer == 18) : nullptr;
    const int channels = channelCount(out.format);
    const bool grey = channels <= 2;
    const bool hasAlpha = hasAlphaChannel(out.format);

    for (std::uint32_t y = first; y < last; ++y) {
        const std::uint8_t* yRow = p.plane[0] + y * p.stride[0];
        const std::uint8_t* cbRow = nullptr;
        const std::uint8_t* crRow = nullptr;
        if (!p.grey) {
            // 2^chromaShiftY luma rows share one chroma row, and x >> chromaShiftX does the same
            // across: nearest sample, without interpolation.
            cbRow = p.plane[1] + (y >> p.chromaShiftY) * p.stride[1];
            crRow = p.plane[2] + (y >> p.chromaShiftY) * p.stride[2];
        }
        const std::uint8_t* aRow = p.alpha ? p.alpha + y * p.alphaStride : nullptr;
        std::uint8_t* o = out.row(y);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            float rgb[3];
            const float y0 = sampleAt(yRow, x, deep);
            if (p.grey) {
                rgb[0] = rgb[1] = rgb[2] = (y0 - luma.offset) * luma.scale;
            } else {
                const std::uint32_t cx = x >> p.chromaShiftX;
                const float cb = sampleAt(cbRow, cx, deep), cr = sampleAt(crRow, cx, deep);
                // With the identity matrix the planes hold G, B, R, so cr is red and cb blue, each
                // scaled as luma, with no chroma offset.
                if (w.identity) {
                    rgb[0] = (cr - luma.offset) * luma.scale;
                    rgb[1] = (y0 - luma.offset) * luma.scale;
                    rgb[2] = (cb - luma.offset) * luma.scale;
                } else {
                    const float yn = (y0 - luma.offset) * luma.scale;
                    const float cbn = (cb - chroma.offset) * chroma.scale;
                    const float crn = (cr - chroma.offset) * chroma.scale;
                    // Inverts Y = kr·R + kg·G + kb·B with Cr = (R − Y) / (2(1 − kr)): for BT.601,
                    // R = Y + 1.402·Cr and B = Y + 1.772·Cb.
                    rgb[0] = yn + 2 * (1 - kr) * crn;
                    rgb[2] = yn + 2 * (1 - kb) * cbn;
                    rgb[1] = (yn - kr * rgb[0] - kb * rgb[2]) / kg;
                }
            }
            // Clamped before unpremultiplying and before the HDR tables, which expect 0..1.
            for (float& v : rgb)
                v = std::clamp(v, 0.0f, 1.0f);
            float a = 1;
            if (aRow)
                a = std::clamp((sampleAt(aRow, x, alphaDeep) - alpha.offset) * alpha.scale, 0.0f, 1.0f);
            // Only partial alpha is divided out; at a = 0 the colour stays as it is, and the
            // quotient is capped at 1.
            if (p.premultiplied && a > 0 && a < 1)
                for (float& v : rgb)
                    v = std::min(v / a, 1.0f);
            // Applied after unpremultiplying, so the tone mapping sees straight colour.
            if (hdr)
                mapToSdr(*hdr, rgb);
            const std::uint32_t at = x * static_cast<std::uint32_t>(channels);
            if (grey) {
                store<T>(o, at, rgb[0]);
            } else {
                store<T>(o, at, rgb[0]);
                store<T>(o, at + 1, rgb[1]);
                store<T>(o, at + 2, rgb[2]);
            }
            // Alpha is always the last channel: at + 1 for grey with alpha, at + 3 for RGBA.
            if (hasAlpha)
                store<T>(o, at + static_cast<std::uint32_t>(channels) - 1, a);
        }
    }
}

// lcms2's profile handle is a void pointer, hence the parameter type.
struct ProfileFree {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct CurveFree {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
struct MluFree {
    void operator()(cmsMLU* mlu) const { cmsMLUfree(mlu); }
};

}  // namespace

// Unknown primaries count as BT.709; transfer 13 is sRGB and 2 is unspecified. The matrix does not
// matter, since it only concerns how samples were coded.
bool Nclx::isSrgb() const
{
    return (primaries == 1 || primaries == 2 || !knownPrimaries(primaries)) &&
           (transfer == 13 || transfer == 2);
}

std::vector<std::uint8_t> iccProfileFor(const Nclx& nclx)
{
    const Primaries p = primariesOf(nclx.primaries);
    const cmsCIExyY white = {p.wx, p.wy, 1.0};
    const cmsCIExyYTRIPLE primaries = {{p.rx, p.ry, 1.0}, {p.gx, p.gy, 1.0}, {p.bx, p.by, 1.0}};
    const std::unique_ptr<cmsToneCurve, CurveFree> curve(transferCurve(nclx.transfer));
    if (!curve)
        return {};
    // The same curve serves all three channels; the profile copies it, so the curve can be freed
    // afterwards.
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    const std::unique_ptr<void, ProfileFree> profile(cmsCreateRGBProfile(&white, &primaries, curves));
    if (!profile)
        return {};
    cmsSetProfileVersion(profile.get(), 4.3);
    const std::string description =
        std::string(primariesName(nclx.primaries)) + " primaries, " + transferName(nclx.transfer);
    const std::unique_ptr<cmsMLU, MluFree> text(cmsMLUalloc(nullptr, 1));
    if (text && cmsMLUsetASCII(text.get(), "en", "US", description.c_str()))
        cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, text.get());
    cmsUInt32Number size = 0;
    // The first call, with no buffer, only reports the size; the second writes the profile, and
    // resize trims to what was written.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    return bytes;
}

void describeColour(const Nclx& nclx, bool grey, ByteSpan fileIcc, Pixmap& out)
{
    std::vector<std::uint8_t> icc;
    // An HDR picture's own ICC no longer fits its pixels once they are mapped, so it is dropped
    // for one built from nclx.
    if (!nclx.hdr())
        icc.assign(fileIcc.begin(), fileIcc.end());
    if (icc.empty() && !nclx.isSrgb() && !grey)
        icc = iccProfileFor(nclx);
    // A profile whose channel count disagrees with the pixels, such as an RGB profile on a grey
    // picture, is left out.
    if (!icc.empty() && iccMatchesChannels(icc.data(), icc.size(), grey ? 1 : 3))
        out.iccProfile = std::move(icc);
}

void keepExif(ByteSpan item, Pixmap& image)
{
    const auto startsWith = [&](const char* magic, std::size_t n) {
        return item.size() >= n && std::memcmp(item.data(), magic, n) == 0;
    };
    // Without a known start, the item is taken as a 4-byte big-endian offset followed by the data:
    // an offset of 6 skips 10 bytes.
    if (!startsWith("Exif\0\0", 6) && !startsWith("II*\0", 4) && !startsWith("MM\0*", 4)) {
        if (item.size() <= 4)
            return;
        const std::uint64_t offset = (std::uint64_t{item[0]} << 24) | (item[1] << 16) |
                                     (item[2] << 8) | item[3];
        // Requires at least one byte after the skip: with 20 bytes, an offset of 15 passes and 16
        // is refused.
        if (offset >= item.size() - 4)
            return;
        item = item.subspan(4 + offset);
    }
    image.exif = tidyExif(item, true, image.width, image.height);
}

PixelFormat decodedFormat(const CodedPlanes& planes, const Nclx& nclx)
{
    // HDR pictures get 16 bits even from 8-bit planes, so the tone-mapped values keep their
    // precision.
    const bool deep = planes.bits > 8 || (planes.alpha && planes.alphaBits > 8) || nclx.hdr();
    const bool alpha = planes.alpha != nullptr;
    if (planes.grey)
        return deep ? (alpha ? PixelFormat::GrayAlpha16 : PixelFormat::Gray16)
                    : (alpha ? PixelFormat::GrayAlpha8 : PixelFormat::Gray8);
    return deep ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16)
                : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
}

void convertPlanes(const CodedPlanes& planes, const Nclx& nclx, Pixmap& out)
{
    constexpr std::uint32_t kBand = 64;
    // Rounds up: a height of 100 makes two bands, rows 0..64 and 64..100. Bands write disjoint
    // rows, so jobs need no locking.
    const std::size_t bands = (planes.height + kBand - 1) / kBand;
    const bool sixteen = isSixteenBit(out.format);
    runJobs(bands, [&](std::size_t band) {
        const std::uint32_t first = static_cast<std::uint32_t>(band) * kBand;
        const std::uint32_t last = std::min(planes.height, first + kBand);
        if (sixteen)
            convertRows<std::uint16_t>(planes, nclx, out, first, last);
        else
            convertRows<std::uint8_t>(planes, nclx, out, first, last);
    });
}

}  // namespace zimg
