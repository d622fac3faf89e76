// A multi-scan JPEG's coefficients kept compact while libjpeg reads the scans: the pixels must be
// the ones libjpeg gives keeping every block itself, for every layout of components, with block
// smoothing (which reads two rows of blocks either side), and for a file cut off mid-scan.
#include "codecs.h"
#include "jpeg/jpeg_coefficients.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace zimg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Noise over a shading with hard steps: large and small coefficients, long runs of zeros, and
// values beyond a byte.
std::vector<JSAMPLE> busySamples(std::uint32_t width, std::uint32_t height, int components)
{
    std::vector<JSAMPLE> samples(std::size_t{width} * height * components);
    std::uint32_t state = 2463534242u;
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const std::uint32_t step = ((x / 37) ^ (y / 23)) & 1 ? 150 : 20;
                const std::uint32_t noise = (x / 64 + y / 64) % 3 == 0 ? state >> 26 : 0;
                samples[i++] = static_cast<JSAMPLE>((step + x / 9 + c * 40 + noise) & 0xFF);
            }
    return samples;
}

// How the file's scans are laid out.
enum class Scans {
    Progressive,  // jpeg_simple_progression: every coefficient refined to its last bit
    Coarse,       // spectral bands without their last bit: libjpeg smooths the blocks
    Sequential,   // one full scan per component, one after another
    Many,         // luma in 20 scans, unrefined: past the point where blocks are kept whole
};

// One scan of the script: the components (-1 for none), the spectral band, the bits.
jpeg_scan_info scan(std::initializer_list<int> components, int ss, int se, int ah, int al)
{
    jpeg_scan_info s{};
    for (const int c : components)
        s.component_index[s.comps_in_scan++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

struct Layout {
    const char* name;
    std::uint32_t width, height;
    J_COLOR_SPACE space;
    int hLuma, vLuma;  // sampling of the first component; the others are 1x1
    Scans scans;
};

Bytes writeJpeg(const Layout& layout)
{
    const int components = layout.space == JCS_GRAYSCALE ? 1 : layout.space == JCS_CMYK ? 4 : 3;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = layout.width;
    cinfo.image_height = layout.height;
    cinfo.in_color_space = layout.space;
    cinfo.input_components = components;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    cinfo.comp_info[0].h_samp_factor = layout.hLuma;
    cinfo.comp_info[0].v_samp_factor = layout.vLuma;
    for (int c = 1; c < components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;

    std::vector<jpeg_scan_info> script;
    switch (layout.scans) {
    case Scans::Progressive:
        jpeg_simple_progression(&cinfo);
        break;
    case Scans::Coarse:
        script.push_back(components == 1 ? scan({0}, 0, 0, 0, 1) : scan({0, 1, 2}, 0, 0, 0, 1));
        for (int c = 0; c < components; ++c) {
            script.push_back(scan({c}, 1, 5, 0, 1));
            if (c == 0)
                script.push_back(scan({c}, 6, 63, 0, 2));
        }
        break;
    case Scans::Many:
        script.push_back(scan({0, 1, 2}, 0, 0, 0, 0));
        for (int k = 1; k < 20; ++k)
            script.push_back(scan({0}, k, k, 0, 1));
        script.push_back(scan({1}, 1, 63, 0, 0));
        script.push_back(scan({2}, 1, 63, 0, 0));
        break;
    case Scans::Sequential:
        for (int c = 0; c < components; ++c)
            script.push_back(scan({c}, 0, 63, 0, 0));
        break;
    }
    if (!script.empty()) {
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    }

    const std::vector<JSAMPLE> samples = busySamples(layout.width, layout.height, components);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data()) +
                       std::size_t{cinfo.next_scanline} * layout.width * components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

// libjpeg's decode of a file, with its defaults (block smoothing on) and the decoder's settings.
struct Decoded {
    Bytes pixels;
    int components = 0;
    long warnings = 0;
    int error = 0;  // the code of the fatal error, 0 without one
    bool compact = false;  // whether the coefficients were kept compact
};

struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// The decode in its own function, which owns nothing with a destructor across the jumps.
void decodeInto(const Bytes& file, CompactCoefficients* coefficients, Decoded& out)
{
    jpeg_decompress_struct cinfo;
    ErrorJump err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1);
    };
    err.pub.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump)) {
        out.error = err.pub.msg_code;
        out.warnings = err.pub.num_warnings;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (coefficients)
        coefficients->attach(&cinfo);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    out.compact = coefficients && coefficients->active();
    out.components = cinfo.output_components;
    const std::size_t stride = std::size_t{cinfo.output_width} * cinfo.output_components;
    out.pixels.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    out.warnings = err.pub.num_warnings;
    jpeg_destroy_decompress(&cinfo);
}

Decoded decode(const Bytes& file, bool compact)
{
    Decoded out;
    CompactCoefficients coefficients;
    decodeInto(file, compact ? &coefficients : nullptr, out);
    return out;
}

void PrintTo(const Layout& layout, std::ostream* os)
{
    *os << layout.name;
}

class CompactCoefficientsTest : public testing::TestWithParam<Layout> {};

// Sizes that end inside a block and inside an iMCU row, wide enough that a row of blocks is more
// than a cache line of work and tall enough that the window turns over many times.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompactCoefficientsTest,
    testing::Values(Layout{"Progressive444", 611, 437, JCS_RGB, 1, 1, Scans::Progressive},
                    Layout{"Progressive420", 611, 437, JCS_RGB, 2, 2, Scans::Progressive},
                    Layout{"Smoothed444", 611, 437, JCS_RGB, 1, 1, Scans::Coarse},
                    Layout{"Smoothed420", 611, 437, JCS_RGB, 2, 2, Scans::Coarse},
                    Layout{"Smoothed422", 509, 301, JCS_RGB, 2, 1, Scans::Coarse},
                    Layout{"Smoothed440", 509, 301, JCS_RGB, 1, 2, Scans::Coarse},
                    Layout{"SmoothedGrey", 333, 250, JCS_GRAYSCALE, 1, 1, Scans::Coarse},
                    Layout{"ProgressiveCmyk", 301, 203, JCS_CMYK, 1, 1, Scans::Progressive},
                    Layout{"OneScanPerComponent", 611, 437, JCS_RGB, 2, 2, Scans::Sequential},
                    Layout{"ManyScans420", 611, 437, JCS_RGB, 2, 2, Scans::Many}),
    [](const testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// The decoder's own picture and libjpeg's, and libjpeg's with and without the compact store.
TEST_P(CompactCoefficientsTest, GivesThePixelsOfLibjpegsOwnArrays)
{
    const Bytes file = writeJpeg(GetParam());
    const Decoded reference = decode(file, false);
    ASSERT_EQ(reference.error, 0);
    ASSERT_EQ(reference.warnings, 0);

    const Decoded compact = decode(file, true);
    EXPECT_TRUE(compact.compact);
    EXPECT_EQ(compact.error, 0);
    EXPECT_TRUE(compact.pixels == reference.pixels);

    if (GetParam().space == JCS_CMYK)
        return;  // the decoder turns CMYK into RGB
    Pixmap picture;
    ASSERT_EQ(decodeJpeg(file, picture), Status::Ok);
    ASSERT_EQ(picture.width * channelCount(picture.format), picture.stride);
    EXPECT_EQ(std::memcmp(picture.row(0), reference.pixels.data(), reference.pixels.size()), 0);
}

// A file cut off inside a scan: libjpeg fills what is missing with zeros, and smooths the blocks
// whose coefficients never came, so every row of blocks is read with its neighbours. The decoder
// refuses the file as before.
TEST_P(CompactCoefficientsTest, ReadsAFileCutMidScanAsLibjpegDoes)
{
    const Bytes file = writeJpeg(GetParam());
    for (const std::size_t size : {file.size() / 5, file.size() / 2, file.size() * 4 / 5}) {
        SCOPED_TRACE(size);
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        const Decoded reference = decode(cut, false);
        const Decoded compact = decode(cut, true);
        EXPECT_EQ(compact.error, reference.error);
        EXPECT_EQ(compact.warnings, reference.warnings);
        EXPECT_GT(compact.warnings, 0);
        EXPECT_TRUE(compact.pixels == reference.pixels);
        Pixmap picture;
        EXPECT_EQ(decodeJpeg(cut, picture), Status::CorruptData);
    }
}

// Where libjpeg's memory cap refuses the arrays as blocks, it still does, with the status it gave.
TEST(CompactCoefficients, LeavesArraysOverTheMemoryCapToLibjpeg)
{
    const Bytes file = writeJpeg({"Progressive444", 611, 437, JCS_RGB, 1, 1, Scans::Progressive});
    Pixmap picture;
    EXPECT_EQ(decodeJpeg(file, picture, Limits{.maxBytes = 611 * 437 * 3}), Status::TooLarge);
    EXPECT_EQ(decodeJpeg(file, picture, Limits{.maxBytes = 611 * 437 * 6 * 3}), Status::Ok);
}

}  // namespace
}  // namespace zimg
