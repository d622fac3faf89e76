// The JPEG and PNG codecs against the public JPEG suite, libjpeg-turbo's own decoder, and Qt's
// readers as independent judges of what the encoders write.
#include "codecs.h"
#include "core/exif.h"
#include "core/parallel.h"
#include "png/png_filter.h"
#include "png/png_unfilter.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QImage>
#include <QTemporaryDir>
#include <QTransform>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zimg {
namespace {

const std::string kJpegDir = ZELVO_TESTDATA_DIR "/jpeg/";
const std::string kPngDir = ZELVO_TESTDATA_DIR "/png/";

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Status decodeFile(const std::string& path, Pixmap& out, const Limits& limits = {})
{
    const std::vector<std::uint8_t> bytes = readFile(path);
    return sniffFormat(bytes) == FileFormat::Png ? decodePng(bytes, out, limits)
                                                 : decodeJpeg(bytes, out, limits);
}

// An 8-bit RGBA copy of a pixmap as Qt holds it, so that two decodings can be compared.
QImage toQImage(const Pixmap& pixmap)
{
    Pixmap rgba;
    EXPECT_EQ(convertPixmap(pixmap, PixelFormat::Rgba8, rgba), Status::Ok);
    QImage image(static_cast<int>(rgba.width), static_cast<int>(rgba.height),
                 QImage::Format_RGBA8888);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), rgba.row(y), rgba.width * 4u);
    return image;
}

struct Difference {
    int max = 0;
    double meanAbs = 0;
    double psnr = 0;
};

// Colour channels only, over two images of the same size.
Difference compareRgb(QImage a, QImage b)
{
    a = a.convertToFormat(QImage::Format_RGB888);
    b = b.convertToFormat(QImage::Format_RGB888);
    Difference d;
    double sum = 0, squares = 0;
    for (int y = 0; y < a.height(); ++y) {
        const std::uint8_t* p = a.constScanLine(y);
        const std::uint8_t* q = b.constScanLine(y);
        for (int i = 0; i < a.width() * 3; ++i) {
            const int e = std::abs(p[i] - q[i]);
            d.max = std::max(d.max, e);
            sum += e;
            squares += double(e) * e;
        }
    }
    const double n = double(a.width()) * a.height() * 3;
    d.meanAbs = sum / n;
    d.psnr = squares == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (squares / n));
    return d;
}

// Pixels that differ between our image, widened to 16 bits, and Qt's 16-bit reading of a file.
// Colour under full transparency is compared only on request: decoders may change it, a lossless
// round trip may not.
int countMismatches(const Pixmap& image, const std::string& path, bool hiddenColourCounts = false)
{
    Pixmap wide;
    EXPECT_EQ(convertPixmap(image, PixelFormat::Rgba16, wide), Status::Ok);
    const QImage qt = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGBA64);
    if (QSize(int(wide.width), int(wide.height)) != qt.size())
        return -1;
    int mismatches = 0;
    for (std::uint32_t y = 0; y < wide.height; ++y) {
        const auto* ours = reinterpret_cast<const std::uint16_t*>(wide.row(y));
        const auto* theirs = reinterpret_cast<const QRgba64*>(qt.constScanLine(int(y)));
        for (std::uint32_t x = 0; x < wide.width; ++x) {
            const std::uint16_t* q = ours + x * 4;
            const QRgba64 p = theirs[x];
            if (q[3] != p.alpha() ||
                ((p.alpha() != 0 || hiddenColourCounts) && (q[0] != p.red() || q[1] != p.green() || q[2] != p.blue())))
                ++mismatches;
        }
    }
    return mismatches;
}

// libjpeg-turbo's high-level decoder as the reference: same library, independent code path.
std::optional<QImage> turboDecode(const std::vector<std::uint8_t>& bytes)
{
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    std::optional<QImage> result;
    if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                            &height, &subsampling, &colourspace) == 0 &&
        colourspace != TJCS_CMYK && colourspace != TJCS_YCCK) {
        QImage image(width, height, QImage::Format_RGB888);
        if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                          image.bits(), width, static_cast<int>(image.bytesPerLine()), height,
                          TJPF_RGB, 0) == 0)
            result = image;
    }
    tjDestroy(handle);
    return result;
}

// ---- The JPEG suite -------------------------------------------------------------------------

struct ManifestRow {
    std::string file, expected, ref, features;
};

std::vector<ManifestRow> jpegManifest()
{
    std::vector<ManifestRow> rows;
    std::ifstream in(kJpegDir + "manifest.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream split(line);
        for (std::string cell; std::getline(split, cell, '\t');)
            cells.push_back(cell);
        if (cells.size() >= 6)
            rows.push_back({cells[0], cells[1], cells[3], cells[5]});
    }
    return rows;
}

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.file; }

class JpegSuite : public testing::TestWithParam<ManifestRow> {};

TEST_P(JpegSuite, DecodesOrRejectsAsExpected)
{
    const ManifestRow& row = GetParam();
    const std::vector<std::uint8_t> bytes = readFile(kJpegDir + row.file);
    ASSERT_FALSE(bytes.empty() && row.expected != "reject") << "missing fixture " << row.file;
    // One file of the suite is a PNG under a .jpg name; the loader sniffs, so do we.
    if (sniffFormat(bytes) == FileFormat::Png)
        GTEST_SKIP() << "not JPEG content";

    Pixmap image;
    const Status status = decodeJpeg(bytes, image);
    if (row.expected == "reject") {
        EXPECT_NE(status, Status::Ok);
        return;
    }
    if (row.expected == "either") {
        if (status == Status::Ok) {
            EXPECT_TRUE(image.data && image.width > 0 && image.height > 0);
        }
        return;
    }
    ASSERT_EQ(status, Status::Ok) << statusName(status);

    // Files that ask for a turn are checked by the orientation tests below.
    const bool turned = row.features.find("EXIF-orient=") != std::string::npos &&
                        row.features.find("EXIF-orient=1") == std::string::npos &&
                        row.features.find("EXIF-orient=0") == std::string::npos;
    if (turned)
        return;
    if (const std::optional<QImage> reference = turboDecode(bytes)) {
        ASSERT_EQ(QSize(int(image.width), int(image.height)), reference->size());
        EXPECT_LE(compareRgb(toQImage(image), *reference).max, 2);
    } else if (row.ref != "-") {
        // CMYK and YCCK: TurboJPEG gives no RGB, so the suite's reference rendering judges.
        const QImage rendering(QString::fromStdString(kJpegDir + row.ref));
        ASSERT_EQ(QSize(int(image.width), int(image.height)), rendering.size());
        const Difference d = compareRgb(toQImage(image), rendering);
        EXPECT_LT(d.meanAbs, 2.0);
        EXPECT_LT(d.max, 40);
    }
}

std::string rowName(const testing::TestParamInfo<ManifestRow>& info)
{
    std::string name = info.param.file;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, JpegSuite, testing::ValuesIn(jpegManifest()), rowName);

// ---- EXIF orientation -----------------------------------------------------------------------

// The example photos store one scene in every orientation; upright they must all agree. The
// files were saved separately, so they are compared at a small size where JPEG noise averages out.
TEST(JpegOrientation, EveryStoredOrientationDecodesToTheUprightScene)
{
    const struct {
        const char* upright;
        std::vector<const char*> turned;
    } sets[] = {
        {"Landscape_1.jpg", {"Landscape_0.jpg", "Landscape_2.jpg", "Landscape_4.jpg",
                             "Landscape_6.jpg", "Landscape_7.jpg", "Landscape_8.jpg"}},
        {"Portrait_1.jpg", {"Portrait_3.jpg", "Portrait_5.jpg", "Portrait_6.jpg", "Portrait_7.jpg"}},
    };
    const std::string dir = kJpegDir + "exif-orientation-examples/";
    for (const auto& set : sets) {
        Pixmap upright;
        ASSERT_EQ(decodeFile(dir + set.upright, upright), Status::Ok);
        const QImage expected = toQImage(upright).scaled(120, 120, Qt::IgnoreAspectRatio,
                                                         Qt::SmoothTransformation);
        for (const char* file : set.turned) {
            SCOPED_TRACE(file);
            Pixmap image;
            ASSERT_EQ(decodeFile(dir + file, image), Status::Ok);
            ASSERT_EQ(image.width, upright.width);
            ASSERT_EQ(image.height, upright.height);
            const QImage actual = toQImage(image).scaled(120, 120, Qt::IgnoreAspectRatio,
                                                         Qt::SmoothTransformation);
            EXPECT_GE(compareRgb(actual, expected).psnr, 30.0);
        }
    }
}

// Pillow's fixtures come with references of the stored, unturned pixels; turning the reference
// with Qt must give what the decoder returns.
TEST(JpegOrientation, MatchesTheStoredPixelsTurnedByQt)
{
    const auto rotated = [](const QImage& image, qreal degrees) {
        return image.transformed(QTransform().rotate(degrees));
    };
    const struct {
        int orientation;
        std::function<QImage(const QImage&)> turn;
    } cases[] = {
        {2, [](const QImage& i) { return i.mirrored(true, false); }},
        {5, [&](const QImage& i) { return rotated(i, 90).mirrored(true, false); }},
        {7, [&](const QImage& i) { return rotated(i, 270).mirrored(true, false); }},
        {8, [&](const QImage& i) { return rotated(i, 270); }},
    };
    for (const auto& c : cases) {
        const std::string name = "pillow/hopper_orientation_" + std::to_string(c.orientation) + ".jpg";
        SCOPED_TRACE(name);
        Pixmap image;
        ASSERT_EQ(decodeFile(kJpegDir + name, image), Status::Ok);
        const QImage expected =
            c.turn(QImage(QString::fromStdString(kJpegDir + "pillow/ref/hopper_orientation_" +
                                                 std::to_string(c.orientation) + ".jpg.png")));
        ASSERT_EQ(QSize(int(image.width), int(image.height)), expected.size());
        const Difference d = compareRgb(toQImage(image), expected);
        EXPECT_LT(d.meanAbs, 2.0);
        EXPECT_LT(d.max, 40);
    }
}

std::vector<std::uint8_t> exifBlock(bool bigEndian, std::uint16_t tag, std::uint16_t type,
                                    std::uint16_t value, std::uint32_t ifdOffset = 8)
{
    std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
    const auto u16 = [&](std::uint16_t v) {
        if (bigEndian) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    const auto u32 = [&](std::uint32_t v) {
        if (bigEndian) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
        else { u16(std::uint16_t(v)); u16(std::uint16_t(v >> 16)); }
    };
    b.insert(b.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(ifdOffset);
    u16(2);                                    // two entries: an unrelated one, then ours
    u16(0x010F); u16(2); u32(4); u32(0);       // Make, ASCII
    u16(tag); u16(type); u32(1); u16(value); u16(0);
    u32(0);
    return b;
}

TEST(ExifOrientation, ReadsTheTagAndDistrustsEverythingElse)
{
    const struct {
        const char* name;
        std::vector<std::uint8_t> block;
        ExifOrientation expected;
    } cases[] = {
        {"little endian", exifBlock(false, 0x0112, 3, 6), 6},
        {"big endian", exifBlock(true, 0x0112, 3, 8), 8},
        {"no orientation tag", exifBlock(false, 0x0131, 3, 6), 1},
        {"value out of range", exifBlock(true, 0x0112, 3, 9), 1},
        {"wrong type", exifBlock(false, 0x0112, 4, 6), 1},
        {"IFD offset past the end", exifBlock(false, 0x0112, 3, 6, 0xFFFFFFF0u), 1},
        {"cut inside the entry", [] { auto b = exifBlock(false, 0x0112, 3, 6); b.resize(30); return b; }(), 1},
        {"not TIFF", {'E', 'x', 'i', 'f', 0, 0, 'X', 'X', 42, 0, 8, 0, 0, 0}, 1},
        {"empty", {}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readExifOrientation(c.block), c.expected) << c.name;
}

// ---- Limits and safety ----------------------------------------------------------------------

TEST(DecoderLimits, ImagesOverThePixelLimitAreRefusedBeforeDecoding)
{
    const Limits tiny{.maxPixels = 1000, .maxBytes = 1 << 20};
    for (const std::string& file : {kJpegDir + "libjpeg-turbo/testorig.jpg",
                                    kJpegDir + "image-rs/progressive/cat.jpg",
                                    kPngDir + "pngsuite/basn2c08.png"}) {
        Pixmap image;
        EXPECT_EQ(decodeFile(file, image, tiny), Status::TooLarge) << file;
        EXPECT_FALSE(image.data);
    }
}

// Viewers show a photo whose download stopped short with the missing part grey; so do we.
// libjpeg fills what a cut-off file lacks with grey and only warns: that is refused. A file that
// lacks nothing but its end marker holds the whole picture and is read, where that can be told.
TEST(JpegDecoder, RefusesACutOffFileButReadsOneMissingOnlyItsEndMarker)
{
    const struct {
        std::string path;
        Status withoutEndMarker;
    } cases[] = {
        {"libjpeg-turbo/testorig.jpg", Status::Ok},
        {"image-rs/progressive/cat.jpg", Status::Ok},
        // Arithmetic coding does not say where its data ran out.
        {"libjpeg-turbo/testimgari.jpg", Status::CorruptData},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> whole = readFile(kJpegDir + c.path);
        Pixmap full;
        ASSERT_EQ(decodeJpeg(whole, full), Status::Ok) << c.path;
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() * 6 / 10);
        Pixmap partial;
        EXPECT_EQ(decodeJpeg(cut, partial), Status::CorruptData) << c.path;
        const std::vector<std::uint8_t> noEnd(whole.begin(), whole.end() - 2);
        Pixmap read;
        ASSERT_EQ(decodeJpeg(noEnd, read), c.withoutEndMarker) << c.path;
        if (c.withoutEndMarker == Status::Ok) {
            EXPECT_EQ(std::memcmp(read.data.get(), full.data.get(), full.byteSize()), 0) << c.path;
        }
    }
}

// Damage inside the coded data of a file that goes on to its end is read as libjpeg reads it, as
// viewers show it: libjpeg picks up at the next marker and fills what was lost (grey in a baseline
// scan, less detail where a progressive scan lost part of its refinement). The picture keeps its
// size, and what came before the damage is decoded as in the whole file.
TEST(JpegDecoder, ReadsAFileWithHalfOfOneScanRemovedAsLibjpegShowsIt)
{
    for (const std::string path : {"libjpeg-turbo/testorig.jpg", "image-rs/progressive/cat.jpg"}) {
        SCOPED_TRACE(path);
        const std::vector<std::uint8_t> whole = readFile(kJpegDir + path);
        Pixmap intact;
        ASSERT_EQ(decodeJpeg(whole, intact), Status::Ok);
        // Where each scan's coded data starts (after its header) and ends (at the next marker
        // other than a restart marker or a stuffed zero).
        std::vector<std::pair<std::size_t, std::size_t>> scans;
        for (std::size_t at = 2; at + 4 <= whole.size();) {
            if (whole[at] != 0xFF || whole[at + 1] == 0xD9)
                break;
            const std::size_t length = std::size_t{whole[at + 2]} << 8 | whole[at + 3];
            at += 2 + length;
            if (whole[at - 2 - length + 1] != 0xDA)
                continue;
            std::size_t end = at;
            while (end + 1 < whole.size() &&
                   !(whole[end] == 0xFF && whole[end + 1] != 0 &&
                     (whole[end + 1] < 0xD0 || whole[end + 1] > 0xD7)))
                ++end;
            scans.emplace_back(at, end);
            at = end;
        }
        ASSERT_FALSE(scans.empty());
        const auto [start, end] = scans[scans.size() / 2];
        std::vector<std::uint8_t> damaged(whole.begin(), whole.begin() + (start + end) / 2);
        damaged.insert(damaged.end(), whole.begin() + end, whole.end());

        Pixmap read;
        ASSERT_EQ(decodeJpeg(damaged, read), Status::Ok);
        EXPECT_EQ(read.width, intact.width);
        EXPECT_EQ(read.height, intact.height);
        if (scans.size() == 1) {
            const std::size_t topRows = intact.height / 4;
            EXPECT_EQ(std::memcmp(read.data.get(), intact.data.get(), topRows * intact.stride), 0);
        }
    }
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendChunk(std::vector<std::uint8_t>& png, const char* type, const QByteArray& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    png.insert(png.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)});
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    const std::uint32_t crc = crc32(png.data() + start, png.size() - start);
    png.insert(png.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                           std::uint8_t(crc)});
}

// A 1x1 grey image whose zlib stream holds its one row (filter byte, sample 0) followed by
// `extra` more zero bytes. The decoder stops inflating at the last row, so what follows must be
// judged by its size: megabytes of deflated junk behind a pixel are not a picture.
TEST(PngDecoder, RefusesImageDataFarBeyondWhatTheImageNeeds)
{
    const struct {
        const char* name;
        int extra;
        Status expected;
    } cases[] = {
        {"exactly the image", 0, Status::Ok},
        {"a few bytes of padding", 64, Status::Ok},
        {"16 MiB behind one pixel", 16 << 20, Status::CorruptData},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        appendChunk(png, "IHDR", QByteArray::fromHex("00000001000000010800000000"));
        const QByteArray zlib = qCompress(QByteArray(2 + c.extra, '\0'), 9).mid(4);  // drop Qt's length
        appendChunk(png, "IDAT", zlib);
        appendChunk(png, "IEND", {});

        Pixmap image;
        ASSERT_EQ(decodePng(png, image), c.expected) << c.name;
        if (c.expected == Status::Ok) {
            EXPECT_EQ(image.width, 1u) << c.name;
            EXPECT_EQ(image.row(0)[0], 0) << c.name;
        }
    }
}

// ---- PNG decoding keeps what is stored ------------------------------------------------------

TEST(PngDecoder, KeepsStoredDepthAndLayoutAndMatchesQtSampleForSample)
{
    const struct {
        const char* file;
        PixelFormat format;
        bool qtJudges;  // Qt ignores the colour key of 16-bit images; the suite marks it see-through
    } cases[] = {
        {"basn0g01.png", PixelFormat::Gray8, true},       {"basn0g16.png", PixelFormat::Gray16, true},
        {"basi2c16.png", PixelFormat::Rgb16, true},       {"basn3p04.png", PixelFormat::Indexed8, true},
        {"basi4a16.png", PixelFormat::GrayAlpha16, true}, {"basn6a16.png", PixelFormat::Rgba16, true},
        {"tbbn0g04.png", PixelFormat::GrayAlpha8, true},  {"tp1n3p08.png", PixelFormat::Indexed8, true},
        {"basi4a08.png", PixelFormat::GrayAlpha8, true},  {"tbbn2c16.png", PixelFormat::Rgba16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kPngDir + "pngsuite/" + c.file;
        Pixmap image;
        ASSERT_EQ(decodeFile(path, image), Status::Ok);
        EXPECT_EQ(image.format, c.format);
        if (!c.qtJudges)
            continue;

        EXPECT_EQ(countMismatches(image, path), 0);
    }
}

// A PNG written by libpng with every row under one filter, its text chunk after the image data
// when asked: the layout the decoder's own fast path and spng must both read.
std::vector<std::uint8_t> writeFilteredPng(const Pixmap& image, int colourType, int filter,
                                           bool textAfterImage)
{
    std::vector<std::uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 256; ++i)
            palette.push_back({static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                               static_cast<png_byte>(i * 7)});
        png_set_PLTE(png, info, palette.data(), 256);
    }
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_set_compression_buffer_size(png, 1024);  // many IDAT chunks
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, image.row(y));
    if (textAfterImage) {
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>("written after the image data");
        png_set_text(png, info, &text, 1);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

TEST(PngDecoder, EveryFilterOfEveryByteLayoutDecodesExactly)
{
    const struct {
        const char* name;
        int colourType;
        PixelFormat format;
    } layouts[] = {
        {"grey", PNG_COLOR_TYPE_GRAY, PixelFormat::Gray8},
        {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, PixelFormat::GrayAlpha8},
        {"rgb", PNG_COLOR_TYPE_RGB, PixelFormat::Rgb8},
        {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, PixelFormat::Rgba8},
        {"palette", PNG_COLOR_TYPE_PALETTE, PixelFormat::Indexed8},
    };
    const struct {
        const char* name;
        int flag;
    } filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB}, {"up", PNG_FILTER_UP},
                   {"average", PNG_FILTER_AVG}, {"paeth", PNG_FILTER_PAETH}};
    for (const auto& layout : layouts) {
        // Wider than a vector block and with a ragged end; taller than one, so that rows moving
        // up in place overlap their own filtered bytes in every way.
        Pixmap source;
        ASSERT_EQ(allocatePixmap(source, 67, 21, layout.format), Status::Ok);
        std::uint32_t noise = 12345;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::size_t i = 0; i < source.stride; ++i) {
                noise = noise * 1103515245u + 12345u;
                // Gradients with noise on top: every predictor wins somewhere.
                source.row(y)[i] = static_cast<std::uint8_t>(3 * i + 5 * y + ((noise >> 16) & 15));
            }
        for (const auto& filter : filters) {
            for (const bool textAfter : {false, true}) {
                SCOPED_TRACE(std::string(layout.name) + ", " + filter.name +
                             (textAfter ? ", text after the image" : ""));
                const auto png = writeFilteredPng(source, layout.colourType, filter.flag, textAfter);
                ASSERT_FALSE(png.empty());
                Pixmap back;
                ASSERT_EQ(decodePng(png, back), Status::Ok);
                ASSERT_EQ(back.format, layout.format);
                ASSERT_EQ(back.width, source.width);
                ASSERT_EQ(back.height, source.height);
                int wrongRows = 0;
                for (std::uint32_t y = 0; y < source.height; ++y)
                    wrongRows += std::memcmp(back.row(y), source.row(y), source.stride) != 0;
                EXPECT_EQ(wrongRows, 0);
            }
        }
    }
}

TEST(PngDecoder, KeepsTheIccProfile)
{
    Pixmap image;
    ASSERT_EQ(decodeFile(kPngDir + "pillow/icc_profile.png", image), Status::Ok);
    const QImage qt(QString::fromStdString(kPngDir + "pillow/icc_profile.png"));
    ASSERT_FALSE(image.iccProfile.empty());
    const QByteArray expected = qt.colorSpace().iccProfile();
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(image.iccProfile.data()),
                         qsizetype(image.iccProfile.size())),
              expected);
}

// ---- Encoders -------------------------------------------------------------------------------

// A pattern that uses every channel, differs between neighbours and, at 16 bits, has low bytes
// that an 8-bit path would lose. Alpha runs from transparent to opaque.
Pixmap makePattern(PixelFormat format, std::uint32_t width = 37, std::uint32_t height = 23)
{
    Pixmap image;
    EXPECT_EQ(allocatePixmap(image, width, height, format), Status::Ok);
    const int channels = channelCount(format);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const std::uint32_t v = (x * 97 + y * 57 + std::uint32_t(c) * 71) * 131;
                if (isSixteenBit(format))
                    reinterpret_cast<std::uint16_t*>(image.row(y))[x * channels + c] =
                        std::uint16_t(v * 7 + 3);
                else if (format == PixelFormat::Indexed8)
                    image.row(y)[x] = std::uint8_t((x + y * 3) % 5);
                else
                    image.row(y)[x * channels + c] = std::uint8_t(v);
            }
        }
    }
    if (format == PixelFormat::Indexed8)
        image.palette = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {10, 20, 30, 255},
                         {200, 100, 50, 64}};
    return image;
}

struct TempFile {
    QTemporaryDir dir;
    std::string path() const { return dir.filePath("out").toStdString(); }
};

Status encodeToFile(Status (*encode)(const Pixmap&, std::FILE*), const Pixmap& image,
                    const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return Status::CannotWrite;
    const Status s = encode(image, f);
    std::fclose(f);
    return s;
}

TEST(PngEncoder, IsLosslessForEveryPixelFormatAsQtReadsIt)
{
    const struct {
        PixelFormat format;
        int colourType, bitDepth;  // what the IHDR must say
    } cases[] = {
        {PixelFormat::Gray8, 0, 8},        {PixelFormat::GrayAlpha8, 4, 8},
        {PixelFormat::Rgb8, 2, 8},         {PixelFormat::Rgba8, 6, 8},
        {PixelFormat::Gray16, 0, 16},      {PixelFormat::GrayAlpha16, 4, 16},
        {PixelFormat::Rgb16, 2, 16},       {PixelFormat::Rgba16, 6, 16},
        {PixelFormat::Indexed8, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        const Pixmap source = makePattern(c.format);
        TempFile out;
        ASSERT_EQ(encodeToFile(encodePng, source, out.path()), Status::Ok);

        const std::vector<std::uint8_t> bytes = readFile(out.path());
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(bytes[25], c.colourType);
        EXPECT_EQ(bytes[24], c.bitDepth);

        EXPECT_EQ(countMismatches(source, out.path(), true), 0);
    }
}

// Greyscale BMPs and TIFFs arrive as a palette of rising greys; written as grey they can be
// filtered. Any other palette keeps its indices.
TEST(PngEncoder, AGreyRampPaletteIsWrittenAsGreyAndOtherPalettesStayIndexed)
{
    std::vector<Rgba> ramp;
    for (int i = 0; i < 256; ++i)
        ramp.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255});
    std::vector<Rgba> shuffled = ramp;
    std::swap(shuffled[3], shuffled[200]);
    std::vector<Rgba> tinted = ramp;
    tinted[7].b = 8;
    std::vector<Rgba> seeThrough = ramp;
    seeThrough[9].a = 0;
    const std::vector<Rgba> fewGreys(ramp.begin(), ramp.begin() + 16);

    const struct {
        const char* name;
        const std::vector<Rgba>& palette;
        int colourType;
    } cases[] = {
        {"ramp", ramp, 0},          {"shuffled", shuffled, 3}, {"tinted", tinted, 3},
        {"seeThrough", seeThrough, 3}, {"fewGreys", fewGreys, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap image = makePattern(PixelFormat::Indexed8, 61, 29);
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x)
                image.row(y)[x] = std::uint8_t((x * 7 + y * 13) % c.palette.size());
        image.palette = c.palette;
        TempFile out;
        ASSERT_EQ(encodeToFile(encodePng, image, out.path()), Status::Ok);
        const std::vector<std::uint8_t> bytes = readFile(out.path());
        EXPECT_EQ(bytes[25], c.colourType);

        Pixmap back, expected, actual;
        ASSERT_EQ(decodePng(bytes, back), Status::Ok);
        ASSERT_EQ(convertPixmap(image, PixelFormat::Rgba8, expected), Status::Ok);
        ASSERT_EQ(convertPixmap(back, PixelFormat::Rgba8, actual), Status::Ok);
        EXPECT_EQ(std::memcmp(expected.data.get(), actual.data.get(), expected.byteSize()), 0);
    }
}

TEST(PngEncoder, OpaqueAlphaIsDroppedAndStrayIndicesStayInsideThePalette)
{
    Pixmap opaque = makePattern(PixelFormat::Rgba8);
    for (std::uint32_t y = 0; y < opaque.height; ++y)
        for (std::uint32_t x = 0; x < opaque.width; ++x)
            opaque.row(y)[x * 4 + 3] = 255;
    TempFile a;
    ASSERT_EQ(encodeToFile(encodePng, opaque, a.path()), Status::Ok);
    EXPECT_EQ(readFile(a.path())[25], 2) << "RGB without alpha";
    Pixmap back;
    ASSERT_EQ(decodeFile(a.path(), back), Status::Ok);
    EXPECT_EQ(std::memcmp(toQImage(back).constBits(), toQImage(opaque).constBits(),
                          opaque.width * opaque.height * 4), 0);

    // Index 7 with a two-colour palette: the file must still be one every reader accepts.
    Pixmap stray = makePattern(PixelFormat::Indexed8, 4, 1);
    stray.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}};
    stray.row(0)[0] = 0; stray.row(0)[1] = 1; stray.row(0)[2] = 7; stray.row(0)[3] = 1;
    TempFile b;
    ASSERT_EQ(encodeToFile(encodePng, stray, b.path()), Status::Ok);
    const QImage qt(QString::fromStdString(b.path()));
    ASSERT_FALSE(qt.isNull());
    EXPECT_EQ(qt.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(qt.pixel(2, 0), qRgb(0, 0, 0));
}

// Pixels that deflate poorly in places and well in others, so that the filters, the deflate
// choice and the chunking all have work to do.
Pixmap makeNoisyPicture(PixelFormat format, std::uint32_t width, std::uint32_t height)
{
    Pixmap image;
    EXPECT_EQ(allocatePixmap(image, width, height, format), Status::Ok);
    std::uint32_t state = 12345;
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(format);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            state = state * 1103515245u + 12345u;
            const bool noisy = (y / 64 + i / 256) % 3 != 0;
            row[i] = noisy ? std::uint8_t(state >> 24) : std::uint8_t(i + y);
        }
    }
    return image;
}

int countChunks(const std::vector<std::uint8_t>& png, const char* type)
{
    int count = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        count += std::memcmp(png.data() + at + 4, type, 4) == 0;
        at += length + 12;
    }
    return count;
}

// An icon of flat rings on a clear ground: the filters turn each ring's edge into a spread of
// differences that deflate poorly, while the raw rows repeat as they are. The file must come out
// within a tenth of what zlib makes of the unfiltered rows (the usual filter choice gave half as
// much again), with the same pixels.
TEST(PngEncoder, FlatArtKeepsItsRepeatsUnfiltered)
{
    Pixmap source;
    ASSERT_EQ(allocatePixmap(source, 64, 64, PixelFormat::Rgba8), Status::Ok);
    const std::uint8_t rings[6][4] = {{220, 40, 40, 255}, {40, 160, 60, 255}, {30, 60, 200, 255},
                                      {240, 200, 30, 255}, {20, 20, 20, 255}, {250, 250, 250, 255}};
    const std::uint8_t clear[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> unfiltered;
    for (std::uint32_t y = 0; y < source.height; ++y) {
        unfiltered.push_back(0);
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const double d = std::hypot(x - 31.5, y - 31.5);
            std::memcpy(source.row(y) + 4 * x, d > 30 ? clear : rings[int(d) / 5], 4);
        }
        unfiltered.insert(unfiltered.end(), source.row(y), source.row(y) + 4 * source.width);
    }
    uLongf zlibSize = compressBound(static_cast<uLong>(unfiltered.size()));
    std::vector<Bytef> zlibBytes(zlibSize);
    ASSERT_EQ(compress2(zlibBytes.data(), &zlibSize, unfiltered.data(),
                        static_cast<uLong>(unfiltered.size()), 6),
              Z_OK);

    TempFile out;
    ASSERT_EQ(encodeToFile(encodePng, source, out.path()), Status::Ok);
    // Signature, IHDR, one IDAT's frame and IEND: 57 bytes around the image data.
    EXPECT_LE(readFile(out.path()).size(), zlibSize * 11 / 10 + 57);
    EXPECT_EQ(countMismatches(source, out.path(), true), 0);
}

// Large images are filtered and deflated band by band and spread over several IDAT chunks;
// a row lost or repeated at a band's edge, or a 16-bit sample in the wrong order, shows here.
TEST(PngEncoder, LargeImagesStreamLosslesslyAcrossBandsAndChunks)
{
    const struct {
        PixelFormat format;
        bool opaqueAlpha;  // alpha present but all 255, so rows are reshaped before filtering
    } cases[] = {
        {PixelFormat::Rgba8, false},
        {PixelFormat::Rgba8, true},
        {PixelFormat::Rgb16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        Pixmap source = makeNoisyPicture(c.format, 1201, 1003);
        if (c.opaqueAlpha)
            for (std::uint32_t y = 0; y < source.height; ++y)
                for (std::uint32_t x = 0; x < source.width; ++x)
                    source.row(y)[x * 4 + 3] = 255;
        TempFile out;
        ASSERT_EQ(encodeToFile(encodePng, source, out.path()), Status::Ok);
        const std::vector<std::uint8_t> bytes = readFile(out.path());
        EXPECT_GT(countChunks(bytes, "IDAT"), 1);

        Pixmap back;
        ASSERT_EQ(decodePng(bytes, back), Status::Ok);
        const PixelFormat expected = c.opaqueAlpha ? PixelFormat::Rgb8 : c.format;
        ASSERT_EQ(back.format, expected);
        ASSERT_EQ(back.height, source.height);
        const int inPixel = bytesPerPixel(source.format), outPixel = bytesPerPixel(expected);
        int wrongRows = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x)
                if (std::memcmp(source.row(y) + x * inPixel, back.row(y) + x * outPixel,
                                outPixel) != 0) {
                    ++wrongRows;
                    break;
                }
        EXPECT_EQ(wrongRows, 0);
    }
}

// The writer's filters against the reader's: every filter, for every pixel size, is undone
// exactly, and the adaptive filterer picks the filter of the smallest cost (the lowest type on a
// tie). The rows are longer than a vector block with a ragged end, and noisy gradients, so every
// predictor wins somewhere.
TEST(PngFilter, EveryFilterIsUndoneExactlyAndTheAdaptiveChoiceIsTheCheapest)
{
    constexpr std::size_t kRowBytes = 203;
    constexpr int kRows = 12;
    for (const std::size_t bpp : {1, 2, 3, 4, 6, 8}) {
        std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(kRowBytes));
        std::uint32_t noise = 777 + static_cast<std::uint32_t>(bpp);
        for (int y = 0; y < kRows; ++y)
            for (std::size_t i = 0; i < kRowBytes; ++i) {
                noise = noise * 1103515245u + 12345u;
                const auto slope = static_cast<std::uint32_t>(y % 3 == 0 ? 0 : 7 * i + 11 * y);
                rows[y][i] = static_cast<std::uint8_t>(slope + ((noise >> 16) & (y % 2 ? 3 : 63)));
            }
        const std::vector<std::uint8_t> zeros(kRowBytes, 0);
        PngRowFilterer adaptive(kRowBytes, bpp, true);
        std::vector<int> chosen(5, 0);
        for (int y = 0; y < kRows; ++y) {
            SCOPED_TRACE("bpp " + std::to_string(bpp) + ", row " + std::to_string(y));
            const std::uint8_t* cur = rows[y].data();
            const std::uint8_t* prior = y == 0 ? nullptr : rows[y - 1].data();
            const std::uint8_t* prev = prior ? prior : zeros.data();
            std::vector<std::uint8_t> filtered[5];
            for (auto& f : filtered)
                f.resize(kRowBytes);
            filtered[kPngFilterNone] = rows[y];
            const std::uint64_t costs[5] = {
                pngFilterCostOfNone(cur, kRowBytes),
                pngFilterSub(cur, kRowBytes, bpp, filtered[kPngFilterSub].data()),
                pngFilterUp(cur, prev, kRowBytes, filtered[kPngFilterUp].data()),
                pngFilterAverage(cur, prev, kRowBytes, bpp, filtered[kPngFilterAverage].data()),
                pngFilterPaeth(cur, prev, kRowBytes, bpp, filtered[kPngFilterPaeth].data()),
            };
            for (std::uint8_t type = 0; type < 5; ++type) {
                std::uint64_t cost = 0;
                for (const std::uint8_t v : filtered[type])
                    cost += v < 128 ? v : 256 - v;
                EXPECT_EQ(costs[type], cost) << "filter " << int(type);
                std::vector<std::uint8_t> back(kRowBytes);
                ASSERT_TRUE(unfilterPngRow(type, filtered[type].data(), prior, back.data(),
                                           kRowBytes, bpp));
                EXPECT_EQ(back, rows[y]) << "filter " << int(type);
            }
            std::vector<std::uint8_t> out(kRowBytes + 1);
            adaptive.filter(cur, prior, out.data());
            const auto cheapest = std::min_element(std::begin(costs), std::end(costs));
            ASSERT_EQ(out[0], cheapest - std::begin(costs));
            EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), filtered[out[0]].begin()));
            ++chosen[out[0]];
        }
        EXPECT_GE(std::count_if(chosen.begin(), chosen.end(), [](int n) { return n > 0; }), 2)
            << "bpp " << bpp << ": the rows should not all choose one filter";
    }
}

TEST(JpegEncoder, WritesBaselineQuality75With420Sampling)
{
    Pixmap image;
    ASSERT_EQ(decodeFile(kJpegDir + "libjpeg-turbo/testorig.jpg", image), Status::Ok);
    TempFile out;
    ASSERT_EQ(encodeToFile(encodeJpeg, image, out.path()), Status::Ok);
    const std::vector<std::uint8_t> bytes = readFile(out.path());

    // Walk the markers up to the frame header.
    bool jfif = false;
    int firstLumaQuant = -1;
    std::size_t i = 2;
    ASSERT_TRUE(bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8);
    while (i + 4 <= bytes.size() && bytes[i] == 0xFF) {
        const std::uint8_t marker = bytes[i + 1];
        const std::size_t length = std::size_t(bytes[i + 2]) << 8 | bytes[i + 3];
        const std::uint8_t* payload = bytes.data() + i + 4;
        if (marker == 0xE0 && std::memcmp(payload, "JFIF", 5) == 0)
            jfif = true;
        if (marker == 0xDB && firstLumaQuant < 0 && (payload[0] & 0x0F) == 0)
            firstLumaQuant = payload[1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC) {
            EXPECT_EQ(marker, 0xC0) << "baseline frame";
            ASSERT_EQ(payload[5], 3) << "three components";
            EXPECT_EQ(payload[7], 0x22) << "luma sampled 2x2";
            EXPECT_EQ(payload[10], 0x11);
            EXPECT_EQ(payload[13], 0x11);
            break;
        }
        i += 2 + length;
    }
    EXPECT_TRUE(jfif);
    // The standard luminance table starts at 16; quality 75 scales it by one half.
    EXPECT_EQ(firstLumaQuant, 8);

    const QImage qt(QString::fromStdString(out.path()));
    ASSERT_EQ(QSize(int(image.width), int(image.height)), qt.size());
    EXPECT_GE(compareRgb(qt, toQImage(image)).psnr, 30.0);
}

TEST(JpegEncoder, AcceptsEveryPixelFormatAndFlattensAlphaOntoWhite)
{
    const struct {
        PixelFormat format;
        bool grey;
        bool transparent;  // the source's right half is see-through
    } cases[] = {
        {PixelFormat::Gray8, true, false},       {PixelFormat::GrayAlpha8, true, true},
        {PixelFormat::Rgb8, false, false},       {PixelFormat::Rgba8, false, true},
        {PixelFormat::Gray16, true, false},      {PixelFormat::GrayAlpha16, true, true},
        {PixelFormat::Rgb16, false, false},      {PixelFormat::Rgba16, false, true},
        {PixelFormat::Indexed8, false, true},
        {PixelFormat::Indexed8, true, false},  // a palette of greys: how BMP stores grey
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        // Smooth content, so that the comparison measures the encoder and not JPEG's limits.
        Pixmap source;
        ASSERT_EQ(allocatePixmap(source, 64, 48, PixelFormat::Rgba8), Status::Ok);
        for (std::uint32_t y = 0; y < 48; ++y)
            for (std::uint32_t x = 0; x < 64; ++x) {
                std::uint8_t* p = source.row(y) + x * 4;
                p[0] = std::uint8_t(x * 4);
                p[1] = std::uint8_t(y * 5);
                p[2] = std::uint8_t(128 + x);
                p[3] = x < 32 ? 255 : 0;  // right half fully transparent
            }
        Pixmap typed;
        if (c.format == PixelFormat::Indexed8) {
            typed = makePattern(PixelFormat::Indexed8, 64, 48);
            for (std::uint32_t y = 0; y < 48; ++y)
                std::memset(typed.row(y), 0, 32), std::memset(typed.row(y) + 32, 2, 32);
            if (c.grey)
                for (Rgba& entry : typed.palette)
                    entry = {entry.g, entry.g, entry.g, 255};
        } else {
            ASSERT_EQ(convertPixmap(source, c.format, typed), Status::Ok);
        }
        TempFile out;
        ASSERT_EQ(encodeToFile(encodeJpeg, typed, out.path()), Status::Ok);

        const QImage qt(QString::fromStdString(out.path()));
        ASSERT_EQ(qt.size(), QSize(64, 48));
        EXPECT_EQ(qt.format() == QImage::Format_Grayscale8, c.grey);
        Pixmap flat;
        ASSERT_EQ(convertPixmap(typed, PixelFormat::Rgb8, flat), Status::Ok);
        EXPECT_GE(compareRgb(qt, toQImage(flat)).psnr, 30.0);
        // The transparent half is white, whatever colour its pixels held.
        const QRgb corner = qt.pixel(60, 40);
        if (c.transparent) {
            EXPECT_GE(std::min({qRed(corner), qGreen(corner), qBlue(corner)}), 245);
        }
    }
}

// The encoder takes most formats row by row instead of converting the whole image first; what it
// writes must be exactly what the converted image gives, including rows laid onto white.
TEST(JpegEncoder, RowByRowInputMatchesTheConvertedImageByteForByte)
{
    const PixelFormat formats[] = {
        PixelFormat::Rgba8,  PixelFormat::GrayAlpha8, PixelFormat::Indexed8,
        PixelFormat::Rgb16,  PixelFormat::Rgba16,     PixelFormat::Gray16,
    };
    for (const PixelFormat format : formats) {
        SCOPED_TRACE(int(format));
        // 37 rows: strips of rows end inside the image, not on its last row.
        Pixmap source = makePattern(format, 70, 37);
        if (format == PixelFormat::Rgba8)
            for (std::uint32_t y = 0; y < source.height; y += 3)  // some rows fully opaque
                for (std::uint32_t x = 0; x < source.width; ++x)
                    source.row(y)[x * 4 + 3] = 255;
        const bool grey = format == PixelFormat::GrayAlpha8 || format == PixelFormat::Gray16;
        Pixmap converted;
        ASSERT_EQ(convertPixmap(source, grey ? PixelFormat::Gray8 : PixelFormat::Rgb8, converted),
                  Status::Ok);
        TempFile direct, reference;
        ASSERT_EQ(encodeToFile(encodeJpeg, source, direct.path()), Status::Ok);
        ASSERT_EQ(encodeToFile(encodeJpeg, converted, reference.path()), Status::Ok);
        EXPECT_TRUE(readFile(direct.path()) == readFile(reference.path()));
    }
}

// What libjpeg writes from 8-bit RGB or grey rows with the encoder's settings and its own fitted
// tables, which keep the whole image's coefficients.
std::vector<std::uint8_t> libjpegWithItsOwnFittedTables(const Pixmap& image)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    const bool grey = image.format == PixelFormat::Gray8;
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.input_components = grey ? 1 : 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.row(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

// The encoder fits its tables from counts gathered band by band and codes blocks it kept in
// compact form; the file must be the one libjpeg writes when it keeps every coefficient. Sizes
// from one block to many bands, ending inside blocks and inside rows of blocks; with one thread
// and with two. Noise over shading with hard steps gives small and large coefficients and long
// runs of zeros; a grey ramp that rises one level per row of blocks gives no large DC difference
// anywhere, so one miscounted at the start of a band changes the tables.
TEST(JpegEncoder, FittedTablesGiveTheFileLibjpegWritesWithItsOwn)
{
    const struct {
        PixelFormat format;
        std::uint32_t width, height;
        bool ramp;
    } cases[] = {
        {PixelFormat::Rgb8, 1, 1, false},        {PixelFormat::Rgb8, 17, 9, false},
        {PixelFormat::Rgb8, 33, 47, false},      {PixelFormat::Rgb8, 1999, 1501, false},
        {PixelFormat::Rgb8, 1999, 1501, true},   {PixelFormat::Gray8, 1, 1, false},
        {PixelFormat::Gray8, 45, 23, false},     {PixelFormat::Gray8, 4001, 1203, false},
        {PixelFormat::Gray8, 4001, 1203, true},
    };
    for (const auto& c : cases) {
        Pixmap image;
        ASSERT_EQ(allocatePixmap(image, c.width, c.height, c.format), Status::Ok);
        const std::size_t rowBytes = std::size_t{c.width} * bytesPerPixel(c.format);
        std::uint32_t seed = 7;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::size_t i = 0; i < rowBytes; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const bool step = ((i / 151) + (y / 89)) % 2 == 0;
                const std::uint32_t shade = (i * 3 + y) % 256;
                image.row(y)[i] =
                    c.ramp ? std::uint8_t(std::min<std::uint32_t>(255, 128 + y / 8))
                           : std::uint8_t(step ? 255 - (seed >> 29) : shade / 2 + (seed >> 28));
            }
        const std::vector<std::uint8_t> reference = libjpegWithItsOwnFittedTables(image);
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format "
                                            << int(c.format) << (c.ramp ? " ramp, " : ", ")
                                            << threads << " threads");
            const unsigned previous = setPictureThreads(threads);
            TempFile out;
            ASSERT_EQ(encodeToFile(encodeJpeg, image, out.path()), Status::Ok);
            setPictureThreads(previous);
            EXPECT_TRUE(readFile(out.path()) == reference);
        }
    }
}

TEST(IccProfile, TravelsThroughJpegAndPng)
{
    Pixmap image;
    ASSERT_EQ(decodeFile(kJpegDir + "image-rs/progressive/cat.jpg", image), Status::Ok);
    ASSERT_FALSE(image.iccProfile.empty());
    const QByteArray profile(reinterpret_cast<const char*>(image.iccProfile.data()),
                             qsizetype(image.iccProfile.size()));

    for (auto encode : {encodeJpeg, encodePng}) {
        TempFile out;
        ASSERT_EQ(encodeToFile(encode, image, out.path()), Status::Ok);
        Pixmap back;
        ASSERT_EQ(decodeFile(out.path(), back), Status::Ok);
        EXPECT_EQ(back.iccProfile, image.iccProfile);
        const QImage qt(QString::fromStdString(out.path()));
        EXPECT_EQ(qt.colorSpace().iccProfile(), profile);
    }

    // The same RGB profile on grey pixels would misdescribe them; it is left out.
    Pixmap grey;
    ASSERT_EQ(convertPixmap(image, PixelFormat::Gray8, grey), Status::Ok);
    grey.iccProfile = image.iccProfile;
    for (auto encode : {encodeJpeg, encodePng}) {
        TempFile out;
        ASSERT_EQ(encodeToFile(encode, grey, out.path()), Status::Ok);
        Pixmap back;
        ASSERT_EQ(decodeFile(out.path(), back), Status::Ok);
        EXPECT_TRUE(back.iccProfile.empty());
    }
}

TEST(Encoders, RefuseImagesWithoutPixelsAndReportWriteFailures)
{
    Pixmap empty;
    TempFile out;
    EXPECT_EQ(encodeToFile(encodeJpeg, empty, out.path()), Status::InvalidArgument);
    EXPECT_EQ(encodeToFile(encodePng, empty, out.path()), Status::InvalidArgument);

    // A stream that cannot take bytes must not be reported as a saved image.
    const Pixmap image = makePattern(PixelFormat::Rgb8, 300, 300);
    for (auto encode : {encodeJpeg, encodePng}) {
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_NE(encode(image, full), Status::Ok);
        std::fclose(full);
    }
}

}  // namespace
}  // namespace zimg
