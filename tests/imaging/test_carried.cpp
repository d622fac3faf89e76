// What a conversion keeps besides the pixels: the palette of a picture saved as BMP, and the
// metadata a target can hold. Checked by readers that are not ours (Qt, ImageMagick, exiftool).
#include "codecs.h"
#include "formats.h"
#include "imaging.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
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

// ---------------------------------------------------------------------------------------------
// Metadata, through the flat API as a conversion runs it, checked with exiftool.

struct Run {
    int exitCode = -1;
    std::string out;
};

Run run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000))
        return {};
    return {p.exitCode(), p.readAllStandardOutput().toStdString()};
}

bool exiftoolRuns() {
    return run("/usr/bin/exiftool", {"-ver"}).exitCode == 0;
}

// "Tag: value" lines for the named tags (numbers as numbers), one per tag found.
std::string tagsOf(const std::string& path, const QStringList& tags) {
    QStringList arguments = {"-s", "-n", "-G0"};
    for (const QString& t : tags)
        arguments << "-" + t;
    arguments << QString::fromStdString(path);
    return run("/usr/bin/exiftool", arguments).out;
}

Status convertFile(const std::string& from, const std::string& to, const ClassId& encoder) {
    Image* image = nullptr;
    if (Status s = loadImageFromFile(from, &image); s != Status::Ok)
        return s;
    const Status s = saveImageToFile(image, to, encoder);
    disposeImage(image);
    return s;
}

class Metadata : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startup(&m_token), Status::Ok);
        if (!exiftoolRuns())
            GTEST_SKIP() << "exiftool could not be run";
    }
    void TearDown() override { shutdown(m_token); }
    Token m_token = 0;
    QTemporaryDir m_dir;
};

// A camera JPEG, 40 x 20 as stored, to be shown turned a quarter (orientation 6), with camera,
// date, exposure and GPS tags, a thumbnail and an XMP title that repeats the orientation.
std::string cameraJpeg(const QTemporaryDir& dir) {
    Pixmap p;
    EXPECT_EQ(allocatePixmap(p, 40, 20, PixelFormat::Rgb8), Status::Ok);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t* o = p.row(y) + 3 * x;
            o[0] = static_cast<std::uint8_t>(x * 6);
            o[1] = static_cast<std::uint8_t>(y * 12);
            o[2] = 90;
        }
    const std::string plain = writeWith(encodeJpeg, p, dir, "plain.jpg");
    const std::string thumb = writeWith(encodeJpeg, p, dir, "thumb.jpg");
    const std::string camera = dir.filePath("camera.jpg").toStdString();
    const Run r = run("/usr/bin/exiftool",
                      {"-n", "-Orientation=6", "-Make=Zelvo", "-Model=Test Camera",
                       "-DateTimeOriginal=2024:05:06 07:08:09", "-ExposureTime=0.004",
                       "-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-ExifImageWidth=40",
                       "-ExifImageHeight=20", "-XMP-dc:Title=Harbour", "-XMP-tiff:Orientation=6",
                       "-ThumbnailImage<=" + QString::fromStdString(thumb), "-o",
                       QString::fromStdString(camera), QString::fromStdString(plain)});
    EXPECT_EQ(r.exitCode, 0);
    return camera;
}

TEST_F(Metadata, CameraTagsAndXmpGoWithThePixelsTurnedUpright) {
    const std::string source = cameraJpeg(m_dir);
    const QStringList tags = {"Orientation", "Make", "Model", "DateTimeOriginal", "ExposureTime",
                              "EXIF:GPSLatitude", "ExifImageWidth", "ExifImageHeight",
                              "ThumbnailImage", "XMP:Title", "XMP:Orientation"};
    ASSERT_NE(tagsOf(source, tags).find("ThumbnailImage"), std::string::npos);

    const std::string everything =
        "[EXIF]          Orientation                     : 1\n"
        "[EXIF]          Make                            : Zelvo\n"
        "[EXIF]          Model                           : Test Camera\n"
        "[EXIF]          DateTimeOriginal                : 2024:05:06 07:08:09\n"
        "[EXIF]          ExposureTime                    : 0.004\n"
        "[EXIF]          GPSLatitude                     : 48.5\n"
        "[EXIF]          ExifImageWidth                  : 20\n"
        "[EXIF]          ExifImageHeight                 : 40\n"
        "[XMP]           Title                           : Harbour\n"
        "[XMP]           Orientation                     : 1\n";
    struct Row {
        const char* name;
        ClassId encoder;
        std::string expected;
    };
    const Row rows[] = {
        {"out.jpg", kJpegEncoder, everything},
        {"out.png", kPngEncoder, everything},
        // TIFF keeps the XMP; its EXIF directory is not written.
        {"out.tiff", kTiffEncoder,
         "[EXIF]          Orientation                     : 1\n"
         "[XMP]           Title                           : Harbour\n"
         "[XMP]           Orientation                     : 1\n"},
        // BMP and GIF hold neither.
        {"out.bmp", kBmpEncoder, ""},
        {"out.gif", kGifEncoder, ""},
    };
    for (const Row& row : rows) {
        const std::string out = m_dir.filePath(row.name).toStdString();
        ASSERT_EQ(convertFile(source, out, row.encoder), Status::Ok) << row.name;
        EXPECT_EQ(tagsOf(out, tags), row.expected) << row.name;
        Image* image = nullptr;
        ASSERT_EQ(loadImageFromFile(out, &image), Status::Ok) << row.name;
        ImageInfo info;
        EXPECT_EQ(getImageInfo(image, &info), Status::Ok);
        EXPECT_EQ(info.width, 20u) << row.name;  // turned once, by us, and not again
        disposeImage(image);
    }
}

TEST_F(Metadata, PngColourChunksStayWithAPng) {
    // gAMA, cHRM and sRGB together, on a palette picture.
    const std::string source =
        std::string(ZELVO_TESTDATA_DIR) + "/png/wuffs/bricks-dither.png";
    const QStringList tags = {"PNG:Gamma", "PNG:WhitePointX", "PNG:RedX", "PNG:SRGBRendering"};
    const std::string before = tagsOf(source, tags);
    ASSERT_NE(before.find("Gamma"), std::string::npos);
    ASSERT_NE(before.find("WhitePointX"), std::string::npos);
    ASSERT_NE(before.find("SRGBRendering"), std::string::npos);

    const std::string png = m_dir.filePath("out.png").toStdString();
    ASSERT_EQ(convertFile(source, png, kPngEncoder), Status::Ok);
    EXPECT_EQ(tagsOf(png, tags), before);
    // A JPEG has no place for them.
    const std::string jpeg = m_dir.filePath("out.jpg").toStdString();
    ASSERT_EQ(convertFile(source, jpeg, kJpegEncoder), Status::Ok);
    EXPECT_EQ(tagsOf(jpeg, tags), "");
}

TEST_F(Metadata, ExifOfAPngKeepsItsTagsAndLosesItsThumbnail) {
    // No reader we know applies a PNG's orientation, so it travels unchanged.
    const std::string source = std::string(ZELVO_TESTDATA_DIR) + "/png/pngsuite/exif2c08.png";
    const QStringList tags = {"EXIF:all"};
    const std::string before = tagsOf(source, tags);
    ASSERT_NE(before.find("ThumbnailImage"), std::string::npos);
    std::string expected;
    for (const QString& line : QString::fromStdString(before).split('\n', Qt::SkipEmptyParts))
        if (!line.contains("Thumbnail"))
            expected += line.toStdString() + "\n";
    for (const char* name : {"out.png", "out.jpg"}) {
        const std::string out = m_dir.filePath(name).toStdString();
        ASSERT_EQ(convertFile(source, out, std::string(name) == "out.png" ? kPngEncoder
                                                                          : kJpegEncoder),
                  Status::Ok);
        EXPECT_EQ(tagsOf(out, tags), expected) << name;
    }
}

}  // namespace
}  // namespace zimg
