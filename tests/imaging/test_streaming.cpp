// A conversion that streams must be the load and save it replaces: the same status, and the same
// file to the byte, for every file of the public suites and for pictures large enough to be read
// from disk a block at a time; and a file that breaks off mid-picture leaves nothing behind.
#include "codecs.h"
#include "encoded_bytes.h"
#include "streamed_rows.h"
#include "gif/gif_lzw.h"
#include "zimg/imaging.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::uint8_t sample(std::uint32_t y, std::size_t i) {
    return static_cast<std::uint8_t>(y * 13 + i * 7);
}

// RGB rows made on demand, as a decoder makes them, of a picture never held whole.
StreamedRows madeRows(std::uint32_t width, std::uint32_t height) {
    return StreamedRows(width, height, zimg::PixelFormat::Rgb8,
                        [width](std::uint32_t y, std::uint8_t* row) {
                            for (std::size_t i = 0; i < std::size_t{width} * 3; ++i)
                                row[i] = sample(y, i);
                        });
}

// Reads the whole picture in bands of the given heights in turn; the status of the first failure.
zimg::Status readAll(zimg::RowSource& source, std::initializer_list<std::uint32_t> heights) {
    const std::size_t rowBytes = std::size_t{source.info().width} * 3;
    for (auto h = heights.begin(); source.nextRow() < source.info().height;) {
        zimg::RowBand band;
        const std::uint32_t y = source.nextRow();
        if (const zimg::Status s = source.read(*h, band); s != zimg::Status::Ok)
            return s;
        EXPECT_EQ(band.first, y);
        EXPECT_EQ(band.count, std::min(*h, source.info().height - y));
        for (std::uint32_t r = 0; r < band.count; ++r)
            for (std::size_t i = 0; i < rowBytes; ++i)
                if (band.row(r)[i] != sample(y + r, i)) {
                    ADD_FAILURE() << "row " << y + r << " byte " << i;
                    return zimg::Status::Ok;
                }
        if (++h == heights.end())
            h = heights.begin();
    }
    return zimg::Status::Ok;
}

// The read-ahead thread hands out the rows its source makes, in bands of any height (within one
// of its own bands and across several), passes a failure on in its place, and starts again from
// the top when rewound, also in the middle of the picture.
TEST(ReadAhead, HandsOutTheSourceRowsAndItsFailures) {
    for (std::uint32_t width : {1u, 700u, 40000u}) {
        StreamedRows made = madeRows(width, 1000);
        zimg::ReadAheadRows ahead(made);
        EXPECT_EQ(readAll(ahead, {1, 7, 16, 250, 3}), zimg::Status::Ok) << width;
        ASSERT_EQ(ahead.rewind(), zimg::Status::Ok);
        EXPECT_EQ(readAll(ahead, {1000}), zimg::Status::Ok) << width;
        ASSERT_EQ(ahead.rewind(), zimg::Status::Ok);
        zimg::RowBand band;
        ASSERT_EQ(ahead.read(5, band), zimg::Status::Ok);
        ASSERT_EQ(ahead.rewind(), zimg::Status::Ok);
        EXPECT_EQ(readAll(ahead, {33}), zimg::Status::Ok) << width;
    }
    // The reading thread is a second core's worth of work: the caller's own work takes one
    // while it runs, both once the last row is in.
    {
        const unsigned before = zimg::setPictureThreads(2);
        StreamedRows made = madeRows(500, 1000);
        zimg::ReadAheadRows ahead(made);
        zimg::RowBand band;
        ASSERT_EQ(ahead.read(999, band), zimg::Status::Ok);
        EXPECT_EQ(zimg::pictureThreads(), 1u);
        ASSERT_EQ(ahead.read(1, band), zimg::Status::Ok);
        EXPECT_EQ(zimg::pictureThreads(), 2u);
        ASSERT_EQ(ahead.rewind(), zimg::Status::Ok);
        ASSERT_EQ(ahead.read(1, band), zimg::Status::Ok);
        EXPECT_EQ(zimg::pictureThreads(), 1u);
        zimg::setPictureThreads(before);
    }
    // Read here: from the top, the rows come on the caller's thread, which keeps both cores for
    // its own work, also after a rewind; once the thread has read ahead, it goes on reading.
    {
        const unsigned before = zimg::setPictureThreads(2);
        StreamedRows made = madeRows(500, 1000);
        zimg::ReadAheadRows here(made);
        here.readHere();
        zimg::RowBand band;
        ASSERT_EQ(here.read(5, band), zimg::Status::Ok);
        EXPECT_EQ(zimg::pictureThreads(), 2u);
        ASSERT_EQ(here.rewind(), zimg::Status::Ok);
        ASSERT_EQ(here.read(5, band), zimg::Status::Ok);
        EXPECT_EQ(zimg::pictureThreads(), 2u);
        EXPECT_EQ(readAll(here, {1, 7, 250}), zimg::Status::Ok);
        StreamedRows again = madeRows(500, 1000);
        zimg::ReadAheadRows late(again);
        ASSERT_EQ(late.read(5, band), zimg::Status::Ok);
        late.readHere();
        EXPECT_EQ(readAll(late, {7}), zimg::Status::Ok);
        zimg::setPictureThreads(before);
    }
    StreamedRows failing = madeRows(500, 1000);
    failing.breakAt(600);
    zimg::ReadAheadRows ahead(failing);
    EXPECT_EQ(readAll(ahead, {40}), zimg::Status::CorruptData);
    zimg::RowBand band;
    EXPECT_EQ(ahead.read(1, band), zimg::Status::CorruptData);
    // Left in the middle: the destructor stops the thread that is reading ahead.
    StreamedRows abandoned = madeRows(500, 100000);
    zimg::ReadAheadRows left(abandoned);
    EXPECT_EQ(left.read(10, band), zimg::Status::Ok);
}

// Noise over ramps in one of the layouts the encoders take apart, carrying EXIF; with alpha, a
// clear patch in the rows near the top, or none; with a palette, either a ramp of 256 greys or
// one of 30 colours with a see-through entry, one half see-through, and indices past its end.
zimg::Pixmap encoderPicture(zimg::PixelFormat format, bool clearPatch, bool greyPalette) {
    zimg::Pixmap p;
    EXPECT_EQ(zimg::allocatePixmap(p, 1303, 1201, format), zimg::Status::Ok);
    const int channels = zimg::channelCount(format);
    const bool sixteen = zimg::isSixteenBit(format);
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < channels; ++c) {
                seed = seed * 1664525u + 1013904223u;
                std::uint32_t v = (x * (c + 1) + y * (3 - c)) / 5 + (seed >> 29);
                if (zimg::hasAlphaChannel(format) && c == channels - 1)
                    v = clearPatch && x < 40 && y >= 10 && y < 20 ? x * 6 : 255;
                if (format == zimg::PixelFormat::Indexed8 && !greyPalette)
                    v = (x / 8 + y) % 40;
                const std::size_t i = std::size_t{x} * channels + c;
                if (sixteen)
                    reinterpret_cast<std::uint16_t*>(p.row(y))[i] =
                        static_cast<std::uint16_t>((v & 255) * 257 + x % 3);
                else
                    p.row(y)[i] = static_cast<std::uint8_t>(v);
            }
    if (format == zimg::PixelFormat::Indexed8 && greyPalette) {
        for (int i = 0; i < 256; ++i)
            p.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                 static_cast<std::uint8_t>(i), 255});
    } else if (format == zimg::PixelFormat::Indexed8) {
        for (int i = 0; i < 30; ++i)
            p.palette.push_back({static_cast<std::uint8_t>(i * 8), 40, 200, 255});
        p.palette[3].a = 0;
        p.palette[9].a = 100;
    }
    p.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    return p;
}

// Every encoder of the codec table, fed rows that stream, writes the bytes it writes from the
// picture in memory, with one thread and with two; and a source that breaks off fails the write
// with its own status, whether it breaks in the first pass or, for a writer that reads the rows
// again, right after the rewind or midway through the second pass.
TEST(StreamedEncoders, WriteTheBytesOfTheWholePictureAndFailWhereTheSourceBreaksOff) {
    const struct {
        const char* name;
        zimg::PixelFormat format;
        bool clearPatch;
        bool greyPalette;
    } layouts[] = {
        {"rgb", zimg::PixelFormat::Rgb8, false, false},
        {"rgba, opaque", zimg::PixelFormat::Rgba8, false, false},
        {"rgba, clear near the top", zimg::PixelFormat::Rgba8, true, false},
        {"grey+alpha, clear near the top", zimg::PixelFormat::GrayAlpha8, true, false},
        {"rgb16", zimg::PixelFormat::Rgb16, false, false},
        {"palette of colours", zimg::PixelFormat::Indexed8, false, false},
        {"palette of greys", zimg::PixelFormat::Indexed8, false, true},
    };
    int encoders = 0;
    for (const zimg::Codec& codec : zimg::codecs()) {
        if (!codec.encodeRows)
            continue;
        ++encoders;
        for (const auto& layout : layouts) {
            const zimg::Pixmap picture =
                encoderPicture(layout.format, layout.clearPatch, layout.greyPalette);
            for (unsigned threads : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << codec.info.name << ", " << layout.name << ", "
                                                << threads << " threads");
                const unsigned before = zimg::setPictureThreads(threads);
                const std::vector<std::uint8_t> whole = encodeToBytes(picture, codec.encode);
                StreamedRows rows(picture);
                EXPECT_TRUE(encodeRowsToBytes(rows, codec.encodeRows) == whole);

                StreamedRows early(picture);
                encodeRowsToBytes(early.breakAt(picture.height / 2), codec.encodeRows,
                                  zimg::Status::CorruptData);
                if (rows.rewinds() > 0)
                    for (std::uint32_t at : {1u, picture.height / 2}) {
                        StreamedRows late(picture);
                        encodeRowsToBytes(late.breakAt(picture.height, at), codec.encodeRows,
                                          zimg::Status::CorruptData);
                    }
                zimg::setPictureThreads(before);
            }
        }
    }
    EXPECT_GT(encoders, 0);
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
        if (got == zimg::Status::Ok && expected == zimg::Status::Ok) {
            EXPECT_TRUE(fileBytes(saved) == fileBytes(streamed))
                << source << " to " << target.name << " differs";
        }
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

// Pictures of every source format large enough (over 4 MiB) that their files are read a block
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

// A large source is read a block at a time as it is asked for: views across blocks, blocks let go
// and read again, and a file that shrinks after the open gives what is left of it, never a fault.
TEST_F(Streaming, LargeSourceIsReadAsAskedAndLetGo) {
    constexpr std::size_t kBlock = std::size_t{2} << 20;
    std::vector<char> content(4 * kBlock + 12345);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 1021);
    static constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
    std::copy_n(kPngSignature, 8, content.begin());
    const fs::path file = path("large.png");
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    const auto expect = [&](zimg::ByteSpan got, std::size_t offset, std::size_t count) {
        ASSERT_EQ(got.size(), count) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(),
                               reinterpret_cast<const std::uint8_t*>(content.data()) + offset))
            << offset;
    };

    std::unique_ptr<zimg::SourceBytes> bytes;
    ASSERT_EQ(zimg::SourceBytes::open(file, zimg::looksLikeImage, bytes), zimg::Status::Ok);
    expect(bytes->read(kBlock - 100, 300), kBlock - 100, 300);
    expect(bytes->read(4 * kBlock, 20000), 4 * kBlock, 12345);
    bytes->release(0, 3 * kBlock);
    expect(bytes->read(10, kBlock * 2), 10, kBlock * 2);
    expect(bytes->all(), 0, content.size());
    bytes->release(0, content.size());

    fs::resize_file(file, kBlock + kBlock / 2);
    expect(bytes->read(10, 100), 10, 100);
    expect(bytes->read(kBlock + kBlock / 2 - 50, 100), kBlock + kBlock / 2 - 50, 50);
    EXPECT_TRUE(bytes->read(3 * kBlock, 100).empty());
    EXPECT_EQ(bytes->all().size(), kBlock + kBlock / 2);
}

// ---- GIF sources ----------------------------------------------------------------------------

// A GIF of one image (and, on request, a small second one without a control block after it),
// written here byte by byte so that its data can end early, break or run off the screen.
struct GifSpec {
    const char* name;
    // Pictures of a megapixel or more stream; below, they are decoded whole.
    std::uint32_t screenW = 1200, screenH = 900;
    std::uint32_t frameW = 1200, frameH = 900;
    int colourBits = 8;        // a global table of 2^colourBits entries
    int codeSize = 8;          // the LZW initial code size
    unsigned indexLimit = 256;  // indices run from 0 to indexLimit - 1
    int transparent = -1;      // a control block with this clear index; -2 for one without
    std::uint64_t pixels = ~std::uint64_t{0};  // coded before the end code
    bool smallImageAfter = false;
    bool interlaced = false;
    double keep = 1.0;  // the share of the file kept
    bool streams = true;  // whether its first image reads as rows

    bool intact() const {
        return pixels == ~std::uint64_t{0} && keep == 1.0 && indexLimit <= (1u << colourBits);
    }
};

std::vector<std::uint8_t> gifFile(const GifSpec& spec) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    const auto le16 = [&](std::uint32_t v) {
        std::fputc(static_cast<int>(v & 0xFF), f);
        std::fputc(static_cast<int>(v >> 8), f);
    };
    std::fputs("GIF89a", f);
    le16(spec.screenW);
    le16(spec.screenH);
    std::fputc(0x80 | (spec.colourBits - 1), f);
    std::fputc(0, f);
    std::fputc(0, f);
    for (int i = 0; i < (1 << spec.colourBits); ++i)
        for (int c = 0; c < 3; ++c)
            std::fputc((i * (37 + 50 * c)) & 0xFF, f);
    if (spec.transparent != -1) {
        for (int b : {0x21, 0xF9, 0x04, spec.transparent >= 0 ? 1 : 0, 0, 0})
            std::fputc(b, f);
        std::fputc(std::max(spec.transparent, 0), f);
        std::fputc(0, f);
    }
    std::fputc(0x2C, f);
    le16(0);
    le16(0);
    le16(spec.frameW);
    le16(spec.frameH);
    std::fputc(spec.interlaced ? 0x40 : 0, f);
    {
        std::vector<std::uint32_t> order;
        if (spec.interlaced) {
            for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
                for (std::uint32_t y = start; y < spec.frameH; y += step)
                    order.push_back(y);
        } else {
            for (std::uint32_t y = 0; y < spec.frameH; ++y)
                order.push_back(y);
        }
        auto lzw = std::make_unique<zimg::GifLzwWriter>(f, spec.codeSize);
        std::vector<std::uint8_t> row(spec.frameW);
        std::uint64_t left = spec.pixels;
        for (std::uint32_t y : order) {
            if (left == 0)
                break;
            for (std::uint32_t x = 0; x < spec.frameW; ++x) {
                // Flat runs with noise between them: LZW has work on both.
                std::uint32_t noise = (x * 73856093u) ^ (y * 19349663u);
                noise = (noise ^ (noise >> 13)) * 0x5BD1E995u;
                noise ^= noise >> 15;
                row[x] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 3 == 0 ? x / 16 : noise) %
                                                   spec.indexLimit);
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, spec.frameW));
            lzw->pixels(row.data(), n);
            left -= n;
        }
        lzw->finish();
    }
    if (spec.smallImageAfter) {
        std::fputc(0x2C, f);
        le16(5);
        le16(7);
        le16(4);
        le16(4);
        std::fputc(0, f);
        auto lzw = std::make_unique<zimg::GifLzwWriter>(f, spec.codeSize);
        const std::vector<std::uint8_t> ones(16, 1);
        lzw->pixels(ones.data(), ones.size());
        lzw->finish();
    }
    std::fputc(0x3B, f);
    std::fflush(f);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * spec.keep));
    return bytes;
}

const std::vector<GifSpec>& gifCases() {
    static const std::vector<GifSpec> cases = [] {
        std::vector<GifSpec> c;
        const auto add = [&](const char* name, auto&& change) {
            GifSpec spec;
            spec.name = name;
            change(spec);
            c.push_back(spec);
        };
        // Over 4 MiB of file and of rows: read from disk a block at a time, walked to its end on
        // opening, and written to PNG a piece at a time.
        add("large, no control block", [](GifSpec& s) {
            s.screenW = s.frameW = 2400;
            s.screenH = s.frameH = 1800;
        });
        add("large, cut inside the data", [](GifSpec& s) {
            s.screenW = s.frameW = 2400;
            s.screenH = s.frameH = 1800;
            s.keep = 0.95;
        });
        add("a clear colour", [](GifSpec& s) { s.transparent = 5; });
        add("a control block without a clear colour", [](GifSpec& s) { s.transparent = -2; });
        add("16 colours, the data ending halfway", [](GifSpec& s) {
            s.colourBits = s.codeSize = 4;
            s.indexLimit = 16;
            s.pixels = 1200 * 450 + 17;
        });
        add("256 colours, the data ending halfway", [](GifSpec& s) { s.pixels = 1200 * 450 + 17; });
        add("a clear colour, the data ending halfway", [](GifSpec& s) {
            s.transparent = 3;
            s.pixels = 1200 * 450 + 17;
        });
        add("cut in half", [](GifSpec& s) { s.keep = 0.5; });
        add("an index past the palette", [](GifSpec& s) {
            s.colourBits = 4;
            s.codeSize = 5;
            s.indexLimit = 32;
        });
        add("a small image after it", [](GifSpec& s) {
            s.smallImageAfter = true;
            s.streams = false;
        });
        add("a small image after one with a control block", [](GifSpec& s) {
            s.smallImageAfter = true;
            s.transparent = -2;
        });
        add("wider and taller than the screen", [](GifSpec& s) {
            s.frameW = 1240;
            s.frameH = 930;
        });
        add("taller than the screen, cut below it", [](GifSpec& s) {
            s.frameH = 1000;
            s.keep = 0.95;
        });
        add("wider than the screen, its last row short", [](GifSpec& s) {
            s.frameW = 1240;
            s.pixels = 1240 * 899 + 1220;
        });
        add("large, interlaced, with a clear colour", [](GifSpec& s) {
            s.screenW = s.frameW = 2400;
            s.screenH = s.frameH = 1800;
            s.interlaced = true;
            s.transparent = 9;
        });
        add("interlaced, wider and taller than the screen", [](GifSpec& s) {
            s.interlaced = true;
            s.frameW = 1240;
            s.frameH = 937;
        });
        add("interlaced, the data ending in the third pass", [](GifSpec& s) {
            s.interlaced = true;
            s.colourBits = s.codeSize = 4;
            s.indexLimit = 16;
            s.pixels = 1200 * 300;
        });
        add("interlaced, the data ending in the last pass", [](GifSpec& s) {
            s.interlaced = true;
            s.pixels = 1200 * 700;
        });
        add("interlaced, taller than the screen, cut below it", [](GifSpec& s) {
            s.interlaced = true;
            s.frameH = 1000;
            s.keep = 0.97;
        });
        add("interlaced, cut in the last pass", [](GifSpec& s) {
            s.interlaced = true;
            s.keep = 0.8;
        });
        add("interlaced, a small image after it", [](GifSpec& s) {
            s.interlaced = true;
            s.smallImageAfter = true;
            s.streams = false;
        });
        add("under a megapixel", [](GifSpec& s) {
            s.screenW = s.frameW = 1000;
            s.screenH = s.frameH = 1000;
            s.streams = false;
        });
        add("smaller than the screen", [](GifSpec& s) {
            s.frameW = 1000;
            s.streams = false;
        });
        return c;
    }();
    return cases;
}

// A GIF whose first image is the picture reads as rows, from disk, as the whole decoder decodes
// it: twice, the second time after a rewind, as the writers that read twice do. Where its data
// turns out to end early or break, the read fails and says the whole decoder must read it.
TEST_F(Streaming, GifFirstImageReadsAsRows) {
    for (const GifSpec& spec : gifCases()) {
        const std::vector<std::uint8_t> gif = gifFile(spec);
        const fs::path file = path("rows.gif");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
        zimg::Pixmap whole;
        const zimg::Status decoded = zimg::decodeGif(gif, whole);

        std::unique_ptr<zimg::SourceBytes> bytes;
        ASSERT_EQ(zimg::SourceBytes::open(file, zimg::looksLikeImage, bytes), zimg::Status::Ok);
        std::unique_ptr<zimg::RowSource> rows;
        const zimg::Status opened = zimg::openGifRows(*bytes, {}, rows);
        if (opened != zimg::Status::Ok) {
            EXPECT_EQ(zimg::statusName(opened), std::string(zimg::statusName(decoded))) << spec.name;
            continue;
        }
        EXPECT_EQ(rows->whole() == nullptr, spec.streams) << spec.name;
        const zimg::Pixmap& info = rows->info();
        const std::size_t rowBytes = std::size_t{info.width} * zimg::bytesPerPixel(info.format);
        zimg::Status read = zimg::Status::Ok;
        bool same = true;
        for (int pass = 0; pass < 2 && read == zimg::Status::Ok; ++pass) {
            ASSERT_EQ(rows->rewind(), zimg::Status::Ok);
            while (read == zimg::Status::Ok && rows->nextRow() < info.height) {
                zimg::RowBand band;
                read = rows->read(pass == 0 ? 37 : 200, band);
                for (std::uint32_t i = 0; read == zimg::Status::Ok && i < band.count; ++i)
                    same = same && whole.data &&
                           std::memcmp(band.row(i), whole.row(band.first + i), rowBytes) == 0;
            }
        }
        if (read != zimg::Status::Ok) {
            EXPECT_FALSE(spec.intact()) << spec.name;
            EXPECT_TRUE(rows->needsWholeDecode()) << spec.name;
            continue;
        }
        EXPECT_FALSE(rows->needsWholeDecode()) << spec.name;
        ASSERT_EQ(decoded, zimg::Status::Ok) << spec.name;
        EXPECT_EQ(info.format, whole.format) << spec.name;
        EXPECT_EQ(info.palette, whole.palette) << spec.name;
        EXPECT_TRUE(same) << spec.name;
    }
}

// Every GIF of the suites and every case above, to every target: the file that loading and
// saving gives, or the status it gives, also where the rows fail and the whole decoder takes
// over; the large ones with one thread and with two.
TEST_F(Streaming, GifFilesConvertAsLoadAndSaveDo) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(ZELVO_TESTDATA_DIR))
        if (entry.is_regular_file() && entry.path().extension() == ".gif")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 50u);
    for (const fs::path& file : files)
        for (const Target& target : kTargets)
            expectSameAsLoadAndSave(file, target);

    for (const GifSpec& spec : gifCases()) {
        const std::vector<std::uint8_t> gif = gifFile(spec);
        const fs::path file = path("case.gif");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
        const bool large = gif.size() > (std::size_t{4} << 20);
        for (unsigned threads : {1u, 2u}) {
            if (threads == 1 && !large)
                continue;
            const unsigned before = zimg::setPictureThreads(threads);
            for (const Target& target : kTargets)
                expectSameAsLoadAndSave(file, target);
            zimg::setPictureThreads(before);
        }
    }
}

// Rows of noise, which no encoder can make much smaller, made as they are asked for; counts the
// rows handed out since the top.
class NoiseRows final : public zimg::RowSource {
public:
    NoiseRows(std::uint32_t width, std::uint32_t height) {
        m_info.width = width;
        m_info.height = height;
        m_info.format = zimg::PixelFormat::Rgb8;
    }
    std::uint32_t rowsSinceTop() const { return m_rowsSinceTop; }

protected:
    zimg::Status readRows(std::uint32_t first, std::uint32_t count, zimg::RowBand& band) override {
        const std::size_t rowBytes = std::size_t{m_info.width} * 3;
        m_rows.resize(rowBytes * count);
        std::uint32_t state = first * 2654435761u + 1;
        for (std::uint8_t& b : m_rows) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = static_cast<std::uint8_t>(state);
        }
        band.data = m_rows.data();
        band.stride = rowBytes;
        m_rowsSinceTop += count;
        return zimg::Status::Ok;
    }
    zimg::Status restart() override {
        m_rowsSinceTop = 0;
        return zimg::Status::Ok;
    }

private:
    std::vector<std::uint8_t> m_rows;
    std::uint32_t m_rowsSinceTop = 0;
};

// A disk that is full from the first byte: every write fails with ENOSPC, as on a full disk,
// and the bytes offered to it are counted. It seeks as a file does.
class FullDisk {
public:
    FullDisk() {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char*, std::size_t size) -> ssize_t {
            static_cast<FullDisk*>(self)->m_offered += size;
            errno = ENOSPC;
            return -1;
        };
        io.seek = [](void* self, off64_t* offset, int whence) {
            auto& disk = *static_cast<FullDisk*>(self);
            disk.m_position = (whence == SEEK_SET ? 0 : disk.m_position) + *offset;
            *offset = disk.m_position;
            return 0;
        };
        m_stream = ::fopencookie(this, "w+", io);
    }
    ~FullDisk() { std::fclose(m_stream); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    std::FILE* stream() const { return m_stream; }
    std::uint64_t offered() const { return m_offered; }

private:
    std::FILE* m_stream = nullptr;
    std::uint64_t m_offered = 0;
    off64_t m_position = 0;
};

// A full disk is noticed when it happens: the encoder stops soon after its first bytes fail to go
// out, rather than coding the rest of the picture into a stream that takes nothing. The work done
// is counted in the bytes it offers the full disk, against the whole file's; and where the target
// streams, in rows read (a GIF reads the picture whole to choose its palette, a JPEG to fit its
// Huffman tables, before either writes its coded data).
TEST(Encoders, StopSoonAfterTheDiskFills) {
    constexpr std::uint32_t kWidth = 2048, kHeight = 3072;
    for (const Target& target : kTargets) {
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << target.name << ", " << threads << " threads");
            const zimg::EncodeRowsFunction encode = zimg::rowEncoderForClassId(target.id);
            const unsigned before = zimg::setPictureThreads(threads);
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            NoiseRows whole(kWidth, kHeight);
            ASSERT_EQ(encode(whole, file), zimg::Status::Ok);
            const long fileSize = std::ftell(file);
            std::fclose(file);

            NoiseRows rows(kWidth, kHeight);
            FullDisk disk;
            ASSERT_NE(disk.stream(), nullptr);
            EXPECT_EQ(encode(rows, disk.stream()), zimg::Status::CannotWrite);
            zimg::setPictureThreads(before);
            EXPECT_LT(disk.offered(), static_cast<std::uint64_t>(fileSize) / 4);
            const bool streams = target.id != zimg::kJpegEncoder && target.id != zimg::kGifEncoder;
            if (streams) {
                EXPECT_LT(rows.rowsSinceTop(), kHeight / 4);
            }
            std::printf("[ stopped  ] %s, %u threads: %llu of %ld bytes offered, %u of %u rows "
                        "read in the writing pass\n",
                        target.name, threads, static_cast<unsigned long long>(disk.offered()),
                        fileSize, rows.rowsSinceTop(), kHeight);
        }
    }
}

}  // namespace
