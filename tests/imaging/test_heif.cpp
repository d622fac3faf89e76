// HEIF and AVIF beyond what the public suites check pixel by pixel: the orientation applied once,
// the colour the pixels mean (a P3 description, an embedded profile, PQ mapped to SDR), 16 bits
// kept from a 10-bit source, and files that lie about their size or stop short. The fixtures in
// heif/ are made by heif/make_fixtures.py.
#include "codecs.h"
#include "core/exif.h"
#include "heif/heif_decode.h"

#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path fixture(const char* name) {
    return fs::path(ZELVO_SOURCE_DIR) / "tests" / "imaging" / "heif" / name;
}

fs::path suiteFile(const char* name) {
    return fs::path(ZELVO_TESTDATA_DIR) / name;
}

zimg::Status decode(const std::vector<std::uint8_t>& bytes, zimg::Pixmap& out) {
    return zimg::decodeHeif(zimg::ByteSpan(bytes.data(), bytes.size()), out);
}

std::uint16_t sample16(const zimg::Pixmap& image, std::uint32_t x, std::uint32_t y, int channel) {
    std::uint16_t v;
    std::memcpy(&v, image.row(y) + (x * zimg::channelCount(image.format) + channel) * 2, 2);
    return v;
}

// The chromaticity x of an RGB profile's pure red, in the profile connection space.
double redX(const std::vector<std::uint8_t>& icc) {
    cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (!profile)
        return 0;
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsHTRANSFORM toXyz = cmsCreateTransform(profile, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, 0);
    double x = 0;
    if (toXyz) {
        const double red[3] = {1, 0, 0};
        cmsCIEXYZ out{};
        cmsDoTransform(toXyz, red, &out, 1);
        x = out.X / (out.X + out.Y + out.Z);
        cmsDeleteTransform(toXyz);
    }
    cmsCloseProfile(xyz);
    cmsCloseProfile(profile);
    return x;
}

// The red primaries' x: sRGB's lies at 0.64, Display P3's at 0.68, BT.2020's at 0.708.
constexpr double kP3RedX = 0.680, kBt2020RedX = 0.708;

TEST(Heif, IrotTurnsThePixelsOnceAndTheExifSaysUpright) {
    // Stored 6 x 4 with irot 90° anticlockwise, and an EXIF orientation 6 that would turn it again.
    zimg::Pixmap image;
    ASSERT_EQ(decode(readFile(fixture("irot90-exif6.avif")), image), zimg::Status::Ok);
    ASSERT_EQ(image.format, zimg::PixelFormat::Rgb8);
    ASSERT_EQ(image.width, 4u);
    ASSERT_EQ(image.height, 6u);
    // The fixture's stored pixel (x, y) is (40x, 60y, 200 - 20x - 10y); turned anticlockwise, the
    // stored right column becomes the top row.
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const int storedX = 5 - static_cast<int>(y), storedY = static_cast<int>(x);
            const std::uint8_t* p = image.row(y) + 3 * x;
            EXPECT_EQ(p[0], 40 * storedX) << x << "," << y;
            EXPECT_EQ(p[1], 60 * storedY) << x << "," << y;
            EXPECT_EQ(p[2], 200 - 20 * storedX - 10 * storedY) << x << "," << y;
        }
    ASSERT_FALSE(image.exif.empty());
    EXPECT_EQ(zimg::readExifOrientation(image.exif), 1);
}

TEST(Heif, DisplayP3DescribedByNclxKeepsItsPrimariesInAProfile) {
    zimg::Pixmap image;
    ASSERT_EQ(decode(readFile(fixture("p3-nclx.avif")), image), zimg::Status::Ok);
    ASSERT_FALSE(image.iccProfile.empty());
    EXPECT_NEAR(redX(image.iccProfile), kP3RedX, 0.005);
}

TEST(Heif, AnEmbeddedProfileIsCarriedAsStored) {
    const auto bytes = readFile(suiteFile("avif/avif-sample-images/red-at-12-oclock-with-color-profile-8bpc.avif"));
    ASSERT_FALSE(bytes.empty());
    // The profile is the body of the colr box of type prof.
    const std::string marker = "colrprof";
    const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    const auto box = at - 4;
    const std::size_t size = (std::size_t{box[0]} << 24) | (box[1] << 16) | (box[2] << 8) | box[3];
    const std::vector<std::uint8_t> stored(box + 12, box + static_cast<std::ptrdiff_t>(size));

    zimg::Pixmap image;
    ASSERT_EQ(decode(bytes, image), zimg::Status::Ok);
    EXPECT_EQ(image.iccProfile, stored);
}

TEST(Heif, PqIsMappedToSdrAndDescribedAsWhatItBecame) {
    // Greys at 0, 203, 1000 and 10000 cd/m², BT.2020 primaries.
    zimg::Pixmap image;
    ASSERT_EQ(decode(readFile(fixture("pq-levels.avif")), image), zimg::Status::Ok);
    ASSERT_EQ(image.format, zimg::PixelFormat::Rgb16);
    ASSERT_EQ(image.width, 4u);
    for (std::uint32_t x = 0; x < 4; ++x)
        for (int c = 1; c < 3; ++c)
            EXPECT_NEAR(sample16(image, x, 0, c), sample16(image, x, 0, 0), 2) << x;
    EXPECT_EQ(sample16(image, 0, 0, 0), 0);
    // Reference white lands where an SDR picture keeps its light greys, not at full white, and
    // the brightest levels reach white without any step past it.
    EXPECT_GT(sample16(image, 1, 0, 0), 0.70 * 65535);
    EXPECT_LT(sample16(image, 1, 0, 0), 0.80 * 65535);
    EXPECT_GT(sample16(image, 2, 0, 0), 0.99 * 65535);
    EXPECT_EQ(sample16(image, 3, 0, 0), 65535);
    ASSERT_FALSE(image.iccProfile.empty());
    EXPECT_NEAR(redX(image.iccProfile), kBt2020RedX, 0.005);
}

TEST(Heif, TenBitSourceKeepsSixteenBitsIntoPng) {
    zimg::Pixmap image;
    ASSERT_EQ(decode(readFile(suiteFile("heif/heif-conformance/MIAF002.heic")), image), zimg::Status::Ok);
    ASSERT_TRUE(zimg::isSixteenBit(image.format));
    // Ten bits of precision, not eight stretched: some sample falls between 8-bit levels.
    bool between = false;
    for (std::uint32_t x = 0; x < image.width && !between; ++x)
        between = sample16(image, x, image.height / 2, 0) % 257 != 0;
    EXPECT_TRUE(between);

    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), std::fclose);
    ASSERT_TRUE(file);
    ASSERT_EQ(zimg::encodePng(image, file.get()), zimg::Status::Ok);
    std::rewind(file.get());
    std::uint8_t header[25] = {};
    ASSERT_EQ(std::fread(header, 1, sizeof header, file.get()), sizeof header);
    EXPECT_EQ(header[24], 16) << "IHDR bit depth";
}

// C002 with the width and height of its image spatial extents property replaced.
std::vector<std::uint8_t> withIspe(std::uint32_t width, std::uint32_t height) {
    auto bytes = readFile(suiteFile("heif/heif-conformance/C002.heic"));
    const std::string marker = "ispe";
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    if (at == bytes.end())
        return {};
    auto put = [](auto where, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            where[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(at + 8, width);
    put(at + 12, height);
    return bytes;
}

TEST(Heif, AFileThatLiesAboutItsSizeIsRefused) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        zimg::Status expected;
    };
    const Case cases[] = {
        {"beyond the pixel limit", 60000, 60000, zimg::Status::TooLarge},
        {"beyond libheif's side limit", 40000, 100, zimg::Status::TooLarge},
        {"within the limits but not what the stream holds", 12000, 9000, zimg::Status::CorruptData},
        {"empty", 0, 0, zimg::Status::CorruptData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = withIspe(c.width, c.height);
        ASSERT_FALSE(bytes.empty());
        zimg::Pixmap image;
        const zimg::Status status = decode(bytes, image);
        EXPECT_NE(status, zimg::Status::Ok);
        if (c.expected == zimg::Status::TooLarge) {
            EXPECT_EQ(status, zimg::Status::TooLarge);
        }
        EXPECT_FALSE(image.data);
    }
}

TEST(Heif, AGridClaimingMoreThanItsItemIsRefusedBeforeItsCanvasIsMade) {
    // C022's grid (in its idat box: version, flags, rows - 1, columns - 1, width, height) says
    // 30000 x 30000 while the item's ispe keeps 1440 x 960: libheif would make the canvas, 2.7 GB,
    // before finding that the tiles do not fill it.
    auto bytes = readFile(suiteFile("heif/heif-conformance/C022.heic"));
    const std::string marker = "idat";
    const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    const auto grid = at + 4;
    ASSERT_EQ(grid[4] << 8 | grid[5], 1440);
    for (int i : {4, 6}) {
        grid[i] = 30000 >> 8;
        grid[i + 1] = 30000 & 0xFF;
    }
    zimg::Pixmap image;
    EXPECT_EQ(decode(bytes, image), zimg::Status::TooLarge);
}

// (A sequence cut after its first frame still holds that frame whole, and gives it.)
TEST(Heif, EveryCutOfAStillPictureIsRefused) {
    for (const char* name : {"heif/heif-conformance/C053.heic",
                             "avif/avif-sample-images/plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif"}) {
        SCOPED_TRACE(name);
        const auto whole = readFile(suiteFile(name));
        ASSERT_FALSE(whole.empty());
        zimg::Pixmap image;
        ASSERT_EQ(decode(whole, image), zimg::Status::Ok);
        for (std::size_t cut = 0; cut < whole.size(); cut += std::max<std::size_t>(1, whole.size() / 97)) {
            const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            zimg::Pixmap partImage;
            EXPECT_NE(decode(part, partImage), zimg::Status::Ok) << "cut at " << cut;
        }
    }
}

TEST(Heif, TheFormatIsFoundFromTheFtypBrand) {
    struct Case {
        const char* brand;
        zimg::FileFormat expected;
    };
    const Case cases[] = {
        {"heic", zimg::FileFormat::Heif}, {"heix", zimg::FileFormat::Heif},
        {"hevc", zimg::FileFormat::Heif}, {"hevx", zimg::FileFormat::Heif},
        {"heim", zimg::FileFormat::Heif}, {"heis", zimg::FileFormat::Heif},
        {"mif1", zimg::FileFormat::Heif}, {"msf1", zimg::FileFormat::Heif},
        {"avif", zimg::FileFormat::Avif}, {"avis", zimg::FileFormat::Avif},
        {"isom", zimg::FileFormat::Unknown}, {"crx ", zimg::FileFormat::Unknown},
    };
    for (const Case& c : cases) {
        std::uint8_t head[24] = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
        std::memcpy(head + 8, c.brand, 4);
        std::memcpy(head + 16, "iso8mp41", 8);
        EXPECT_EQ(zimg::sniffFormat(zimg::ByteSpan(head, sizeof head)), c.expected) << c.brand;
    }
}

}  // namespace
