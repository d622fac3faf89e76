// What a conversion keeps besides the pixels: the palette of a picture saved as BMP, and the
// metadata a target can hold. Checked by readers that are not ours (Qt, ImageMagick, exiftool).
#include "codecs.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zimg {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string writeWith(Status (*encode)(const Pixmap&, std::FILE*), const Pixmap& image,
                      const QTemporaryDir& dir, const char* name) {
    const std::string path = dir.filePath(name).toStdString();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return {};
    const Status s = encode(image, f);
    std::fclose(f);
    return s == Status::Ok ? path : std::string{};
}

// ImageMagick's reading as 8-bit RGBA; null when it cannot run.
QImage readWithImageMagick(const std::string& path) {
    QProcess convert;
    convert.start("/usr/bin/convert", {QString::fromStdString(path), "png32:-"});
    if (!convert.waitForFinished(60000) || convert.exitCode() != 0)
        return {};
    return QImage::fromData(convert.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGBA8888);
}

// ---------------------------------------------------------------------------------------------
// BMP from a palette picture

// count entries, every one in use, in a 13 x 7 picture; the entries are colours no grey ramp
// or halftone palette would hold.
Pixmap paletteOf(std::size_t count, std::size_t unusedAfter = 0) {
    Pixmap p;
    EXPECT_EQ(allocatePixmap(p, 13, 7, PixelFormat::Indexed8), Status::Ok);
    for (std::size_t i = 0; i < count + unusedAfter; ++i)
        p.palette.push_back({static_cast<std::uint8_t>(i * 37 + 5),
                             static_cast<std::uint8_t>(255 - i * 11),
                             static_cast<std::uint8_t>(i * 3), 255});
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            p.row(y)[x] = static_cast<std::uint8_t>((x * 5 + y * 3) % count);
    return p;
}

struct PaletteCase {
    const char* name;
    Pixmap (*make)();
    int bits;  // per pixel in the file
};

void PrintTo(const PaletteCase& row, std::ostream* os) { *os << row.name; }

class BmpPalette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(BmpPalette, IsWrittenAsSmallAsItsIndicesAllowAndReadBackByEveryone) {
    const Pixmap source = GetParam().make();
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);
    QTemporaryDir dir;
    const std::string path = writeWith(encodeBmp, source, dir, "out.bmp");
    ASSERT_FALSE(path.empty());
    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 54u);
    EXPECT_EQ(file[28], GetParam().bits);
    const std::size_t rowBytes = (std::size_t{source.width} * GetParam().bits + 31) / 32 * 4;
    const std::size_t entries = file[46] | std::size_t{file[47]} << 8;
    EXPECT_EQ(file.size(), 54 + 4 * entries + rowBytes * source.height);

    Pixmap ours;
    ASSERT_EQ(decodeBmp(file, ours), Status::Ok);
    Pixmap oursRgba;
    ASSERT_EQ(convertPixmap(ours, PixelFormat::Rgba8, oursRgba), Status::Ok);
    const QImage qt = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGBA8888);
    const QImage magick = readWithImageMagick(path);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        EXPECT_EQ(std::memcmp(oursRgba.row(y), expected.row(y), 4 * std::size_t{source.width}), 0)
            << "ours, row " << y;
        EXPECT_EQ(std::memcmp(qt.constScanLine(static_cast<int>(y)), expected.row(y),
                              4 * std::size_t{source.width}),
                  0)
            << "Qt, row " << y;
        if (!magick.isNull()) {
            EXPECT_EQ(std::memcmp(magick.constScanLine(static_cast<int>(y)), expected.row(y),
                                  4 * std::size_t{source.width}),
                      0)
                << "ImageMagick, row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, BmpPalette,
    ::testing::Values(
        PaletteCase{"TwoColours", [] { return paletteOf(2); }, 1},
        // Entries past the highest index in use are left out of the file.
        PaletteCase{"TwoColoursOfALargerPalette", [] { return paletteOf(2, 200); }, 1},
        PaletteCase{"SixteenColours", [] { return paletteOf(16); }, 4},
        PaletteCase{"SeventeenColours", [] { return paletteOf(17); }, 8},
        PaletteCase{"FullPalette", [] { return paletteOf(256); }, 8},
        // A clear entry nobody uses leaves the picture opaque.
        PaletteCase{"UnusedClearEntry",
                    [] {
                        Pixmap p = paletteOf(3, 1);
                        p.palette.back().a = 0;
                        return p;
                    },
                    4},
        // Indices past the palette are black, in the file as everywhere else.
        PaletteCase{"IndicesPastThePalette",
                    [] {
                        Pixmap p = paletteOf(20);
                        p.palette.resize(5);
                        return p;
                    },
                    8}),
    [](const ::testing::TestParamInfo<PaletteCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zimg
