// What the JPEG and PNG tests share: the suites' files read and decoded, a picture compared with
// Qt's reading of another, a pattern to encode, and a file to encode it into.
#pragma once

#include "codecs.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zimg {

inline const std::string kJpegDir = ZELVO_TESTDATA_DIR "/jpeg/";
inline const std::string kPngDir = ZELVO_TESTDATA_DIR "/png/";

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Status decodeFile(const std::string& path, Pixmap& out, const Limits& limits = {})
{
    const std::vector<std::uint8_t> bytes = readFile(path);
    return sniffFormat(bytes) == FileFormat::Png ? decodePng(bytes, out, limits)
                                                 : decodeJpeg(bytes, out, limits);
}

// An 8-bit RGBA copy of a pixmap as Qt holds it, so that two decodings can be compared.
inline QImage toQImage(const Pixmap& pixmap)
{
    Pixmap rgba;
    EXPECT_EQ(convertPixmap(pixmap, PixelFormat::Rgba8, rgba), Status::Ok);
    QImage image(static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                 QImage::Format_RGBA8888);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), rgba.row(y), rgba.width * 4u);
    return image;
}

struct Difference {
    int max = 0;
    double meanAbs = 0;
    double psnr = 0;
};

// Colour channels only, over two images of the same size.
inline Difference compareRgb(QImage a, QImage b)
{
    a = a.convertToFormat(QImage::Format_RGB888);
    b = b.convertToFormat(QImage::Format_RGB888);
    Difference d;
    double sum = 0, squares = 0;
    for (int y = 0; y < a.height(); ++y) {
        const std::uint8_t* p = a.constScanLine(y);
        const std::uint8_t* q = b.constScanLine(y);
        for (int i = 0; i < a.width() * 3; ++i) {
            const int e = std::abs(p[i] - q[i]);
            d.max = std::max(d.max, e);
            sum += e;
            squares += double(e) * e;
        }
    }
    const double n = double(a.width()) * a.height() * 3;
    d.meanAbs = sum / n;
    d.psnr = squares == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (squares / n));
    return d;
}

// A pattern that uses every channel, differs between neighbours and, at 16 bits, has low bytes
// that an 8-bit path would lose. Alpha runs from transparent to opaque.
inline Pixmap makePattern(PixelFormat format, std::uint32_t width = 37,
                          std::uint32_t height = 23)
{
    Pixmap image;
    EXPECT_EQ(allocatePixmap(image, width, height, format), Status::Ok);
    const int channels = channelCount(format);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const std::uint32_t v = (x * 97 + y * 57 + std::uint32_t(c) * 71) * 131;
                if (isSixteenBit(format))
                    reinterpret_cast<std::uint16_t*>(image.row(y))[x * channels + c] =
                        std::uint16_t(v * 7 + 3);
                else if (format == PixelFormat::Indexed8)
                    image.row(y)[x] = std::uint8_t((x + y * 3) % 5);
                else
                    image.row(y)[x * channels + c] = std::uint8_t(v);
            }
        }
    }
    if (format == PixelFormat::Indexed8)
        image.palette = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {10, 20, 30, 255},
                         {200, 100, 50, 64}};
    return image;
}

struct TempFile {
    QTemporaryDir dir;
    std::string path() const { return dir.filePath("out").toStdString(); }
};

inline Status encodeToFile(Status (*encode)(const Pixmap&, std::FILE*), const Pixmap& image,
                           const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return Status::CannotWrite;
    const Status s = encode(image, f);
    std::fclose(f);
    return s;
}

}  // namespace zimg
