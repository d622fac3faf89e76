// Every file of the public image suites, loaded through the flat API: valid files must decode to
// the suite's reference pixels (read back with Qt, an independent PNG reader), broken files must
// be refused, and the questionable ones may go either way but must not bring the process down.
#include "zimg/imaging.h"
#include "codecs.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Expected { Decode, Reject, Either };

struct Row {
    std::string format;   // folder name: bmp, gif, ...
    std::string file;
    Expected expected = Expected::Either;
    std::vector<std::string> refs;
    std::string features;
    std::string note;
    std::string name;     // the test's name, from the file name
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.format << "/" << row.file;
}

fs::path suiteFolder(const std::string& format) {
    return fs::path(ZELVO_TESTDATA_DIR) / format;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

std::string testName(const std::string& file) {
    std::string name;
    for (char c : file)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

std::vector<Row> readManifest(const std::string& format) {
    std::vector<Row> rows;
    std::ifstream in(suiteFolder(format) / "manifest.tsv");
    std::string line;
    std::getline(in, line);  // header
    std::set<std::string> names;
    while (std::getline(in, line)) {
        const auto cols = split(line, '\t');
        if (cols.size() < 4)
            continue;
        Row row;
        row.format = format;
        row.file = cols[0];
        row.expected = cols[1] == "decode" ? Expected::Decode
                       : cols[1] == "reject" ? Expected::Reject
                                             : Expected::Either;
        if (cols[3] != "-")
            row.refs = split(cols[3], ',');
        row.features = cols.size() > 5 ? cols[5] : "";
        row.note = cols.size() > 6 ? cols[6] : "";
        row.name = testName(row.file);
        while (!names.insert(row.name).second)
            row.name += "_";
        rows.push_back(std::move(row));
    }
    return rows;
}

// Per format and verdict: how many files behaved as expected, for the summary at the end.
struct Tally {
    int passed = 0;
    int total = 0;
};
std::map<std::string, std::map<std::string, Tally>>& tallies() {
    static std::map<std::string, std::map<std::string, Tally>> t;
    return t;
}

class SummaryPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        for (const auto& [format, byVerdict] : tallies()) {
            std::printf("[suite] %-5s", format.c_str());
            for (const auto& [verdict, t] : byVerdict)
                std::printf("  %s %d/%d", verdict.c_str(), t.passed, t.total);
            std::printf("\n");
        }
    }
};
const auto* const kSummary = ::testing::AddGlobalTestEnvironment(new SummaryPrinter);

// TIFF orientation tags are named in the features column; references show the stored raster.
int orientationOf(const std::string& features) {
    static const std::pair<const char*, int> kNames[] = {
        {"orient=row 0 top, col 0 lhs", 1},    {"orient=row 0 top, col 0 rhs", 2},
        {"orient=row 0 bottom, col 0 rhs", 3}, {"orient=row 0 bottom, col 0 lhs", 4},
        {"orient=row 0 lhs, col 0 top", 5},    {"orient=row 0 rhs, col 0 top", 6},
        {"orient=row 0 rhs, col 0 bottom", 7}, {"orient=row 0 lhs, col 0 bottom", 8},
    };
    for (const auto& [text, value] : kNames)
        if (features.find(text) != std::string::npos)
            return value;
    return 1;
}

QImage oriented(const QImage& image, int orientation) {
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: return image.mirrored(true, true);
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: return image.transformed(QTransform().rotate(90));
    case 7: return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: return image.transformed(QTransform().rotate(-90));
    default: return image;
    }
}

// The grey of each pixel by BT.2020's luma weights, alpha kept.
QImage bt2020Luma(QImage image) {
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* p = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 4) {
            const double luma = 0.2627 * p[0] + 0.6780 * p[1] + 0.0593 * p[2];
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(luma, 0.0, 255.0)));
        }
    }
    return image;
}

enum class Compare { Exact, OffByOne, Lossy };

// Empty when the pixels agree; otherwise what differs first.
std::string compare(const zimg::Pixmap& rgba, const QImage& ref, Compare how, bool colourOnlyOpaque,
                    bool transparentIsDontCare, bool clearColourIsDontCare) {
    if (rgba.width != static_cast<std::uint32_t>(ref.width()) ||
        rgba.height != static_cast<std::uint32_t>(ref.height()))
        return "size " + std::to_string(rgba.width) + "x" + std::to_string(rgba.height) +
               " vs reference " + std::to_string(ref.width()) + "x" + std::to_string(ref.height());
    double squared = 0;
    std::uint64_t samples = 0;
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        const std::uint8_t* ours = rgba.row(y);
        const std::uint8_t* theirs = ref.constScanLine(static_cast<int>(y));
        for (std::uint32_t x = 0; x < rgba.width; ++x, ours += 4, theirs += 4) {
            if (transparentIsDontCare && theirs[3] == 0)
                continue;
            const bool alphaOnly = (colourOnlyOpaque && theirs[3] != 255) ||
                                   (clearColourIsDontCare && theirs[3] == 0);
            const int channels = alphaOnly ? 1 : 4;
            for (int c = 0; c < channels; ++c) {
                const int at = channels == 1 ? 3 : c;
                const int d = std::abs(int{ours[at]} - int{theirs[at]});
                squared += double(d) * d;
                ++samples;
                const int allowed = how == Compare::Exact ? 0 : how == Compare::OffByOne ? 1 : 255;
                if (d > allowed) {
                    char buffer[160];
                    std::snprintf(buffer, sizeof buffer,
                                  "pixel (%u,%u) channel %d: %d vs reference %d", x, y, at,
                                  ours[at], theirs[at]);
                    return buffer;
                }
            }
        }
    }
    if (how == Compare::Lossy && samples > 0) {
        const double mse = squared / double(samples);
        const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        if (psnr < 30)
            return "PSNR " + std::to_string(psnr) + " dB below 30";
    }
    return {};
}

// Empty when the decoded image matches one of the row's references; otherwise why not.
std::string matchReferences(const Row& row, const zimg::Pixmap& pixels) {
    zimg::Pixmap rgba;
    if (zimg::convertPixmap(pixels, zimg::PixelFormat::Rgba8, rgba) != zimg::Status::Ok)
        return "cannot convert to RGBA";

    // Deep samples reach 8 bits by rounding in one reference decoder and by truncation in
    // another; TIFF colour maps are 16-bit, and CMYK goes through a formula with its own rounding.
    const auto has = [&](const char* word) { return row.features.find(word) != std::string::npos; };
    const bool deep = zimg::isSixteenBit(pixels.format) ||
                      (row.format == "tiff" && (has("palette") || has("separated")));
    // Lossy JPEG XL is decoded in floating point, where libjxl's versions and its official
    // renderer round differently. HEVC and AV1 decoders differ in chroma upsampling and rounding,
    // and the AVIF suite's references are the pictures its files were encoded from.
    const bool lossy = has("JPEG") || (row.format == "jxl" && has("lossy")) ||
                       row.format == "heif" || row.format == "avif";
    const Compare how = lossy ? Compare::Lossy : deep ? Compare::OffByOne : Compare::Exact;
    // The AVIF suite's grey files are compared with the luma of their colour reference.
    const bool againstLuma = row.note.find("compare the decoded grey with the") != std::string::npos;
    const bool colourOnlyOpaque =
        row.note.find("compare colour only where alpha is 255") != std::string::npos;
    // GIF references leave pixels outside the first frame transparent, and icon references
    // disagree on the colour behind a masked pixel (one decoder keeps it, another clears it).
    const bool transparentIsDontCare = row.format == "gif";
    const bool clearColourIsDontCare = row.format == "ico";
    const int orientation = orientationOf(row.features);

    std::string failures;
    for (const std::string& refName : row.refs) {
        QImage ref(QString::fromStdString((suiteFolder(row.format) / refName).string()));
        if (ref.isNull()) {
            failures += refName + ": unreadable reference; ";
            continue;
        }
        ref = ref.convertToFormat(QImage::Format_RGBA8888);
        if (againstLuma)
            ref = bt2020Luma(ref);
        for (const QImage& candidate : {ref, oriented(ref, orientation)}) {
            const std::string why = compare(rgba, candidate, how, colourOnlyOpaque,
                                            transparentIsDontCare, clearColourIsDontCare);
            if (why.empty())
                return {};
            failures += refName + ": " + why + "; ";
            if (orientation == 1)
                break;
        }
    }
    return failures;
}

class SuiteFile : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { ASSERT_EQ(zimg::startup(&m_token), zimg::Status::Ok); }
    void TearDown() override { zimg::shutdown(m_token); }
    zimg::Token m_token = 0;
};

TEST_P(SuiteFile, BehavesAsExpected) {
    const Row& row = GetParam();
    const fs::path path = suiteFolder(row.format) / row.file;
    ASSERT_TRUE(fs::exists(path)) << path;

    zimg::Image* image = nullptr;
    const zimg::Status status = zimg::loadImageFromFile(path, &image);
    std::unique_ptr<zimg::Image, decltype(&zimg::disposeImage)> owned(image, zimg::disposeImage);
    // JPEG pixels are compared against libjpeg-turbo by the JPEG codec's own tests.
    const bool comparable = image && !row.refs.empty() && row.format != "jpeg";

    auto& byVerdict = tallies()[row.format];
    if (row.expected == Expected::Reject) {
        Tally& tally = byVerdict["reject"];
        ++tally.total;
        EXPECT_NE(status, zimg::Status::Ok) << "a broken file was accepted";
        EXPECT_EQ(image, nullptr);
        tally.passed += status != zimg::Status::Ok;
        return;
    }
    if (row.expected == Expected::Either) {
        // Not crashing is the whole requirement; what came out is counted for the record only.
        Tally& tally = byVerdict["either"];
        ++tally.total;
        ++tally.passed;
        Tally& decoded = byVerdict["either, decoded"];
        ++decoded.total;
        decoded.passed += image != nullptr;
        if (comparable) {
            Tally& matching = byVerdict["either, decoded with a ref, matching it"];
            ++matching.total;
            const std::string differences = matchReferences(row, *zimg::pixmapOf(image));
            matching.passed += differences.empty();
            if (!differences.empty())
                std::printf("[either] %s/%s decoded unlike its reference: %s\n",
                            row.format.c_str(), row.file.c_str(), differences.c_str());
        }
        return;
    }

    Tally& tally = byVerdict["decode"];
    ++tally.total;
    ASSERT_EQ(status, zimg::Status::Ok) << zimg::statusName(status);
    ASSERT_NE(image, nullptr);
    if (!comparable) {
        ++tally.passed;
        return;
    }
    const std::string failures = matchReferences(row, *zimg::pixmapOf(image));
    EXPECT_TRUE(failures.empty()) << failures;
    tally.passed += failures.empty();
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SuiteFile);
INSTANTIATE_TEST_SUITE_P(Bmp, SuiteFile, ::testing::ValuesIn(readManifest("bmp")), rowName);
INSTANTIATE_TEST_SUITE_P(Ico, SuiteFile, ::testing::ValuesIn(readManifest("ico")), rowName);
INSTANTIATE_TEST_SUITE_P(Png, SuiteFile, ::testing::ValuesIn(readManifest("png")), rowName);
INSTANTIATE_TEST_SUITE_P(Gif, SuiteFile, ::testing::ValuesIn(readManifest("gif")), rowName);
INSTANTIATE_TEST_SUITE_P(Tiff, SuiteFile, ::testing::ValuesIn(readManifest("tiff")), rowName);
INSTANTIATE_TEST_SUITE_P(Jpeg, SuiteFile, ::testing::ValuesIn(readManifest("jpeg")), rowName);
INSTANTIATE_TEST_SUITE_P(WebP, SuiteFile, ::testing::ValuesIn(readManifest("webp")), rowName);
INSTANTIATE_TEST_SUITE_P(Jxl, SuiteFile, ::testing::ValuesIn(readManifest("jxl")), rowName);
INSTANTIATE_TEST_SUITE_P(Heif, SuiteFile, ::testing::ValuesIn(readManifest("heif")), rowName);
INSTANTIATE_TEST_SUITE_P(Avif, SuiteFile, ::testing::ValuesIn(readManifest("avif")), rowName);

}  // namespace
