// Converts files through convertFile and prints, per source, one tab-separated line:
//   source  ok|failed  output-bytes  wall-milliseconds  cpu-milliseconds
// CPU time is that of the whole process (every thread, e.g. the quantizer's OpenMP workers); on a
// busy machine it is the steadier of the two.
// Folder form: every regular file of the folder (not its subfolders), output named as the source
// up to its last dot plus the target's extension. Names are used in the file system's own form,
// valid text or not. An output never replaces one of the sources: with the output folder the
// input folder, a.bmp -> a.png beside a source a.png fails instead. With --repeat N each file is
// converted N times and the fastest run is printed, which is how run.py measures the in-process
// cost.
// Single-file form (--one): one conversion per process, for timings that include start-up.
#include "format_table.h"
#include "image_codec.h"
#include "zimg/imaging.h"
#include "walked_files.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: zelvo-bench-convert [--repeat N] <input folder> <target 1-5> <output folder>\n"
               "       zelvo-bench-convert --one <source> <target 1-5> <destination>\n"
               "targets: 1 bmp, 2 jpg, 3 gif, 4 tiff, 5 png\n",
               stderr);
    return 2;
}

std::optional<std::int32_t> parseTarget(const char* text) {
    bool ok = false;
    const int value = QString::fromLocal8Bit(text).toInt(&ok);
    if (!ok || !imageFormat(value))
        return std::nullopt;
    return value;
}

struct Outcome {
    bool ok = false;
    qint64 bytes = 0;
    double milliseconds = 0;
    double cpuMilliseconds = 0;
};

namespace fs = std::filesystem;

Outcome convertTimed(const fs::path& source, const fs::path& destination, std::int32_t target) {
    using Clock = std::chrono::steady_clock;
    const std::clock_t cpuStart = std::clock();
    const auto start = Clock::now();
    const bool ok = convertFile(source, destination, target);
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    const std::clock_t cpuEnd = std::clock();
    Outcome outcome;
    outcome.ok = ok;
    outcome.milliseconds = elapsed.count();
    outcome.cpuMilliseconds = 1000.0 * static_cast<double>(cpuEnd - cpuStart) / CLOCKS_PER_SEC;
    if (ok) {
        std::error_code error;
        outcome.bytes = qint64(fs::file_size(destination, error));
    }
    return outcome;
}

void printOutcome(const fs::path& source, const Outcome& outcome) {
    std::printf("%s\t%s\t%lld\t%.3f\t%.3f\n", source.string().c_str(),
                outcome.ok ? "ok" : "failed", static_cast<long long>(outcome.bytes),
                outcome.milliseconds, outcome.cpuMilliseconds);
}

int convertOne(const char* source, const char* target, const char* destination) {
    const auto format = parseTarget(target);
    if (!format)
        return usage();
    startImaging();
    const fs::path sourcePath = source;
    const Outcome outcome = convertTimed(sourcePath, destination, *format);
    stopImaging();
    printOutcome(sourcePath, outcome);
    return outcome.ok ? 0 : 1;
}

// The folder's regular files (links to files included), by name.
std::vector<fs::path> regularFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        if (it->is_regular_file(kindError) || kindError)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

int convertFolder(const char* input, const char* target, const char* output, int repeat) {
    const auto format = parseTarget(target);
    if (!format)
        return usage();
    const fs::path inputDir = input;
    std::error_code error;
    if (!fs::is_directory(inputDir, error)) {
        std::fprintf(stderr, "no such folder: %s\n", input);
        return 2;
    }
    const fs::path outputDir = output;
    fs::create_directories(outputDir, error);
    if (!fs::is_directory(outputDir, error)) {
        std::fprintf(stderr, "cannot create folder: %s\n", output);
        return 2;
    }
    const fs::path::string_type extension =
        widenText(targetExtension(*format)).native();

    const std::vector<fs::path> sources = regularFiles(inputDir);
    std::set<FileKey> sourceKeys;
    for (const fs::path& source : sources)
        if (const auto key = fileKey(source))
            sourceKeys.insert(*key);

    startImaging();
    int failures = 0;
    for (const fs::path& source : sources) {
        const fs::path destination =
            outputDir / (nameBeforeLastDot(source.filename().native()) + extension);
        const auto existing = fileKey(destination);
        Outcome best;
        for (int run = 0; run < repeat; ++run) {
            const Outcome outcome = existing && sourceKeys.contains(*existing)
                                        ? Outcome{}
                                        : convertTimed(source, destination, *format);
            if (run == 0) {
                best = outcome;
            } else if (outcome.ok) {
                best.milliseconds = std::min(best.milliseconds, outcome.milliseconds);
                best.cpuMilliseconds = std::min(best.cpuMilliseconds, outcome.cpuMilliseconds);
            }
            if (!outcome.ok)
                break;
        }
        printOutcome(source, best);
        std::fflush(stdout);
        if (!best.ok)
            ++failures;
    }
    stopImaging();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    zimg::tuneHeapForConversions();
    if (argc == 5 && std::string_view(argv[1]) == "--one")
        return convertOne(argv[2], argv[3], argv[4]);
    int repeat = 1;
    int first = 1;
    if (argc >= 3 && std::string_view(argv[1]) == "--repeat") {
        repeat = std::atoi(argv[2]);
        if (repeat < 1 || repeat > 1000)
            return usage();
        first = 3;
    }
    if (argc - first != 3)
        return usage();
    return convertFolder(argv[first], argv[first + 1], argv[first + 2], repeat);
}
