// The JPEG codec against the public JPEG suite, libjpeg-turbo's own decoder, and Qt's reader as an
// independent judge of what the encoder writes; with the pixel limit and the ICC profile that the
// JPEG and PNG codecs both honour.
#include "codecs.h"
#include "jpeg_png_files.h"
#include "core/exif.h"
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QImage>
#include <QTemporaryDir>
#include <QTransform>

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zimg {
namespace {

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

// ---- Encoders -------------------------------------------------------------------------------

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
