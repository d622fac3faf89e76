// One picture on two threads: every encoder writes the same bytes as on one, and the helper that
// shares the work keeps order, its window and its stops.
#include "codecs.h"
#include "encoded_bytes.h"
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zimg {
namespace {

// Forces the thread count for one scope.
struct Threads {
    explicit Threads(unsigned count) : previous(setPictureThreads(count)) {}
    ~Threads() { setPictureThreads(previous); }
    unsigned previous;
};

// Something like a photograph: smooth shading, noise, and hard edges that give large
// coefficients, in 8-bit RGBA with some see-through corners; then in the format asked for.
Pixmap photo(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    Pixmap rgba;
    EXPECT_EQ(allocatePixmap(rgba, width, height, PixelFormat::Rgba8), Status::Ok);
    std::uint32_t seed = 12345;
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 27);  // 0..31
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* p = rgba.row(y);
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            const bool edge = ((x / 97) + (y / 61)) % 3 == 0;
            p[0] = static_cast<std::uint8_t>((x * 255 / width + noise()) & 0xFF);
            p[1] = static_cast<std::uint8_t>(edge ? 250 - noise() : (y * 255 / height));
            p[2] = static_cast<std::uint8_t>(((x ^ y) & 0x40) ? 200 + noise() : noise());
            p[3] = (x < width / 8 && y < height / 8) ? static_cast<std::uint8_t>(x & 0xFF) : 255;
        }
    }
    if (format == PixelFormat::Indexed8) {
        Pixmap indexed;
        EXPECT_EQ(allocatePixmap(indexed, width, height, PixelFormat::Indexed8), Status::Ok);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                indexed.row(y)[x] = static_cast<std::uint8_t>((rgba.row(y)[x * 4] / 8) * 6 +
                                                              rgba.row(y)[x * 4 + 2] / 50);
        for (int i = 0; i < 256; ++i)
            indexed.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                                       static_cast<std::uint8_t>(255 - i), 255});
        return indexed;
    }
    Pixmap out;
    EXPECT_EQ(convertPixmap(rgba, format, out), Status::Ok);
    return out;
}

// Large enough for several TIFF strips, JPEG bands and PNG pieces; heights that end inside a row
// of JPEG blocks, widths that end inside a block.
TEST(TwoThreads, EveryEncoderWritesTheSameBytesAsOneThread) {
    const struct {
        PixelFormat format;
        std::uint32_t width, height;
    } pictures[] = {
        {PixelFormat::Rgb8, 1999, 1501},
        {PixelFormat::Rgba8, 1203, 907},
        {PixelFormat::Gray8, 4001, 1203},
        {PixelFormat::Rgb16, 601, 455},
        {PixelFormat::Indexed8, 1500, 1001},
    };
    using Encoder = Status (*)(const Pixmap&, std::FILE*);
    const struct {
        const char* name;
        Encoder encode;
    } encoders[] = {
        {"BMP", encodeBmp}, {"JPEG", encodeJpeg}, {"GIF", encodeGif},
        {"TIFF", encodeTiff}, {"PNG", encodePng},
    };
    for (const auto& picture : pictures) {
        const Pixmap image = photo(picture.format, picture.width, picture.height);
        for (const auto& encoder : encoders) {
            SCOPED_TRACE(testing::Message() << encoder.name << " of format "
                                            << int(picture.format));
            std::vector<std::uint8_t> one, two;
            {
                Threads threads(1);
                one = encodeToBytes(image, encoder.encode);
            }
            {
                Threads threads(2);
                two = encodeToBytes(image, encoder.encode);
            }
            ASSERT_FALSE(one.empty());
            EXPECT_TRUE(one == two);
        }
    }
}

// A full disk in the middle of a JPEG's coded data, while the other thread codes the next
// bands: the failure is reported, and nothing waits for bands that will not be written.
TEST(TwoThreads, JpegToAFullDiskStopsAndSaysSo) {
    std::FILE* probe = std::fopen("/dev/full", "wb");
    if (!probe)
        GTEST_SKIP() << "no /dev/full here";
    std::fclose(probe);
    const Pixmap image = photo(PixelFormat::Rgb8, 1999, 1501);
    for (const unsigned count : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << count << " threads");
        Threads threads(count);
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(encodeJpeg(image, full), Status::CannotWrite);
        std::fclose(full);
    }
}

TEST(TwoThreads, RunInOrderTakesEveryPieceInOrderWithinItsWindowAndStopsAtAFailure) {
    Threads threads(2);
    const struct {
        std::size_t count, slots;
        std::size_t failMaking, failTaking;  // the piece that fails, or count for none
    } cases[] = {
        {200, 4, 200, 200}, {200, 1, 200, 200}, {1, 4, 1, 1}, {0, 4, 0, 0},
        {200, 4, 57, 200},  {200, 4, 200, 57},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " pieces, " << c.slots << " slots, failing "
                                        << c.failMaking << "/" << c.failTaking);
        std::mutex mutex;
        std::vector<std::size_t> madeInSlot(c.slots, c.count);  // the piece each slot holds
        std::vector<std::size_t> taken;
        std::atomic<std::size_t> highestMade{0};
        std::atomic<bool> wrongWindow{false};
        const bool ok = runInOrder(
            c.count, c.slots,
            [&](std::size_t i, std::size_t slot) {
                {
                    std::lock_guard lock(mutex);
                    if (i >= taken.size() + c.slots || slot != i % c.slots)
                        wrongWindow = true;
                    madeInSlot[slot] = i;
                }
                highestMade = std::max<std::size_t>(highestMade, i);
                volatile unsigned spin = 0;  // some work, so that both threads get pieces
                for (int k = 0; k < 2000; ++k)
                    spin = spin + k;
                return i != c.failMaking;
            },
            [&](std::size_t i, std::size_t slot) {
                std::lock_guard lock(mutex);
                if (madeInSlot[slot] != i)
                    wrongWindow = true;
                taken.push_back(i);
                return i != c.failTaking;
            });
        const std::size_t failure = std::min(c.failMaking, c.failTaking);
        EXPECT_EQ(ok, failure >= c.count);
        EXPECT_FALSE(wrongWindow);
        // Taken in order, and nothing at or after a piece that failed.
        const std::size_t expected =
            failure >= c.count ? c.count : (c.failTaking < c.failMaking ? failure + 1 : failure);
        ASSERT_EQ(taken.size(), expected);
        for (std::size_t i = 0; i < taken.size(); ++i)
            EXPECT_EQ(taken[i], i);
        if (failure < c.count) {
            EXPECT_LT(highestMade, failure + c.slots);
        }
    }
}

TEST(TwoThreads, RunJobsRunsEachJobOnce) {
    for (const unsigned count : {1u, 2u}) {
        Threads threads(count);
        std::vector<std::atomic<int>> runs(1000);
        runJobs(runs.size(), [&](std::size_t i) { ++runs[i]; });
        for (const auto& r : runs)
            EXPECT_EQ(r, 1);
    }
}

}  // namespace
}  // namespace zimg
