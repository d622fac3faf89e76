// The PNG codec against the public PNG suite, libpng, and Qt's reader as an independent judge of
// what the encoder writes.
#include "codecs.h"
#include "jpeg_png_files.h"
#include "core/parallel.h"
#include "png/png_filter.h"
#include "png/png_unfilter.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QImage>
#include <QTemporaryDir>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zimg {
namespace {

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

}  // namespace
}  // namespace zimg
