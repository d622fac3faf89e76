// PNG read and written a band of rows at a time: the same pixels and the same file as the whole
// picture gives, whatever the bands, the threads, the place where a picture turns out to need its
// alpha, and the place where its file breaks off.
#include "codecs.h"
#include "encoded_bytes.h"
#include "streamed_rows.h"
#include "core/parallel.h"
#include "core/pixmap.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace zimg;

// Noise over gradients: rows that the filters and the run-length deflater both have work on.
Pixmap noisyPicture(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    Pixmap picture;
    EXPECT_EQ(allocatePixmap(picture, width, height, format), Status::Ok);
    std::uint32_t seed = 12345;
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(format);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            picture.row(y)[i] = static_cast<std::uint8_t>((i / 3 + y) / 4 + ((seed >> 16) & 7));
        }
    return picture;
}

void setAlpha(Pixmap& picture, std::uint32_t y, std::uint32_t x, std::uint8_t value) {
    const int pixel = bytesPerPixel(picture.format);
    const int sample = isSixteenBit(picture.format) ? 2 : 1;
    std::memset(picture.row(y) + std::size_t{x} * pixel + pixel - sample, value, sample);
}

void makeOpaque(Pixmap& picture) {
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            setAlpha(picture, y, x, 0xFF);
}

// Rows that stream give the file the whole picture gives, with one thread and with two: large
// pictures band by band (read once when the guess that alpha is unused holds, twice when a pixel
// shows otherwise, at the top or on the last row), small ones and palettes whole.
TEST(PngRowsEncoder, WritesTheFileOfTheWholePicture) {
    struct Case {
        const char* name;
        PixelFormat format;
        std::uint32_t width, height;
        bool opaque;
        std::optional<std::uint32_t> seeThroughRow;  // a pixel of this row not opaque
        int rewinds;
    };
    const Case cases[] = {
        {"rgb", PixelFormat::Rgb8, 1303, 1201, false, {}, 0},
        {"grey16", PixelFormat::Gray16, 1703, 1301, false, {}, 0},
        {"opaque rgba", PixelFormat::Rgba8, 1303, 1201, true, {}, 0},
        {"opaque rgba16", PixelFormat::Rgba16, 901, 803, true, {}, 0},
        {"opaque grey+alpha", PixelFormat::GrayAlpha8, 2003, 2201, true, {}, 0},
        {"rgba clear at the top", PixelFormat::Rgba8, 1303, 1201, true, 0u, 1},
        {"rgba clear on the last row", PixelFormat::Rgba8, 1303, 1201, true, 1200u, 1},
        {"rgba16 clear midway", PixelFormat::Rgba16, 901, 803, true, 400u, 1},
        {"small rgba", PixelFormat::Rgba8, 300, 200, true, {}, 0},
        {"palette", PixelFormat::Indexed8, 2100, 2100, false, {}, 0},
    };
    for (const Case& c : cases) {
        Pixmap picture = noisyPicture(c.format, c.width, c.height);
        if (c.format == PixelFormat::Indexed8)
            for (int i = 0; i < 256; ++i)
                picture.palette.push_back(Rgba{std::uint8_t(i), std::uint8_t(i * 3), 9, 255});
        if (c.opaque)
            makeOpaque(picture);
        if (c.seeThroughRow)
            setAlpha(picture, *c.seeThroughRow, c.width / 2, 0xFE);
        const std::vector<std::uint8_t> whole = encodeToBytes(picture, encodePng);
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            const unsigned before = setPictureThreads(threads);
            StreamedRows rows(picture);
            const std::vector<std::uint8_t> streamed = encodeRowsToBytes(rows, encodePngRows);
            setPictureThreads(before);
            EXPECT_TRUE(streamed == whole);
            EXPECT_EQ(rows.rewinds(), c.rewinds);
        }
    }
}

// A large picture's image data is deflated in pieces, on one thread or two, and joined into one
// stream: it decodes to the picture, checksum and all, whether written from memory or from rows
// that stream, and it is the same bytes on one thread and on two. A row wider than a piece is a
// piece of its own.
// Pieces deflated either way (run lengths for the noise, a match search for the motif, always
// the match search for palette rows) and joined: the same bytes on one thread and two, streamed
// or not, and the picture back.
TEST(PngRowsEncoder, ImageDataInPiecesDecodesToThePicture) {
    const struct {
        const char* name;
        PixelFormat format;
        std::uint32_t width, height;
        std::uint32_t motifRows;  // rows from the top that repeat a motif instead of noise
    } cases[] = {
        {"many pieces, the last one short", PixelFormat::Rgb8, 1999, 1501, 0},
        {"rows wider than a piece", PixelFormat::Rgba16, 70001, 9, 0},
        {"a motif above noise", PixelFormat::Rgb8, 1500, 1400, 700},
        {"palette rows", PixelFormat::Indexed8, 3001, 1700, 900},
    };
    for (const auto& c : cases) {
        Pixmap picture = noisyPicture(c.format, c.width, c.height);
        for (std::uint32_t y = 0; y < c.motifRows; ++y)
            for (std::size_t i = 0; i < std::size_t{c.width} * bytesPerPixel(c.format); ++i)
                picture.row(y)[i] = static_cast<std::uint8_t>((i * 7 + y % 5) % 97);
        if (c.format == PixelFormat::Indexed8)
            for (int i = 0; i < 256; ++i)
                picture.palette.push_back(Rgba{std::uint8_t(i), std::uint8_t(i * 3), 9, 255});
        const std::size_t rowBytes = std::size_t{c.width} * bytesPerPixel(c.format);
        std::vector<std::uint8_t> oneThread;
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            const unsigned before = setPictureThreads(threads);
            const std::vector<std::uint8_t> whole = encodeToBytes(picture, encodePng);
            StreamedRows rows(picture);
            const std::vector<std::uint8_t> streamed = encodeRowsToBytes(rows, encodePngRows);
            setPictureThreads(before);
            EXPECT_TRUE(streamed == whole);
            if (threads == 1)
                oneThread = whole;
            else
                EXPECT_TRUE(whole == oneThread);
            Pixmap decoded;
            ASSERT_EQ(decodePng(whole, decoded), Status::Ok);
            ASSERT_EQ(decoded.format, c.format);
            int wrongRows = 0;
            for (std::uint32_t y = 0; y < c.height; ++y)
                wrongRows += std::memcmp(decoded.row(y), picture.row(y), rowBytes) != 0;
            EXPECT_EQ(wrongRows, 0);
        }
    }
}

// ---- Reading --------------------------------------------------------------------------------

// The chunks of a PNG, to move and damage.
struct Chunk {
    std::string type;
    std::vector<std::uint8_t> body;
};

std::uint32_t bigEndian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::vector<Chunk> chunksOf(const std::vector<std::uint8_t>& png) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = bigEndian(png.data() + at);
        chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                          {png.begin() + at + 8, png.begin() + at + 8 + length}});
        at += 12 + length;
    }
    return chunks;
}

std::vector<std::uint8_t> pngOf(const std::vector<Chunk>& chunks) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Chunk& c : chunks) {
        std::vector<std::uint8_t> typed(c.type.begin(), c.type.end());
        typed.insert(typed.end(), c.body.begin(), c.body.end());
        const auto put = [&png](std::uint32_t v) {
            for (int shift : {24, 16, 8, 0})
                png.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        put(static_cast<std::uint32_t>(c.body.size()));
        png.insert(png.end(), typed.begin(), typed.end());
        put(static_cast<std::uint32_t>(libdeflate_crc32(0, typed.data(), typed.size())));
    }
    return png;
}

// Reads a file through openPngRows, half of it and then from a rewind to the end, and expects
// what decodePng gives: its status, and when Ok its pixels and what travels with them.
void expectRowsAsDecoded(const std::vector<std::uint8_t>& png, bool streams) {
    Pixmap whole;
    const Status expected = decodePng(png, whole);
    SourceBytes bytes(png);
    std::unique_ptr<RowSource> rows;
    Status got = openPngRows(bytes, Limits{}, rows);
    if (got == Status::Ok) {
        EXPECT_EQ(rows->whole() == nullptr, streams);
        const Pixmap& info = rows->info();
        if (expected == Status::Ok) {
            EXPECT_EQ(info.format, whole.format);
            EXPECT_EQ(info.palette, whole.palette);
            EXPECT_EQ(info.iccProfile, whole.iccProfile);
            EXPECT_EQ(info.exif, whole.exif);
            EXPECT_EQ(info.xmp, whole.xmp);
            EXPECT_EQ(info.pngGamma, whole.pngGamma);
            EXPECT_EQ(info.resolution, whole.resolution);
        }
        const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(info.format);
        for (std::uint32_t pass : {0u, 1u}) {
            if (pass == 1) {
                ASSERT_EQ(rows->rewind(), Status::Ok);
            }
            int wrongRows = 0;
            const std::uint32_t end = pass == 0 ? info.height / 2 : info.height;
            while (got == Status::Ok && rows->nextRow() < end) {
                RowBand band;
                got = rows->read(pass == 0 ? 61 : 200, band);
                for (std::uint32_t i = 0; got == Status::Ok && whole.data && i < band.count; ++i)
                    wrongRows += std::memcmp(band.row(i), whole.row(band.first + i), rowBytes) != 0;
            }
            EXPECT_EQ(wrongRows, 0);
        }
    }
    EXPECT_EQ(statusName(got), std::string(statusName(expected)));
}

// Pictures of every layout that streams (over 16 MiB of rows), written with their IDAT in many
// chunks, a profile, gamma, EXIF, and XMP after the image data, where only a walk finds it.
std::vector<std::uint8_t> largePng(PixelFormat format) {
    const std::uint32_t height = 17'000'000 / (4203 * bytesPerPixel(format)) + 1;
    Pixmap picture = noisyPicture(format, 4203, height);
    if (format == PixelFormat::Indexed8)
        for (int i = 0; i < 256; ++i)
            picture.palette.push_back(Rgba{std::uint8_t(i), 7, std::uint8_t(255 - i), 255});
    if (format == PixelFormat::Rgba8)
        setAlpha(picture, 3, 3, 0);  // kept as alpha
    picture.pngGamma = {0, 0, 0xB1, 0x8F};
    picture.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    picture.xmp = {'<', 'x', '/', '>'};
    std::vector<Chunk> chunks = chunksOf(encodeToBytes(picture, encodePng));
    const auto xmp = std::find_if(chunks.begin(), chunks.end(),
                                  [](const Chunk& c) { return c.type == "iTXt"; });
    EXPECT_NE(xmp, chunks.end());
    const Chunk moved = *xmp;
    chunks.erase(xmp);
    chunks.insert(chunks.end() - 1, moved);
    return pngOf(chunks);
}

TEST(PngRowsDecoder, StreamsEveryPlainLayoutAsTheWholeDecoderReadsIt) {
    for (PixelFormat format : {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8,
                               PixelFormat::Rgba8, PixelFormat::Indexed8}) {
        SCOPED_TRACE(int(format));
        expectRowsAsDecoded(largePng(format), true);
    }
}

// Faults that only the image data shows, behind a walk that found every chunk in order, and
// files that are not plain, which are read whole: each with the whole decoder's verdict.
TEST(PngRowsDecoder, AFaultInTheImageDataGivesTheWholeDecodersStatus) {
    const std::vector<Chunk> good = chunksOf(largePng(PixelFormat::Rgb8));
    const auto firstIdat = std::find_if(good.begin(), good.end(),
                                        [](const Chunk& c) { return c.type == "IDAT"; }) -
                           good.begin();
    const auto lastIdat = static_cast<std::ptrdiff_t>(good.size()) - 3;  // then iTXt, IEND
    ASSERT_EQ(good[lastIdat].type, "IDAT");
    struct Case {
        const char* name;
        bool streams;
        void (*damage)(std::vector<Chunk>&, std::ptrdiff_t first, std::ptrdiff_t last);
    };
    const Case cases[] = {
        {"deflate data broken midway", true,
         [](std::vector<Chunk>& c, std::ptrdiff_t, std::ptrdiff_t last) {
             std::fill_n(c[last - 1].body.begin() + 100, 400, 0xFF);
         }},
        {"stream short of the last rows", true,
         [](std::vector<Chunk>& c, std::ptrdiff_t, std::ptrdiff_t last) {
             c.erase(c.begin() + last - 1, c.begin() + last + 1);
         }},
        {"a row's filter type undefined", true,
         [](std::vector<Chunk>& c, std::ptrdiff_t first, std::ptrdiff_t last) {
             // The rows filtered afresh with a type 5 in the middle, deflated whole.
             Pixmap p;
             ASSERT_EQ(decodePng(pngOf(c), p), Status::Ok);
             const std::size_t rowBytes = std::size_t{p.width} * 3;
             std::vector<std::uint8_t> raw;
             for (std::uint32_t y = 0; y < p.height; ++y) {
                 raw.push_back(y == p.height / 2 ? 5 : 0);
                 raw.insert(raw.end(), p.row(y), p.row(y) + rowBytes);
             }
             libdeflate_compressor* z = libdeflate_alloc_compressor(1);
             std::vector<std::uint8_t> packed(libdeflate_zlib_compress_bound(z, raw.size()));
             packed.resize(libdeflate_zlib_compress(z, raw.data(), raw.size(), packed.data(),
                                                    packed.size()));
             libdeflate_free_compressor(z);
             c.erase(c.begin() + first, c.begin() + last + 1);
             c.insert(c.begin() + first, Chunk{"IDAT", packed});
         }},
        {"a checksum wrong (read whole)", false,
         [](std::vector<Chunk>&, std::ptrdiff_t, std::ptrdiff_t) {}},  // spoilt below
        {"no end marker (read whole)", false,
         [](std::vector<Chunk>& c, std::ptrdiff_t, std::ptrdiff_t) { c.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Chunk> chunks = good;
        c.damage(chunks, firstIdat, lastIdat);
        std::vector<std::uint8_t> png = pngOf(chunks);
        if (!c.streams && chunks.back().type == "IEND")
            png[png.size() - 1] ^= 1;  // IEND's checksum
        expectRowsAsDecoded(png, c.streams);
    }
}

}  // namespace
