// The TIFF codec: what the encoder writes is read back by ImageMagick and by our own decoder, and
// small hand-made broken files are refused cleanly.
#include "codec_files.h"
#include "codecs.h"
#include "host_tool.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zimg {
namespace {

// ImageMagick's reading of a file as 16-bit RGBA PNG, or a null image when it cannot run.
QImage readWithImageMagick(const std::string& path) {
    const host_tool::Result convert = host_tool::run(
        "/usr/bin/convert", {host_tool::path(QString::fromStdString(path)), "-depth", "16", "png64:-"});
    if (convert.exitCode != 0)
        return {};
    return QImage::fromData(convert.out, "PNG");
}

QString identify(const std::string& path, const char* format) {
    return QString::fromUtf8(
               host_tool::run("/usr/bin/identify",
                              {"-format", format, host_tool::path(QString::fromStdString(path))})
                   .out)
        .trimmed();
}

// The source's samples as 16-bit RGBA, the way ImageMagick gives them back.
QRgba64 expected16(const Pixmap& source, std::uint32_t x, std::uint32_t y) {
    Pixmap wide;
    EXPECT_EQ(convertPixmap(source, PixelFormat::Rgba16, wide), Status::Ok);
    const auto* p = reinterpret_cast<const std::uint16_t*>(wide.row(y)) + 4 * std::size_t{x};
    return QRgba64::fromRgba64(p[0], p[1], p[2], p[3]);
}

struct TiffCase {
    const char* name;
    PixelFormat format;
    PixelFormat decodedAs;  // what our decoder gives back
};

void PrintTo(const TiffCase& row, std::ostream* os) { *os << row.name; }

class TiffRoundTrip : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffRoundTrip, ImageMagickAndOurDecoderReadTheSamplesBack) {
    const TiffCase& c = GetParam();
    Pixmap source = c.format == PixelFormat::Indexed8 ? indexedWithTwoClearEntries()
                                                      : patterned(c.format);
    if (c.format == PixelFormat::Indexed8)
        for (Rgba& e : source.palette)
            e.a = 255;
    source.iccProfile = Bytes(600, 0);  // not a valid profile; carried as bytes all the same
    for (std::size_t i = 0; i < source.iccProfile.size(); ++i)
        source.iccProfile[i] = static_cast<std::uint8_t>(i * 7);

    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeTiff, source, dir, "out.tiff");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(identify(path, "%C"), "LZW");

    Pixmap ours;
    ASSERT_EQ(decodeTiff(readFile(path), ours), Status::Ok);
    EXPECT_EQ(ours.format, c.decodedAs);
    EXPECT_EQ(ours.iccProfile, source.iccProfile);
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, c.decodedAs, expected), Status::Ok);
    ASSERT_EQ(ours.width, source.width);
    const std::size_t rowBytes = std::size_t{source.width} * bytesPerPixel(c.decodedAs);
    for (std::uint32_t y = 0; y < source.height; ++y)
        ASSERT_EQ(std::memcmp(ours.row(y), expected.row(y), rowBytes), 0) << "row " << y;

    const QImage magick = readWithImageMagick(path);
    if (magick.isNull())
        GTEST_SKIP() << "ImageMagick could not be run";
    ASSERT_EQ(magick.width(), static_cast<int>(source.width));
    ASSERT_EQ(magick.height(), static_cast<int>(source.height));
    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const QRgba64 want = expected16(source, x, y);
            const QRgba64 got = magick.pixelColor(static_cast<int>(x), static_cast<int>(y)).rgba64();
            ASSERT_EQ(got.alpha(), want.alpha()) << x << "," << y;
            if (want.alpha() == 0)
                continue;
            ASSERT_EQ(got.red(), want.red()) << x << "," << y;
            ASSERT_EQ(got.green(), want.green()) << x << "," << y;
            ASSERT_EQ(got.blue(), want.blue()) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, TiffRoundTrip,
    ::testing::Values(TiffCase{"Gray8", PixelFormat::Gray8, PixelFormat::Gray8},
                      TiffCase{"GrayAlpha8", PixelFormat::GrayAlpha8, PixelFormat::GrayAlpha8},
                      TiffCase{"Rgb8", PixelFormat::Rgb8, PixelFormat::Rgb8},
                      TiffCase{"Rgba8", PixelFormat::Rgba8, PixelFormat::Rgba8},
                      TiffCase{"Gray16", PixelFormat::Gray16, PixelFormat::Gray16},
                      TiffCase{"Rgb16", PixelFormat::Rgb16, PixelFormat::Rgb16},
                      TiffCase{"Rgba16", PixelFormat::Rgba16, PixelFormat::Rgba16},
                      TiffCase{"Palette", PixelFormat::Indexed8, PixelFormat::Indexed8}),
    CaseName{});

// Noise leaves LZW few repeats, so its code table fills and is cleared many times per strip,
// and the codes reach every width; smooth rows run long strings through the predictor. A single
// row of 17 MB is one strip that fills the table more than 4095 times, which the coder's
// numbering of its tables must survive. Every sample must come back, through libtiff and through
// ImageMagick.
TEST(TiffEncoder, FullCodeTablesAndEveryCodeWidthReadBack) {
    const struct {
        const char* name;
        PixelFormat format;
        bool noise;
        std::uint32_t width, height;
    } cases[] = {{"noise rgb", PixelFormat::Rgb8, true, 301, 219},
                 {"noise rgba 16-bit", PixelFormat::Rgba16, true, 301, 219},
                 {"smooth grey", PixelFormat::Gray8, false, 301, 219},
                 {"noise in one strip of 17 MB", PixelFormat::Rgba16, true, 2'200'000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap source = patterned(c.format, c.width, c.height);
        std::uint32_t state = 7;
        if (c.noise)
            for (std::uint32_t y = 0; y < source.height; ++y)
                for (std::size_t i = 0; i < source.stride; ++i) {
                    state = state * 1664525u + 1013904223u;
                    source.row(y)[i] = static_cast<std::uint8_t>(state >> 24);
                }
        QTemporaryDir dir;
        const std::string path = encodeToFile(encodeTiff, source, dir, "out.tiff");
        ASSERT_FALSE(path.empty());
        Pixmap ours;
        ASSERT_EQ(decodeTiff(readFile(path), ours), Status::Ok);
        ASSERT_EQ(ours.format, c.format);
        int wrongRows = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            wrongRows += std::memcmp(ours.row(y), source.row(y), source.stride) != 0;
        EXPECT_EQ(wrongRows, 0);

        const QImage magick = readWithImageMagick(path);
        if (magick.isNull())
            continue;
        Pixmap wide;
        ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba16, wide), Status::Ok);
        int wrongPixels = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x) {
                const auto* p = reinterpret_cast<const std::uint16_t*>(wide.row(y)) + 4 * std::size_t{x};
                wrongPixels += magick.pixelColor(static_cast<int>(x), static_cast<int>(y)).rgba64() !=
                               QRgba64::fromRgba64(p[0], p[1], p[2], p[3]);
            }
        EXPECT_EQ(wrongPixels, 0);
    }
}

// BMP keeps 8-bit grey as a palette of rising greys; TIFF gets grey samples, each the grey its
// index named. A quantizer's greys (in no order), a palette with one colour and a ramp that
// carries an RGB profile stay palettes.
TEST(TiffEncoder, GreyRampPaletteIsWrittenAsGrey) {
    const struct {
        const char* name;
        std::vector<Rgba> palette;
        PixelFormat expected;
        bool profile = false;
    } cases[] = {{"grey ramp", {}, PixelFormat::Gray8},
                 {"grey ramp with an RGB profile", {}, PixelFormat::Indexed8, true},
                 {"four rising greys",
                  {{0, 0, 0, 255}, {90, 90, 90, 255}, {200, 200, 200, 255}, {255, 255, 255, 255}},
                  PixelFormat::Gray8},
                 {"greys out of order",
                  {{200, 200, 200, 255}, {0, 0, 0, 255}, {90, 90, 90, 255}, {255, 255, 255, 255}},
                  PixelFormat::Indexed8},
                 {"greys and one colour",
                  {{0, 0, 0, 255}, {90, 90, 91, 255}, {200, 200, 200, 255}},
                  PixelFormat::Indexed8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap source = makePixmap(37, 11, PixelFormat::Indexed8);
        source.palette = c.palette;
        if (source.palette.empty())
            for (int i = 0; i < 256; ++i)
                source.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                          static_cast<std::uint8_t>(i), 255});
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x)
                source.row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 3) % source.palette.size());
        if (c.profile) {
            source.iccProfile.assign(128, 0);
            std::memcpy(source.iccProfile.data() + 16, "RGB ", 4);
        }
        QTemporaryDir dir;
        const std::string path = encodeToFile(encodeTiff, source, dir, "grey.tiff");
        ASSERT_FALSE(path.empty());
        Pixmap back;
        ASSERT_EQ(decodeTiff(readFile(path), back), Status::Ok);
        ASSERT_EQ(back.format, c.expected);
        int wrong = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x) {
                const Rgba want = source.palette[source.row(y)[x]];
                const std::uint8_t got = back.row(y)[x];
                wrong += back.format == PixelFormat::Gray8 ? got != want.r
                                                           : back.palette[got].g != want.g;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(TiffEncoder, PaletteWithClearEntriesBecomesRgba) {
    const Pixmap source = indexedWithTwoClearEntries();
    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeTiff, source, dir, "clear.tiff");
    ASSERT_FALSE(path.empty());
    Pixmap back;
    ASSERT_EQ(decodeTiff(readFile(path), back), Status::Ok);
    ASSERT_EQ(back.format, PixelFormat::Rgba8);
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);
    for (std::uint32_t y = 0; y < source.height; ++y)
        ASSERT_EQ(std::memcmp(back.row(y), expected.row(y), source.width * 4u), 0);
}

TEST(TiffEncoder, WritesAfterWhatTheStreamAlreadyHoldsAndLeavesItOpen) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("offset.bin").toStdString();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("prefix", f);
    const Pixmap image = patterned(PixelFormat::Rgb8);
    ASSERT_EQ(encodeTiff(image, f), Status::Ok);
    EXPECT_GE(std::fputs("!", f), 0);  // still open and usable
    std::fclose(f);
    Bytes bytes = readFile(path);
    ASSERT_GT(bytes.size(), 7u);
    EXPECT_EQ(bytes.back(), '!');
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "prefix");
    Pixmap back;
    ASSERT_EQ(decodeTiff(Bytes(bytes.begin() + 6, bytes.end() - 1), back), Status::Ok);
    EXPECT_EQ(std::memcmp(back.row(5), image.row(5), image.width * 3u), 0);
}

// A little-endian TIFF of one 8-bit grey strip, with fields that a test may spoil.
struct TiffFields {
    std::uint32_t width = 4, height = 4;
    std::uint32_t stripOffset = 0;  // 0: just after the directory
    std::uint32_t stripBytes = 16;
    std::uint32_t pixelBytes = 16;  // how many pixel bytes are actually there
    std::uint16_t bits = 8;
    std::uint32_t tile = 0;  // 0: one strip; otherwise one square tile of this size
    std::uint16_t orientation = 0;  // 0: no tag
    std::uint16_t photometric = 1;  // min-is-black
    std::uint16_t samples = 1;
    std::uint16_t extraSample = 0;  // 0: no tag; otherwise the kind of the one extra sample
};

Bytes buildTiff(const TiffFields& f) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t entryCount =
        (f.tile == 0 ? 9 : 10) + (f.orientation ? 1 : 0) + (f.extraSample ? 1 : 0);
    const std::uint32_t dataAt = 8 + 2 + entryCount * 12 + 4;
    const std::uint32_t offset = f.stripOffset ? f.stripOffset : dataAt;
    std::vector<Entry> entries = {
        {256, 4, 1, f.width},
        {257, 4, 1, f.height},
        {258, 3, 1, f.bits},
        {259, 3, 1, 1},  // no compression
        {262, 3, 1, f.photometric},
        {277, 3, 1, f.samples},
    };
    if (f.tile == 0)
        entries.insert(entries.end(),
                       {{273, 4, 1, offset}, {278, 4, 1, f.height}, {279, 4, 1, f.stripBytes}});
    else
        entries.insert(entries.end(), {{322, 4, 1, f.tile}, {323, 4, 1, f.tile},
                                       {324, 4, 1, offset}, {325, 4, 1, f.stripBytes}});
    if (f.orientation)
        entries.push_back({274, 3, 1, f.orientation});
    if (f.extraSample)
        entries.push_back({338, 3, 1, f.extraSample});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&b](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(entries.size(), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    put(0, 4);
    for (std::uint32_t i = 0; i < f.pixelBytes; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 16));
    return b;
}

TEST(TiffDecoder, HandMadeFileDecodes) {
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff({}), p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray8);
    EXPECT_EQ(p.row(0)[1], 16);
    EXPECT_EQ(p.row(3)[3], 240);
}

TEST(TiffDecoder, OrientationTagIsAppliedToThePixels) {
    // Stored 4 wide, 2 high, tagged "row 0 on the right, column 0 at the top".
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff({.width = 4, .height = 2, .stripBytes = 8, .pixelBytes = 8,
                                    .orientation = 6}),
                         p),
              Status::Ok);
    ASSERT_EQ(p.width, 2u);
    ASSERT_EQ(p.height, 4u);
    EXPECT_EQ(p.row(0)[1], 0);    // stored row 0, column 0
    EXPECT_EQ(p.row(0)[0], 64);   // stored row 1, column 0
    EXPECT_EQ(p.row(3)[0], 112);  // stored row 1, column 3
}

TEST(TiffDecoder, AlphaThatTheSamplesLeaveNoRoomForIsIgnored) {
    // Three samples per pixel, all taken by RGB, yet a tag claims an alpha sample beyond them.
    Pixmap p;
    const Status s = decodeTiff(buildTiff({.stripBytes = 48, .pixelBytes = 48, .photometric = 2,
                                           .samples = 3, .extraSample = 2}),
                                p);
    ASSERT_EQ(s, Status::Ok);
    EXPECT_EQ(p.format, PixelFormat::Rgb8);
}

struct BrokenTiff {
    const char* name;
    TiffFields fields;
    Status expected;
};

void PrintTo(const BrokenTiff& row, std::ostream* os) { *os << row.name; }

class TiffBroken : public ::testing::TestWithParam<BrokenTiff> {};

TEST_P(TiffBroken, IsRefused) {
    Pixmap p;
    EXPECT_EQ(decodeTiff(buildTiff(GetParam().fields), p), GetParam().expected);
    EXPECT_EQ(p.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, TiffBroken,
    ::testing::Values(
        BrokenTiff{"StripOffsetPastTheEnd", {.stripOffset = 1u << 20}, Status::CorruptData},
        BrokenTiff{"StripLongerThanTheFile", {.pixelBytes = 7}, Status::CorruptData},
        BrokenTiff{"StripShorterThanItsRows", {.stripBytes = 5, .pixelBytes = 5},
                   Status::CorruptData},
        // 1,000,000 x 1,000,000 in a file of 150 bytes: refused before anything is allocated.
        BrokenTiff{"BeyondPixelLimit", {.width = 1000000, .height = 1000000}, Status::TooLarge},
        // One tile of 65536 x 65536 samples for a 4 x 4 image: 4 GiB to allocate for 16 pixels.
        BrokenTiff{"TileFarLargerThanTheImage", {.tile = 65536}, Status::TooLarge},
        BrokenTiff{"ZeroWidth", {.width = 0}, Status::CorruptData}),
    CaseName{});

TEST(TiffDecoder, GarbageIsNotATiff) {
    Pixmap p;
    EXPECT_NE(decodeTiff(Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, p), Status::Ok);
    EXPECT_NE(decodeTiff(Bytes{'M', 'M'}, p), Status::Ok);
}

}  // namespace
}  // namespace zimg
