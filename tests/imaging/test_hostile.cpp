// Files built to hurt a decoder: headers that promise far more than the file holds, compressed
// data that expands without end, tables and offsets that point outside what exists. Each is
// loaded the way a conversion loads it, in a child process of its own so that a crash is reported
// as such and the memory it took is its own: it must be refused, with little memory used.
#include "codecs.h"
#include "zimg/imaging.h"
#include "printers.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zimg::Status;

// Far more than any of these files could need, far less than any of the claims would take.
constexpr long kMemoryAllowanceKb = 64 * 1024;

void put16le(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}
void append32be(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(std::uint8_t(v >> shift));
}

// ---- BMP ----------------------------------------------------------------------------------

// An uncompressed 24-bit BMP, or with rle an 8-bit RLE one with a two-colour palette.
Bytes bmp(std::int32_t width, std::int32_t height, const Bytes& pixels, bool rle = false) {
    const std::uint32_t paletteBytes = rle ? 8 : 0;
    Bytes b(54 + paletteBytes, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32le(b, 10, 54 + paletteBytes);
    put32le(b, 14, 40);
    put32le(b, 18, static_cast<std::uint32_t>(width));
    put32le(b, 22, static_cast<std::uint32_t>(height));
    put16le(b, 26, 1);
    put16le(b, 28, rle ? 8 : 24);
    put32le(b, 30, rle ? 1 : 0);
    if (rle) {
        put32le(b, 46, 2);
        b[54 + 4] = 0xFF;
    }
    b.insert(b.end(), pixels.begin(), pixels.end());
    put32le(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
}

// ---- PNG ----------------------------------------------------------------------------------

void appendChunk(Bytes& png, const char* type, const Bytes& body) {
    append32be(png, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    append32be(png, static_cast<std::uint32_t>(
                        ::crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// A zlib stream of `size` zero bytes, made a piece at a time so the test itself stays small.
Bytes deflatedZeros(std::size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::vector<Bytef> zeros(1 << 20, 0);
    Bytes out;
    std::vector<Bytef> chunk(1 << 16);
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t n = std::min(left, zeros.size());
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A zlib stream of data, deflated at level.
Bytes deflated(const Bytes& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

struct Chunk {
    const char* type;
    Bytes body;
};

// A PNG (colour type 2: RGB, of depth bits a sample) whose pixel data is `zlib`, split into IDAT
// chunks of at most 64 KiB as encoders write them, with chunks `before` ahead of it.
Bytes png(std::uint32_t width, std::uint32_t height, const Bytes& zlib,
          const std::vector<Chunk>& before = {}, std::uint8_t depth = 8) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    append32be(ihdr, width);
    append32be(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, 2, 0, 0, 0});
    appendChunk(b, "IHDR", ihdr);
    for (const Chunk& chunk : before)
        appendChunk(b, chunk.type, chunk.body);
    for (std::size_t at = 0; at < zlib.size(); at += 1 << 16) {
        const std::size_t n = std::min<std::size_t>(zlib.size() - at, 1 << 16);
        appendChunk(b, "IDAT", Bytes(zlib.begin() + at, zlib.begin() + at + n));
    }
    appendChunk(b, "IEND", {});
    return b;
}

// A picture of width x height whose rows (filter byte and samples) hold a pattern that deflate
// cannot squeeze much, stored (level 0) so that making it costs nothing, then cut after `share`
// of its bytes.
Bytes pngCutShort(std::uint32_t width, std::uint32_t height, std::uint8_t depth, double share) {
    const std::size_t rowBytes = 1 + std::size_t{width} * 3 * depth / 8;
    Bytes rows(rowBytes * height);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        state = state * 1103515245u + 12345u;
        rows[i] = i % rowBytes == 0 ? 0 : static_cast<std::uint8_t>(state >> 24);
    }
    Bytes file = png(width, height, deflated(rows, 0), {}, depth);
    file.resize(static_cast<std::size_t>(static_cast<double>(file.size()) * share));
    return file;
}

// A 4 x 4 PNG with one chunk ahead of its pixels whose compressed part (after `prefix`)
// inflates to `size` zero bytes.
Bytes pngWithInflatingChunk(const char* type, const Bytes& prefix, std::size_t size) {
    Bytes body = prefix;
    const Bytes bomb = deflatedZeros(size);
    body.insert(body.end(), bomb.begin(), bomb.end());
    return png(4, 4, deflated(Bytes(4 * 13, 0), 9), {{type, body}});
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// ---- GIF ----------------------------------------------------------------------------------

// A GIF with a two-colour table and one frame as large as the screen, holding `lzw` (the code
// size byte and the sub-blocks of data, terminator included).
// frameWidth/frameHeight, when not zero, make the frame smaller than the screen.
Bytes gif(std::uint16_t width, std::uint16_t height, const Bytes& lzw,
          std::uint16_t frameWidth = 0, std::uint16_t frameHeight = 0) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0x80, 0, 0,  // screen, 2-colour table
               0, 0, 0, 255, 255, 255,                                // black, white
               ',', 0, 0, 0, 0, 0, 0, 0, 0, 0};                       // the frame, at 0,0
    put16le(b, 6, width);
    put16le(b, 8, height);
    put16le(b, 24, frameWidth ? frameWidth : width);
    put16le(b, 26, frameHeight ? frameHeight : height);
    b.reserve(b.size() + lzw.size() + 1);
    b.insert(b.end(), lzw.begin(), lzw.end());
    b.push_back(';');
    return b;
}

// Codes of two-bit pixels (three bits wide at first): clear 4, end 5, first new entry 6.
// clear, 0, end:
const Bytes kOnePixelLzw = {2, 2, 0x44, 0x01, 0};
// clear, 0, then 7 while the next free entry is 6:
const Bytes kCodePastTheTable = {2, 2, 0xC4, 0x01, 0};
// A code size of 12 puts even the clear code (4096) past the largest table of 12-bit codes.
const Bytes kCodeSizeTwelve = {12, 4, 0x00, 0x10, 0x00, 0x00, 0};

// ---- TIFF ---------------------------------------------------------------------------------

// A little-endian, uncompressed, 8-bit grey TIFF in one strip at stripOffset of stripBytes
// bytes; `pixels` follow the directory.
Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint32_t stripOffset,
           std::uint32_t stripBytes, const Bytes& pixels) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const Entry entries[] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, 1},         {262, 3, 1},
        {273, 4, stripOffset}, {277, 3, 1}, {278, 4, height}, {279, 4, stripBytes},
    };
    const std::size_t count = std::size(entries);
    Bytes b(8 + 2 + 12 * count + 4, 0);
    b[0] = 'I';
    b[1] = 'I';
    put16le(b, 2, 42);
    put32le(b, 4, 8);
    put16le(b, 8, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 10 + 12 * i;
        put16le(b, at, entries[i].tag);
        put16le(b, at + 2, entries[i].type);
        put32le(b, at + 4, 1);
        if (entries[i].type == 3)
            put16le(b, at + 8, entries[i].value);
        else
            put32le(b, at + 8, entries[i].value);
    }
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

std::uint32_t afterDirectory() {
    return 8 + 2 + 12 * 9 + 4;
}

// ---- BMP and JPEG, larger -------------------------------------------------------------------

// An RLE8 picture of width x height whose every row is runs of 255 pixels (and one shorter run),
// black and white rows by turns: the densest a run-length bitmap gets, about 128 pixels a byte.
Bytes bmpRleOfRuns(std::int32_t width, std::int32_t height) {
    Bytes runs;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; x += 255) {
            runs.push_back(static_cast<std::uint8_t>(std::min(255, width - x)));
            runs.push_back(static_cast<std::uint8_t>(y % 2));
        }
        runs.insert(runs.end(), {0, 0});
    }
    runs.insert(runs.end(), {0, 1});
    return bmp(width, height, runs, true);
}

// A progressive JPEG of a smooth gradient, as libjpeg's own script writes it (ten scans).
Bytes progressiveJpeg(std::uint32_t width, std::uint32_t height) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (std::uint32_t x = 0; x < width; ++x) {
            row[3 * x] = static_cast<JSAMPLE>(x * 255 / width);
            row[3 * x + 1] = static_cast<JSAMPLE>(cinfo.next_scanline * 255 / height);
            row[3 * x + 2] = 128;
        }
        JSAMPROW rows = row.data();
        jpeg_write_scanlines(&cinfo, &rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes b(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return b;
}

// The file with its frame header made to claim width x height.
Bytes claiming(Bytes b, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
            b[i + 5] = std::uint8_t(height >> 8);
            b[i + 6] = std::uint8_t(height);
            b[i + 7] = std::uint8_t(width >> 8);
            b[i + 8] = std::uint8_t(width);
            return b;
        }
    }
    ADD_FAILURE() << "no frame header";
    return b;
}

// ---- WebP and JPEG XL ----------------------------------------------------------------------

// A lossless WebP whose header claims width x height (at most 16384 each), then the bytes given.
Bytes webpLossless(std::uint32_t width, std::uint32_t height, const Bytes& data) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0,
               0x2F, 0, 0, 0, 0};
    put32le(b, 21, (width - 1) | ((height - 1) << 14));
    b.insert(b.end(), data.begin(), data.end());
    if (b.size() % 2)
        b.push_back(0);
    put32le(b, 16, static_cast<std::uint32_t>(b.size() - 20));
    put32le(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// The extended form, whose canvas can claim up to 2^24 a side, around a 1 x 1 picture.
Bytes webpCanvas(std::uint32_t width, std::uint32_t height) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        b[24 + i] = std::uint8_t((width - 1) >> (8 * i));
        b[27 + i] = std::uint8_t((height - 1) >> (8 * i));
    }
    const Bytes picture = webpLossless(1, 1, {0, 0, 0, 0});
    b.insert(b.end(), picture.begin() + 12, picture.end());
    put32le(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// A bare JPEG XL codestream: its size header claiming width x height, default metadata (8-bit
// sRGB), and nothing after it.
Bytes jxlCodestream(std::uint32_t width, std::uint32_t height) {
    Bytes b = {0xFF, 0x0A};
    int used = 8;  // bits of the last byte, lowest first
    auto put = [&](std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i, ++used) {
            if (used == 8)
                b.push_back(0), used = 0;
            b.back() |= std::uint8_t(((value >> i) & 1) << used);
        }
    };
    put(0, 1);                // sides not in multiples of 8
    put(3, 2), put(height - 1, 30);
    put(0, 3);                // no fixed aspect ratio: the width follows
    put(3, 2), put(width - 1, 30);
    put(1, 1);                // all metadata default
    return b;
}

// A real 1x1 JPEG whose frame header is then made to claim width x height.
Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(Qt::red);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(pixel.save(&buffer, "JPG"));
    return claiming(Bytes(encoded.begin(), encoded.end()), width, height);
}

// The file with its last scan (from its header to the end marker) repeated `times` more times.
Bytes withLastScanRepeated(Bytes b, int times) {
    std::size_t last = 0;
    for (std::size_t i = 2; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA)
            last = i;
    const Bytes scan(b.begin() + static_cast<std::ptrdiff_t>(last), b.end() - 2);
    Bytes out(b.begin(), b.end() - 2);
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// ---- the cases ----------------------------------------------------------------------------

struct Hostile {
    const char* name;
    const char* fileName;
    std::function<Bytes()> make;
    std::uint64_t sparseSize = 0;  // when not 0, the file is then made this long, its rest a hole
    std::uint32_t allowanceMb = 64;  // honest files: the growth of peak memory they may take
};

void PrintTo(const Hostile& hostile, std::ostream* os) {
    *os << hostile.name;
}

constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;
constexpr std::size_t kBomb = std::size_t{256} << 20;

const std::vector<Hostile>& hostileFiles() {
    static const std::vector<Hostile> cases = {
        // One pixel of data under a header claiming 100000 x 100000 (GIF and JPEG store sides in
        // 16 bits: they claim the largest they can, 65535 x 65535).
        {"BmpClaimsHugeSize", "huge.bmp", [] { return bmp(100000, 100000, {0, 0, 255, 0}); }},
        {"PngClaimsHugeSize", "huge.png",
         [] { return png(100000, 100000, deflatedZeros(4)); }},
        {"GifClaimsHugeSize", "huge.gif", [] { return gif(65535, 65535, kOnePixelLzw); }},
        {"TiffClaimsHugeSize", "huge.tif",
         [] { return tiff(100000, 100000, afterDirectory(), 1, {7}); }},
        {"JpegClaimsHugeSize", "huge.jpg", [] { return jpegClaiming(65535, 65535); }},
        {"WebpCanvasClaimsHugeSize", "huge.webp", [] { return webpCanvas(1 << 24, 1 << 24); }},
        {"JxlClaimsHugeSize", "huge.jxl", [] { return jxlCodestream(100000, 100000); }},
        // The same lie kept inside the pixel limit: the decoder must notice that the data
        // cannot be the picture, instead of filling hundreds of megabytes with nothing.
        {"JpegClaimsLargeSizeWithinTheLimit", "large.jpg",
         [] { return jpegClaiming(16384, 16384); }},
        {"GifClaimsLargeSizeWithinTheLimit", "large.gif",
         [] { return gif(16384, 16384, kOnePixelLzw); }},
        {"WebpClaimsLargeSizeWithinTheLimit", "large.webp",
         [] { return webpLossless(16384, 16384, Bytes(64, 0xA5)); }},
        {"JxlClaimsLargeSizeWithinTheLimit", "large.jxl", [] { return jxlCodestream(16384, 16384); }},
        // Sides whose product wraps to nothing in 32 bits, and the one height that has no
        // positive counterpart.
        {"BmpSidesWrapAt32Bits", "wrap.bmp", [] { return bmp(65536, 65536, {0, 0, 255, 0}); }},
        {"BmpMostNegativeHeight", "topdown.bmp",
         [] { return bmp(1, INT32_MIN, {0, 0, 255, 0}); }},
        {"TiffSidesWrapAt32Bits", "wrap.tif",
         [] { return tiff(65536, 65536, afterDirectory(), 1, {7}); }},
        // Zeros that expand without end: behind a header past the pixel limit, and 64 MiB of
        // them behind the 16 x 16 pixels the header promises.
        {"PngEndlessZerosForAHugeImage", "bomb-huge.png",
         [] { return png(20000, 20000, deflatedZeros(std::size_t{64} << 20)); }},
        {"PngEndlessZerosForASmallImage", "bomb-small.png",
         [] { return png(16, 16, deflatedZeros(std::size_t{64} << 20)); }},
        // LZW codes outside the table.
        {"GifCodePastTheTable", "past-table.gif", [] { return gif(4, 4, kCodePastTheTable); }},
        {"GifCodeSizePastTwelveBits", "code-size.gif", [] { return gif(4, 4, kCodeSizeTwelve); }},
        // The one strip lies past the end of the file, or starts inside and runs past it.
        {"TiffStripOffsetPastTheEnd", "far-strip.tif",
         [] { return tiff(4, 4, 0x7FFFFF00u, 16, {}); }},
        {"TiffStripRunsPastTheEnd", "long-strip.tif",
         [] { return tiff(4, 4, afterDirectory(), 16, {1, 2, 3, 4}); }},
        // An RLE bitmap claiming 16384 x 16384 whose stream ends at once: every pixel would be a
        // transparent one that the stream skipped, a gigabyte of them.
        {"BmpRleClaimsLargeSizeWithinTheLimit", "rle-large.bmp",
         [] { return bmp(16384, 16384, {0, 1}, true); }},
        // A literal RLE run past the end of the row, and past the end of the file.
        {"BmpRleLiteralPastTheRow", "rle-literal.bmp",
         [] { return bmp(4, 2, {4, 0, 0, 200, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, true); }},
        // 2 GiB that are no image at all, named as one: the first bytes tell, the rest is not read.
        {"NonImageOfTwoGiBNamedPng", "large-text.png",
         [] { return Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}; },
         kTwoGiB},
        // 2 GiB that start as an image and go on as nothing (a hole): the header is judged
        // before anything the size of the file is read. An RLE8 header's stream of nothing but
        // ends of lines paints no pixel.
        {"PngSignatureOverTwoGiB", "hole.png",
         [] { return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }, kTwoGiB},
        {"GifSignatureOverTwoGiB", "hole.gif", [] { return text("GIF89a"); }, kTwoGiB},
        {"BmpSignatureOverTwoGiB", "hole.bmp", [] { return text("BM"); }, kTwoGiB},
        {"TiffSignatureOverTwoGiB", "hole.tif", [] { return Bytes{'I', 'I', 42, 0}; }, kTwoGiB},
        {"BmpRleHeaderOverTwoGiB", "hole-rle.bmp", [] { return bmp(16384, 16384, {}, true); },
         kTwoGiB},
        // A PNG cut short, one that streams (8-bit) and one that is decoded whole (16-bit).
        {"PngCutAtNinetyPercent", "cut.png", [] { return pngCutShort(2400, 2400, 8, 0.9); }},
        {"Png16BitCutAtNinetyNinePercent", "cut16.png",
         [] { return pngCutShort(1600, 1600, 16, 0.99); }},
        // A progressive JPEG whose header claims 16 times the area its data holds, and one
        // whose last scan comes again 20000 times.
        {"JpegProgressiveClaimsSixteenTimesItsData", "progressive-large.jpg",
         [] { return claiming(progressiveJpeg(4096, 4096), 16384, 16384); }},
        {"JpegProgressiveWithEndlessScans", "scans.jpg",
         [] { return withLastScanRepeated(progressiveJpeg(256, 256), 20000); }},
    };
    return cases;
}

// Files that claim a lot and are honest: they convert, within the memory budget of what they
// really hold (half as much again as the decoded picture, plus 30 MiB), or far less where they
// stream.
const std::vector<Hostile>& honestFiles() {
    static const std::vector<Hostile> cases = {
        // One pixel on a large screen: the screen is the picture, clear but for the pixel. Its
        // palette indices take 16 MiB at 4096 x 4096, 256 MiB at 16384 x 16384.
        {"GifOnePixelOnALargeScreen", "large-screen.gif",
         [] { return gif(4096, 4096, kOnePixelLzw, 1, 1); }, 0, 64},
        {"GifOnePixelOnTheLargestScreen", "largest-screen.gif",
         [] { return gif(16384, 16384, kOnePixelLzw, 1, 1); }, 0, 432},
        // Runs that fill 16384 x 16384 from 2 MiB: the rows stream.
        {"BmpRleFillsALargePicture", "rle-runs.bmp", [] { return bmpRleOfRuns(16384, 16384); },
         0, 64},
        // Ancillary chunks of a 4 x 4 PNG that inflate to 256 MiB: a profile, compressed text
        // and compressed international text. What each inflates to is capped, and the picture
        // converts without them.
        {"PngProfileInflatesTo256MiB", "icc-bomb.png",
         [] { return pngWithInflatingChunk("iCCP", text(std::string("bomb\0\0", 6)), kBomb); }, 0, 64},
        {"PngTextInflatesTo256MiB", "ztxt-bomb.png",
         [] { return pngWithInflatingChunk("zTXt", text(std::string("Comment\0\0", 9)), kBomb); }, 0, 64},
        {"PngInternationalTextInflatesTo256MiB", "itxt-bomb.png",
         [] {
             return pngWithInflatingChunk(
                 "iTXt", text(std::string("Comment\0\x01\0en\0\0", 14)), kBomb);
         },
         0, 64},
    };
    return cases;
}

struct Outcome {
    bool exited = false;
    int signal = 0;
    Status status = Status::Ok;
    long memoryGrowthKb = 0;
    zimg::ImageInfo info;
};

enum class Way { Load, Convert };

// Loads path, or converts it to PNG at destination, in a child process and reports how it went
// and the growth of its peak memory.
Outcome runInChild(const fs::path& path, Way way, const fs::path& destination = {}) {
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // As the programs run it, so that the growth measured is theirs.
        zimg::tuneHeapForConversions();
        zimg::Token token = 0;
        zimg::startup(&token);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        Status status = Status::Ok;
        zimg::ImageInfo info;
        if (way == Way::Load) {
            zimg::Image* image = nullptr;
            status = zimg::loadImageFromFile(path, &image);
            zimg::getImageInfo(image, &info);
            zimg::disposeImage(image);
        } else {
            status = zimg::convertImageFile(path, destination, zimg::kPngEncoder);
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long report[4] = {static_cast<long>(status), after.ru_maxrss - before.ru_maxrss,
                                long{info.width}, long{info.height}};
        [[maybe_unused]] const auto written = ::write(channel[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(channel[1]);
    long report[4] = {};
    const bool received = ::read(channel[0], report, sizeof report) == sizeof report;
    ::close(channel[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    Outcome outcome;
    outcome.exited = WIFEXITED(wstatus) && received;
    outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    outcome.status = static_cast<Status>(report[0]);
    outcome.memoryGrowthKb = report[1];
    outcome.info.width = static_cast<std::uint32_t>(report[2]);
    outcome.info.height = static_cast<std::uint32_t>(report[3]);
    return outcome;
}

void writeFile(const fs::path& file, const Bytes& bytes, std::uint64_t sparseSize = 0) {
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    if (sparseSize)
        fs::resize_file(file, sparseSize);
}

Bytes readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the case's file in dir, and a copy in ZELVO_KEEP_HOSTILE=<folder> when that is set, for
// timing them with the benchmark tools (scripts/hostile_table.sh).
fs::path makeFile(const Hostile& hostile, const QTemporaryDir& dir) {
    const fs::path path = fs::path(dir.path().toStdString()) / hostile.fileName;
    const Bytes bytes = hostile.make();
    writeFile(path, bytes, hostile.sparseSize);
    if (const char* keep = std::getenv("ZELVO_KEEP_HOSTILE"))
        writeFile(fs::path(keep) / hostile.fileName, bytes, hostile.sparseSize);
    return path;
}

::testing::AssertionResult ranToTheEnd(const Outcome& outcome) {
    if (outcome.exited)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the child died" << (outcome.signal ? " of signal " : "")
           << (outcome.signal ? std::to_string(outcome.signal) : "");
}

class HostileFile : public testing::TestWithParam<Hostile> {};

TEST_P(HostileFile, IsRefusedWithLittleMemory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path path = makeFile(GetParam(), dir);

    const Outcome load = runInChild(path, Way::Load);
    ASSERT_TRUE(ranToTheEnd(load));
    EXPECT_NE(load.status, Status::Ok) << "decoded as " << load.info.width << " x " << load.info.height;
    EXPECT_LT(load.memoryGrowthKb, kMemoryAllowanceKb) << "loading";

    // A conversion refuses it too, and the file it would have replaced stays as it was.
    const fs::path destination = fs::path(dir.path().toStdString()) / "destination.png";
    const Bytes before = text("the file that was there");
    writeFile(destination, before);
    const Outcome convert = runInChild(path, Way::Convert, destination);
    ASSERT_TRUE(ranToTheEnd(convert));
    EXPECT_NE(convert.status, Status::Ok);
    EXPECT_LT(convert.memoryGrowthKb, kMemoryAllowanceKb) << "converting";
    EXPECT_EQ(readFile(destination), before);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, testing::ValuesIn(hostileFiles()),
                         [](const testing::TestParamInfo<Hostile>& row) { return row.param.name; });

class HonestFile : public testing::TestWithParam<Hostile> {};

TEST_P(HonestFile, ConvertsWithinItsBudget) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path path = makeFile(GetParam(), dir);
    const fs::path destination = fs::path(dir.path().toStdString()) / "destination.png";
    const Outcome convert = runInChild(path, Way::Convert, destination);
    ASSERT_TRUE(ranToTheEnd(convert));
    EXPECT_EQ(convert.status, Status::Ok);
    EXPECT_LT(convert.memoryGrowthKb, long{GetParam().allowanceMb} * 1024);
    EXPECT_TRUE(fs::is_regular_file(destination));
}

INSTANTIATE_TEST_SUITE_P(Files, HonestFile, testing::ValuesIn(honestFiles()),
                         [](const testing::TestParamInfo<Hostile>& row) { return row.param.name; });

}  // namespace
