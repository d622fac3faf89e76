// PNG read and written a band of rows at a time: the same pixels and the same file as the whole
// picture gives, whatever the bands, the threads, and the place where a picture turns out to need
// its alpha or its file breaks off.
#include "codecs.h"
#include "encoded_bytes.h"
#include "parallel.h"
#include "pixmap.h"
#include "rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace zimg;

// A picture handed out as a decoder that streams would: a few rows at a time, in a buffer of its
// own that the next read overwrites, with nothing known in advance about its alpha. It can break
// off at a given row.
class TrickledRows final : public RowSource {
public:
    explicit TrickledRows(const Pixmap& picture, std::uint32_t breakAt = UINT32_MAX)
        : m_picture(picture), m_breakAt(breakAt) {
        m_info.width = picture.width;
        m_info.height = picture.height;
        m_info.format = picture.format;
        m_info.palette = picture.palette;
        copyCarried(picture, m_info);
    }

    int rewinds = 0;

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override {
        if (first + count > m_breakAt)
            return Status::CorruptData;
        const std::size_t rowBytes = std::size_t{m_info.width} * bytesPerPixel(m_info.format);
        m_band.assign(rowBytes * count, 0xA5);
        for (std::uint32_t i = 0; i < count; ++i)
            std::memcpy(m_band.data() + i * rowBytes, m_picture.row(first + i), rowBytes);
        band.data = m_band.data();
        band.stride = rowBytes;
        return Status::Ok;
    }
    Status restart() override {
        ++rewinds;
        return Status::Ok;
    }

private:
    const Pixmap& m_picture;
    std::uint32_t m_breakAt;
    std::vector<std::uint8_t> m_band;
};

// Noise over gradients: rows that the filters and the run-length deflater both have work on.
Pixmap noisyPicture(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    Pixmap picture;
    EXPECT_EQ(allocatePixmap(picture, width, height, format), Status::Ok);
    std::uint32_t seed = 12345;
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(format);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            picture.row(y)[i] = static_cast<std::uint8_t>((i / 3 + y) / 4 + ((seed >> 16) & 7));
        }
    return picture;
}

void setAlpha(Pixmap& picture, std::uint32_t y, std::uint32_t x, std::uint8_t value) {
    const int pixel = bytesPerPixel(picture.format);
    const int sample = isSixteenBit(picture.format) ? 2 : 1;
    std::memset(picture.row(y) + std::size_t{x} * pixel + pixel - sample, value, sample);
}

void makeOpaque(Pixmap& picture) {
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            setAlpha(picture, y, x, 0xFF);
}

std::vector<std::uint8_t> encodeRowsToBytes(RowSource& rows, Status expected = Status::Ok) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(encodePngRows(rows, f), expected);
    std::fflush(f);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// Rows that stream give the file the whole picture gives, with one thread and with two: large
// pictures band by band (read once when the guess that alpha is unused holds, twice when a pixel
// shows otherwise, at the top or on the last row), small ones and palettes whole.
TEST(PngRowsEncoder, WritesTheFileOfTheWholePicture) {
    struct Case {
        const char* name;
        PixelFormat format;
        std::uint32_t width, height;
        bool opaque;
        std::optional<std::uint32_t> seeThroughRow;  // a pixel of this row not opaque
        int rewinds;
    };
    const Case cases[] = {
        {"rgb", PixelFormat::Rgb8, 1303, 1201, false, {}, 0},
        {"grey16", PixelFormat::Gray16, 1703, 1301, false, {}, 0},
        {"opaque rgba", PixelFormat::Rgba8, 1303, 1201, true, {}, 0},
        {"opaque rgba16", PixelFormat::Rgba16, 901, 803, true, {}, 0},
        {"opaque grey+alpha", PixelFormat::GrayAlpha8, 2003, 2201, true, {}, 0},
        {"rgba clear at the top", PixelFormat::Rgba8, 1303, 1201, true, 0u, 1},
        {"rgba clear on the last row", PixelFormat::Rgba8, 1303, 1201, true, 1200u, 1},
        {"rgba16 clear midway", PixelFormat::Rgba16, 901, 803, true, 400u, 1},
        {"small rgba", PixelFormat::Rgba8, 300, 200, true, {}, 0},
        {"palette", PixelFormat::Indexed8, 2100, 2100, false, {}, 0},
    };
    for (const Case& c : cases) {
        Pixmap picture = noisyPicture(c.format, c.width, c.height);
        if (c.format == PixelFormat::Indexed8)
            for (int i = 0; i < 256; ++i)
                picture.palette.push_back(Rgba{std::uint8_t(i), std::uint8_t(i * 3), 9, 255});
        if (c.opaque)
            makeOpaque(picture);
        if (c.seeThroughRow)
            setAlpha(picture, *c.seeThroughRow, c.width / 2, 0xFE);
        const std::vector<std::uint8_t> whole = encodeToBytes(picture, encodePng);
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            const unsigned before = setPictureThreads(threads);
            TrickledRows rows(picture);
            const std::vector<std::uint8_t> streamed = encodeRowsToBytes(rows);
            setPictureThreads(before);
            EXPECT_TRUE(streamed == whole);
            EXPECT_EQ(rows.rewinds, c.rewinds);
        }
    }
}

// A source that breaks off mid-picture fails the writing with its own status, also where the
// alpha had already made the writer start again.
TEST(PngRowsEncoder, ASourceThatBreaksOffFailsTheWrite) {
    Pixmap picture = noisyPicture(PixelFormat::Rgba8, 1303, 1201);
    makeOpaque(picture);
    setAlpha(picture, 10, 10, 0);
    for (unsigned threads : {1u, 2u}) {
        const unsigned before = setPictureThreads(threads);
        TrickledRows rows(picture, 700);
        encodeRowsToBytes(rows, Status::CorruptData);
        EXPECT_EQ(rows.rewinds, 1);
        setPictureThreads(before);
    }
}

}  // namespace
