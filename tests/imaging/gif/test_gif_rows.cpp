// A GIF written from rows that stream (a copy of the picture held for the palette, the indices
// made band by band, on a second thread where there is one) is the file written from the whole
// picture in memory; and a source that breaks off fails the save, whichever pass it breaks in.
#include "codecs.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A picture's rows handed out from a buffer of the source's own, as a decoder hands them out:
// nothing of the picture stays reachable between reads. From the second pass on (after a
// rewind), rows from failAt on fail with CorruptData; in the first, rows from firstFailAt on.
class StreamedRows final : public zimg::RowSource {
public:
    StreamedRows(const zimg::Pixmap& picture, std::uint32_t firstFailAt, std::uint32_t failAt)
        : m_picture(picture), m_firstFailAt(firstFailAt), m_failAt(failAt) {
        m_info.width = picture.width;
        m_info.height = picture.height;
        m_info.format = picture.format;
        m_info.palette = picture.palette;
    }

protected:
    zimg::Status readRows(std::uint32_t first, std::uint32_t count, zimg::RowBand& band) override {
        if (first + count > (m_pass == 0 ? m_firstFailAt : m_failAt))
            return zimg::Status::CorruptData;
        const std::size_t rowBytes =
            std::size_t{m_picture.width} * zimg::bytesPerPixel(m_picture.format);
        m_rows.assign(rowBytes * count, 0);
        for (std::uint32_t r = 0; r < count; ++r)
            std::memcpy(m_rows.data() + r * rowBytes, m_picture.row(first + r), rowBytes);
        band.data = m_rows.data();
        band.stride = rowBytes;
        return zimg::Status::Ok;
    }
    zimg::Status restart() override {
        ++m_pass;
        return zimg::Status::Ok;
    }

private:
    const zimg::Pixmap& m_picture;
    std::uint32_t m_firstFailAt;
    std::uint32_t m_failAt;
    int m_pass = 0;
    std::vector<std::uint8_t> m_rows;
};

struct Written {
    zimg::Status status;
    std::vector<std::uint8_t> bytes;
};

template <typename Encode>
Written written(Encode&& encode) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    Written w{encode(out), {}};
    std::fflush(out);
    w.bytes.resize(static_cast<std::size_t>(std::ftell(out)));
    std::rewind(out);
    if (!w.bytes.empty()) {
        EXPECT_EQ(std::fread(w.bytes.data(), 1, w.bytes.size(), out), w.bytes.size());
    }
    std::fclose(out);
    return w;
}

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
        const Written whole = written([&](std::FILE* out) { return zimg::encodeGif(picture, out); });
        ASSERT_EQ(whole.status, zimg::Status::Ok) << c.name;
        for (unsigned threads : {1u, 2u}) {
            zimg::setPictureThreads(threads);
            StreamedRows rows(picture, picture.height, picture.height);
            const Written streamed =
                written([&](std::FILE* out) { return zimg::encodeGifRows(rows, out); });
            EXPECT_EQ(streamed.status, zimg::Status::Ok) << c.name;
            EXPECT_TRUE(streamed.bytes == whole.bytes) << c.name << ", " << threads << " threads";
            const Written inMemory =
                written([&](std::FILE* out) { return zimg::encodeGif(picture, out); });
            EXPECT_TRUE(inMemory.bytes == whole.bytes) << c.name << ", " << threads << " threads";
        }
        zimg::setPictureThreads(before);
    }
}

// A source that breaks off while the colours are chosen, or (a palette picture, read twice)
// while the indices are written, fails the save with its own status, with one thread and two.
TEST(GifRows, SourceThatBreaksOffFailsTheSave) {
    struct Case {
        zimg::PixelFormat format;
        std::uint32_t firstFailAt, failAt;
    };
    const Case cases[] = {
        {zimg::PixelFormat::Rgb8, 300, 1000},
        {zimg::PixelFormat::Indexed8, 300, 1000},
        {zimg::PixelFormat::Indexed8, 1000, 1},
        {zimg::PixelFormat::Indexed8, 1000, 450},
    };
    for (const Case& c : cases) {
        const zimg::Pixmap picture = makePicture(c.format, 2000, 800, 0);
        for (unsigned threads : {1u, 2u}) {
            const unsigned before = zimg::setPictureThreads(threads);
            StreamedRows rows(picture, c.firstFailAt, c.failAt);
            const Written w = written([&](std::FILE* out) { return zimg::encodeGifRows(rows, out); });
            EXPECT_EQ(w.status, zimg::Status::CorruptData)
                << static_cast<int>(c.format) << " " << c.firstFailAt << " " << c.failAt << ", "
                << threads << " threads";
            zimg::setPictureThreads(before);
        }
    }
}

}  // namespace
