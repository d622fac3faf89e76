// What the codec tests of several formats share: a picture encoded into a file, pictures that
// use every sample range of their format, and pixels compared with what Qt reads.
#pragma once

#include "codecs.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zimg {

using Bytes = std::vector<std::uint8_t>;
using Encoder = Status (*)(const Pixmap&, std::FILE*);

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Encodes into a file in dir; returns the path, or an empty string when the encoder failed.
inline std::string encodeToFile(Encoder encode, const Pixmap& image, const QTemporaryDir& dir,
                                const char* name, Status* status = nullptr) {
    const std::string path = dir.filePath(name).toStdString();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    const Status s = encode(image, f);
    std::fclose(f);
    if (status)
        *status = s;
    return s == Status::Ok ? path : std::string{};
}

inline Pixmap makePixmap(std::uint32_t w, std::uint32_t h, PixelFormat format) {
    Pixmap p;
    EXPECT_EQ(allocatePixmap(p, w, h, format), Status::Ok);
    return p;
}

// A pattern that uses every sample value range of the format, with alpha (where there is
// one) going through fully clear, partial and opaque.
inline Pixmap patterned(PixelFormat format, std::uint32_t w = 37, std::uint32_t h = 23) {
    Pixmap p = makePixmap(w, h, format);
    const int channels = channelCount(format);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                const std::uint32_t v = (x * 97 + y * 31 + static_cast<std::uint32_t>(c) * 53) *
                                        (c + 1) + x * y;
                if (isSixteenBit(format))
                    reinterpret_cast<std::uint16_t*>(p.row(y))[x * channels + c] =
                        static_cast<std::uint16_t>(v * 263);
                else
                    p.row(y)[x * channels + c] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return p;
}

inline Rgba pixelOf(const Pixmap& rgba, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = rgba.row(y) + 4 * std::size_t{x};
    return {p[0], p[1], p[2], p[3]};
}

inline Rgba pixelOf(const QImage& image, std::uint32_t x, std::uint32_t y) {
    const QRgb c = image.pixel(static_cast<int>(x), static_cast<int>(y));
    return {static_cast<std::uint8_t>(qRed(c)), static_cast<std::uint8_t>(qGreen(c)),
            static_cast<std::uint8_t>(qBlue(c)), static_cast<std::uint8_t>(qAlpha(c))};
}

// Names parameterised cases after their table row.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
        return row.param.name;
    }
};

inline std::string describe(const Rgba& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a);
}

// A palette of five entries, two of them clear, every entry used.
inline Pixmap indexedWithTwoClearEntries() {
    Pixmap p = makePixmap(16, 9, PixelFormat::Indexed8);
    p.palette = {{10, 20, 30, 255}, {0, 0, 0, 0}, {200, 100, 0, 255}, {5, 5, 5, 0},
                 {0, 255, 0, 255}};
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            p.row(y)[x] = static_cast<std::uint8_t>((x + 2 * y) % p.palette.size());
    return p;
}

}  // namespace zimg
