// The BMP encoder turns the common layouts into file rows itself; each must agree with the
// general conversion that the rarer layouts still go through.
#include "codec_files.h"
#include "codecs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <string>

namespace zimg {
namespace {

// make builds a fresh source each run, so a case that edits its picture starts from its own copy.
struct BmpLayoutCase {
    const char* name;
    std::function<Pixmap()> make;
};

void PrintTo(const BmpLayoutCase& row, std::ostream* os) { *os << row.name; }

class BmpLayout : public ::testing::TestWithParam<BmpLayoutCase> {};

// The expected pixels are the source converted to Rgba8 by convertPixmap; the decoded file goes
// through the same conversion, so whatever path encodeBmp takes for a layout must match the
// general one.
TEST_P(BmpLayout, ReadsBackAsTheGeneralConversionShowsIt) {
    const Pixmap source = GetParam().make();
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty path means fopen or encodeBmp failed.
    const std::string path = encodeToFile(encodeBmp, source, dir, "out.bmp");
    ASSERT_FALSE(path.empty());
    Pixmap decoded;
    ASSERT_EQ(decodeBmp(readFile(path), decoded), Status::Ok);
    Pixmap back;
    ASSERT_EQ(convertPixmap(decoded, PixelFormat::Rgba8, back), Status::Ok);
    // Sizes are checked first so the loop below never reads rows beyond either pixmap.
    ASSERT_EQ(back.width, source.width);
    ASSERT_EQ(back.height, source.height);
    // Stops at the first differing pixel, printing both as r,g,b,a.
    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x)
            ASSERT_EQ(pixelOf(back, x, y), pixelOf(expected, x, y))
                << "at " << x << "," << y << ": " << describe(pixelOf(back, x, y))
                << " instead of " << describe(pixelOf(expected, x, y));
}

// CaseName{} names each instance after its row, for example
// Encoder/BmpLayout.ReadsBackAsTheGeneralConversionShowsIt/Gray.
INSTANTIATE_TEST_SUITE_P(
    Encoder, BmpLayout,
    ::testing::Values(
        BmpLayoutCase{"Rgb", [] { return patterned(PixelFormat::Rgb8); }},
        BmpLayoutCase{"RgbaPartlyClear", [] { return patterned(PixelFormat::Rgba8); }},
        BmpLayoutCase{"RgbaOpaque",
                      [] {
                          // The RgbaPartlyClear pattern with byte 3 of every 4-byte pixel forced
                          // to 255, so the whole picture is opaque.
                          Pixmap p = patterned(PixelFormat::Rgba8);
                          for (std::uint32_t y = 0; y < p.height; ++y)
                              for (std::uint32_t x = 0; x < p.width; ++x)
                                  p.row(y)[4 * x + 3] = 255;
                          return p;
                      }},
        BmpLayoutCase{"Gray", [] { return patterned(PixelFormat::Gray8); }},
        BmpLayoutCase{"GrayAlpha", [] { return patterned(PixelFormat::GrayAlpha8); }},
        BmpLayoutCase{"RgbSixteenBit", [] { return patterned(PixelFormat::Rgb16); }},
        BmpLayoutCase{"IndexedTwoClearEntries", indexedWithTwoClearEntries},
        BmpLayoutCase{"IndexedPastItsPalette",
                      [] {
                          // Indices still run 0 to 4, but only three opaque entries remain, so
                          // indices 3 and 4 point past the palette.
                          Pixmap p = indexedWithTwoClearEntries();
                          p.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}};
                          return p;
                      }}),
    CaseName{});

}  // namespace
}  // namespace zimg
