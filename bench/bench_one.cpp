// One conversion per process, through the imaging engine alone: load, save with the target's
// encoder, dispose. This is what Convert file does after it has turned its texts into paths, and
// it is the form run.py times against the command-line tools, process start included. It links no
// Qt, so the start-up it pays is that of the codec libraries, as a command-line converter's would.
//   zelvo-bench-one <source> <target 1-5> <destination>
// prints: source  ok|failed  output-bytes  wall-milliseconds  cpu-milliseconds
#include "formats.h"
#include "imaging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

const zimg::ClassId* encoderFor(std::string_view target) {
    if (target == "1") return &zimg::kBmpEncoder;
    if (target == "2") return &zimg::kJpegEncoder;
    if (target == "3") return &zimg::kGifEncoder;
    if (target == "4") return &zimg::kTiffEncoder;
    if (target == "5") return &zimg::kPngEncoder;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const zimg::ClassId* encoder = argc == 4 ? encoderFor(argv[2]) : nullptr;
    if (!encoder) {
        std::fputs("usage: zelvo-bench-one <source> <target 1-5> <destination>\n"
                   "targets: 1 bmp, 2 jpg, 3 gif, 4 tiff, 5 png\n",
                   stderr);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const std::clock_t cpuStart = std::clock();
    const auto start = Clock::now();

    zimg::Token token = 0;
    zimg::startup(&token);
    zimg::Image* image = nullptr;
    zimg::loadImageFromFile(argv[1], &image);
    const zimg::Status saved = zimg::saveImageToFile(image, argv[3], *encoder);
    zimg::disposeImage(image);
    zimg::shutdown(token);

    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    const double cpu = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const bool ok = saved == zimg::Status::Ok;
    std::error_code error;
    const auto bytes = ok ? std::filesystem::file_size(argv[3], error) : 0;
    std::printf("%s\t%s\t%llu\t%.3f\t%.3f\n", argv[1], ok ? "ok" : "failed",
                static_cast<unsigned long long>(error ? 0 : bytes), elapsed.count(), cpu);
    return ok ? 0 : 1;
}
