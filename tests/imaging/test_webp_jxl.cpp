// WebP and JPEG XL beyond what the suite files show: an animation's first frame on its canvas,
// alpha, what the picture carries (profile, EXIF, XMP) and what it says about orientation, deep
// samples kept deep into PNG, and HDR samples mapped for an ordinary screen.
#include "codecs.h"
#include "core/exif.h"
#include "jxl/hdr_to_sdr.h"
#include "jxl/jxl_decode.h"
#include "webp/webp_decode.h"

#include <gtest/gtest.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zimg::PixelFormat;
using zimg::Status;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path suiteFile(const std::string& format, const std::string& file) {
    return fs::path(ZELVO_TESTDATA_DIR) / format / file;
}

// ---- WebP, made here with libwebp's encoder and muxer ---------------------------------------

// Pixels of width x height RGBA, each with its own colour; alpha 255 unless given.
Bytes pattern(int width, int height, std::uint8_t alpha = 255, std::uint8_t seed = 0) {
    Bytes rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {std::uint8_t(x * 40 + seed), std::uint8_t(y * 50),
                                     std::uint8_t(100 + seed), alpha});
    return rgba;
}

Bytes losslessWebp(const Bytes& rgba, int width, int height) {
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

// An animation of the frames, each a whole canvas of width x height, lossless.
Bytes animatedWebp(const std::vector<Bytes>& frames, int width, int height) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const Bytes& rgba : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return file;
}

// The picture with the chunks added (id, body).
Bytes withChunks(const Bytes& webp, const std::vector<std::pair<const char*, Bytes>>& chunks) {
    const WebPData in{webp.data(), webp.size()};
    WebPMux* mux = WebPMuxCreate(&in, 1);
    for (const auto& [id, body] : chunks) {
        const WebPData data{body.data(), body.size()};
        EXPECT_EQ(WebPMuxSetChunk(mux, id, &data, 1), WEBP_MUX_OK) << id;
    }
    WebPData out;
    WebPDataInit(&out);
    EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
    Bytes file(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return file;
}

// A little-endian EXIF block whose IFD0 holds only an orientation.
Bytes exifWithOrientation(std::uint16_t orientation) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
            1, 0,                         // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0,
            0, 0, 0, 0};                  // no next IFD
}

Bytes rowsOf(const zimg::Pixmap& image) {
    Bytes rows;
    const std::size_t rowBytes = std::size_t(image.width) * zimg::bytesPerPixel(image.format);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows.insert(rows.end(), image.row(y), image.row(y) + rowBytes);
    return rows;
}

TEST(WebP, StillPicturesKeepTheirAlphaOrHaveNone) {
    zimg::Pixmap image;
    const Bytes seeThrough = pattern(5, 3, 128);
    ASSERT_EQ(zimg::decodeWebp(losslessWebp(seeThrough, 5, 3), image), Status::Ok);
    EXPECT_EQ(image.format, PixelFormat::Rgba8);
    EXPECT_EQ(rowsOf(image), seeThrough);

    ASSERT_EQ(zimg::decodeWebp(losslessWebp(pattern(5, 3), 5, 3), image), Status::Ok);
    EXPECT_EQ(image.format, PixelFormat::Rgb8);
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
}

TEST(WebP, AnAnimationGivesItsFirstFrameOnTheWholeCanvas) {
    // The first frame leaves its lower rows clear; the second covers them. The encoder stores
    // each frame as the rectangle that changed, so the first one does not fill the canvas.
    Bytes first = pattern(6, 4);
    for (std::size_t i = 6 * 2 * 4; i < first.size(); ++i)
        first[i] = 0;
    const Bytes second = pattern(6, 4, 255, 90);
    zimg::Pixmap image;
    ASSERT_EQ(zimg::decodeWebp(animatedWebp({first, second}, 6, 4), image), Status::Ok);
    ASSERT_EQ(image.format, PixelFormat::Rgba8);
    EXPECT_EQ(rowsOf(image), first);
}

TEST(WebP, CarriesItsProfileExifAndXmpAndShowsThePixelsAsStored) {
    const Bytes icc = {'a', 'n', 'y', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
    const std::string xmp = "<x:xmpmeta><rdf:Description tiff:Orientation=\"6\"/></x:xmpmeta>";
    const Bytes file = withChunks(losslessWebp(pattern(5, 3), 5, 3),
                                  {{"ICCP", icc},
                                   {"EXIF", exifWithOrientation(6)},
                                   {"XMP ", Bytes(xmp.begin(), xmp.end())}});
    zimg::Pixmap image;
    ASSERT_EQ(zimg::decodeWebp(file, image), Status::Ok);
    // As the browsers show it: not turned.
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(image.iccProfile, icc);
    ASSERT_FALSE(image.exif.empty());
    EXPECT_EQ(zimg::readExifOrientation(image.exif), 1);
    const std::string carried(image.xmp.begin(), image.xmp.end());
    EXPECT_NE(carried.find("tiff:Orientation=\"1\""), std::string::npos) << carried;
}

TEST(WebP, EveryTruncationIsRefused) {
    const Bytes file = withChunks(animatedWebp({pattern(6, 4, 200), pattern(6, 4, 255, 90)}, 6, 4),
                                  {{"EXIF", exifWithOrientation(1)}});
    for (std::size_t size = 0; size < file.size(); ++size) {
        zimg::Pixmap image;
        EXPECT_NE(zimg::decodeWebp(zimg::ByteSpan(file.data(), size), image), Status::Ok) << size;
    }
}

// ---- JPEG XL, from the conformance suite ----------------------------------------------------

zimg::Pixmap decodeSuiteJxl(const std::string& name) {
    zimg::Pixmap image;
    const Bytes file = readFile(suiteFile("jxl", "jxl-conformance/" + name + "/input.jxl"));
    EXPECT_EQ(zimg::decodeJxl(file, image), Status::Ok) << name;
    return image;
}

TEST(JpegXl, DeepSamplesStaySixteenBitsIntoPng) {
    zimg::Token token = 0;
    ASSERT_EQ(zimg::startup(&token), Status::Ok);
    const fs::path source = suiteFile("jxl", "jxl-conformance/alpha_nonpremultiplied/input.jxl");
    zimg::Image* image = nullptr;
    ASSERT_EQ(zimg::loadImageFromFile(source, &image), Status::Ok);
    ASSERT_EQ(zimg::pixmapOf(image)->format, PixelFormat::Rgba16);
    QTemporaryDir dir;
    const fs::path png = fs::path(dir.path().toStdString()) / "deep.png";
    EXPECT_EQ(zimg::saveImageToFile(image, png, zimg::kPngEncoder), Status::Ok);
    zimg::disposeImage(image);
    zimg::shutdown(token);
    const Bytes written = readFile(png);
    ASSERT_GT(written.size(), 26u);
    EXPECT_EQ(written[24], 16) << "bit depth of the PNG";
    EXPECT_EQ(written[25], 6) << "colour type RGBA";
}

TEST(JpegXl, AProfileOtherThanSrgbTravelsWithThePixels) {
    // Lossless with a camera's ICC profile, and lossy in Rec. 709's transfer: both keep a profile.
    for (const char* name : {"patches_lossless", "bike"}) {
        const zimg::Pixmap image = decodeSuiteJxl(name);
        ASSERT_GT(image.iccProfile.size(), 40u) << name;
        EXPECT_EQ(std::string(image.iccProfile.begin() + 36, image.iccProfile.begin() + 40), "acsp")
            << name;
    }
    EXPECT_TRUE(decodeSuiteJxl("bicycles").iccProfile.empty()) << "sRGB needs no profile";
}

TEST(JpegXl, TheHeadersOrientationIsAppliedOnceAndTheExifSaysSo) {
    // 500 x 606 as stored, orientation 5 (transposed).
    const zimg::Pixmap image = decodeSuiteJxl("bench_oriented_brg");
    EXPECT_EQ(image.width, 606u);
    EXPECT_EQ(image.height, 500u);
    ASSERT_FALSE(image.exif.empty());
    EXPECT_EQ(zimg::readExifOrientation(image.exif), 1);
}

TEST(JpegXl, PremultipliedAlphaIsDividedOut) {
    const zimg::Pixmap image = decodeSuiteJxl("alpha_premultiplied");
    ASSERT_EQ(image.format, PixelFormat::Rgba16);
    // Wherever alpha is low but not zero, premultiplied colour could not exceed alpha; divided
    // out, some of it does.
    bool above = false;
    for (std::uint32_t y = 0; y < image.height && !above; ++y) {
        const auto* p = reinterpret_cast<const std::uint16_t*>(image.row(y));
        for (std::uint32_t x = 0; x < image.width; ++x, p += 4)
            if (p[3] > 0 && p[3] < 16384 && std::max({p[0], p[1], p[2]}) > p[3] + 4096)
                above = true;
    }
    EXPECT_TRUE(above);
}

TEST(JpegXl, EveryTruncationIsRefused) {
    const Bytes file = readFile(suiteFile("jxl", "jxl-conformance/upsampling/input.jxl"));
    ASSERT_FALSE(file.empty());
    for (std::size_t size = 0; size < file.size(); size += 97) {
        zimg::Pixmap image;
        EXPECT_NE(zimg::decodeJxl(zimg::ByteSpan(file.data(), size), image), Status::Ok) << size;
    }
}

// ---- HDR to SDR --------------------------------------------------------------------------------

// The PQ code value of a brightness in nits (SMPTE ST 2084's inverse EOTF).
float pq(double nits) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double y = std::pow(nits / 10000, m1);
    return float(std::pow((c1 + c2 * y) / (1 + c3 * y), m2));
}

TEST(HdrToSdr, ReferenceWhiteIsNearlyWhiteAndThePeakJustReachesIt) {
    const zimg::HdrToSdr mapping(zimg::HdrTransfer::Pq, zimg::kSrgbChromaticities, 4000);
    struct Case {
        double nits;
        int low, high;  // the 16-bit sample expected, for grey
    } const cases[] = {
        {0, 0, 0},
        {50, 30000, 36000},      // a quarter of reference white: below the knee, as in sRGB
        {203, 60000, 64500},     // reference white: a little below full white
        {1000, 64000, 65535},
        {4000, 65500, 65535},    // the peak
        {10000, 65535, 65535},   // beyond it: clipped
    };
    std::uint16_t last = 0;
    for (const Case& c : cases) {
        const float in[3] = {pq(c.nits), pq(c.nits), pq(c.nits)};
        std::uint16_t out[3];
        mapping.map(in, 3, 1, out);
        EXPECT_GE(out[0], c.low) << c.nits << " nits";
        EXPECT_LE(out[0], c.high) << c.nits << " nits";
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(out[0], out[2]);
        EXPECT_GE(out[0], last);
        last = out[0];
    }
}

TEST(HdrToSdr, WideGamutPrimariesBecomeSrgbAndHlgWhiteIsWhite) {
    const zimg::Chromaticities rec2020 = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046},
                                          {0.3127, 0.3290}};
    // HLG at 75 % is reference white; Rec. 2020's pure red lies outside sRGB: red clips, the
    // others go to 0.
    const zimg::HdrToSdr hlg(zimg::HdrTransfer::Hlg, rec2020, 0);
    const float white[4] = {0.75f, 0.75f, 0.75f, 0.5f};
    std::uint16_t out[4];
    hlg.map(white, 4, 1, out);
    EXPECT_GT(out[0], 58000);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[3], 32768) << "alpha passes";
    const float red[3] = {0.5f, 0, 0};
    hlg.map(red, 3, 1, out);
    EXPECT_GT(out[0], 30000);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
}

}  // namespace
