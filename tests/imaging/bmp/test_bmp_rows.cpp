// BMP both ways a band at a time. The writer must give the bytes of the picture written from
// memory when it reads a source that streams, whose transparency and highest palette index it
// learns only from the rows; the reader must hand out, from a file read on demand, the pixels the
// whole decoder gives, for the layouts the public suites have only in small files.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codecs.h"
#include "encoded_bytes.h"
#include "streamed_rows.h"
#include "core/pixmap.h"
#include "core/source_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zimg::PixelFormat;
using zimg::Status;

zimg::Pixmap picture(std::uint32_t width, std::uint32_t height, PixelFormat format,
                     const std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)>& fill) {
    zimg::Pixmap p;
    EXPECT_EQ(zimg::allocatePixmap(p, width, height, format), Status::Ok);
    const int bytes = zimg::bytesPerPixel(format);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            fill(x, y, p.row(y) + std::size_t{x} * bytes);
    return p;
}

std::vector<zimg::Rgba> greys(std::size_t count, std::size_t clearAt = 999) {
    std::vector<zimg::Rgba> palette(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint8_t>(i * 7);
        palette[i] = {v, static_cast<std::uint8_t>(255 - v), v,
                      i == clearAt ? std::uint8_t{0} : std::uint8_t{255}};
    }
    return palette;
}

// Tall enough for several bands in every layout, so that rows placed from the top down land
// where the bottom-up file keeps them.
TEST(BmpRows, StreamedSourceWritesTheBytesOfTheWholePicture) {
    constexpr std::uint32_t kWidth = 700, kHeight = 1700;
    auto index = [](std::uint8_t highest) {
        return [highest](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            *p = static_cast<std::uint8_t>((x + 3 * y) % (highest + 1u));
        };
    };
    auto rgba = [](std::uint32_t clearRow) {
        return [clearRow](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = y == clearRow && x == 5 ? 128 : 255;
        };
    };
    struct Case {
        const char* name;
        PixelFormat format;
        std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)> fill;
        std::vector<zimg::Rgba> palette;
        int passes = 0;  // when not 0: how often the rows are read
    };
    const std::vector<Case> cases = {
        {"rgb",
         PixelFormat::Rgb8,
         [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
             p[0] = static_cast<std::uint8_t>(x);
             p[1] = static_cast<std::uint8_t>(y);
             p[2] = static_cast<std::uint8_t>(x * y);
         },
         {}},
        {"gray", PixelFormat::Gray8, index(255), {}},
        {"rgba opaque", PixelFormat::Rgba8, rgba(kHeight), {}},
        {"rgba clear in the top row", PixelFormat::Rgba8, rgba(0), {}},
        {"rgba clear in the bottom row", PixelFormat::Rgba8, rgba(kHeight - 1), {}},
        {"gray-alpha clear",
         PixelFormat::GrayAlpha8,
         [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
             p[0] = static_cast<std::uint8_t>(x + y);
             p[1] = static_cast<std::uint8_t>(y > 900 ? x : 255);
         },
         {}},
        {"rgba16 opaque",
         PixelFormat::Rgba16,
         [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
             const std::uint16_t v[4] = {static_cast<std::uint16_t>(x * 90),
                                         static_cast<std::uint16_t>(y * 37), 4000, 0xFFFF};
             std::memcpy(p, v, sizeof v);
         },
         {}},
        // The palette a decoder declares is longer than the indices used: 4 and 1 bits, read
        // again; 8 bits, as written, the rows moved down to follow the shorter table.
        {"palette of 256, 12 used", PixelFormat::Indexed8, index(11), greys(256), 2},
        {"palette of 256, 2 used", PixelFormat::Indexed8, index(1), greys(256), 2},
        {"palette of 256, 200 used", PixelFormat::Indexed8, index(199), greys(256), 1},
        {"palette of 20, all used", PixelFormat::Indexed8, index(19), greys(20)},
        {"indices past the palette", PixelFormat::Indexed8, index(40), greys(30)},
        {"clear entry unused", PixelFormat::Indexed8, index(9), greys(16, 12)},
        {"clear entry used", PixelFormat::Indexed8,
         [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
             *p = y == kHeight - 1 && x == 9 ? 12 : static_cast<std::uint8_t>(x % 12);
         },
         greys(16, 12)},
    };
    for (const Case& c : cases) {
        zimg::Pixmap p = picture(kWidth, kHeight, c.format, c.fill);
        p.palette = c.palette;
        StreamedRows rows(p);
        EXPECT_TRUE(encodeRowsToBytes(rows, zimg::encodeBmpRows) == encodeToBytes(p, zimg::encodeBmp))
            << c.name;
        // A picture that is transparent from its first rows costs no second pass to speak of.
        if (std::string(c.name) == "rgba clear in the top row") {
            EXPECT_EQ(rows.passes(), 2) << c.name;
        }
        if (c.passes != 0) {
            EXPECT_EQ(rows.passes(), c.passes) << c.name;
        }
    }

    // A stream that cannot be read back has the rows read again instead of moved.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("written.bmp").toStdString();
    zimg::Pixmap p = picture(kWidth, kHeight, PixelFormat::Indexed8, index(199));
    p.palette = greys(256);
    StreamedRows rows(p);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zimg::encodeBmpRows(rows, f), Status::Ok);
    std::fclose(f);
    std::ifstream in(path, std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(written == encodeToBytes(p, zimg::encodeBmp));
    EXPECT_EQ(rows.passes(), 2);
}

namespace fs = std::filesystem;

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A 32-bit file with a 124-byte header whose fourth byte is alpha by its mask, uncompressed: the
// layout in which a picture whose alpha is zero throughout is opaque.
Bytes bmp32(std::uint32_t width, std::uint32_t height, bool topDown,
            const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& alpha) {
    const std::size_t offset = 14 + 124;
    Bytes b(offset + std::size_t{width} * height * 4, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, offset);
    put32(b, 14, 124);
    put32(b, 18, width);
    put32(b, 22, topDown ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)) : height);
    put16(b, 26, 1);
    put16(b, 28, 32);
    put32(b, 54, 0x00FF0000);
    put32(b, 58, 0x0000FF00);
    put32(b, 62, 0x000000FF);
    put32(b, 66, 0xFF000000);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint32_t y = topDown ? r : height - 1 - r;
        std::uint8_t* p = b.data() + offset + std::size_t{r} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = alpha(x, y);
        }
    }
    return b;
}

// Files large enough to be read from disk a block at a time and let go behind the reader, from
// the top or from the end, with the opaque-alpha question settled by reading ahead.
TEST(BmpRows, LargeFilesStreamTheDecodedPixels) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr std::uint32_t kWidth = 2300, kHeight = 1900;
    struct Case {
        const char* name;
        bool topDown;
        std::function<std::uint8_t(std::uint32_t, std::uint32_t)> alpha;
    };
    const std::vector<Case> cases = {
        {"bottom-up, alpha all zero", false, [](std::uint32_t, std::uint32_t) { return 0; }},
        {"top-down, alpha all zero", true, [](std::uint32_t, std::uint32_t) { return 0; }},
        {"bottom-up, one alpha in the bottom row", false,
         [](std::uint32_t x, std::uint32_t y) { return x == 7 && y == kHeight - 1 ? 9 : 0; }},
        {"top-down, alpha varied", true,
         [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x * y); }},
    };
    for (const Case& c : cases) {
        const Bytes file = bmp32(kWidth, kHeight, c.topDown, c.alpha);
        const fs::path path = fs::path(dir.path().toStdString()) / "big.bmp";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        zimg::Pixmap expected;
        ASSERT_EQ(zimg::decodeBmp(file, expected), Status::Ok) << c.name;

        std::unique_ptr<zimg::SourceBytes> bytes;
        ASSERT_EQ(zimg::SourceBytes::open(path, zimg::looksLikeImage, bytes), Status::Ok);
        std::unique_ptr<zimg::RowSource> rows;
        ASSERT_EQ(zimg::openBmpRows(*bytes, {}, rows), Status::Ok) << c.name;
        ASSERT_EQ(rows->whole(), nullptr) << c.name;
        ASSERT_EQ(rows->info().format, expected.format) << c.name;
        const std::size_t rowBytes = std::size_t{kWidth} * 4;
        // Twice, the second time after a rewind, as a writer whose guess was wrong reads it.
        for (int pass = 0; pass < 2; ++pass) {
            bool same = true;
            while (rows->nextRow() < kHeight) {
                zimg::RowBand band;
                ASSERT_EQ(rows->read(97, band), Status::Ok) << c.name;
                for (std::uint32_t i = 0; i < band.count; ++i)
                    same = same &&
                           std::memcmp(band.row(i), expected.row(band.first + i), rowBytes) == 0;
            }
            EXPECT_TRUE(same) << c.name << " pass " << pass;
            ASSERT_EQ(rows->rewind(), Status::Ok);
        }
    }
}

}  // namespace
