/*
 * Writes a whole file by filling a temporary sibling and renaming it over the destination, so the
 * destination is either replaced whole or left as it was. The temporary's name is the destination
 * name behind a dot, then random hex digits, then a fixed suffix; isTemporaryFileOf recognises
 * exactly that shape. The file is opened exclusively, so a name already in use is never reused.
 * After each successful rename, a per-process sweeper deletes leftover temporaries of the same
 * destination. The random engine and the sweeper's remembered listings are each shared
 * process-wide behind their own mutex.
 */
#include "atomic_file.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace zimg {

namespace {

// The longest temporary name is 1 + 200 + 1 + 16 + 11 = 229 bytes.
constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kSuffix = ".zelvo-part";
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

std::string temporaryPrefix(const std::string& destinationName) {
    std::string prefix(1, '.');
    prefix.append(destinationName, 0, kNameLimit);
    prefix.push_back('.');
    return prefix;
}

std::string randomDigits() {
    static std::mutex mutex;
    // Seeded once from two 32-bit draws; every caller shares the engine, so each draw is taken
    // under the lock.
    static std::mt19937_64 engine{[] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }()};
    std::uint64_t value;
    {
        std::lock_guard lock(mutex);
        value = engine();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // Least significant nibble first: the value 0x1f gives "f1" followed by fourteen zeros.
    std::string digits(kRandomDigits, '0');
    for (std::size_t i = 0; i < kRandomDigits; ++i, value >>= 4)
        digits[i] = kHex[value & 0xF];
    return digits;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Mode "x" fails when the file already exists, so a name collision yields null instead of
// truncating another writer's file.
FilePtr openExclusive(const fs::path& path) {
#ifdef _WIN32
    return FilePtr(_wfopen(path.c_str(), L"wbx"));
#else
    return FilePtr(std::fopen(path.c_str(), "wbx"));
#endif
}

// Listing a folder for leftovers after every save would make a batch into one folder quadratic,
// so each folder is listed once per process and the leftovers found are remembered. Leftovers can
// only come from a write that was killed, that is from an earlier run.
class LeftoverSweeper {
public:
    // Only the first call for a folder lists it. Matching names are removed both from disk and
    // from the remembered list, so each leftover is deleted at most once.
    void sweep(const fs::path& folder, const std::string& destinationName) {
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_leftovers.try_emplace(folder);
        if (fresh)
            it->second = list(folder);
        auto& names = it->second;
        std::erase_if(names, [&](const std::string& name) {
            if (!isTemporaryFileOf(name, destinationName))
                return false;
            std::error_code ignored;
            fs::remove(folder / fs::path(name), ignored);
            return true;
        });
    }

private:
    static std::vector<std::string> list(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // A cheap filter on the leading dot and the suffix; isTemporaryFileOf checks the exact
            // shape later.
            if (name.size() > kSuffix.size() && name.front() == '.' && name.ends_with(kSuffix))
                names.push_back(std::move(name));
        }
        return names;
    }

    std::mutex m_mutex;
    std::map<fs::path, std::vector<std::string>> m_leftovers;
};

LeftoverSweeper& sweeper() {
    static LeftoverSweeper instance;
    return instance;
}

}  // namespace

bool isTemporaryFileOf(const std::string& entryName, const std::string& destinationName) {
    const std::string prefix = temporaryPrefix(destinationName);
    // The exact length fixes where the sixteen digits must sit.
    if (entryName.size() != prefix.size() + kRandomDigits + kSuffix.size())
        return false;
    if (!entryName.starts_with(prefix) || !entryName.ends_with(kSuffix))
        return false;
    return std::all_of(entryName.begin() + prefix.size(),
                       entryName.begin() + prefix.size() + kRandomDigits, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
}

Status writeFileAtomically(const fs::path& destination, const StreamWriter& write) {
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..")
        return Status::CannotWrite;
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";

    fs::path temporary;
    FilePtr file;
    // Any failed open, whatever its cause, draws a new name; after eight failures the write gives
    // up with CannotWrite.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = folder / fs::path(temporaryPrefix(name) + randomDigits() + std::string(kSuffix));
        file = openExclusive(temporary);
    }
    if (!file)
        return Status::CannotWrite;

    // Closes before removing. Removal errors are ignored, so the status returned is the one that
    // caused the discard.
    auto discard = [&](Status status) {
        file.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return status;
    };

    // Every path below closes the stream explicitly, before the buffer it uses goes away.
    auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    // setvbuf has to come before any I/O on the stream, and nothing has been written yet.
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kStreamBuffer);

#ifndef _WIN32
    // Replacing a file keeps its permissions, as writing into it would have.
    struct stat existing;
    if (::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fileno(file.get()), existing.st_mode & 07777);
#endif

    const Status written = write(file.get());
    if (written != Status::Ok)
        return discard(written);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return discard(Status::CannotWrite);
    // After release the pointer is empty, so discard's reset cannot close the stream a second
    // time.
    if (std::fclose(file.release()) != 0)
        return discard(Status::CannotWrite);

    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec)
        return discard(Status::CannotWrite);

    // This runs after the rename, so the temporary just written already carries the destination
    // name and is not swept.
    sweeper().sweep(folder, name);
    return Status::Ok;
}

}  // namespace zimg
