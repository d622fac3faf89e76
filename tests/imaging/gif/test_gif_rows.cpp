// A GIF written from rows that stream (a copy of the picture held for the palette, the indices
// made band by band, on a second thread where there is one) is the file written from the whole
// picture in memory, for each layout the palette code meets.
#include "codecs.h"
#include "encoded_bytes.h"
#include "streamed_rows.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

zimg::Pixmap makePicture(zimg::PixelFormat format, std::uint32_t width, std::uint32_t height,
                         std::uint32_t colours) {
    zimg::Pixmap p;
    EXPECT_EQ(zimg::allocatePixmap(p, width, height, format), zimg::Status::Ok);
    const int channels = zimg::channelCount(format);
    const bool sixteen = zimg::isSixteenBit(format);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Smooth ramps with a little noise, so the quantizer and the dither both work;
                // or, with few colours, flat blocks of them. Alpha (the last channel of the
                // alpha formats) clears a corner.
                std::uint32_t v = colours ? (x / 16 + y / 16) % colours * 40 + c * 17
                                          : (x * (c + 1) + y * (3 - c)) / 3 + (x * y * 7 + c) % 5;
                if (zimg::hasAlphaChannel(format) && c == channels - 1)
                    v = x < width / 4 && y < height / 3 ? x % 200 : 255;
                if (format == zimg::PixelFormat::Indexed8)
                    v = (x / 8 + y) % 40;
                const std::size_t i = std::size_t{x} * channels + c;
                if (sixteen)
                    reinterpret_cast<std::uint16_t*>(p.row(y))[i] =
                        static_cast<std::uint16_t>((v & 255) * 257 + x % 3);
                else
                    p.row(y)[i] = static_cast<std::uint8_t>(v);
            }
    if (format == zimg::PixelFormat::Indexed8) {
        // Two see-through entries (they fold into one) and indices past the palette's end.
        for (int i = 0; i < 30; ++i)
            p.palette.push_back({static_cast<std::uint8_t>(i * 8), 40, 200, 255});
        p.palette[3].a = 0;
        p.palette[9].a = 100;
    }
    return p;
}

// Each layout the palette code meets: colour to quantize with and without clear pixels, few
// colours kept exactly, samples converted on the way into the copy, and a palette of its own.
TEST(GifRows, StreamedRowsWriteTheFileOfTheWholePicture) {
    struct Case {
        const char* name;
        zimg::PixelFormat format;
        std::uint32_t colours;
    };
    const Case cases[] = {
        {"photo", zimg::PixelFormat::Rgb8, 0},
        {"photo with clear corner", zimg::PixelFormat::Rgba8, 0},
        {"few colours", zimg::PixelFormat::Rgb8, 5},
        {"few colours with clear corner", zimg::PixelFormat::Rgba8, 5},
        {"16-bit", zimg::PixelFormat::Rgb16, 0},
        {"grey with alpha", zimg::PixelFormat::GrayAlpha8, 0},
        {"palette", zimg::PixelFormat::Indexed8, 0},
    };
    for (const Case& c : cases) {
        const zimg::Pixmap picture = makePicture(c.format, 700, 500, c.colours);
        const unsigned before = zimg::setPictureThreads(1);
        const Written whole = writtenBy([&](std::FILE* out) { return zimg::encodeGif(picture, out); });
        ASSERT_EQ(whole.status, zimg::Status::Ok) << c.name;
        for (unsigned threads : {1u, 2u}) {
            zimg::setPictureThreads(threads);
            StreamedRows rows(picture);
            const Written streamed =
                writtenBy([&](std::FILE* out) { return zimg::encodeGifRows(rows, out); });
            EXPECT_EQ(streamed.status, zimg::Status::Ok) << c.name;
            EXPECT_TRUE(streamed.bytes == whole.bytes) << c.name << ", " << threads << " threads";
            const Written inMemory =
                writtenBy([&](std::FILE* out) { return zimg::encodeGif(picture, out); });
            EXPECT_TRUE(inMemory.bytes == whole.bytes) << c.name << ", " << threads << " threads";
        }
        zimg::setPictureThreads(before);
    }
}

}  // namespace
