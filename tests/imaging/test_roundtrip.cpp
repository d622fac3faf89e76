// Source images of every kind, saved with every encoder and read back by a reader that is not
// ours (Qt for BMP, PNG, JPEG and GIF; ImageMagick for TIFF): the pixels must survive.
#include "codecs.h"
#include "host_tool.h"
#include "zimg/imaging.h"
#include "core/pixmap.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using zimg::PixelFormat;

struct Source {
    const char* name;
    const char* path;  // under the test data folder, or the benchmark folder with "bench:"
};

const Source kSources[] = {
    {"palette_png_with_alpha", "bench:emblemdebian.png"},
    {"bmp", "bench:emblemdebian.bmp"},
    {"gif", "bench:text.gif"},
    {"jpeg", "bench:coffee.jpg"},
    {"tiff", "tiff/libtiff-test/rgb-3c-8b.tiff"},
    {"rgba_png", "png/pngsuite/basn6a08.png"},
    {"grey16_png", "png/pngsuite/basn0g16.png"},
    {"icon_with_alpha", "ico/pillow/python.ico"},
};

struct Target {
    const char* name;
    zimg::ClassId encoder;
    const char* extension;
};

const Target kTargets[] = {
    {"bmp", zimg::kBmpEncoder, ".bmp"},   {"jpeg", zimg::kJpegEncoder, ".jpg"},
    {"gif", zimg::kGifEncoder, ".gif"},   {"tiff", zimg::kTiffEncoder, ".tiff"},
    {"png", zimg::kPngEncoder, ".png"},
};

void PrintTo(const Source& s, std::ostream* os) {
    *os << s.path;
}
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

fs::path sourcePath(const Source& s) {
    const std::string p = s.path;
    if (p.starts_with("bench:"))
        return fs::path(ZELVO_BENCHDATA_DIR) / p.substr(6);
    return fs::path(ZELVO_TESTDATA_DIR) / p;
}

// TIFF goes through ImageMagick's own TIFF coder (its installed program, called by full path);
// the others through Qt.
QImage readIndependently(const fs::path& file, const Target& target) {
    if (std::string(target.name) != "tiff")
        return QImage(QString::fromStdString(file.string()));
    const host_tool::Result magick = host_tool::run(
        QStringLiteral("/usr/bin/convert"),
        {QStringLiteral("TIFF:") + host_tool::path(QString::fromStdString(file.string())),
         QStringLiteral("PNG:-")});
    if (magick.exitCode != 0)
        return {};
    return QImage::fromData(magick.out, "PNG");
}

struct Difference {
    int maxColour = 0;       // where the expected pixel is opaque
    int maxAlpha = 0;
    int maxFirmAlpha = 0;    // where the expected alpha is 0 or 255
    double psnr = 99;        // colour of all pixels, after flattening onto white
    double opaquePsnr = 99;  // colour where both are opaque
};

int flatten(int c, int a) {
    return (c * a + 255 * (255 - a) + 127) / 255;
}

double psnrOf(double squared, double samples) {
    if (samples == 0 || squared == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * samples / squared);
}

Difference measure(const zimg::Pixmap& expected, const QImage& actual) {
    Difference d;
    double squared = 0, opaqueSquared = 0, opaqueSamples = 0;
    for (std::uint32_t y = 0; y < expected.height; ++y) {
        const std::uint8_t* e = expected.row(y);
        const std::uint8_t* a = actual.constScanLine(static_cast<int>(y));
        for (std::uint32_t x = 0; x < expected.width; ++x, e += 4, a += 4) {
            const int alphaDiff = std::abs(e[3] - a[3]);
            d.maxAlpha = std::max(d.maxAlpha, alphaDiff);
            if (e[3] == 0 || e[3] == 255)
                d.maxFirmAlpha = std::max(d.maxFirmAlpha, alphaDiff);
            const bool bothOpaque = e[3] == 255 && a[3] == 255;
            for (int c = 0; c < 3; ++c) {
                if (e[3] == 255)
                    d.maxColour = std::max(d.maxColour, std::abs(e[c] - a[c]));
                const int diff = flatten(e[c], e[3]) - flatten(a[c], a[3]);
                squared += double(diff) * diff;
                if (bothOpaque) {
                    opaqueSquared += double(e[c] - a[c]) * (e[c] - a[c]);
                    ++opaqueSamples;
                }
            }
        }
    }
    d.psnr = psnrOf(squared, 3.0 * expected.width * expected.height);
    d.opaquePsnr = psnrOf(opaqueSquared, opaqueSamples);
    return d;
}

// What libjpeg reaches through Qt's writer at the same settings (quality 75, 4:2:0, flattened
// onto white). Small graphics with hard colour edges stay below 30 dB with any baseline encoder.
double referenceJpegPsnr(const zimg::Pixmap& expected) {
    QImage flat(static_cast<int>(expected.width), static_cast<int>(expected.height),
                QImage::Format_RGBA8888);
    for (std::uint32_t y = 0; y < expected.height; ++y) {
        const std::uint8_t* e = expected.row(y);
        std::uint8_t* f = flat.scanLine(static_cast<int>(y));
        for (std::uint32_t x = 0; x < expected.width * 4; x += 4) {
            for (int c = 0; c < 3; ++c)
                f[x + c] = static_cast<std::uint8_t>(flatten(e[x + c], e[x + 3]));
            f[x + 3] = 255;
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(75);
    if (!writer.write(flat.convertToFormat(QImage::Format_RGB888)))
        return 0;
    const QImage back = QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGBA8888);
    return measure(expected, back).psnr;
}

// A GIF keeps every pixel exactly when the source has at most 256 colours and no partial alpha.
bool fitsAPalette(const zimg::Pixmap& rgba) {
    std::set<std::uint32_t> colours;
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        const std::uint8_t* p = rgba.row(y);
        for (std::uint32_t x = 0; x < rgba.width; ++x, p += 4) {
            if (p[3] != 0 && p[3] != 255)
                return false;
            colours.insert(p[3] == 0 ? 0u : (0xFF000000u | p[0] << 16 | p[1] << 8 | p[2]));
            if (colours.size() > 256)
                return false;
        }
    }
    return true;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<Source, Target>> {
protected:
    void SetUp() override { ASSERT_EQ(zimg::startup(&m_token), zimg::Status::Ok); }
    void TearDown() override { zimg::shutdown(m_token); }
    zimg::Token m_token = 0;
};

TEST_P(RoundTrip, AnIndependentReaderSeesTheSamePicture) {
    const auto& [source, target] = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    zimg::Image* image = nullptr;
    ASSERT_EQ(zimg::loadImageFromFile(sourcePath(source), &image), zimg::Status::Ok);
    std::unique_ptr<zimg::Image, decltype(&zimg::disposeImage)> owned(image, zimg::disposeImage);
    const zimg::Pixmap& loaded = *zimg::pixmapOf(image);
    zimg::Pixmap expected;
    ASSERT_EQ(zimg::convertPixmap(loaded, PixelFormat::Rgba8, expected), zimg::Status::Ok);

    const fs::path out = fs::path(dir.path().toStdString()) / (std::string("out") + target.extension);
    ASSERT_EQ(zimg::saveImageToFile(image, out, target.encoder), zimg::Status::Ok);

    QImage read = readIndependently(out, target);
    ASSERT_FALSE(read.isNull()) << "the independent reader refused " << out;
    ASSERT_EQ(read.width(), static_cast<int>(expected.width));
    ASSERT_EQ(read.height(), static_cast<int>(expected.height));
    read = read.convertToFormat(QImage::Format_RGBA8888);
    const Difference d = measure(expected, read);

    const std::string kind = target.name;
    // 16-bit samples are kept in PNG and TIFF; a reader narrowing them may round differently.
    const int slack = zimg::isSixteenBit(loaded.format) && (kind == "png" || kind == "tiff") ? 1 : 0;
    if (kind == "jpeg") {
        EXPECT_GE(d.psnr, std::min(30.0, referenceJpegPsnr(expected) - 0.5));
    } else if (kind == "gif") {
        if (fitsAPalette(expected)) {
            EXPECT_EQ(d.maxColour, 0);
            EXPECT_EQ(d.maxAlpha, 0);
        } else {
            // Quantised: colours close, and what was fully clear or fully solid stays so; a
            // GIF cannot hold partial alpha.
            EXPECT_GE(d.opaquePsnr, 25.0) << "quantised beyond recognition";
            EXPECT_EQ(d.maxFirmAlpha, 0);
        }
    } else {
        EXPECT_LE(d.maxColour, slack);
        EXPECT_LE(d.maxAlpha, slack);
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Source, Target>>& info) {
    return std::string(std::get<0>(info.param).name) + "_to_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sources, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kSources),
                                            ::testing::ValuesIn(kTargets)),
                         caseName);

}  // namespace
