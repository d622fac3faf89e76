// The GIF codec: what the encoder writes is read back by Qt's GIF reader, exactly where the
// colours fit a palette and closely where they are quantized; small hand-made broken files are
// refused cleanly, and a file without a colour table shows its indices as greys.
#include "codec_files.h"
#include "codecs.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zimg {
namespace {

// A picture of few colours, some pixels clear; as GIF it must come back exactly (clear pixels
// as clear, whatever colour they had).
Pixmap fewColours(PixelFormat format) {
    static const Rgba kColours[] = {{255, 0, 0, 255},   {0, 128, 255, 255}, {17, 34, 51, 255},
                                    {250, 250, 250, 255}, {0, 0, 0, 0},     {90, 1, 200, 0}};
    Pixmap rgba = makePixmap(19, 11, PixelFormat::Rgba8);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const Rgba c = kColours[(x / 3 + y) % std::size(kColours)];
            std::memcpy(rgba.row(y) + 4 * x, &c, 4);
        }
    Pixmap out;
    EXPECT_EQ(convertPixmap(rgba, format, out), Status::Ok);
    return out;
}

// 800 pixels, each of its own colour: far more than a palette holds.
Pixmap manyColours() {
    Pixmap p = makePixmap(40, 20, PixelFormat::Rgb8);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::uint32_t i = y * p.width + x;
            std::uint8_t* o = p.row(y) + 3 * x;
            o[0] = static_cast<std::uint8_t>(i % 17 * 15);
            o[1] = static_cast<std::uint8_t>(i / 17 * 5);
            o[2] = static_cast<std::uint8_t>(255 - i % 7 * 30);
        }
    return p;
}

// count pixels in a row, each of its own colour, spread over the whole colour cube.
Pixmap distinctColours(std::uint32_t count) {
    Pixmap p = makePixmap(count, 1, PixelFormat::Rgb8);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* o = p.row(0) + 3 * i;
        o[0] = static_cast<std::uint8_t>(i * 37);
        o[1] = static_cast<std::uint8_t>(i * 101 + i / 256 * 50);
        o[2] = static_cast<std::uint8_t>(255 - i * 13);
    }
    return p;
}

struct ExactGifCase {
    const char* name;
    std::function<Pixmap()> make;
};

void PrintTo(const ExactGifCase& row, std::ostream* os) { *os << row.name; }

class GifExact : public ::testing::TestWithParam<ExactGifCase> {};

TEST_P(GifExact, ReadsBackExactlyInQtAndOurs) {
    const Pixmap source = GetParam().make();
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = encodeToFile(encodeGif, source, dir, "out.gif");
    ASSERT_FALSE(path.empty());
    const Bytes bytes = readFile(path);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");

    QImage qt(QString::fromStdString(path), "GIF");
    ASSERT_FALSE(qt.isNull());
    ASSERT_EQ(qt.width(), static_cast<int>(source.width));
    ASSERT_EQ(qt.height(), static_cast<int>(source.height));

    Pixmap ours;
    ASSERT_EQ(decodeGif(bytes, ours), Status::Ok);
    Pixmap oursRgba;
    ASSERT_EQ(convertPixmap(ours, PixelFormat::Rgba8, oursRgba), Status::Ok);

    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const Rgba want = pixelOf(expected, x, y);
            for (const Rgba& got : {pixelOf(qt, x, y), pixelOf(oursRgba, x, y)}) {
                if (want.a == 0)
                    ASSERT_EQ(got.a, 0) << "at " << x << "," << y;
                else
                    ASSERT_EQ(got, want) << "at " << x << "," << y << ": " << describe(got)
                                         << " instead of " << describe(want);
            }
        }

    // A palette image keeps its indices: nothing is re-quantized on the way.
    if (source.format == PixelFormat::Indexed8 && !source.hasTransparency()) {
        ASSERT_EQ(ours.format, PixelFormat::Indexed8);
        for (std::uint32_t y = 0; y < source.height; ++y)
            ASSERT_EQ(std::memcmp(ours.row(y), source.row(y), source.width), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, GifExact,
    ::testing::Values(
        ExactGifCase{"RgbaFewColoursWithClear", [] { return fewColours(PixelFormat::Rgba8); }},
        ExactGifCase{"RgbFewColours", [] { return fewColours(PixelFormat::Rgb8); }},
        ExactGifCase{"GraySixteenBit", [] { return fewColours(PixelFormat::Gray16); }},
        ExactGifCase{"IndexedPlain",
                     [] {
                         Pixmap p = indexedWithTwoClearEntries();
                         for (Rgba& c : p.palette)
                             c.a = 255;
                         return p;
                     }},
        ExactGifCase{"IndexedTwoClearEntries", indexedWithTwoClearEntries},
        // Indices 3 and 4 have no palette entry: black, as everywhere else in the converter.
        ExactGifCase{"IndexedPastItsPalette",
                     [] {
                         Pixmap p = indexedWithTwoClearEntries();
                         p.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}};
                         return p;
                     }},
        ExactGifCase{"SinglePixel", [] { return patterned(PixelFormat::Rgb8, 1, 1); }},
        // The exact path holds a full palette and must not spill into the quantizer.
        ExactGifCase{"ExactlyAFullPalette", [] { return distinctColours(256); }},
        ExactGifCase{"FullPaletteOneEntryClear",
                     [] {
                         Pixmap rgb = distinctColours(256);
                         Pixmap p;
                         EXPECT_EQ(convertPixmap(rgb, PixelFormat::Rgba8, p), Status::Ok);
                         p.row(0)[4 * 100 + 3] = 0;
                         return p;
                     }}),
    CaseName{});

double psnr(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double squares = 0;
    for (int row = 0; row < x.height(); ++row) {
        const std::uint8_t* p = x.constScanLine(row);
        const std::uint8_t* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 3; ++i)
            squares += double(p[i] - q[i]) * (p[i] - q[i]);
    }
    const double mse = squares / (double(x.width()) * x.height() * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

Pixmap fromQImage(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    Pixmap p = makePixmap(static_cast<std::uint32_t>(rgba.width()),
                          static_cast<std::uint32_t>(rgba.height()), PixelFormat::Rgba8);
    for (std::uint32_t y = 0; y < p.height; ++y)
        std::memcpy(p.row(y), rgba.constScanLine(static_cast<int>(y)), p.width * 4u);
    return p;
}

TEST(GifQuantize, PhotoKeepsItsLookWithAPaletteOfItsOwn) {
    const QImage photo(ZELVO_BENCHDATA_DIR "/coffee.png");
    ASSERT_FALSE(photo.isNull());
    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeGif, fromQImage(photo), dir, "photo.gif");
    ASSERT_FALSE(path.empty());
    const QImage back(QString::fromStdString(path), "GIF");
    ASSERT_EQ(back.size(), photo.size());
    // ImageMagick's and Pillow's GIFs of this photo measure 35.9 and 38.3 dB.
    EXPECT_GE(psnr(photo, back), 36.0);

    // A fixed halftone palette puts every colour on a 6-level grid; one made for the picture
    // does not, and uses most of its 256 entries on a photo.
    std::set<QRgb> colours;
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x)
            colours.insert(back.pixel(x, y));
    EXPECT_GT(colours.size(), 200u);
    EXPECT_LE(colours.size(), 256u);
    std::size_t onGrid = 0;
    for (QRgb c : colours)
        onGrid += qRed(c) % 51 == 0 && qGreen(c) % 51 == 0 && qBlue(c) % 51 == 0;
    EXPECT_LT(onGrid, colours.size() / 4);
}

TEST(GifQuantize, OneColourTooManyStillComesBackClose) {
    const Pixmap source = distinctColours(257);
    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeGif, source, dir, "257.gif");
    ASSERT_FALSE(path.empty());
    Pixmap back;
    ASSERT_EQ(decodeGif(readFile(path), back), Status::Ok);
    ASSERT_EQ(back.format, PixelFormat::Indexed8);
    ASSERT_EQ(back.width, source.width);
    EXPECT_LE(back.palette.size(), 256u);
    Pixmap rgba;
    ASSERT_EQ(convertPixmap(back, PixelFormat::Rgba8, rgba), Status::Ok);
    // Only a merged pair and the error it passes to its neighbours may differ.
    int exact = 0;
    for (std::uint32_t x = 0; x < source.width; ++x) {
        const std::uint8_t* want = source.row(0) + 3 * x;
        const std::uint8_t* got = rgba.row(0) + 4 * x;
        exact += std::memcmp(want, got, 3) == 0;
        EXPECT_EQ(got[3], 255);
    }
    EXPECT_GE(exact, 250);
}

TEST(GifQuantize, ManyColoursWithClearPartsKeepTheClearParts) {
    // More colours than fit force the quantizer; the left half is clear.
    Pixmap p = manyColours();
    Pixmap rgba;
    ASSERT_EQ(convertPixmap(p, PixelFormat::Rgba8, rgba), Status::Ok);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        for (std::uint32_t x = 0; x < rgba.width / 2; ++x)
            rgba.row(y)[4 * x + 3] = static_cast<std::uint8_t>(x * 6);  // 0..114: below half
    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeGif, rgba, dir, "many.gif");
    ASSERT_FALSE(path.empty());
    const QImage back(QString::fromStdString(path), "GIF");
    ASSERT_EQ(back.width(), static_cast<int>(rgba.width));
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        for (std::uint32_t x = 0; x < rgba.width; ++x)
            ASSERT_EQ(pixelOf(back, x, y).a, x < rgba.width / 2 ? 0 : 255) << x << "," << y;
}

TEST(GifEncoder, RefusesWhatTheFormatCannotHold) {
    QTemporaryDir dir;
    Status status = Status::Ok;
    encodeToFile(encodeGif, makePixmap(65536, 1, PixelFormat::Gray8), dir, "wide.gif", &status);
    EXPECT_EQ(status, Status::TooLarge);
    encodeToFile(encodeGif, Pixmap{}, dir, "empty.gif", &status);
    EXPECT_EQ(status, Status::InvalidArgument);
}

// A device that takes no bytes: what a full disk looks like to the encoders.
TEST(Encoders, ReportAStreamThatCannotBeWritten) {
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    const Pixmap photo = manyColours();
    for (Encoder encode : {encodeGif, encodeTiff}) {
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(encode(photo, full), Status::CannotWrite);
        std::fclose(full);
    }
}

// Builds GIF files by hand: a screen with a two-bit global palette and one image whose LZW codes
// are given one by one (written at the code widths a decoder expects).
class GifBuilder {
public:
    GifBuilder(std::uint16_t w, std::uint16_t h) {
        m_bytes = {'G', 'I', 'F', '8', '9', 'a'};
        le16(w);
        le16(h);
        m_bytes.insert(m_bytes.end(), {0x81, 0, 0});  // global table of 4 entries
        m_bytes.insert(m_bytes.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    }
    GifBuilder& image(std::uint16_t w, std::uint16_t h, const std::vector<int>& codes,
                      const std::vector<int>& widths, std::uint8_t minCodeSize = 2,
                      std::uint16_t left = 0, std::uint16_t top = 0) {
        m_bytes.push_back(0x2C);
        le16(left);
        le16(top);
        le16(w);
        le16(h);
        m_bytes.push_back(0);
        m_bytes.push_back(minCodeSize);
        std::vector<std::uint8_t> packed;
        std::uint32_t bits = 0;
        int count = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            bits |= static_cast<std::uint32_t>(codes[i]) << count;
            count += widths[i];
            while (count >= 8) {
                packed.push_back(static_cast<std::uint8_t>(bits));
                bits >>= 8;
                count -= 8;
            }
        }
        if (count > 0)
            packed.push_back(static_cast<std::uint8_t>(bits));
        m_bytes.push_back(static_cast<std::uint8_t>(packed.size()));
        m_bytes.insert(m_bytes.end(), packed.begin(), packed.end());
        m_bytes.push_back(0);
        return *this;
    }
    Bytes finish() {
        m_bytes.push_back(0x3B);
        return m_bytes;
    }
    Bytes cutAt(std::size_t size) const { return Bytes(m_bytes.begin(), m_bytes.begin() + size); }
    std::size_t size() const { return m_bytes.size(); }

private:
    void le16(std::uint16_t v) {
        m_bytes.push_back(static_cast<std::uint8_t>(v));
        m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    Bytes m_bytes;
};

// Clear (4), then pixels 1 2 3 0 as literals, then end (5); widths grow at 8 entries.
const std::vector<int> kFourPixels = {4, 1, 2, 3, 0, 5};
const std::vector<int> kFourWidths = {3, 3, 3, 3, 4, 4};

TEST(GifDecoder, HandMadeStreamDecodes) {
    const Bytes gif = GifBuilder(2, 2).image(2, 2, kFourPixels, kFourWidths).finish();
    Pixmap p;
    ASSERT_EQ(decodeGif(gif, p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Indexed8);
    EXPECT_EQ(p.row(0)[0], 1);
    EXPECT_EQ(p.row(0)[1], 2);
    EXPECT_EQ(p.row(1)[0], 3);
    EXPECT_EQ(p.row(1)[1], 0);
}

TEST(GifDecoder, FileCutShortIsRefused) {
    // 4x2 image; the data stops after the first row's four pixels.
    GifBuilder b(4, 2);
    b.image(4, 2, {4, 1, 2, 3, 0}, {3, 3, 3, 3, 4});
    Pixmap p;
    EXPECT_EQ(decodeGif(b.cutAt(b.size() - 1), p), Status::CorruptData);  // no terminator
    EXPECT_EQ(decodeGif(b.finish(), p), Status::CorruptData);  // terminator, no end code
}

// What the first image leaves unpainted is clear, wherever the gap is: beside an image narrower
// than the screen, or after the last pixel of an image whose end code comes inside a row.
TEST(GifDecoder, UnpaintedPixelsAreClear) {
    struct Case {
        const char* name;
        Bytes gif;
        std::vector<std::string> rows;  // per pixel: 'o' painted, '.' clear
    };
    GifBuilder narrow(4, 2);
    narrow.image(2, 2, kFourPixels, kFourWidths, 2, 1, 0);
    GifBuilder lower(3, 3);
    lower.image(2, 2, kFourPixels, kFourWidths, 2, 1, 1);
    GifBuilder early(4, 2);
    early.image(4, 2, {4, 1, 2, 3, 0, 1, 2, 5}, {3, 3, 3, 3, 4, 4, 4, 4});
    const std::vector<Case> cases = {
        {"narrow image at x 1", narrow.finish(), {".oo.", ".oo."}},
        {"image at x 1, y 1", lower.finish(), {"...", ".oo", ".oo"}},
        {"ends inside the second row", early.finish(), {"oooo", "oo.."}},
    };
    for (const Case& c : cases) {
        Pixmap p;
        ASSERT_EQ(decodeGif(c.gif, p), Status::Ok) << c.name;
        Pixmap rgba;
        ASSERT_EQ(convertPixmap(p, PixelFormat::Rgba8, rgba), Status::Ok) << c.name;
        for (std::uint32_t y = 0; y < c.rows.size(); ++y)
            for (std::uint32_t x = 0; x < c.rows[y].size(); ++x)
                EXPECT_EQ(pixelOf(rgba, x, y).a, c.rows[y][x] == 'o' ? 255 : 0)
                    << c.name << " at " << x << "," << y;
    }
}

// A small image on a screen of many megapixels is a valid file: the screen is the picture, clear
// but for the image, as ImageMagick and Pillow show it, however little data fills it.
TEST(GifDecoder, SmallImageOnALargeScreenIsTheScreen) {
    GifBuilder b(4096, 4096);
    b.image(2, 2, kFourPixels, kFourWidths, 2, 4000, 3000);
    Pixmap p;
    ASSERT_EQ(decodeGif(b.finish(), p), Status::Ok);
    ASSERT_EQ(p.width, 4096u);
    ASSERT_EQ(p.height, 4096u);
    Pixmap rgba;
    ASSERT_EQ(convertPixmap(p, PixelFormat::Rgba8, rgba), Status::Ok);
    EXPECT_EQ(pixelOf(rgba, 4000, 3000), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixelOf(rgba, 4001, 3000), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixelOf(rgba, 4000, 3001), (Rgba{0, 0, 255, 255}));
    std::uint64_t painted = 0;
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        for (std::uint32_t x = 0; x < rgba.width; ++x)
            painted += rgba.row(y)[4 * std::size_t{x} + 3] != 0;
    EXPECT_EQ(painted, 4u);
}

struct BrokenGif {
    const char* name;
    Bytes bytes;
    Status expected;
};

// Names the row instead of dumping its bytes, padding included.
void PrintTo(const BrokenGif& row, std::ostream* os) { *os << row.name; }

class GifBroken : public ::testing::TestWithParam<BrokenGif> {};

TEST_P(GifBroken, IsRefused) {
    Pixmap p;
    EXPECT_EQ(decodeGif(GetParam().bytes, p), GetParam().expected);
    EXPECT_EQ(p.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, GifBroken,
    ::testing::Values(
        // Code 7 names an entry the table does not hold yet (the next one is 6).
        BrokenGif{"CodeBeyondTable",
                  GifBuilder(2, 2).image(2, 2, {4, 1, 7, 5}, {3, 3, 3, 3}).finish(),
                  Status::CorruptData},
        // Codes would start wider than the 12 bits the format allows.
        BrokenGif{"CodeSizeBeyondTwelveBits",
                  GifBuilder(2, 2).image(2, 2, kFourPixels, kFourWidths, 12).finish(),
                  Status::CorruptData},
        // After a clear the first code must be a pixel, not a table entry.
        BrokenGif{"TableCodeRightAfterClear",
                  GifBuilder(2, 2).image(2, 2, {4, 6, 5}, {3, 3, 3}).finish(),
                  Status::CorruptData},
        BrokenGif{"NoImageAtAll", GifBuilder(2, 2).finish(), Status::CorruptData},
        BrokenGif{"EndCodeBeforeAnyPixel",
                  GifBuilder(2, 2).image(2, 2, {4, 5}, {3, 3}).finish(), Status::CorruptData},
        BrokenGif{"ZeroSizedFrame", GifBuilder(2, 2).image(0, 2, kFourPixels, kFourWidths).finish(),
                  Status::CorruptData},
        // A 65535 x 65535 frame in a tiny file would take minutes to decode.
        BrokenGif{"FrameBeyondPixelLimit",
                  GifBuilder(2, 2).image(65535, 65535, kFourPixels, kFourWidths).finish(),
                  Status::TooLarge},
        BrokenGif{"NotAGif", Bytes(20, 'x'), Status::UnknownFormat},
        BrokenGif{"CutInsideTheHeader", Bytes{'G', 'I', 'F', '8', '9', 'a', 2}, Status::CorruptData}),
    CaseName{});

TEST(GifDecoder, PixelPastTheColourTableIsRefused) {
    Bytes gif = GifBuilder(2, 2).image(2, 2, kFourPixels, kFourWidths).finish();
    gif[10] = 0x80;  // global table of 2 entries instead of 4 ...
    gif.erase(gif.begin() + 13 + 6, gif.begin() + 13 + 12);  // ... and its bytes
    Pixmap p;
    EXPECT_EQ(decodeGif(gif, p), Status::CorruptData);
}

TEST(GifSamples, NoColourTableAtAllShowsIndicesAsGreys) {
    // GIF87a, 2 x 2, neither a global nor a local table; pixels 1 2 3 0. Pillow shows index i as
    // grey i; ImageMagick refuses the file.
    const Bytes gif = {'G', 'I', 'F', '8', '7', 'a', 2, 0, 2, 0, 0, 0, 0,  // screen, no table
                       0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,                    // image, no table
                       2, 3, 0x8C, 0x06, 0x05, 0, 0x3B};
    Pixmap p;
    ASSERT_EQ(decodeGif(gif, p), Status::Ok);
    Pixmap rgba;
    ASSERT_EQ(convertPixmap(p, PixelFormat::Rgba8, rgba), Status::Ok);
    const std::uint8_t expected[2][8] = {{1, 1, 1, 255, 2, 2, 2, 255}, {3, 3, 3, 255, 0, 0, 0, 255}};
    for (std::uint32_t y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(rgba.row(y), expected[y], 8), 0) << "row " << y;
}

}  // namespace
}  // namespace zimg
