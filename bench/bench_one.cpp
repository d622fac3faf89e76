// One conversion per process, through the imaging engine alone: load, save with the target's
// encoder, dispose. This is what Convert file does after it has turned its texts into paths, and
// it is the form run.py times against the command-line tools, process start included. It links no
// Qt, so the start-up it pays is that of the codec libraries, as a command-line converter's would.
//   zelvo-bench-one <source> <target 1-5> <destination>
// prints: source  ok|failed  output-bytes  wall-milliseconds  cpu-milliseconds
//   zelvo-bench-one --batch <list>
// runs every line "source<TAB>target<TAB>destination" of the UTF-8 file list in turn, each with
// its own start-up, load, save, dispose and shut-down, and prints one result line per line; for
// comparing the outputs of two builds where starting a process costs much (Windows under Wine).
// Paths are taken as the system gives them: on Windows as UTF-16, whatever the ANSI code page.
#include "codecs.h"
#include "zimg/imaging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace {

const zimg::ClassId* encoderFor(std::string_view target) {
    if (target == "1") return &zimg::kBmpEncoder;
    if (target == "2") return &zimg::kJpegEncoder;
    if (target == "3") return &zimg::kGifEncoder;
    if (target == "4") return &zimg::kTiffEncoder;
    if (target == "5") return &zimg::kPngEncoder;
    return nullptr;
}

// The command line's arguments as paths; on Windows from the UTF-16 command line, since the
// narrow argv has been through the ANSI code page.
std::vector<fs::path> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<fs::path> args;
#if defined(_WIN32)
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i)
            args.emplace_back(wide[i]);
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
#endif
    return args;
}

int convertOne(const fs::path& source, const zimg::ClassId& encoder, const fs::path& destination) {
    using Clock = std::chrono::steady_clock;
    const std::clock_t cpuStart = std::clock();
    const auto start = Clock::now();

    zimg::Token token = 0;
    zimg::startup(&token);
    const zimg::Status saved = zimg::convertImageFile(source, destination, encoder);
    zimg::shutdown(token);

    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    const double cpu = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const bool ok = saved == zimg::Status::Ok;
    std::error_code error;
    const auto bytes = ok ? fs::file_size(destination, error) : 0;
    const std::u8string name = source.u8string();
    std::printf("%.*s\t%s\t%llu\t%.3f\t%.3f\n", int(name.size()),
                reinterpret_cast<const char*>(name.data()), ok ? "ok" : "failed",
                static_cast<unsigned long long>(error ? 0 : bytes), elapsed.count(), cpu);
    return ok ? 0 : 1;
}

int convertBatch(const fs::path& list) {
    std::ifstream in(list, std::ios::binary);
    if (!in) {
        std::fputs("cannot read the list\n", stderr);
        return 2;
    }
    int failed = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        const zimg::ClassId* encoder =
            tab2 == std::string::npos ? nullptr : encoderFor(line.substr(tab1 + 1, tab2 - tab1 - 1));
        if (!encoder) {
            std::fprintf(stderr, "bad line: %s\n", line.c_str());
            return 2;
        }
        const auto path = [&](std::size_t from, std::size_t to) {
            const std::string text = line.substr(from, to - from);
            return fs::path(std::u8string(text.begin(), text.end()));
        };
        failed |= convertOne(path(0, tab1), *encoder, path(tab2 + 1, line.size()));
        std::fflush(stdout);
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    zimg::tuneHeapForConversions();
    const std::vector<fs::path> args = arguments(argc, argv);
    if (args.size() == 2 && args[0] == "--batch")
        return convertBatch(args[1]);
    const zimg::ClassId* encoder = args.size() == 3 ? encoderFor(args[1].string()) : nullptr;
    if (!encoder) {
        std::fputs("usage: zelvo-bench-one <source> <target 1-5> <destination>\n"
                   "       zelvo-bench-one --batch <list of source<TAB>target<TAB>destination>\n"
                   "targets: 1 bmp, 2 jpg, 3 gif, 4 tiff, 5 png\n",
                   stderr);
        return 2;
    }
    return convertOne(args[0], *encoder, args[2]);
}
