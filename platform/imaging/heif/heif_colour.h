// What the colour of a HEIF or AVIF picture means, from its nclx description (ITU-T H.273 code
// points), and the pixels' way from coded samples (Y'CbCr or R'G'B', 8 to 16 bits, any chroma
// subsampling) to the converter's RGB or grey samples.
//
// An nclx description that is not sRGB becomes an ICC profile of the same primaries, white point
// and transfer curve (built with lcms2); the pixels keep their values. PQ and HLG pictures cannot
// be shown as they are by any SDR target, so they are mapped to SDR: decoded to display light
// (HLG through its reference OOTF for a 1000 cd/m² display), scaled so that the reference white of
// BT.2408 (203 cd/m²) meets the 1.0 of SDR, compressed by an extended Reinhard curve on the
// largest of the three components (which keeps hues) with 1000 cd/m² as the brightest value, and
// encoded with the sRGB curve; their primaries stay, and the profile made for them says so.
#pragma once

#include "core/pixmap.h"

#include <cstdint>
#include <vector>

namespace zimg {

struct Nclx {
    int primaries = 2;  // 2: unspecified, taken as BT.709
    int transfer = 2;   // 2: unspecified, taken as sRGB
    int matrix = 6;     // BT.601 where nothing is said, as HEVC and AV1 decoders assume
    bool fullRange = true;
    bool hdr() const { return transfer == 16 || transfer == 18; }
    // The colour space the RGB samples are in once decoded: sRGB needs no profile.
    bool isSrgb() const;
};

// An ICC profile describing RGB samples of nclx's primaries and transfer (the sRGB curve for a
// picture mapped from HDR); empty when lcms2 cannot make one.
std::vector<std::uint8_t> iccProfileFor(const Nclx& nclx);

// One picture's coded samples as planes. Samples deeper than 8 bits are native-endian 16-bit
// words. Chroma planes are subsampled by chromaShiftX/Y (1 for 4:2:0 across and down); a grey
// picture has no chroma planes. Alpha, where present, has the full size.
struct CodedPlanes {
    std::uint32_t width = 0, height = 0;
    const std::uint8_t* plane[3] = {};  // Y, Cb, Cr (or G, B, R where the matrix is identity)
    std::size_t stride[3] = {};
    int bits = 8;
    int chromaShiftX = 0, chromaShiftY = 0;
    bool grey = false;
    const std::uint8_t* alpha = nullptr;
    std::size_t alphaStride = 0;
    int alphaBits = 8;
    bool alphaFullRange = true;
    bool premultiplied = false;
};

// The pixel format the planes become: grey or RGB, with alpha where there is one, 16-bit where
// the samples are deeper than 8 bits or the picture is mapped from HDR.
PixelFormat decodedFormat(const CodedPlanes& planes, const Nclx& nclx);

// Gives out the profile that describes its pixels: none for sRGB; for a picture mapped from HDR
// one of its primaries with the sRGB curve; else the file's own (fileIcc, where it fits the
// pixels' channels), or one made from nclx. A grey picture keeps only a grey profile.
void describeColour(const Nclx& nclx, bool grey, ByteSpan fileIcc, Pixmap& out);

// Converts the planes into out (allocated with decodedFormat and the planes' size), on both
// cores.
void convertPlanes(const CodedPlanes& planes, const Nclx& nclx, Pixmap& out);

// The EXIF of an Exif item (with or without the offset of its TIFF header in front) as it goes
// with the pixels: orientation 1, since the item's own irot and imir have turned them already,
// and no thumbnail. Nothing when the item holds no well-formed EXIF.
void keepExif(ByteSpan item, Pixmap& image);

}  // namespace zimg
