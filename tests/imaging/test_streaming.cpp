// A conversion that streams must be the load and save it replaces: the same status, and the same
// file to the byte, for every file of the public suites and for pictures large enough to be read
// from disk a block at a time; and a file that breaks off mid-picture leaves nothing behind.
#include "codecs.h"
#include "imaging.h"
#include "parallel.h"
#include "pixmap.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    zimg::ClassId id;
};
constexpr std::array<Target, 5> kTargets = {{{"bmp", zimg::kBmpEncoder},
                                             {"jpg", zimg::kJpegEncoder},
                                             {"gif", zimg::kGifEncoder},
                                             {"tif", zimg::kTiffEncoder},
                                             {"png", zimg::kPngEncoder}}};

std::vector<char> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_EQ(zimg::startup(&m_token), zimg::Status::Ok);
    }
    void TearDown() override { zimg::shutdown(m_token); }

    fs::path path(const std::string& name) const {
        return fs::path(m_dir.path().toStdString()) / name;
    }

    // Converts source both ways and expects the same outcome; returns the streamed status.
    zimg::Status expectSameAsLoadAndSave(const fs::path& source, const Target& target) {
        const fs::path saved = path(std::string("saved.") + target.name);
        const fs::path streamed = path(std::string("streamed.") + target.name);
        zimg::Image* image = nullptr;
        zimg::Status expected = zimg::loadImageFromFile(source, &image);
        if (expected == zimg::Status::Ok)
            expected = zimg::saveImageToFile(image, saved, target.id);
        zimg::disposeImage(image);
        const zimg::Status got = zimg::convertImageFile(source, streamed, target.id);
        EXPECT_EQ(zimg::statusName(got), std::string(zimg::statusName(expected)))
            << source << " to " << target.name;
        EXPECT_EQ(fs::exists(streamed), got == zimg::Status::Ok) << source;
        if (got == zimg::Status::Ok && expected == zimg::Status::Ok)
            EXPECT_TRUE(fileBytes(saved) == fileBytes(streamed))
                << source << " to " << target.name << " differs";
        std::error_code ignored;
        fs::remove(saved, ignored);
        fs::remove(streamed, ignored);
        return got;
    }

    QTemporaryDir m_dir;
    zimg::Token m_token = 0;
};

// Every file of the suites, each to one target in turn, so that every source layout meets every
// writer somewhere in the run.
TEST_F(Streaming, SuiteFilesConvertAsLoadAndSaveDo) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(ZELVO_TESTDATA_DIR))
        if (entry.is_regular_file() && entry.path().extension() != ".md" &&
            entry.path().extension() != ".txt")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 100u);
    std::size_t i = 0;
    for (const fs::path& file : files)
        expectSameAsLoadAndSave(file, kTargets[i++ % kTargets.size()]);
}

// Pictures of every source format large enough (over 16 MiB) that their files are read a block
// at a time, to every target, with one thread and with two.
TEST_F(Streaming, LargeFilesConvertAsLoadAndSaveDo) {
    zimg::Pixmap picture;
    ASSERT_EQ(zimg::allocatePixmap(picture, 2600, 2300, zimg::PixelFormat::Rgb8),
              zimg::Status::Ok);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            std::uint8_t* p = picture.row(y) + 3 * x;
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>((x ^ y) * 3);
            p[2] = static_cast<std::uint8_t>((x * y) >> 5);
        }
    struct Source {
        const char* name;
        zimg::Status (*encode)(const zimg::Pixmap&, std::FILE*);
    };
    for (const Source& source : {Source{"big.bmp", zimg::encodeBmp},
                                 Source{"big.tif", zimg::encodeTiff},
                                 Source{"big.png", zimg::encodePng},
                                 Source{"big.jpg", zimg::encodeJpeg}}) {
        std::FILE* out = std::fopen(path(source.name).string().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(source.encode(picture, out), zimg::Status::Ok);
        std::fclose(out);
        for (unsigned threads : {1u, 2u}) {
            const unsigned before = zimg::setPictureThreads(threads);
            for (const Target& target : kTargets)
                EXPECT_EQ(expectSameAsLoadAndSave(path(source.name), target), zimg::Status::Ok)
                    << source.name << " with " << threads << " threads";
            zimg::setPictureThreads(before);
        }
    }
}

// A file cut off after its header fails as a load would, and the destination keeps what it held.
TEST_F(Streaming, FileCutMidPictureLeavesDestinationAlone) {
    zimg::Pixmap picture;
    ASSERT_EQ(zimg::allocatePixmap(picture, 1500, 1200, zimg::PixelFormat::Rgba8),
              zimg::Status::Ok);
    for (std::size_t i = 0; i < picture.byteSize(); ++i)
        picture.data.get()[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    struct Source {
        const char* name;
        zimg::Status (*encode)(const zimg::Pixmap&, std::FILE*);
    };
    for (const Source& source : {Source{"cut.bmp", zimg::encodeBmp},
                                 Source{"cut.tif", zimg::encodeTiff},
                                 Source{"cut.png", zimg::encodePng},
                                 Source{"cut.jpg", zimg::encodeJpeg}}) {
        const fs::path file = path(source.name);
        std::FILE* out = std::fopen(file.string().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(source.encode(picture, out), zimg::Status::Ok);
        std::fclose(out);
        fs::resize_file(file, fs::file_size(file) * 3 / 5);
        for (const Target& target : kTargets) {
            const fs::path destination = path(std::string("kept.") + target.name);
            std::ofstream(destination, std::ios::binary) << "kept";
            EXPECT_EQ(zimg::convertImageFile(file, destination, target.id),
                      zimg::Status::CorruptData)
                << source.name << " to " << target.name;
            EXPECT_EQ(fileBytes(destination), (std::vector<char>{'k', 'e', 'p', 't'}))
                << source.name << " to " << target.name;
        }
    }
}

}  // namespace
