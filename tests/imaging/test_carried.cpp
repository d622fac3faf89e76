// What a conversion keeps besides the pixels: the palette of a picture saved as BMP, and the
// metadata a target can hold. Checked by readers that are not ours (Qt, ImageMagick, exiftool).
#include "codecs.h"
#include "core/exif.h"
#include "host_tool.h"
#include "zimg/imaging.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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

// ImageMagick's reading of the colours as 8-bit RGBA, opaque; null when it cannot run. Its alpha
// is not asked for: the files read here have none, and ImageMagick 6.9.11 gives 1-bit BMPs an alpha
// channel it leaves unset, so that some pixels come out clear or not from one run to the next.
QImage readWithImageMagick(const std::string& path) {
    const host_tool::Result convert =
        host_tool::run("/usr/bin/convert",
                       {host_tool::path(QString::fromStdString(path)), "-alpha", "off", "png24:-"});
    if (convert.exitCode != 0)
        return {};
    return QImage::fromData(convert.out, "PNG")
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
    std::string err;
};

Run run(const QString& program, const QStringList& arguments) {
    const host_tool::Result r = host_tool::run(program, arguments);
    return {r.exitCode, r.out.toStdString(), r.err.toStdString()};
}

// A file's path as the host's tools take it.
QString toolPath(const std::string& path) {
    return host_tool::path(QString::fromStdString(path));
}

bool exiftoolRuns() {
    return run("/usr/bin/exiftool", {"-ver"}).exitCode == 0;
}

// "[group] Tag: value" lines for the named tags (numbers as numbers), one per tag found; the
// group is the kind of metadata, or with directories the directory a tag was found in.
std::string tagsOf(const std::string& path, const QStringList& tags, bool directories = false) {
    QStringList arguments = {"-s", "-n", directories ? "-G1" : "-G0"};
    for (const QString& t : tags)
        arguments << "-" + t;
    arguments << toolPath(path);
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

// 40 x 20 pixels, as a camera stores them before it records a turn.
Pixmap cameraPixels() {
    Pixmap p;
    EXPECT_EQ(allocatePixmap(p, 40, 20, PixelFormat::Rgb8), Status::Ok);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t* o = p.row(y) + 3 * x;
            o[0] = static_cast<std::uint8_t>(x * 6);
            o[1] = static_cast<std::uint8_t>(y * 12);
            o[2] = 90;
        }
    return p;
}

// The tags a camera writes, to be shown turned a quarter (orientation 6), given to a copy of
// plain by exiftool, which puts each where the file's format keeps it.
std::string withCameraTags(const std::string& plain, const std::string& camera,
                           const QStringList& more = {}) {
    QStringList arguments = {"-n", "-Orientation=6", "-Make=Zelvo", "-Model=Test Camera",
                             "-DateTimeOriginal=2024:05:06 07:08:09", "-ExposureTime=0.004",
                             "-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-InteropIndex=R98"};
    arguments << more << "-o" << toolPath(camera) << toolPath(plain);
    const Run r = run("/usr/bin/exiftool", arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return camera;
}

// A camera JPEG with camera, date, exposure and GPS tags, a thumbnail and an XMP title that
// repeats the orientation.
std::string cameraJpeg(const QTemporaryDir& dir) {
    const Pixmap p = cameraPixels();
    const std::string plain = writeWith(encodeJpeg, p, dir, "plain.jpg");
    const std::string thumb = writeWith(encodeJpeg, p, dir, "thumb.jpg");
    return withCameraTags(plain, dir.filePath("camera.jpg").toStdString(),
                          {"-ExifImageWidth=40", "-ExifImageHeight=20", "-XMP-dc:Title=Harbour",
                           "-XMP-tiff:Orientation=6", "-ThumbnailImage<=" + toolPath(thumb)});
}

TEST_F(Metadata, CameraTagsAndXmpGoWithThePixelsTurnedUpright) {
    const std::string source = cameraJpeg(m_dir);
    const QStringList tags = {"Orientation", "Make", "Model", "DateTimeOriginal", "ExposureTime",
                              "EXIF:GPSLatitude", "ExifImageWidth", "ExifImageHeight",
                              "ThumbnailImage", "XMP:Title", "XMP:Orientation"};
    ASSERT_NE(tagsOf(source, tags).find("ThumbnailImage"), std::string::npos);

    // The expected listing without the lines that name a tag.
    const auto withoutLines = [](const std::string& listing, const std::string& tag) {
        std::string kept;
        std::size_t from = 0;
        while (from < listing.size()) {
            const std::size_t end = listing.find('\n', from) + 1;
            const std::string line = listing.substr(from, end - from);
            if (line.find(tag) == std::string::npos)
                kept += line;
            from = end;
        }
        return kept;
    };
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
        // TIFF has tags of its own for the pixel size.
        {"out.tiff", kTiffEncoder, withoutLines(everything, "ExifImage")},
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

// Camera tags from JPEGs and TIFFs of either byte order land in the directory each belongs to in
// every target: the main directory (IFD0), the EXIF directory and the GPS directory. A TIFF
// target gets nothing that describes the pixels of a JPEG instead of its own.
TEST_F(Metadata, CameraTagsLandInTheirOwnDirectoriesFromAndIntoTiff) {
    const Pixmap pixels = cameraPixels();
    const std::string plainJpeg = writeWith(encodeJpeg, pixels, m_dir, "plain.jpg");
    const std::string plainTiff = writeWith(encodeTiff, pixels, m_dir, "plain.tif");
    const std::string plainTiffMm = m_dir.filePath("plain-mm.tif").toStdString();
    ASSERT_EQ(run("/usr/bin/tiffcp", {"-B", toolPath(plainTiff), toolPath(plainTiffMm)}).exitCode,
              0);
    const auto at = [this](const char* name) { return m_dir.filePath(name).toStdString(); };
    const std::string sources[] = {
        withCameraTags(plainJpeg, at("camera.jpg")),
        withCameraTags(plainJpeg, at("camera-mm.jpg"), {"-ExifByteOrder=Big-endian"}),
        withCameraTags(plainTiff, at("camera.tif")),
        withCameraTags(plainTiffMm, at("camera-mm.tif")),
    };
    const QStringList placed = {"IFD0:Orientation",     "IFD0:Make",
                                "IFD0:Model",           "ExifIFD:DateTimeOriginal",
                                "ExifIFD:ExposureTime", "GPS:GPSLatitude"};
    const std::string expected =
        "[IFD0]          Orientation                     : 1\n"
        "[IFD0]          Make                            : Zelvo\n"
        "[IFD0]          Model                           : Test Camera\n"
        "[ExifIFD]       DateTimeOriginal                : 2024:05:06 07:08:09\n"
        "[ExifIFD]       ExposureTime                    : 0.004\n"
        "[GPS]           GPSLatitude                     : 48.5\n";
    // JPEG's own: how its samples are ordered and compressed, its size, the DCF rules it follows.
    const QStringList jpegOnly = {"ExifIFD:ComponentsConfiguration", "ExifIFD:ExifImageWidth",
                                  "ExifIFD:ExifImageHeight",         "InteropIFD:InteropIndex",
                                  "IFD0:YCbCrPositioning",           "IFD1:all"};
    ASSERT_NE(tagsOf(sources[0], jpegOnly, true), "");

    struct Target {
        const char* extension;
        ClassId encoder;
    };
    const Target targets[] = {{"jpg", kJpegEncoder}, {"png", kPngEncoder}, {"tif", kTiffEncoder}};
    for (const std::string& source : sources) {
        for (const Target& target : targets) {
            const std::string out = source + ".out." + target.extension;
            SCOPED_TRACE(out);
            ASSERT_EQ(convertFile(source, out, target.encoder), Status::Ok);
            EXPECT_EQ(tagsOf(out, placed, true), expected);

            Image* image = nullptr;
            ASSERT_EQ(loadImageFromFile(out, &image), Status::Ok);
            ImageInfo info;
            EXPECT_EQ(getImageInfo(image, &info), Status::Ok);
            EXPECT_EQ(info.width, 20u);  // turned once, by us, and not again
            if (target.encoder != kTiffEncoder) {
                disposeImage(image);
                continue;
            }
            EXPECT_EQ(tagsOf(out, jpegOnly, true), "");
            // libtiff reads the file without a complaint, ImageMagick sees our pixels.
            const auto tiffinfo = run("/usr/bin/tiffinfo", {toolPath(out)});
            EXPECT_EQ(tiffinfo.exitCode, 0);
            EXPECT_EQ(tiffinfo.err, "");
            Pixmap ours;
            ASSERT_EQ(convertPixmap(*pixmapOf(image), PixelFormat::Rgba8, ours), Status::Ok);
            disposeImage(image);
            const QImage magick = readWithImageMagick(out);
            ASSERT_FALSE(magick.isNull());
            for (std::uint32_t y = 0; y < ours.height; ++y)
                EXPECT_EQ(std::memcmp(magick.constScanLine(static_cast<int>(y)), ours.row(y),
                                      4 * std::size_t{ours.width}),
                          0)
                    << "row " << y;
        }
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

// The listing without the lines that name tag.
std::string withoutLines(const std::string& listing, const std::string& tag) {
    std::string kept;
    for (const QString& line : QString::fromStdString(listing).split('\n', Qt::SkipEmptyParts))
        if (!line.contains(QString::fromStdString(tag)))
            kept += line.toStdString() + "\n";
    return kept;
}

// exiftool's verdict on a file: its warnings, minor ones too; empty when it has none.
std::string validationOf(const std::string& path) {
    const std::string out =
        run("/usr/bin/exiftool", {"-validate", "-warning", "-a", "-s", toolPath(path)}).out;
    return withoutLines(out, "Validate");
}

TEST_F(Metadata, ExifOfAPngKeepsItsTagsAndLosesItsThumbnailAndSaysItsSize) {
    const std::string source = std::string(ZELVO_TESTDATA_DIR) + "/png/pngsuite/exif2c08.png";
    const QStringList tags = {"EXIF:all"};
    const std::string before = tagsOf(source, tags);
    ASSERT_NE(before.find("ThumbnailImage"), std::string::npos);
    ASSERT_EQ(before.find("ExifImageWidth"), std::string::npos);
    const std::string expected = withoutLines(before, "Thumbnail");
    for (const char* name : {"out.png", "out.jpg"}) {
        const std::string out = m_dir.filePath(name).toStdString();
        ASSERT_EQ(convertFile(source, out, std::string(name) == "out.png" ? kPngEncoder
                                                                          : kJpegEncoder),
                  Status::Ok);
        const std::string after = tagsOf(out, tags);
        EXPECT_EQ(withoutLines(after, "ExifImage"), expected) << name;
        // The pixel size EXIF requires of a JPEG is added, and is the output's.
        EXPECT_EQ(tagsOf(out, {"ExifImageWidth", "ExifImageHeight"}),
                  "[EXIF]          ExifImageWidth                  : 32\n"
                  "[EXIF]          ExifImageHeight                 : 32\n")
            << name;
        EXPECT_EQ(validationOf(out), "") << name;
    }
}

// The resolution a file records in its own header (or with exif, in its EXIF), read by exiftool:
// in dots per inch to a tenth ("300.0x150.0 dpi"), as an aspect ratio ("2:1") where it has no
// unit, or "none".
std::string resolutionOf(const std::string& path, bool exif = false) {
    const std::string out =
        run("/usr/bin/exiftool", {"-G1", "-s", "-n", "-File:PixelsPerMeterX",
                                  "-File:PixelsPerMeterY", "-PNG-pHYs:all", "-JFIF:XResolution",
                                  "-JFIF:YResolution", "-JFIF:ResolutionUnit", "-IFD0:XResolution",
                                  "-IFD0:YResolution", "-IFD0:ResolutionUnit", toolPath(path)})
            .out;
    std::map<std::string, double> tags;  // "group:name"
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const QString group = line.section(']', 0, 0).mid(1);
        const QString name = line.section(']', 1).section(':', 0, 0).trimmed();
        tags[(group + ":" + name).toStdString()] = line.section(':', 1).trimmed().toDouble();
    }
    const auto has = [&](const char* tag) { return tags.count(tag) > 0; };
    double x = 0, y = 0, perInch = 0;  // the unit in inches; 0 for none
    if (has("File:PixelsPerMeterX")) {
        x = tags["File:PixelsPerMeterX"], y = tags["File:PixelsPerMeterY"], perInch = 0.0254;
    } else if (has("PNG-pHYs:PixelUnits")) {
        x = tags["PNG-pHYs:PixelsPerUnitX"], y = tags["PNG-pHYs:PixelsPerUnitY"];
        perInch = tags["PNG-pHYs:PixelUnits"] == 1 ? 0.0254 : 0;
    } else if (!exif && has("JFIF:ResolutionUnit")) {
        x = tags["JFIF:XResolution"], y = tags["JFIF:YResolution"];
        const double unit = tags["JFIF:ResolutionUnit"];
        perInch = unit == 1 ? 1 : unit == 2 ? 2.54 : 0;
    } else if (has("IFD0:XResolution")) {
        x = tags["IFD0:XResolution"], y = tags["IFD0:YResolution"];
        const double unit = has("IFD0:ResolutionUnit") ? tags["IFD0:ResolutionUnit"] : 2;
        perInch = unit == 2 ? 1 : unit == 3 ? 2.54 : 0;
    }
    if (x <= 0 || y <= 0)
        return "none";
    char text[64];
    if (perInch == 0)
        std::snprintf(text, sizeof text, "%g:%g", x, y);
    else
        std::snprintf(text, sizeof text, "%.1fx%.1f dpi", x * perInch, y * perInch);
    return text;
}

// Every source's resolution lands in every target that holds one, through a whole load and save
// and through a conversion that streams; one that records none gets what readers assume.
TEST_F(Metadata, ResolutionGoesIntoEveryTargetThatHoldsOne) {
    const auto at = [this](const std::string& name) { return m_dir.filePath(QString::fromStdString(name)).toStdString(); };
    const std::string plain = writeWith(encodePng, cameraPixels(), m_dir, "plain.png");
    const auto magick = [&](const std::string& name, const QStringList& options) {
        QStringList arguments = {toolPath(plain)};
        arguments << options << toolPath(at(name));
        EXPECT_EQ(run("/usr/bin/convert", arguments).exitCode, 0) << name;
        return at(name);
    };
    const QStringList perInch = {"-units", "PixelsPerInch", "-density", "300x150"};
    const QStringList perCentimetre = {"-units", "PixelsPerCentimeter", "-density", "40"};
    const QStringList aspect = {"-units", "Undefined", "-density", "2x1"};
    const std::string exifOnly = at("exif-only.jpg");
    ASSERT_EQ(run("/usr/bin/exiftool", {"-n", "-EXIF:XResolution=300", "-EXIF:YResolution=300",
                                        "-EXIF:ResolutionUnit=2", "-o", toolPath(exifOnly),
                                        toolPath(writeWith(encodeJpeg, cameraPixels(), m_dir,
                                                           "plain.jpg"))})
                  .exitCode,
              0);

    struct Row {
        std::string source;
        std::string recorded;  // as the source says it
        std::string bmp, jpeg, png, tiff;
    };
    const std::string inch = "300.0x150.0 dpi", centimetre = "101.6x101.6 dpi";
    const Row rows[] = {
        {magick("inch.bmp", perInch), inch, inch, inch, inch, inch},
        {magick("inch.jpg", perInch), inch, inch, inch, inch, inch},
        {magick("inch.png", perInch), inch, inch, inch, inch, inch},
        {magick("inch.tif", perInch), inch, inch, inch, inch, inch},
        {magick("cm.png", perCentimetre), centimetre, centimetre, centimetre, centimetre, centimetre},
        {magick("cm.tif", perCentimetre), centimetre, centimetre, centimetre, centimetre, centimetre},
        // Pixels twice as wide as high: BMP has no way to say so but in dots per inch.
        {magick("aspect.jpg", aspect), "2:1", "96.0x48.0 dpi", "2:1", "2:1", "2:1"},
        {magick("aspect.png", aspect), "2:1", "96.0x48.0 dpi", "2:1", "2:1", "2:1"},
        // JFIF without a unit, EXIF in inches: the EXIF's is taken.
        {exifOnly, "1:1", "300.0x300.0 dpi", "300.0x300.0 dpi", "300.0x300.0 dpi", "300.0x300.0 dpi"},
        // None recorded: what readers assume where the format must say something, none where it
        // can say nothing (JPEG's 1:1 without a unit).
        {plain, "none", "96.0x96.0 dpi", "1:1", "none", "96.0x96.0 dpi"},
        {magick("plain.gif", {}), "none", "96.0x96.0 dpi", "1:1", "none", "96.0x96.0 dpi"},
    };
    struct Target {
        const char* extension;
        ClassId encoder;
        std::string Row::*expected;
    };
    const Target targets[] = {{"bmp", kBmpEncoder, &Row::bmp},
                              {"jpg", kJpegEncoder, &Row::jpeg},
                              {"png", kPngEncoder, &Row::png},
                              {"tif", kTiffEncoder, &Row::tiff},
                              {"gif", kGifEncoder, &Row::recorded}};
    for (const Row& row : rows) {
        EXPECT_EQ(resolutionOf(row.source), row.recorded) << row.source;
        for (const Target& target : targets) {
            const std::string expected = target.encoder == kGifEncoder ? "none" : row.*target.expected;
            const std::string whole = row.source + ".whole." + target.extension;
            const std::string streamed = row.source + ".streamed." + target.extension;
            ASSERT_EQ(convertFile(row.source, whole, target.encoder), Status::Ok) << whole;
            ASSERT_EQ(convertImageFile(row.source, streamed, target.encoder), Status::Ok) << streamed;
            EXPECT_EQ(resolutionOf(whole), expected) << whole;
            // A JPEG's EXIF says what its JFIF says.
            if (target.encoder == kJpegEncoder && row.source == exifOnly) {
                EXPECT_EQ(resolutionOf(whole, true), expected) << whole;
            }
            EXPECT_EQ(readFile(streamed), readFile(whole)) << streamed;
        }
    }
}

// A PNG whose EXIF records a quarter turn is turned once, as a JPEG is, through a whole load and
// through a conversion, and says so: orientation 1, its pixel size and resolution turned too.
TEST_F(Metadata, APngIsTurnedAsItsExifSays) {
    Pixmap tagged = cameraPixels();
    tagged.resolution = {300, 150, Resolution::Unit::Inch};
    const std::string plain = writeWith(encodePng, tagged, m_dir, "plain.png");
    const std::string source = m_dir.filePath("turned.png").toStdString();
    ASSERT_EQ(run("/usr/bin/exiftool", {"-n", "-Orientation=6", "-ExifImageWidth=40",
                                        "-ExifImageHeight=20", "-o", toolPath(source),
                                        toolPath(plain)})
                  .exitCode,
              0);
    Pixmap upright = cameraPixels();
    ASSERT_EQ(applyExifOrientation(upright, 6), Status::Ok);

    const std::string expectedTags = "[EXIF]          Orientation                     : 1\n"
                                     "[EXIF]          ExifImageWidth                  : 20\n"
                                     "[EXIF]          ExifImageHeight                 : 40\n";
    for (const bool streamed : {false, true}) {
        for (const auto& [name, encoder] : {std::pair{"out.png", kPngEncoder},
                                            std::pair{"out.tif", kTiffEncoder},
                                            std::pair{"out.jpg", kJpegEncoder},
                                            std::pair{"out.bmp", kBmpEncoder}}) {
            const std::string out = m_dir.filePath(name).toStdString();
            SCOPED_TRACE(out + (streamed ? " streamed" : " whole"));
            ASSERT_EQ(streamed ? convertImageFile(source, out, encoder)
                               : convertFile(source, out, encoder),
                      Status::Ok);
            EXPECT_EQ(resolutionOf(out), "150.0x300.0 dpi");
            if (encoder == kPngEncoder || encoder == kJpegEncoder) {
                EXPECT_EQ(tagsOf(out, {"EXIF:Orientation", "ExifImageWidth", "ExifImageHeight"}),
                          expectedTags);
            }
            Image* image = nullptr;
            ASSERT_EQ(loadImageFromFile(out, &image), Status::Ok);
            Pixmap ours;
            ASSERT_EQ(convertPixmap(*pixmapOf(image), PixelFormat::Rgb8, ours), Status::Ok);
            disposeImage(image);
            ASSERT_EQ(ours.width, 20u);
            ASSERT_EQ(ours.height, 40u);
            if (encoder == kJpegEncoder)
                continue;
            for (std::uint32_t y = 0; y < ours.height; ++y)
                EXPECT_EQ(std::memcmp(ours.row(y), upright.row(y), 3 * std::size_t{ours.width}), 0)
                    << "row " << y;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The EXIF directories of a TIFF source, as input from outside

struct TiffField {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    Bytes value;      // little-endian
    int points = -1;  // the directory this entry points at, for a pointer
};

Bytes ascii(const char* text) {
    return Bytes(text, text + std::strlen(text) + 1);
}

// A little-endian TIFF or BigTIFF of 2 x 2 grey pixels (10, 20, 30, 40) whose directories follow
// each other, each with its values after it; directory 0 is the main one. Remembers where each
// directory and entry lies, for the cases that damage them.
class TiffBuilder {
public:
    TiffBuilder(bool big, std::vector<std::vector<TiffField>> directories)
        : m_big(big), m_directories(std::move(directories)) {
        const std::size_t header = big ? 16 : 8;
        m_bytes.assign(header, 0);
        m_bytes[0] = m_bytes[1] = 'I';
        put(2, big ? 43 : 42, 2);
        if (big)
            put(4, 8, 2);
        for (const std::uint8_t v : {10, 20, 30, 40})
            m_bytes.push_back(v);
        for (const auto& d : m_directories) {
            m_at.push_back(m_bytes.size());
            m_bytes.resize(m_bytes.size() + countBytes() + d.size() * entryBytes() + fieldBytes());
            for (const TiffField& f : d)
                if (f.value.size() > fieldBytes())
                    m_bytes.resize(m_bytes.size() + f.value.size() + (f.value.size() & 1));
        }
        put(big ? 8 : 4, m_at[0], fieldBytes());
        for (std::size_t i = 0; i < m_directories.size(); ++i) {
            std::size_t at = m_at[i];
            std::size_t values =
                at + countBytes() + m_directories[i].size() * entryBytes() + fieldBytes();
            put(at, m_directories[i].size(), countBytes());
            at += countBytes();
            for (const TiffField& f : m_directories[i]) {
                put(at, f.tag, 2);
                put(at + 2, f.points >= 0 && big ? 18 : f.type, 2);  // IFD8 in a BigTIFF
                put(at + 4, f.count, big ? 8 : 4);
                const std::size_t field = at + (big ? 12 : 8);
                if (f.points >= 0) {
                    put(field, m_at[static_cast<std::size_t>(f.points)], fieldBytes());
                } else if (f.value.size() > fieldBytes()) {
                    put(field, values, fieldBytes());
                    std::copy(f.value.begin(), f.value.end(),
                              m_bytes.begin() + static_cast<std::ptrdiff_t>(values));
                    values += f.value.size() + (f.value.size() & 1);
                } else {
                    std::copy(f.value.begin(), f.value.end(),
                              m_bytes.begin() + static_cast<std::ptrdiff_t>(field));
                }
                at += entryBytes();
            }
        }
    }

    Bytes& bytes() { return m_bytes; }
    std::size_t directory(std::size_t i) const { return m_at[i]; }
    // Where the entry of tag in directory i keeps its count, and its value or the value's offset.
    std::size_t count(std::size_t i, std::uint16_t tag) const { return entry(i, tag) + 4; }
    std::size_t field(std::size_t i, std::uint16_t tag) const {
        return entry(i, tag) + (m_big ? 12 : 8);
    }
    void put(std::size_t at, std::uint64_t v, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            m_bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::size_t fieldBytes() const { return m_big ? 8 : 4; }

private:
    std::size_t countBytes() const { return m_big ? 8 : 2; }
    std::size_t entryBytes() const { return m_big ? 20 : 12; }
    std::size_t entry(std::size_t i, std::uint16_t tag) const {
        std::size_t at = m_at[i] + countBytes();
        for (const TiffField& f : m_directories[i]) {
            if (f.tag == tag)
                return at;
            at += entryBytes();
        }
        ADD_FAILURE() << "no tag " << tag;
        return 0;
    }

    bool m_big;
    std::vector<std::vector<TiffField>> m_directories;
    Bytes m_bytes;
    std::vector<std::size_t> m_at;
};

// The maker in the main directory, the date taken in the EXIF directory with an interoperability
// directory below it, the latitude in the GPS directory.
TiffBuilder cameraTiff(bool big) {
    const auto shortOf = [](std::uint16_t v) { return TiffField{0, 3, 1, {std::uint8_t(v), 0}}; };
    const auto longOf = [](std::uint32_t v) {
        return TiffField{0, 4, 1, {std::uint8_t(v), std::uint8_t(v >> 8), 0, 0}};
    };
    const auto tagged = [](std::uint16_t tag, TiffField f) {
        f.tag = tag;
        return f;
    };
    const std::uint32_t pixels = big ? 16 : 8;
    Bytes latitude;
    for (const std::uint32_t v : {48u, 1u, 30u, 1u, 0u, 1u})
        latitude.insert(latitude.end(), {std::uint8_t(v), 0, 0, 0});
    return TiffBuilder(big, {{tagged(256, shortOf(2)),
                              tagged(257, shortOf(2)),
                              tagged(258, shortOf(8)),
                              tagged(259, shortOf(1)),
                              tagged(262, shortOf(1)),
                              {271, 2, 6, ascii("Zelvo")},
                              tagged(273, longOf(pixels)),
                              tagged(277, shortOf(1)),
                              tagged(278, shortOf(2)),
                              tagged(279, longOf(4)),
                              {34665, 4, 1, {}, 1},
                              {34853, 4, 1, {}, 2}},
                             {{0x9003, 2, 20, ascii("2024:05:06 07:08:09")}, {0xA005, 4, 1, {}, 3}},
                             {{1, 2, 2, ascii("N")}, {2, 5, 3, latitude}},
                             {{1, 2, 4, ascii("R98")}}});
}

struct DamageCase {
    const char* name;
    bool big;
    void (*damage)(TiffBuilder&);
    bool keepsExif;
};

void PrintTo(const DamageCase& row, std::ostream* os) {
    *os << row.name;
}

class TiffSourceExif : public ::testing::TestWithParam<DamageCase> {};

// EXIF whose directories are damaged is dropped whole; the picture is read as ever.
TEST_P(TiffSourceExif, IsCarriedWhenSoundAndDroppedWhenDamaged) {
    TiffBuilder tiff = cameraTiff(GetParam().big);
    GetParam().damage(tiff);
    Pixmap image;
    ASSERT_EQ(decodeTiff(tiff.bytes(), image), Status::Ok);
    ASSERT_EQ(image.format, PixelFormat::Gray8);
    EXPECT_EQ(Bytes(image.row(0), image.row(0) + 2), (Bytes{10, 20}));
    EXPECT_EQ(Bytes(image.row(1), image.row(1) + 2), (Bytes{30, 40}));
    if (!GetParam().keepsExif) {
        EXPECT_TRUE(image.exif.empty());
        return;
    }
    // What a decoder of ours reads from the block, in a TIFF written from it, and back.
    const auto holds = [](const Bytes& exif, const char* text) {
        return std::search(exif.begin(), exif.end(), text, text + std::strlen(text)) != exif.end();
    };
    for (const char* text : {"Zelvo", "2024:05:06 07:08:09", "R98"})
        EXPECT_TRUE(holds(image.exif, text)) << text;
    QTemporaryDir dir;
    const Bytes written = readFile(writeWith(encodeTiff, image, dir, "again.tif"));
    Pixmap again;
    ASSERT_EQ(decodeTiff(written, again), Status::Ok);
    for (const char* text : {"Zelvo", "2024:05:06 07:08:09"})
        EXPECT_TRUE(holds(again.exif, text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, TiffSourceExif,
    ::testing::Values(
        DamageCase{"Sound", false, [](TiffBuilder&) {}, true},
        DamageCase{"SoundBigTiff", true, [](TiffBuilder&) {}, true},
        // Some writers mark a missing directory with offset 0.
        DamageCase{"GpsPointerZero", false,
                   [](TiffBuilder& file) { file.put(file.field(0, 34853), 0, 4); }, true},
        DamageCase{
            "ExifDirectoryPastTheEnd", false,
            [](TiffBuilder& file) { file.put(file.field(0, 34665), file.bytes().size() + 64, 4); },
            false},
        DamageCase{
            "BigTiffExifDirectoryPastFourGigabytes", true,
            [](TiffBuilder& file) { file.put(file.field(0, 34665), std::uint64_t{1} << 40, 8); },
            false},
        DamageCase{
            "ValuePastTheEnd", false,
            [](TiffBuilder& file) { file.put(file.field(1, 0x9003), file.bytes().size() - 4, 4); },
            false},
        DamageCase{"CountThatOverflowsTheSize", false,
                   [](TiffBuilder& file) { file.put(file.count(2, 2), 0x20000001, 4); }, false},
        DamageCase{"EntriesPastTheEnd", false,
                   [](TiffBuilder& file) { file.put(file.directory(3), 0xFFFF, 2); }, false},
        DamageCase{"ExifPointsBackAtTheMainDirectory", false,
                   [](TiffBuilder& file) { file.put(file.field(0, 34665), file.directory(0), 4); },
                   false},
        DamageCase{"InteropPointsAtItsExifDirectory", false,
                   [](TiffBuilder& file) { file.put(file.field(1, 0xA005), file.directory(1), 4); },
                   false},
        DamageCase{"GpsPointsAtTheExifDirectory", false,
                   [](TiffBuilder& file) { file.put(file.field(0, 34853), file.directory(1), 4); },
                   false}),
    [](const ::testing::TestParamInfo<DamageCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zimg
