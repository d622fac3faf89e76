// TIFF a strip at a time: a file whose directory comes before its strips is read as it streams,
// and a strip that breaks fails as loading the whole file does; a palette with see-through
// entries, streamed without saying whether a pixel uses one, is written as a whole save writes it.
#include "codecs.h"
#include "encoded_bytes.h"
#include "streamed_rows.h"
#include "zimg/imaging.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<char> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An uncompressed RGB TIFF as many writers lay it out: header, directory, strip tables, strips.
// Large enough (over 16 MiB) to be read from disk a block at a time.
struct PlainTiff {
    static constexpr std::uint32_t kWidth = 2600, kHeight = 2300, kRowsPerStrip = 7;
    std::vector<std::uint8_t> bytes;
    std::uint32_t strips = 0;
    std::uint32_t countsAt = 0;  // file offset of the strip byte counts

    PlainTiff() {
        strips = (kHeight + kRowsPerStrip - 1) / kRowsPerStrip;
        const std::uint32_t entries = 9;
        const std::uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
        const std::uint32_t offsetsAt = bitsAt + 6;
        countsAt = offsetsAt + 4 * strips;
        const std::uint32_t pixelsAt = countsAt + 4 * strips;
        const std::size_t rowBytes = std::size_t{kWidth} * 3;
        bytes.assign(pixelsAt + rowBytes * kHeight, 0);
        auto put = [this](std::size_t at, std::uint32_t v, int size) {
            for (int i = 0; i < size; ++i)
                bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        bytes[0] = bytes[1] = 'I';
        put(2, 42, 2);
        put(4, 8, 4);
        put(8, entries, 2);
        std::size_t at = 10;
        auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                         std::uint32_t value) {
            put(at, tag, 2);
            put(at + 2, type, 2);
            put(at + 4, count, 4);
            put(at + 8, value, type == 3 && count == 1 ? 2 : 4);
            at += 12;
        };
        entry(256, 4, 1, kWidth);
        entry(257, 4, 1, kHeight);
        entry(258, 3, 3, bitsAt);
        entry(259, 3, 1, 1);
        entry(262, 3, 1, 2);
        entry(273, 4, strips, offsetsAt);
        entry(277, 3, 1, 3);
        entry(278, 4, 1, kRowsPerStrip);
        entry(279, 4, strips, countsAt);
        for (int i = 0; i < 3; ++i)
            put(bitsAt + 2 * i, 8, 2);
        for (std::uint32_t s = 0; s < strips; ++s) {
            const std::uint32_t rows = std::min(kRowsPerStrip, kHeight - s * kRowsPerStrip);
            put(offsetsAt + 4 * s, static_cast<std::uint32_t>(pixelsAt + s * kRowsPerStrip * rowBytes), 4);
            put(countsAt + 4 * s, static_cast<std::uint32_t>(rows * rowBytes), 4);
        }
        for (std::size_t i = pixelsAt; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 7777);
    }
};

class TiffRows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_EQ(zimg::startup(&m_token), zimg::Status::Ok);
    }
    void TearDown() override { zimg::shutdown(m_token); }

    fs::path path(const std::string& name) const {
        return fs::path(m_dir.path().toStdString()) / name;
    }

    // Converts source to TIFF streaming and by load and save; returns the streamed status after
    // checking that both agree and that a failed conversion left the destination alone.
    zimg::Status convertBothWays(const fs::path& source) {
        const fs::path saved = path("saved.tif");
        const fs::path streamed = path("streamed.tif");
        std::ofstream(streamed, std::ios::binary) << "kept";
        zimg::Image* image = nullptr;
        zimg::Status expected = zimg::loadImageFromFile(source, &image);
        if (expected == zimg::Status::Ok)
            expected = zimg::saveImageToFile(image, saved, zimg::kTiffEncoder);
        zimg::disposeImage(image);
        const zimg::Status got = zimg::convertImageFile(source, streamed, zimg::kTiffEncoder);
        EXPECT_EQ(zimg::statusName(got), std::string(zimg::statusName(expected))) << source;
        if (got == zimg::Status::Ok && expected == zimg::Status::Ok) {
            EXPECT_TRUE(fileBytes(saved) == fileBytes(streamed)) << source << " differs";
        }
        if (got != zimg::Status::Ok) {
            EXPECT_EQ(fileBytes(streamed), (std::vector<char>{'k', 'e', 'p', 't'})) << source;
        }
        return got;
    }

    QTemporaryDir m_dir;
    zimg::Token m_token = 0;
};

TEST_F(TiffRows, DirectoryFirstFileStreamsAndFailsWhereItsStripsDo) {
    const PlainTiff tiff;
    const fs::path file = path("plain.tif");
    writeBytes(file, tiff.bytes);
    EXPECT_EQ(convertBothWays(file), zimg::Status::Ok);

    // Cut inside the strips: the first rows have gone to the encoder when the break is found.
    std::vector<std::uint8_t> cut = tiff.bytes;
    cut.resize(cut.size() * 3 / 5);
    writeBytes(file, cut);
    EXPECT_EQ(convertBothWays(file), zimg::Status::CorruptData);

    // A strip in the middle that holds fewer bytes than its rows.
    std::vector<std::uint8_t> short_ = tiff.bytes;
    const std::size_t middle = tiff.countsAt + 4 * (tiff.strips / 2);
    short_[middle + 1] = static_cast<std::uint8_t>(short_[middle + 1] / 2);
    writeBytes(file, short_);
    EXPECT_EQ(convertBothWays(file), zimg::Status::CorruptData);
}

// Damage inside an LZW strip fails (or decodes to the same garbage) as loading does.
TEST_F(TiffRows, DamagedLzwStripBehavesAsLoading) {
    zimg::Pixmap picture;
    ASSERT_EQ(zimg::allocatePixmap(picture, 2600, 2300, zimg::PixelFormat::Rgb8), zimg::Status::Ok);
    for (std::size_t i = 0; i < picture.byteSize(); ++i)
        picture.data.get()[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
    const fs::path file = path("lzw.tif");
    std::FILE* out = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(zimg::encodeTiff(picture, out), zimg::Status::Ok);
    std::fclose(out);
    std::vector<char> bytes = fileBytes(file);
    for (std::size_t at : {bytes.size() / 2, bytes.size() / 3}) {
        std::vector<std::uint8_t> damaged(bytes.begin(), bytes.end());
        for (std::size_t i = 0; i < 64; ++i)
            damaged[at + i] = 0xFF;
        writeBytes(file, damaged);
        convertBothWays(file);
    }
}

TEST(TiffRowsEncoder, StreamedPaletteWithSeeThroughEntriesIsWrittenAsSavingWritesIt) {
    zimg::Pixmap picture;
    ASSERT_EQ(zimg::allocatePixmap(picture, 700, 9000, zimg::PixelFormat::Indexed8), zimg::Status::Ok);
    picture.palette = {{10, 20, 30, 255}, {200, 100, 50, 255}, {0, 0, 0, 0}};
    // One see-through pixel on the row given, or none.
    for (std::optional<std::uint32_t> seeThroughRow :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
          std::optional<std::uint32_t>{picture.height - 1}}) {
        const bool used = seeThroughRow.has_value();
        for (std::uint32_t y = 0; y < picture.height; ++y)
            for (std::uint32_t x = 0; x < picture.width; ++x)
                picture.row(y)[x] = static_cast<std::uint8_t>((x + y) % 2);
        if (used)
            picture.row(*seeThroughRow)[5] = 2;
        for (unsigned threads : {1u, 2u}) {
            const unsigned before = zimg::setPictureThreads(threads);
            const std::vector<std::uint8_t> saved = encodeToBytes(picture, zimg::encodeTiff);
            StreamedRows source(picture);
            const std::vector<std::uint8_t> streamed =
                encodeRowsToBytes(source, zimg::encodeTiffRows);
            EXPECT_TRUE(saved == streamed) << "used " << used << ", threads " << threads;
            // Written once when the guess (opaque) holds; else again, from the band where a
            // see-through pixel shows.
            EXPECT_EQ(source.rewinds(), used ? 1 : 0);
            if (used && *seeThroughRow == 0) {
                EXPECT_LT(source.rowsBeforeRewind(), picture.height / 2);
            }
            zimg::setPictureThreads(before);
        }
        zimg::Pixmap back;
        ASSERT_EQ(zimg::decodeTiff(encodeToBytes(picture, zimg::encodeTiff), back), zimg::Status::Ok);
        EXPECT_EQ(back.format, used ? zimg::PixelFormat::Rgba8 : zimg::PixelFormat::Indexed8);
    }
}

}  // namespace
