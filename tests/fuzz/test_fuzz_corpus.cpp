// Replays fuzz/corpus/<format>/ through the decoder of its folder and through decodeImage. Any
// status is acceptable; a crash, a decoded image whose buffer does not match its header, or a
// decoded image that does not survive the encoders (fuzz_checks.h) is not.
#include "fuzz_checks.h"
#include "jxl/jxl_decode.h"
#include "webp/webp_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Pairs a corpus folder name with the format's own decoder; every file in that folder is replayed
// through this decoder and also through decodeImage.
struct CorpusFolder {
    const char* folder;
    zfuzz::DecodeFunction decode;
};

// One row per folder under fuzz/corpus, each becoming its own test instance; a listed folder that
// does not exist fails the is_directory assertion rather than passing silently.
const CorpusFolder kFolders[] = {
    {"bmp", zimg::decodeBmp},   {"ico", zimg::decodeIco}, {"jpeg", zimg::decodeJpeg},
    {"gif", zimg::decodeGif},   {"tiff", zimg::decodeTiff}, {"png", zimg::decodePng},
    {"webp", zimg::decodeWebp}, {"jxl", zimg::decodeJxl}, {"heif", zimg::decodeHeif},
};

// Lets gtest report the parameter by its folder name instead of dumping the struct's bytes.
void PrintTo(const CorpusFolder& row, std::ostream* out) { *out << row.folder; }

fs::path corpusRoot() { return fs::path(ZELVO_SOURCE_DIR) / "fuzz" / "corpus"; }

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzCorpus : public ::testing::TestWithParam<CorpusFolder> {};

TEST_P(FuzzCorpus, EveryFileDecodesCleanlyOrFails) {
    const fs::path folder = corpusRoot() / GetParam().folder;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    // One temporary file serves as scratch for every encoder check on every file of this folder;
    // std::tmpfile can return null, hence the assertion.
    zfuzz::FilePtr scratch(std::tmpfile());
    ASSERT_TRUE(scratch);

    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // Skips subdirectories and names starting with a dot, so hidden files in the corpus are
        // never decoded.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with("."))
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<std::uint8_t> bytes = readFile(entry.path());
        const zimg::ByteSpan data(bytes.data(), bytes.size());

        // Any non-Ok status just moves on to the next decoder; only an image that decoded is
        // checked further.
        for (const zfuzz::DecodeFunction decode : {GetParam().decode, zfuzz::DecodeFunction{zimg::decodeImage}}) {
            zimg::Pixmap image;
            if (decode(data, image, zfuzz::kLimits) != zimg::Status::Ok)
                continue;
            // An empty string means the check found nothing; the ASSERT stops the test so the
            // encoders never receive an image whose buffer disagrees with its header.
            ASSERT_EQ(zfuzz::checkDecoded(image), "");
            for (const zfuzz::EncoderCase& encoder : zfuzz::kEncoders)
                EXPECT_EQ(zfuzz::checkEncoder(image, encoder, scratch.get()), "") << encoder.name;
        }
    }
}

// Gives instance names such as Formats/FuzzCorpus.EveryFileDecodesCleanlyOrFails/png.
std::string folderName(const ::testing::TestParamInfo<CorpusFolder>& row) {
    return row.param.folder;
}

INSTANTIATE_TEST_SUITE_P(Formats, FuzzCorpus, ::testing::ValuesIn(kFolders), folderName);

}  // namespace
