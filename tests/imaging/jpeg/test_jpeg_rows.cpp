// JPEG a band at a time: the decoder's rows must be decodeJpeg's picture, whatever the band sizes
// and after a rewind, with the same status for a damaged file; the encoder fed by a source whose
// rows last only until its next read must write what it writes from the picture in memory.
#include "codecs.h"
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zimg {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads rows [from, to) of source in bands of `band` rows and checks them against picture.
void expectRows(RowSource& source, const Pixmap& picture, std::uint32_t to, std::uint32_t band)
{
    const std::size_t rowBytes = std::size_t{picture.width} * bytesPerPixel(picture.format);
    while (source.nextRow() < to) {
        RowBand rows;
        ASSERT_EQ(source.read(std::min(band, to - source.nextRow()), rows), Status::Ok);
        for (std::uint32_t i = 0; i < rows.count; ++i)
            ASSERT_EQ(std::memcmp(rows.row(i), picture.row(rows.first + i), rowBytes), 0)
                << "row " << rows.first + i;
    }
}

// Every JPEG of the suites: baseline and progressive, grey, RGB and CMYK, with profiles and EXIF,
// cut and damaged. Read in odd band sizes, then rewound from the middle and read again in others.
TEST(JpegRows, EverySuiteFileReadsAsDecodeJpegDecodesIt)
{
    std::size_t streamed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ZELVO_TESTDATA_DIR "/jpeg")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".jpg" && ext != ".jpeg"))
            continue;
        SCOPED_TRACE(entry.path().string());
        const std::vector<std::uint8_t> bytes = readFile(entry.path());
        Pixmap picture;
        const Status expected = decodeJpeg(bytes, picture);

        SourceBytes source(bytes);
        std::unique_ptr<RowSource> rows;
        Status got = openJpegRows(source, {}, rows);
        while (got == Status::Ok && rows->nextRow() < rows->info().height) {
            RowBand band;
            got = rows->read(7, band);
        }
        EXPECT_EQ(statusName(got), std::string(statusName(expected)));
        if (got != Status::Ok || expected != Status::Ok)
            continue;
        const Pixmap& info = rows->info();
        ASSERT_EQ(info.width, picture.width);
        ASSERT_EQ(info.height, picture.height);
        ASSERT_EQ(info.format, picture.format);
        EXPECT_TRUE(info.exif == picture.exif);
        EXPECT_TRUE(info.xmp == picture.xmp);
        EXPECT_TRUE(info.iccProfile == picture.iccProfile);
        if (rows->whole())
            continue;  // turned by its EXIF orientation, so decoded whole
        ++streamed;
        ASSERT_EQ(rows->rewind(), Status::Ok);
        expectRows(*rows, picture, picture.height / 2, 5);
        ASSERT_EQ(rows->rewind(), Status::Ok);
        expectRows(*rows, picture, picture.height, 16);
    }
    EXPECT_GT(streamed, 50u);
}

// A source in memory that hands out each band in one buffer of its own, so that every read
// overwrites the band before it, as a decoder's does; it can also fail at a given row.
class SpoilingRows final : public RowSource {
public:
    SpoilingRows(const Pixmap& picture, std::uint32_t failAt)
        : m_picture(picture), m_failAt(failAt)
    {
        m_info.width = picture.width;
        m_info.height = picture.height;
        m_info.format = picture.format;
        m_info.palette = picture.palette;
        copyCarried(picture, m_info);
    }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override
    {
        if (first + count > m_failAt)
            return Status::CorruptData;
        const std::size_t rowBytes = std::size_t{m_info.width} * bytesPerPixel(m_info.format);
        m_buffer.resize(rowBytes * count);
        for (std::uint32_t i = 0; i < count; ++i)
            std::memcpy(m_buffer.data() + i * rowBytes, m_picture.row(first + i), rowBytes);
        band.data = m_buffer.data();
        band.stride = rowBytes;
        return Status::Ok;
    }
    Status restart() override { return Status::Ok; }

private:
    const Pixmap& m_picture;
    std::uint32_t m_failAt;
    std::vector<std::uint8_t> m_buffer;
};

Pixmap pattern(PixelFormat format, std::uint32_t width, std::uint32_t height)
{
    Pixmap picture;
    EXPECT_EQ(allocatePixmap(picture, width, height, format), Status::Ok);
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(format);
    std::uint32_t seed = 11;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i) {
            seed = seed * 1664525u + 1013904223u;
            picture.row(y)[i] = static_cast<std::uint8_t>((i + y) / 3 + (seed >> 29));
        }
    if (format == PixelFormat::Indexed8)
        for (int i = 0; i < 256; ++i)
            picture.palette.push_back(Rgba{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255});
    if (format == PixelFormat::Rgba8)  // opaque rows go in as they are, the others onto white
        for (std::uint32_t y = 0; y < height; y += 2)
            for (std::uint32_t x = 0; x < width; ++x)
                picture.row(y)[4 * x + 3] = 255;
    picture.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    return picture;
}

struct Written {
    Status status;
    std::vector<std::uint8_t> bytes;
};

template <typename Encode>
Written write(const fs::path& path, Encode encode)
{
    std::FILE* out = std::fopen(path.string().c_str(), "wb");
    EXPECT_NE(out, nullptr);
    const Status s = encode(out);
    std::fclose(out);
    return {s, readFile(path)};
}

// Several bands of every layout the encoder takes apart (RGB as it is, RGBA onto white, a grey
// palette as grey, 16-bit converted), with one thread and with two.
TEST(JpegRows, EncoderReadingAStreamWritesWhatThePictureInMemoryGives)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path file = fs::path(dir.path().toStdString()) / "out.jpg";
    for (const PixelFormat format : {PixelFormat::Rgb8, PixelFormat::Rgba8, PixelFormat::Indexed8,
                                     PixelFormat::Rgb16}) {
        const Pixmap picture = pattern(format, 900, 1500);
        const Written whole = write(file, [&](std::FILE* out) { return encodeJpeg(picture, out); });
        ASSERT_EQ(whole.status, Status::Ok);
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "format " << int(format) << ", " << threads
                                            << " threads");
            const unsigned previous = setPictureThreads(threads);
            SpoilingRows rows(picture, picture.height);
            const Written streamed =
                write(file, [&](std::FILE* out) { return encodeJpegRows(rows, out); });
            SpoilingRows failing(picture, picture.height - 100);
            const Written failed =
                write(file, [&](std::FILE* out) { return encodeJpegRows(failing, out); });
            setPictureThreads(previous);
            EXPECT_EQ(streamed.status, Status::Ok);
            EXPECT_TRUE(streamed.bytes == whole.bytes);
            EXPECT_EQ(failed.status, Status::CorruptData);
        }
    }
}

}  // namespace
}  // namespace zimg
