// The less common sample layouts the TIFF decoder reads: every depth from 1 to 32 bits,
// floating-point and signed samples, BigTIFF. Each is checked
// against another reading of the same picture: the suite's 8-bit file of it (which libtiff reads
// exactly), or ImageMagick's reading. What cannot be read faithfully must be refused.
#include "codecs.h"
#include "host_tool.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zimg {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path suiteFile(const std::string& name) {
    return fs::path(ZELVO_TESTDATA_DIR) / "tiff" / name;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a suite file into 8-bit RGBA (16-bit samples rounded, as the suite's references are).
Status decodeToRgba(const fs::path& path, Pixmap& rgba) {
    Pixmap decoded;
    if (Status s = decodeImage(readFile(path), decoded); s != Status::Ok)
        return s;
    return convertPixmap(decoded, PixelFormat::Rgba8, rgba);
}

// The largest difference of any sample, or -1 when the sizes differ.
int largestDifference(const Pixmap& a, const QImage& b) {
    if (a.width != static_cast<std::uint32_t>(b.width()) ||
        a.height != static_cast<std::uint32_t>(b.height()))
        return -1;
    int largest = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
        const std::uint8_t* p = a.row(y);
        const std::uint8_t* q = b.constScanLine(static_cast<int>(y));
        for (std::size_t i = 0; i < std::size_t{a.width} * 4; ++i)
            largest = std::max(largest, std::abs(int{p[i]} - int{q[i]}));
    }
    return largest;
}

QImage asQImage(const Pixmap& rgba) {
    QImage image(static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                 QImage::Format_RGBA8888);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), rgba.row(y), std::size_t{rgba.width} * 4);
    return image;
}

// ImageMagick's reading of the first image of a file, as 8-bit RGBA; null when it cannot run.
QImage readWithImageMagick(const fs::path& path) {
    const host_tool::Result convert = host_tool::run(
        "/usr/bin/convert", {host_tool::path(QString::fromStdString(path.string())) + "[0]", "png32:-"});
    if (convert.exitCode != 0)
        return {};
    return QImage::fromData(convert.out, "PNG")
        .convertToFormat(QImage::Format_RGBA8888);
}

struct SameFile {
    const char* file;
    const char* counterpart;  // the same picture as libtiff's reader takes it, or null: ImageMagick
    int tolerance;            // in 8-bit levels
};

void PrintTo(const SameFile& row, std::ostream* os) { *os << row.file; }

class TiffDepth : public ::testing::TestWithParam<SameFile> {};

TEST_P(TiffDepth, ReadsAsTheOtherReadingOfThePicture) {
    const SameFile& row = GetParam();
    Pixmap ours;
    ASSERT_EQ(decodeToRgba(suiteFile(row.file), ours), Status::Ok);
    QImage other;
    if (row.counterpart) {
        Pixmap theirs;
        ASSERT_EQ(decodeToRgba(suiteFile(row.counterpart), theirs), Status::Ok);
        other = asQImage(theirs);
    } else {
        other = readWithImageMagick(suiteFile(row.file));
        if (other.isNull())
            GTEST_SKIP() << "ImageMagick could not be run";
    }
    const int difference = largestDifference(ours, other);
    EXPECT_GE(difference, 0) << "sizes differ";
    EXPECT_LE(difference, row.tolerance);
}

// ImageMagick is the reference where no 8-bit file of the picture exists. It is not asked about
// 3, 5 and 7 bits (it scales them by a whole factor, so that white comes out as 252), nor about
// 24 bits and deep min-is-white, which it misreads.
INSTANTIATE_TEST_SUITE_P(
    Suite, TiffDepth,
    ::testing::Values(
        SameFile{"libtiffpic/depth/flower-minisblack-10.tif", "libtiffpic/depth/flower-minisblack-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-minisblack-12.tif", "libtiffpic/depth/flower-minisblack-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-minisblack-24.tif", "libtiffpic/depth/flower-minisblack-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-contig-14.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-contig-24.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-planar-10.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-planar-14.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-planar-24.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"libtiffpic/depth/flower-rgb-planar-32.tif", "libtiffpic/depth/flower-rgb-contig-08.tif", 1},
        SameFile{"image-tiff/seq/seq-1c-8b-bigtiff-20f3db0c.tiff", "image-tiff/seq/seq-1c-8b-multistrip-20f3db0c.tiff", 0},
        SameFile{"image-tiff/seq/seq-1c-8b-tiled-bigtiff-20f3db0c.tiff", "image-tiff/seq/seq-1c-8b-multistrip-20f3db0c.tiff", 0},
        SameFile{"image-tiff/seq/seq-1c-32f-deflate-fpredict-390fe673.tiff", "image-tiff/seq/seq-1c-32f-390fe673.tiff", 0},
        SameFile{"image-tiff/bigtiff/BigTIFFMotorola.tif", nullptr, 0},
        SameFile{"libtiffpic/depth/flower-palette-16.tif", nullptr, 0},
        SameFile{"libtiffpic/depth/flower-minisblack-02.tif", nullptr, 0},
        SameFile{"libtiffpic/depth/flower-minisblack-06.tif", nullptr, 1},
        SameFile{"libtiffpic/depth/flower-rgb-planar-04.tif", nullptr, 0},
        SameFile{"image-tiff/seq/seq-1c-32f-390fe673.tiff", nullptr, 1},
        SameFile{"image-tiff/seq/seq-3c-64f-9fff098a.tiff", nullptr, 1},
        SameFile{"image-tiff/random-fp16.tiff", nullptr, 1},
        SameFile{"image-tiff/predictor-3-rgb-f32.tif", nullptr, 1},
        SameFile{"image-tiff/cmyk-3c-32b-float.tiff", nullptr, 1}),
    [](const ::testing::TestParamInfo<SameFile>& row) {
        std::string name = fs::path(row.param.file).stem().string();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Hand-made TIFFs for what no suite file shows: one strip per plane, tags as given.

struct Tag {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, 12 DOUBLE
    std::vector<double> values;
};

// The directory comes first and the strips last, as in a file that is cut short.
Bytes buildTiff(std::vector<Tag> tags, const std::vector<Bytes>& strips) {
    std::vector<double> counts;
    for (const Bytes& s : strips)
        counts.push_back(static_cast<double>(s.size()));
    tags.push_back({273, 4, std::vector<double>(strips.size(), 0)});
    tags.push_back({279, 4, counts});
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });

    auto encode = [](const Tag& t) {
        const int size = t.type == 3 ? 2 : t.type == 4 ? 4 : 8;
        Bytes value;
        for (double v : t.values) {
            std::uint64_t bits = static_cast<std::uint64_t>(v);
            if (t.type == 12)
                std::memcpy(&bits, &v, 8);
            for (int i = 0; i < size; ++i)
                value.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        return value;
    };
    // Values that do not fit their entry go after the directory, then come the strips.
    const std::uint32_t spillAt = 8 + 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
    std::uint32_t dataAt = spillAt;
    for (const Tag& t : tags)
        if (const std::size_t n = encode(t).size(); n > 4)
            dataAt += static_cast<std::uint32_t>(n);
    for (Tag& t : tags)
        if (t.tag == 273)
            for (std::size_t i = 0; i < strips.size(); ++i) {
                t.values[i] = dataAt;
                dataAt += static_cast<std::uint32_t>(strips[i].size());
            }

    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&out](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes spill;
    put(tags.size(), 2);
    for (const Tag& t : tags) {
        Bytes value = encode(t);
        put(t.tag, 2);
        put(t.type, 2);
        put(t.values.size(), 4);
        if (value.size() <= 4) {
            value.resize(4, 0);
            out.insert(out.end(), value.begin(), value.end());
        } else {
            put(spillAt + spill.size(), 4);
            spill.insert(spill.end(), value.begin(), value.end());
        }
    }
    put(0, 4);
    out.insert(out.end(), spill.begin(), spill.end());
    for (const Bytes& s : strips)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A grey or RGB image of the given samples, one row of `width` pixels.
std::vector<Tag> baseTags(std::uint32_t width, int bits, int format, int samples = 1,
                          int photometric = 1) {
    return {{256, 4, {double(width)}},   {257, 4, {1}},
            {258, 3, std::vector<double>(samples, bits)},
            {259, 3, {1}},               {262, 3, {double(photometric)}},
            {277, 3, {double(samples)}}, {278, 4, {1}},
            {339, 3, std::vector<double>(samples, format)}};
}

template <typename T>
Bytes bytesOf(const std::vector<T>& values) {
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
}

std::vector<std::uint16_t> greys16(const Pixmap& p) {
    std::vector<std::uint16_t> v(p.width);
    std::memcpy(v.data(), p.row(0), v.size() * 2);
    return v;
}

TEST(TiffSamples, FloatsAreClampedFromTheirRangeToSixteenBits) {
    const float nan = std::nanf("");
    const std::vector<float> values = {-0.5f, 0.0f, 0.25f, 0.5f, 1.0f, 7.0f, nan};
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(7, 32, 3), {bytesOf(values)}), p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray16);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{0, 0, 16384, 32768, 65535, 65535, 0}));

    // The same values with SMinSampleValue -0.5 and SMaxSampleValue 1.5.
    auto tags = baseTags(7, 32, 3);
    tags.push_back({340, 12, {-0.5}});
    tags.push_back({341, 12, {1.5}});
    ASSERT_EQ(decodeTiff(buildTiff(tags, {bytesOf(values)}), p), Status::Ok);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{0, 16384, 24576, 32768, 49151, 65535, 0}));

    // Doubles and halves (0x3800 is 0.5, 0x3C00 is 1).
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(2, 64, 3), {bytesOf(std::vector<double>{0.5, 2})}), p),
              Status::Ok);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{32768, 65535}));
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(2, 16, 3),
                                   {bytesOf(std::vector<std::uint16_t>{0x3800, 0x3C00})}),
                         p),
              Status::Ok);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{32768, 65535}));
}

TEST(TiffSamples, SignedSamplesKeepTheirOrderFromMostNegativeToMostPositive) {
    // libtiff's own reader shows -1 as white and -128 as mid-grey; the order must survive.
    const std::vector<std::int8_t> values = {-128, -1, 0, 127};
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(4, 8, 2), {bytesOf(values)}), p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray8);
    EXPECT_EQ(std::vector<std::uint8_t>(p.row(0), p.row(0) + 4),
              (std::vector<std::uint8_t>{0, 127, 128, 255}));

    const std::vector<std::int16_t> wide = {-32768, -1, 0, 32767};
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(4, 16, 2), {bytesOf(wide)}), p), Status::Ok);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{0, 32767, 32768, 65535}));
}

TEST(TiffSamples, OddDepthsAreScaledToTheFullRange) {
    // 12 bits packed: 0x000, 0x800, 0xFFF; 3 bits: 0, 2, 7 (000 010 111, then padding).
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(3, 12, 1), {{0x00, 0x08, 0x00, 0xFF, 0xF0}}), p),
              Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray16);
    EXPECT_EQ(greys16(p), (std::vector<std::uint16_t>{0, 32776, 65535}));
    ASSERT_EQ(decodeTiff(buildTiff(baseTags(3, 3, 1), {{0x0B, 0x80}}), p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray8);
    EXPECT_EQ(std::vector<std::uint8_t>(p.row(0), p.row(0) + 3),
              (std::vector<std::uint8_t>{0, 73, 255}));
}

struct Refused {
    const char* name;
    Bytes file;
};

void PrintTo(const Refused& row, std::ostream* os) { *os << row.name; }

class TiffRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(TiffRefused, IsNotConverted) {
    Pixmap p;
    EXPECT_NE(decodeTiff(GetParam().file, p), Status::Ok);
    EXPECT_EQ(p.data, nullptr);
}

std::vector<Tag> with(std::vector<Tag> tags, const Tag& extra) {
    tags.push_back(extra);
    return tags;
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, TiffRefused,
    ::testing::Values(
        // Signed samples in planes, with an unspecified extra sample whose plane is empty: the
        // data is not all there. libtiff's RGBA reader never looks at that plane, so the grey
        // one was converted.
        Refused{"PlanarSignedWithAnEmptyExtraPlane",
                buildTiff(with(with(baseTags(2, 8, 2, 4, 2), {284, 3, {2}}), {338, 3, {0}}),
                          {Bytes(2, 1), Bytes(2, 2), Bytes(2, 3), Bytes{}})},
        Refused{"PlanarSignedGreyWithAnEmptyExtraPlane",
                buildTiff(with(with(baseTags(2, 8, 2, 2, 1), {284, 3, {2}}), {338, 3, {0}}),
                          {Bytes(2, 1), Bytes{}})},
        Refused{"TwelveBitsCutShort", buildTiff(baseTags(3, 12, 1), {{0x00, 0x08, 0x00}})},
        Refused{"FloatCutShort", buildTiff(baseTags(2, 32, 3), {Bytes(6, 0)})},
        Refused{"SignedPalette",
                buildTiff(with(baseTags(2, 8, 2, 1, 3),
                               {320, 3, std::vector<double>(3 * 256, 0)}),
                          {Bytes(2, 0)})},
        Refused{"ComplexIntegers", buildTiff(baseTags(1, 32, 5), {Bytes(4, 0)})},
        Refused{"TwentyFourBitFloats", buildTiff(baseTags(2, 24, 3), {Bytes(6, 0)})},
        // Unsigned 64-bit samples: deeper than anything the converter keeps.
        Refused{"SixtyFourBitIntegers", buildTiff(baseTags(1, 64, 1), {Bytes(8, 0)})}),
    [](const ::testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zimg
