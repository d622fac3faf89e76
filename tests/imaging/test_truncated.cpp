// A file cut off before its image is complete is refused, whatever its format: no decoder may
// hand back a picture whose missing part it made up (grey, transparent, blurred), as a success.
// The cut files are made here from whole ones, ours and the public suites', cut inside their
// pixel data.
#include "codecs.h"
#include "encoded_bytes.h"
#include "zimg/imaging.h"
#include "core/pixmap.h"
#include "printers.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using zimg::PixelFormat;
using zimg::Status;

const std::string kTestData = ZELVO_TESTDATA_DIR;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A picture with detail everywhere, so that no part of any format's data is trivially small.
zimg::Pixmap busyPicture(std::uint32_t width, std::uint32_t height) {
    zimg::Pixmap p;
    EXPECT_EQ(zimg::allocatePixmap(p, width, height, PixelFormat::Rgb8), Status::Ok);
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = p.row(y);
        for (std::uint32_t x = 0; x < 3 * width; ++x) {
            state = state * 1103515245u + 12345u;
            row[x] = static_cast<std::uint8_t>((x * 2 + y * 3) / 2 + (state >> 27));
        }
    }
    return p;
}

// Qt's JPEG writer, for the progressive kind our encoder does not write.
Bytes progressiveJpeg() {
    const zimg::Pixmap p = busyPicture(96, 80);
    const QImage image(p.data.get(), static_cast<int>(p.width), static_cast<int>(p.height),
                       static_cast<qsizetype>(p.stride), QImage::Format_RGB888);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    EXPECT_TRUE(writer.write(image));
    return Bytes(bytes.begin(), bytes.end());
}

struct Whole {
    const char* name;
    std::function<Bytes()> make;
};

void PrintTo(const Whole& whole, std::ostream* os) {
    *os << whole.name;
}

class CutFile : public testing::TestWithParam<Whole> {};

TEST_P(CutFile, IsRefused) {
    const Bytes whole = GetParam().make();
    ASSERT_GT(whole.size(), 100u);
    zimg::Pixmap decoded;
    ASSERT_EQ(zimg::decodeImage(whole, decoded), Status::Ok) << "the whole file must decode";
    // From a quarter of the way to a little before the end (inside the last part of the pixel
    // data for each of these files).
    for (const std::size_t size :
         {whole.size() / 4, whole.size() / 2, whole.size() * 3 / 4, whole.size() * 9 / 10}) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        zimg::Pixmap out;
        const Status status = zimg::decodeImage(cut, out);
        EXPECT_NE(status, Status::Ok) << "cut to " << size << " of " << whole.size() << " bytes";
        EXPECT_NE(status, Status::UnknownFormat) << "cut to " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CutFile,
    testing::Values(
        Whole{"Bmp", [] { return encodeToBytes(busyPicture(96, 80), zimg::encodeBmp); }},
        Whole{"BmpRle8", [] { return readFile(kTestData + "/bmp/pillow/hopper_rle8_grayscale.bmp"); }},
        Whole{"Jpeg", [] { return encodeToBytes(busyPicture(96, 80), zimg::encodeJpeg); }},
        Whole{"JpegProgressive", progressiveJpeg},
        Whole{"Gif", [] { return encodeToBytes(busyPicture(96, 80), zimg::encodeGif); }},
        Whole{"GifInterlaced",
              [] { return readFile(kTestData + "/gif/wuffs/hippopotamus.interlaced.gif"); }},
        Whole{"Tiff", [] { return encodeToBytes(busyPicture(96, 80), zimg::encodeTiff); }},
        Whole{"TiffDirectoryFirst",
              [] { return readFile(kTestData + "/tiff/libtiff-test/lzw-single-strip.tiff"); }},
        Whole{"Png", [] { return encodeToBytes(busyPicture(96, 80), zimg::encodePng); }},
        Whole{"PngInterlaced", [] { return readFile(kTestData + "/png/pngsuite/basi2c08.png"); }},
        Whole{"IcoWithBmp", [] { return readFile(kTestData + "/ico/image-rs/bmp-24bpp-mask.ico"); }},
        Whole{"IcoWithPng",
              [] { return readFile(kTestData + "/ico/image-rs/png-32bpp-alpha.ico"); }}),
    [](const testing::TestParamInfo<Whole>& row) { return std::string(row.param.name); });

}  // namespace
