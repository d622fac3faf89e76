// A conversion killed outright (power cut, task manager) at any moment must never leave a partial
// picture under the destination's name: the converter runs as a child process and gets SIGKILL at
// random moments, most of them while its temporary file is being written. Afterwards the
// destination is what it was before (absent, or the earlier picture byte for byte) or the whole
// new picture; and the next conversion into the folder, of any name, clears the leftovers.
#include "zimg/imaging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QTemporaryDir>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

const fs::path kConverter = fs::path(ZELVO_BINARY_DIR) / "bin" / "zelvo-bench-convert";
const fs::path kBench = ZELVO_BENCHDATA_DIR;
constexpr std::string_view kPartSuffix = ".zelvo-part";

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int countTemporaryFiles(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(kPartSuffix))
            ++count;
    return count;
}

// Watches a folder for the converter's temporary file to appear.
class PartFileWatch {
public:
    explicit PartFileWatch(const fs::path& folder)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0)
            inotify_add_watch(m_fd, folder.c_str(), IN_CREATE);
    }
    ~PartFileWatch() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PartFileWatch(const PartFileWatch&) = delete;
    PartFileWatch& operator=(const PartFileWatch&) = delete;

    bool valid() const { return m_fd >= 0; }

    // Waits until a temporary file appears (true) or the child ends (false). Never reaps it.
    bool waitForPartFile(pid_t child) {
        for (;;) {
            if (drainForPartFile())
                return true;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child)
                return drainForPartFile();
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 2);
        }
    }

private:
    bool drainForPartFile() {
        alignas(inotify_event) char buffer[4096];
        bool seen = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return seen;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name).ends_with(kPartSuffix))
                    seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int m_fd;
};

pid_t startConversion(const fs::path& source, int target, const fs::path& destination) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = kConverter.string();
    const std::string targetText = std::to_string(target);
    const std::string sourceText = source.string();
    const std::string destinationText = destination.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--one"),
                    const_cast<char*>(sourceText.c_str()), const_cast<char*>(targetText.c_str()),
                    const_cast<char*>(destinationText.c_str()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Exit code of a child that ran to its end, or nothing when a signal ended it.
std::optional<int> reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::nullopt;
}

bool convert(const fs::path& source, int target, const fs::path& destination) {
    const pid_t child = startConversion(source, target, destination);
    return child > 0 && reap(child) == 0;
}

struct KillCase {
    const char* name;
    int target;  // 1 BMP, 4 TIFF, 5 PNG
    int trials;  // fewer where one conversion takes longer
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledConversion : public testing::TestWithParam<KillCase> {};

TEST_P(KilledConversion, LeavesTheOldFileOrTheWholeNewOneAndNoLeftoversAfterTheNextSave) {
    const KillCase& c = GetParam();
    ASSERT_TRUE(fs::exists(kConverter)) << kConverter;
    const fs::path source = kBench / "fallenleaf.png";
    const fs::path otherSource = kBench / "astronaut.png";
    ASSERT_TRUE(fs::exists(source) && fs::exists(otherSource));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path references = root / "references";
    const fs::path work = root / "work";
    fs::create_directories(references);
    fs::create_directories(work);

    // The picture a finished conversion writes, and an earlier one of the same format standing in
    // the destination's place. Timing the reference run tells where to aim the kills.
    const fs::path reference = references / "new";
    PartFileWatch referenceWatch(references);
    ASSERT_TRUE(referenceWatch.valid());
    const auto started = Clock::now();
    const pid_t referenceRun = startConversion(source, c.target, reference);
    ASSERT_GT(referenceRun, 0);
    ASSERT_TRUE(referenceWatch.waitForPartFile(referenceRun)) << "no temporary file was written";
    const auto saving = Clock::now();
    ASSERT_EQ(reap(referenceRun), 0);
    const auto finished = Clock::now();
    const auto wholeRun = std::chrono::duration_cast<microseconds>(finished - started);
    const auto saveWindow = std::chrono::duration_cast<microseconds>(finished - saving);

    zimg::Token token = 0;
    zimg::startup(&token);
    zimg::Image* decoded = nullptr;
    ASSERT_EQ(zimg::loadImageFromFile(reference, &decoded), zimg::Status::Ok);
    zimg::disposeImage(decoded);
    zimg::shutdown(token);
    const Bytes newBytes = readBytes(reference);

    ASSERT_TRUE(convert(otherSource, c.target, references / "old"));
    const Bytes oldBytes = readBytes(references / "old");
    ASSERT_NE(oldBytes, newBytes);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const fs::path destination = work / "picture";

    int savesInterrupted = 0, untouched = 0, completed = 0;
    constexpr int kTrialsPerSweep = 10;
    for (int trial = 0; trial < c.trials; ++trial) {
        const bool hadOldFile = trial % 2 == 1;
        std::error_code ignored;
        fs::remove(destination, ignored);
        if (hadOldFile)
            writeBytes(destination, oldBytes);

        const int leftoversBefore = countTemporaryFiles(work);
        PartFileWatch watch(work);
        ASSERT_TRUE(watch.valid());
        const pid_t child = startConversion(source, c.target, destination);
        ASSERT_GT(child, 0);
        // One kill in four lands anywhere in the run; the rest while the temporary file is being
        // written, a little past its usual end so that the rename itself is crossed too.
        if (trial % 4 == 0) {
            std::this_thread::sleep_for(microseconds(
                std::uniform_int_distribution<long>(0, wholeRun.count())(random)));
        } else {
            watch.waitForPartFile(child);
            std::this_thread::sleep_for(microseconds(
                std::uniform_int_distribution<long>(0, saveWindow.count() * 5 / 4)(random)));
        }
        ::kill(child, SIGKILL);
        reap(child);

        savesInterrupted += countTemporaryFiles(work) > leftoversBefore ? 1 : 0;
        if (!fs::exists(destination)) {
            EXPECT_FALSE(hadOldFile) << "trial " << trial << ": the earlier file is gone";
            ++untouched;
        } else {
            const Bytes now = readBytes(destination);
            const bool asBefore = hadOldFile && now == oldBytes;
            EXPECT_TRUE(asBefore || now == newBytes)
                << "trial " << trial << ": destination holds " << now.size()
                << " bytes that are neither the earlier file nor the whole new one";
            ++(asBefore ? untouched : completed);
        }

        // The next conversion into the folder clears what the killed ones left, whatever name
        // it writes.
        if (trial % kTrialsPerSweep == kTrialsPerSweep - 1 || trial == c.trials - 1) {
            const fs::path another = work / "another name";
            ASSERT_TRUE(convert(source, c.target, another));
            EXPECT_EQ(countTemporaryFiles(work), 0) << "after trial " << trial;
            EXPECT_EQ(readBytes(another), newBytes);
            fs::remove(another);
        }
    }
    std::printf("[ trials   ] %s: %d kills, %d during the save, destination as before %d, "
                "complete new file %d (whole run %ld ms, save %ld ms)\n",
                c.name, c.trials, savesInterrupted, untouched, completed,
                static_cast<long>(wholeRun.count() / 1000), static_cast<long>(saveWindow.count() / 1000));
    EXPECT_GT(savesInterrupted, 0) << "no kill landed while the temporary file was being written";
}

INSTANTIATE_TEST_SUITE_P(Targets, KilledConversion,
                         testing::Values(KillCase{"Bmp", 1, 60}, KillCase{"Tiff", 4, 40},
                                         KillCase{"Png", 5, 20}),
                         [](const testing::TestParamInfo<KillCase>& row) { return row.param.name; });

}  // namespace
