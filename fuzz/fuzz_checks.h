// What the fuzz targets and the corpus replay test demand of every input, shared so that a
// finding replays exactly as it was found. A check returns an empty text when all is well and a
// short description of the fault otherwise.
#pragma once

#include "codecs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace zfuzz {

using zimg::PixelFormat;
using zimg::Pixmap;
using zimg::Status;

// Small enough that one input takes milliseconds under the sanitizers (a decode of a megapixel
// plus its round trips already takes a tenth of a second), large enough for every header path.
inline constexpr zimg::Limits kLimits{std::uint64_t{1} << 20, std::uint64_t{32} << 20};
// Above this, only the cheap encoder runs; GIF quantization of a large image dominates otherwise.
inline constexpr std::uint64_t kEncodeAllPixels = std::uint64_t{1} << 16;

using DecodeFunction = Status (*)(zimg::ByteSpan, Pixmap&, const zimg::Limits&);
using EncodeFunction = Status (*)(const Pixmap&, std::FILE*);

// A successful decode must describe its own buffer truthfully; reading every sample lets
// AddressSanitizer see a buffer shorter than the header claims.
inline std::string checkDecoded(const Pixmap& image) {
    if (image.width == 0 || image.height == 0)
        return "Ok with an empty image";
    if (!image.data)
        return "Ok without pixel data";
    if (static_cast<std::uint8_t>(image.format) > static_cast<std::uint8_t>(PixelFormat::Indexed8))
        return "unknown pixel format";
    const std::uint64_t rowBytes = std::uint64_t{image.width} * zimg::bytesPerPixel(image.format);
    if (image.stride < rowBytes)
        return "stride shorter than a row";
    if (std::uint64_t{image.width} * image.height > kLimits.maxPixels)
        return "image beyond the pixel limit";
    if (image.format == PixelFormat::Indexed8) {
        if (image.palette.empty() || image.palette.size() > 256)
            return "palette size " + std::to_string(image.palette.size());
    } else if (!image.palette.empty()) {
        return "palette on a non-indexed image";
    }
    unsigned sum = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::uint64_t x = 0; x < rowBytes; ++x)
            sum += row[x];
        if (image.format == PixelFormat::Indexed8) {
            const auto largest = *std::max_element(row, row + image.width);
            if (largest >= image.palette.size())
                return "palette index " + std::to_string(largest) + " past a palette of " +
                       std::to_string(image.palette.size());
        }
    }
    // Keeps the reads above from being optimised away.
    volatile unsigned sink = sum;
    (void)sink;
    return {};
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

inline std::vector<std::uint8_t> readAll(std::FILE* file) {
    std::vector<std::uint8_t> bytes;
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0)
        return bytes;
    const long size = std::ftell(file);
    if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return bytes;
    bytes.resize(static_cast<std::size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
        bytes.clear();
    return bytes;
}

// Compares the visible content: colour where a pixel is not fully transparent, and alpha.
// tolerance absorbs the rounding of a 16-to-8-bit reduction done in two different places.
inline std::string comparePixels(const Pixmap& expected, const Pixmap& actual, bool sixteen,
                                 int tolerance) {
    const PixelFormat common = sixteen ? PixelFormat::Rgba16 : PixelFormat::Rgba8;
    Pixmap a, b;
    if (zimg::convertPixmap(expected, common, a) != Status::Ok ||
        zimg::convertPixmap(actual, common, b) != Status::Ok)
        return "convertPixmap failed on a decoded image";
    for (std::uint32_t y = 0; y < a.height; ++y) {
        for (std::uint32_t x = 0; x < a.width; ++x) {
            int pa[4], pb[4];
            for (int c = 0; c < 4; ++c) {
                if (sixteen) {
                    pa[c] = reinterpret_cast<const std::uint16_t*>(a.row(y))[4 * x + c];
                    pb[c] = reinterpret_cast<const std::uint16_t*>(b.row(y))[4 * x + c];
                } else {
                    pa[c] = a.row(y)[4 * x + c];
                    pb[c] = b.row(y)[4 * x + c];
                }
            }
            const int first = pa[3] == 0 && pb[3] == 0 ? 3 : 0;
            for (int c = first; c < 4; ++c)
                if (std::abs(pa[c] - pb[c]) > tolerance)
                    return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") channel " +
                           std::to_string(c) + ": " + std::to_string(pa[c]) + " became " +
                           std::to_string(pb[c]);
        }
    }
    return {};
}

struct EncoderCase {
    const char* name;
    EncodeFunction encode;
    DecodeFunction decode;
    bool lossless;
    bool keepsSixteenBits;
};

inline constexpr EncoderCase kEncoders[] = {
    {"BMP", zimg::encodeBmp, zimg::decodeBmp, true, false},
    {"PNG", zimg::encodePng, zimg::decodePng, true, true},
    {"TIFF", zimg::encodeTiff, zimg::decodeTiff, true, true},
    {"JPEG", zimg::encodeJpeg, zimg::decodeJpeg, false, false},
    {"GIF", zimg::encodeGif, zimg::decodeGif, false, false},
};

// A decoded image must save, and what was saved must decode again to the same size; the lossless
// targets must give back the same pixels (GIF keeps only on/off transparency, JPEG loses detail).
inline std::string checkEncoder(const Pixmap& image, const EncoderCase& encoder, std::FILE* scratch) {
    // One scratch file serves every call: empty it, or a short output would read a stale tail.
    std::rewind(scratch);
    if (ftruncate(fileno(scratch), 0) != 0)
        return "cannot empty the scratch file";
    const Status encoded = encoder.encode(image, scratch);
    // A size the format cannot hold (JPEG stops at 65500 pixels a side) is an honest refusal.
    if (encoded == Status::TooLarge)
        return {};
    if (encoded != Status::Ok)
        return std::string(encoder.name) + " encoder failed: " + zimg::statusName(encoded);
    const std::vector<std::uint8_t> bytes = readAll(scratch);
    if (bytes.empty())
        return std::string(encoder.name) + " encoder wrote nothing";
    Pixmap again;
    const Status decoded = encoder.decode(zimg::ByteSpan(bytes.data(), bytes.size()), again, {});
    if (decoded != Status::Ok)
        return std::string(encoder.name) + " output does not decode: " + zimg::statusName(decoded);
    if (again.width != image.width || again.height != image.height)
        return std::string(encoder.name) + " output has another size";
    if (!encoder.lossless)
        return {};
    const bool sixteen = encoder.keepsSixteenBits && zimg::isSixteenBit(image.format);
    const int tolerance = zimg::isSixteenBit(image.format) && !sixteen ? 1 : 0;
    const std::string difference = comparePixels(image, again, sixteen, tolerance);
    return difference.empty() ? difference : std::string(encoder.name) + " round trip: " + difference;
}

// Always BMP, the cheap one; then one other target chosen by pick, for images small enough.
inline std::string checkEncoders(const Pixmap& image, std::FILE* scratch, unsigned pick) {
    std::string fault = checkEncoder(image, kEncoders[0], scratch);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (fault.empty() && pixels <= kEncodeAllPixels)
        fault = checkEncoder(image, kEncoders[1 + pick % 4], scratch);
    return fault;
}

}  // namespace zfuzz
