// The GIF and TIFF codecs: what the encoders write is read back by other readers (Qt's GIF reader,
// ImageMagick for TIFF), and small hand-made broken files must be refused cleanly.
#include "codecs.h"
#include "host_tool.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zimg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Encoder = Status (*)(const Pixmap&, std::FILE*);

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Encodes into a file in dir; returns the path, or an empty string when the encoder failed.
std::string encodeToFile(Encoder encode, const Pixmap& image, const QTemporaryDir& dir,
                         const char* name, Status* status = nullptr) {
    const std::string path = dir.filePath(name).toStdString();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    const Status s = encode(image, f);
    std::fclose(f);
    if (status)
        *status = s;
    return s == Status::Ok ? path : std::string{};
}

Pixmap makePixmap(std::uint32_t w, std::uint32_t h, PixelFormat format) {
    Pixmap p;
    EXPECT_EQ(allocatePixmap(p, w, h, format), Status::Ok);
    return p;
}

// A pattern that uses every sample value range of the format, with alpha (where there is
// one) going through fully clear, partial and opaque.
Pixmap patterned(PixelFormat format, std::uint32_t w = 37, std::uint32_t h = 23) {
    Pixmap p = makePixmap(w, h, format);
    const int channels = channelCount(format);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                const std::uint32_t v = (x * 97 + y * 31 + static_cast<std::uint32_t>(c) * 53) *
                                        (c + 1) + x * y;
                if (isSixteenBit(format))
                    reinterpret_cast<std::uint16_t*>(p.row(y))[x * channels + c] =
                        static_cast<std::uint16_t>(v * 263);
                else
                    p.row(y)[x * channels + c] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return p;
}

Rgba pixelOf(const Pixmap& rgba, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = rgba.row(y) + 4 * std::size_t{x};
    return {p[0], p[1], p[2], p[3]};
}

Rgba pixelOf(const QImage& image, std::uint32_t x, std::uint32_t y) {
    const QRgb c = image.pixel(static_cast<int>(x), static_cast<int>(y));
    return {static_cast<std::uint8_t>(qRed(c)), static_cast<std::uint8_t>(qGreen(c)),
            static_cast<std::uint8_t>(qBlue(c)), static_cast<std::uint8_t>(qAlpha(c))};
}

// Names parameterised cases after their table row.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
        return row.param.name;
    }
};

std::string describe(const Rgba& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a);
}

// ---------------------------------------------------------------------------------------------
// GIF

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

Pixmap indexedWithTwoClearEntries() {
    Pixmap p = makePixmap(16, 9, PixelFormat::Indexed8);
    p.palette = {{10, 20, 30, 255}, {0, 0, 0, 0}, {200, 100, 0, 255}, {5, 5, 5, 0},
                 {0, 255, 0, 255}};
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            p.row(y)[x] = static_cast<std::uint8_t>((x + 2 * y) % p.palette.size());
    return p;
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

// ---------------------------------------------------------------------------------------------
// TIFF

// ImageMagick's reading of a file as 16-bit RGBA PNG, or a null image when it cannot run.
QImage readWithImageMagick(const std::string& path) {
    const host_tool::Result convert = host_tool::run(
        "/usr/bin/convert", {host_tool::path(QString::fromStdString(path)), "-depth", "16", "png64:-"});
    if (convert.exitCode != 0)
        return {};
    return QImage::fromData(convert.out, "PNG");
}

QString identify(const std::string& path, const char* format) {
    return QString::fromUtf8(
               host_tool::run("/usr/bin/identify",
                              {"-format", format, host_tool::path(QString::fromStdString(path))})
                   .out)
        .trimmed();
}

// The source's samples as 16-bit RGBA, the way ImageMagick gives them back.
QRgba64 expected16(const Pixmap& source, std::uint32_t x, std::uint32_t y) {
    Pixmap wide;
    EXPECT_EQ(convertPixmap(source, PixelFormat::Rgba16, wide), Status::Ok);
    const auto* p = reinterpret_cast<const std::uint16_t*>(wide.row(y)) + 4 * std::size_t{x};
    return QRgba64::fromRgba64(p[0], p[1], p[2], p[3]);
}

struct TiffCase {
    const char* name;
    PixelFormat format;
    PixelFormat decodedAs;  // what our decoder gives back
};

void PrintTo(const TiffCase& row, std::ostream* os) { *os << row.name; }

class TiffRoundTrip : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffRoundTrip, ImageMagickAndOurDecoderReadTheSamplesBack) {
    const TiffCase& c = GetParam();
    Pixmap source = c.format == PixelFormat::Indexed8 ? indexedWithTwoClearEntries()
                                                      : patterned(c.format);
    if (c.format == PixelFormat::Indexed8)
        for (Rgba& e : source.palette)
            e.a = 255;
    source.iccProfile = Bytes(600, 0);  // not a valid profile; carried as bytes all the same
    for (std::size_t i = 0; i < source.iccProfile.size(); ++i)
        source.iccProfile[i] = static_cast<std::uint8_t>(i * 7);

    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeTiff, source, dir, "out.tiff");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(identify(path, "%C"), "LZW");

    Pixmap ours;
    ASSERT_EQ(decodeTiff(readFile(path), ours), Status::Ok);
    EXPECT_EQ(ours.format, c.decodedAs);
    EXPECT_EQ(ours.iccProfile, source.iccProfile);
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, c.decodedAs, expected), Status::Ok);
    ASSERT_EQ(ours.width, source.width);
    const std::size_t rowBytes = std::size_t{source.width} * bytesPerPixel(c.decodedAs);
    for (std::uint32_t y = 0; y < source.height; ++y)
        ASSERT_EQ(std::memcmp(ours.row(y), expected.row(y), rowBytes), 0) << "row " << y;

    const QImage magick = readWithImageMagick(path);
    if (magick.isNull())
        GTEST_SKIP() << "ImageMagick could not be run";
    ASSERT_EQ(magick.width(), static_cast<int>(source.width));
    ASSERT_EQ(magick.height(), static_cast<int>(source.height));
    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x) {
            const QRgba64 want = expected16(source, x, y);
            const QRgba64 got = magick.pixelColor(static_cast<int>(x), static_cast<int>(y)).rgba64();
            ASSERT_EQ(got.alpha(), want.alpha()) << x << "," << y;
            if (want.alpha() == 0)
                continue;
            ASSERT_EQ(got.red(), want.red()) << x << "," << y;
            ASSERT_EQ(got.green(), want.green()) << x << "," << y;
            ASSERT_EQ(got.blue(), want.blue()) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, TiffRoundTrip,
    ::testing::Values(TiffCase{"Gray8", PixelFormat::Gray8, PixelFormat::Gray8},
                      TiffCase{"GrayAlpha8", PixelFormat::GrayAlpha8, PixelFormat::GrayAlpha8},
                      TiffCase{"Rgb8", PixelFormat::Rgb8, PixelFormat::Rgb8},
                      TiffCase{"Rgba8", PixelFormat::Rgba8, PixelFormat::Rgba8},
                      TiffCase{"Gray16", PixelFormat::Gray16, PixelFormat::Gray16},
                      TiffCase{"Rgb16", PixelFormat::Rgb16, PixelFormat::Rgb16},
                      TiffCase{"Rgba16", PixelFormat::Rgba16, PixelFormat::Rgba16},
                      TiffCase{"Palette", PixelFormat::Indexed8, PixelFormat::Indexed8}),
    CaseName{});

// Noise leaves LZW few repeats, so its code table fills and is cleared many times per strip,
// and the codes reach every width; smooth rows run long strings through the predictor. A single
// row of 17 MB is one strip that fills the table more than 4095 times, which the coder's
// numbering of its tables must survive. Every sample must come back, through libtiff and through
// ImageMagick.
TEST(TiffEncoder, FullCodeTablesAndEveryCodeWidthReadBack) {
    const struct {
        const char* name;
        PixelFormat format;
        bool noise;
        std::uint32_t width, height;
    } cases[] = {{"noise rgb", PixelFormat::Rgb8, true, 301, 219},
                 {"noise rgba 16-bit", PixelFormat::Rgba16, true, 301, 219},
                 {"smooth grey", PixelFormat::Gray8, false, 301, 219},
                 {"noise in one strip of 17 MB", PixelFormat::Rgba16, true, 2'200'000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap source = patterned(c.format, c.width, c.height);
        std::uint32_t state = 7;
        if (c.noise)
            for (std::uint32_t y = 0; y < source.height; ++y)
                for (std::size_t i = 0; i < source.stride; ++i) {
                    state = state * 1664525u + 1013904223u;
                    source.row(y)[i] = static_cast<std::uint8_t>(state >> 24);
                }
        QTemporaryDir dir;
        const std::string path = encodeToFile(encodeTiff, source, dir, "out.tiff");
        ASSERT_FALSE(path.empty());
        Pixmap ours;
        ASSERT_EQ(decodeTiff(readFile(path), ours), Status::Ok);
        ASSERT_EQ(ours.format, c.format);
        int wrongRows = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            wrongRows += std::memcmp(ours.row(y), source.row(y), source.stride) != 0;
        EXPECT_EQ(wrongRows, 0);

        const QImage magick = readWithImageMagick(path);
        if (magick.isNull())
            continue;
        Pixmap wide;
        ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba16, wide), Status::Ok);
        int wrongPixels = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x) {
                const auto* p = reinterpret_cast<const std::uint16_t*>(wide.row(y)) + 4 * std::size_t{x};
                wrongPixels += magick.pixelColor(static_cast<int>(x), static_cast<int>(y)).rgba64() !=
                               QRgba64::fromRgba64(p[0], p[1], p[2], p[3]);
            }
        EXPECT_EQ(wrongPixels, 0);
    }
}

// BMP keeps 8-bit grey as a palette of rising greys; TIFF gets grey samples, each the grey its
// index named. A quantizer's greys (in no order), a palette with one colour and a ramp that
// carries an RGB profile stay palettes.
TEST(TiffEncoder, GreyRampPaletteIsWrittenAsGrey) {
    const struct {
        const char* name;
        std::vector<Rgba> palette;
        PixelFormat expected;
        bool profile = false;
    } cases[] = {{"grey ramp", {}, PixelFormat::Gray8},
                 {"grey ramp with an RGB profile", {}, PixelFormat::Indexed8, true},
                 {"four rising greys",
                  {{0, 0, 0, 255}, {90, 90, 90, 255}, {200, 200, 200, 255}, {255, 255, 255, 255}},
                  PixelFormat::Gray8},
                 {"greys out of order",
                  {{200, 200, 200, 255}, {0, 0, 0, 255}, {90, 90, 90, 255}, {255, 255, 255, 255}},
                  PixelFormat::Indexed8},
                 {"greys and one colour",
                  {{0, 0, 0, 255}, {90, 90, 91, 255}, {200, 200, 200, 255}},
                  PixelFormat::Indexed8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap source = makePixmap(37, 11, PixelFormat::Indexed8);
        source.palette = c.palette;
        if (source.palette.empty())
            for (int i = 0; i < 256; ++i)
                source.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                          static_cast<std::uint8_t>(i), 255});
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x)
                source.row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 3) % source.palette.size());
        if (c.profile) {
            source.iccProfile.assign(128, 0);
            std::memcpy(source.iccProfile.data() + 16, "RGB ", 4);
        }
        QTemporaryDir dir;
        const std::string path = encodeToFile(encodeTiff, source, dir, "grey.tiff");
        ASSERT_FALSE(path.empty());
        Pixmap back;
        ASSERT_EQ(decodeTiff(readFile(path), back), Status::Ok);
        ASSERT_EQ(back.format, c.expected);
        int wrong = 0;
        for (std::uint32_t y = 0; y < source.height; ++y)
            for (std::uint32_t x = 0; x < source.width; ++x) {
                const Rgba want = source.palette[source.row(y)[x]];
                const std::uint8_t got = back.row(y)[x];
                wrong += back.format == PixelFormat::Gray8 ? got != want.r
                                                           : back.palette[got].g != want.g;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(TiffEncoder, PaletteWithClearEntriesBecomesRgba) {
    const Pixmap source = indexedWithTwoClearEntries();
    QTemporaryDir dir;
    const std::string path = encodeToFile(encodeTiff, source, dir, "clear.tiff");
    ASSERT_FALSE(path.empty());
    Pixmap back;
    ASSERT_EQ(decodeTiff(readFile(path), back), Status::Ok);
    ASSERT_EQ(back.format, PixelFormat::Rgba8);
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);
    for (std::uint32_t y = 0; y < source.height; ++y)
        ASSERT_EQ(std::memcmp(back.row(y), expected.row(y), source.width * 4u), 0);
}

TEST(TiffEncoder, WritesAfterWhatTheStreamAlreadyHoldsAndLeavesItOpen) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("offset.bin").toStdString();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("prefix", f);
    const Pixmap image = patterned(PixelFormat::Rgb8);
    ASSERT_EQ(encodeTiff(image, f), Status::Ok);
    EXPECT_GE(std::fputs("!", f), 0);  // still open and usable
    std::fclose(f);
    Bytes bytes = readFile(path);
    ASSERT_GT(bytes.size(), 7u);
    EXPECT_EQ(bytes.back(), '!');
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "prefix");
    Pixmap back;
    ASSERT_EQ(decodeTiff(Bytes(bytes.begin() + 6, bytes.end() - 1), back), Status::Ok);
    EXPECT_EQ(std::memcmp(back.row(5), image.row(5), image.width * 3u), 0);
}

// A little-endian TIFF of one 8-bit grey strip, with fields that a test may spoil.
struct TiffFields {
    std::uint32_t width = 4, height = 4;
    std::uint32_t stripOffset = 0;  // 0: just after the directory
    std::uint32_t stripBytes = 16;
    std::uint32_t pixelBytes = 16;  // how many pixel bytes are actually there
    std::uint16_t bits = 8;
    std::uint32_t tile = 0;  // 0: one strip; otherwise one square tile of this size
    std::uint16_t orientation = 0;  // 0: no tag
    std::uint16_t photometric = 1;  // min-is-black
    std::uint16_t samples = 1;
    std::uint16_t extraSample = 0;  // 0: no tag; otherwise the kind of the one extra sample
};

Bytes buildTiff(const TiffFields& f) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t entryCount =
        (f.tile == 0 ? 9 : 10) + (f.orientation ? 1 : 0) + (f.extraSample ? 1 : 0);
    const std::uint32_t dataAt = 8 + 2 + entryCount * 12 + 4;
    const std::uint32_t offset = f.stripOffset ? f.stripOffset : dataAt;
    std::vector<Entry> entries = {
        {256, 4, 1, f.width},
        {257, 4, 1, f.height},
        {258, 3, 1, f.bits},
        {259, 3, 1, 1},  // no compression
        {262, 3, 1, f.photometric},
        {277, 3, 1, f.samples},
    };
    if (f.tile == 0)
        entries.insert(entries.end(),
                       {{273, 4, 1, offset}, {278, 4, 1, f.height}, {279, 4, 1, f.stripBytes}});
    else
        entries.insert(entries.end(), {{322, 4, 1, f.tile}, {323, 4, 1, f.tile},
                                       {324, 4, 1, offset}, {325, 4, 1, f.stripBytes}});
    if (f.orientation)
        entries.push_back({274, 3, 1, f.orientation});
    if (f.extraSample)
        entries.push_back({338, 3, 1, f.extraSample});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&b](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(entries.size(), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    put(0, 4);
    for (std::uint32_t i = 0; i < f.pixelBytes; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 16));
    return b;
}

TEST(TiffDecoder, HandMadeFileDecodes) {
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff({}), p), Status::Ok);
    ASSERT_EQ(p.format, PixelFormat::Gray8);
    EXPECT_EQ(p.row(0)[1], 16);
    EXPECT_EQ(p.row(3)[3], 240);
}

TEST(TiffDecoder, OrientationTagIsAppliedToThePixels) {
    // Stored 4 wide, 2 high, tagged "row 0 on the right, column 0 at the top".
    Pixmap p;
    ASSERT_EQ(decodeTiff(buildTiff({.width = 4, .height = 2, .stripBytes = 8, .pixelBytes = 8,
                                    .orientation = 6}),
                         p),
              Status::Ok);
    ASSERT_EQ(p.width, 2u);
    ASSERT_EQ(p.height, 4u);
    EXPECT_EQ(p.row(0)[1], 0);    // stored row 0, column 0
    EXPECT_EQ(p.row(0)[0], 64);   // stored row 1, column 0
    EXPECT_EQ(p.row(3)[0], 112);  // stored row 1, column 3
}

TEST(TiffDecoder, AlphaThatTheSamplesLeaveNoRoomForIsIgnored) {
    // Three samples per pixel, all taken by RGB, yet a tag claims an alpha sample beyond them.
    Pixmap p;
    const Status s = decodeTiff(buildTiff({.stripBytes = 48, .pixelBytes = 48, .photometric = 2,
                                           .samples = 3, .extraSample = 2}),
                                p);
    ASSERT_EQ(s, Status::Ok);
    EXPECT_EQ(p.format, PixelFormat::Rgb8);
}

struct BrokenTiff {
    const char* name;
    TiffFields fields;
    Status expected;
};

void PrintTo(const BrokenTiff& row, std::ostream* os) { *os << row.name; }

class TiffBroken : public ::testing::TestWithParam<BrokenTiff> {};

TEST_P(TiffBroken, IsRefused) {
    Pixmap p;
    EXPECT_EQ(decodeTiff(buildTiff(GetParam().fields), p), GetParam().expected);
    EXPECT_EQ(p.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, TiffBroken,
    ::testing::Values(
        BrokenTiff{"StripOffsetPastTheEnd", {.stripOffset = 1u << 20}, Status::CorruptData},
        BrokenTiff{"StripLongerThanTheFile", {.pixelBytes = 7}, Status::CorruptData},
        BrokenTiff{"StripShorterThanItsRows", {.stripBytes = 5, .pixelBytes = 5},
                   Status::CorruptData},
        // 1,000,000 x 1,000,000 in a file of 150 bytes: refused before anything is allocated.
        BrokenTiff{"BeyondPixelLimit", {.width = 1000000, .height = 1000000}, Status::TooLarge},
        // One tile of 65536 x 65536 samples for a 4 x 4 image: 4 GiB to allocate for 16 pixels.
        BrokenTiff{"TileFarLargerThanTheImage", {.tile = 65536}, Status::TooLarge},
        BrokenTiff{"ZeroWidth", {.width = 0}, Status::CorruptData}),
    CaseName{});

TEST(TiffDecoder, GarbageIsNotATiff) {
    Pixmap p;
    EXPECT_NE(decodeTiff(Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, p), Status::Ok);
    EXPECT_NE(decodeTiff(Bytes{'M', 'M'}, p), Status::Ok);
}


// ---------------------------------------------------------------------------------------------
// BMP: the encoder turns the common layouts into file rows itself; each must agree with the
// general conversion that the rarer layouts still go through.

struct BmpLayoutCase {
    const char* name;
    std::function<Pixmap()> make;
};

void PrintTo(const BmpLayoutCase& row, std::ostream* os) { *os << row.name; }

class BmpLayout : public ::testing::TestWithParam<BmpLayoutCase> {};

TEST_P(BmpLayout, ReadsBackAsTheGeneralConversionShowsIt) {
    const Pixmap source = GetParam().make();
    Pixmap expected;
    ASSERT_EQ(convertPixmap(source, PixelFormat::Rgba8, expected), Status::Ok);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = encodeToFile(encodeBmp, source, dir, "out.bmp");
    ASSERT_FALSE(path.empty());
    Pixmap decoded;
    ASSERT_EQ(decodeBmp(readFile(path), decoded), Status::Ok);
    Pixmap back;
    ASSERT_EQ(convertPixmap(decoded, PixelFormat::Rgba8, back), Status::Ok);
    ASSERT_EQ(back.width, source.width);
    ASSERT_EQ(back.height, source.height);
    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x)
            ASSERT_EQ(pixelOf(back, x, y), pixelOf(expected, x, y))
                << "at " << x << "," << y << ": " << describe(pixelOf(back, x, y))
                << " instead of " << describe(pixelOf(expected, x, y));
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, BmpLayout,
    ::testing::Values(
        BmpLayoutCase{"Rgb", [] { return patterned(PixelFormat::Rgb8); }},
        BmpLayoutCase{"RgbaPartlyClear", [] { return patterned(PixelFormat::Rgba8); }},
        BmpLayoutCase{"RgbaOpaque",
                      [] {
                          Pixmap p = patterned(PixelFormat::Rgba8);
                          for (std::uint32_t y = 0; y < p.height; ++y)
                              for (std::uint32_t x = 0; x < p.width; ++x)
                                  p.row(y)[4 * x + 3] = 255;
                          return p;
                      }},
        BmpLayoutCase{"Gray", [] { return patterned(PixelFormat::Gray8); }},
        BmpLayoutCase{"GrayAlpha", [] { return patterned(PixelFormat::GrayAlpha8); }},
        BmpLayoutCase{"RgbSixteenBit", [] { return patterned(PixelFormat::Rgb16); }},
        BmpLayoutCase{"IndexedTwoClearEntries", indexedWithTwoClearEntries},
        BmpLayoutCase{"IndexedPastItsPalette",
                      [] {
                          Pixmap p = indexedWithTwoClearEntries();
                          p.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}};
                          return p;
                      }}),
    CaseName{});

}  // namespace
}  // namespace zimg
