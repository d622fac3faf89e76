// JPEG a band at a time: the decoder's rows must be decodeJpeg's picture, whatever the band sizes
// and after a rewind, with the same status for a damaged file.
#include "codecs.h"
#include "core/parallel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zimg
