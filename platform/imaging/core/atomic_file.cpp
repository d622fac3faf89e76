#include "core/atomic_file.h"

#include "zimg/long_path.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <optional>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zimg {

namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kSuffix = ".zelvo-part";
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;
// What a temporary name adds to the part of the destination's name it keeps: two dots, the
// random digits and the suffix.
constexpr std::size_t kTemporaryOverhead = 2 + kRandomDigits + kSuffix.size();
// Temporary names keep at least this much of their destination's name, so that a person can
// tell whose leftover one is.
constexpr std::size_t kKeptName = 32;

// A temporary name is never longer than its destination's name or than kKeptName +
// kTemporaryOverhead bytes, whichever is more: a destination whose name is at the system's limit
// is still written, instead of failing on a name of our making. The cut never splits a UTF-8
// sequence.
std::string temporaryPrefix(const std::string& destinationName) {
    std::size_t keep = destinationName.size();
    if (keep > kKeptName) {
        keep = std::max(kKeptName, keep - kTemporaryOverhead);
        while (keep > 0 && (static_cast<unsigned char>(destinationName[keep]) & 0xC0) == 0x80)
            --keep;
    }
    std::string prefix(1, '.');
    prefix.append(destinationName, 0, keep);
    prefix.push_back('.');
    return prefix;
}

std::string randomDigits() {
    static std::mutex mutex;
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
    std::string digits(kRandomDigits, '0');
    for (std::size_t i = 0; i < kRandomDigits; ++i, value >>= 4)
        digits[i] = kHex[value & 0xF];
    return digits;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string temporaryNameFor(const std::string& destinationName) {
    return temporaryPrefix(destinationName) + randomDigits() + std::string(kSuffix);
}

// Linux gives up after as many.
constexpr int kMaxLinkHops = 40;

#ifdef _WIN32
// The full name of an existing file, every link on the way to it followed by the system itself:
// "\\?\C:\..." or "\\?\UNC\server\share\...". Nothing when no file is there (a link whose
// target does not exist yet among them) or the name cannot be had.
std::optional<fs::path> finalName(const fs::path& extended) {
    const HANDLE file = CreateFileW(extended.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::wstring name(extended.native().size() + MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length < name.size())
            break;
        name.resize(length);  // too small: length counts the terminating null
    }
    CloseHandle(file);
    if (length == 0)
        return std::nullopt;
    name.resize(length);
    return fs::path(name);
}

// Where a symbolic link points, as it was made: a name relative to the link's folder, or a full
// one in the form the wide calls take. Nothing for any other kind of reparse point.
std::optional<fs::path> linkTarget(const fs::path& extended) {
    const HANDLE link = CreateFileW(
        extended.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    const bool read = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                      static_cast<DWORD>(data.size()), &size, nullptr);
    CloseHandle(link);
    // A symbolic link's reparse data: its tag and lengths, where its two names lie in the text
    // that follows (offsets and lengths in bytes), whether they are relative; then that text.
    struct SymbolicLinkHead {
        DWORD tag;
        WORD dataLength, reserved;
        WORD substituteOffset, substituteLength, printOffset, printLength;
        DWORD flags;
    };
    SymbolicLinkHead head;
    if (!read || size < sizeof head)
        return std::nullopt;
    std::memcpy(&head, data.data(), sizeof head);
    const std::size_t at = sizeof head + head.substituteOffset;
    if (head.tag != IO_REPARSE_TAG_SYMLINK || head.substituteLength == 0 ||
        at + head.substituteLength > size)
        return std::nullopt;
    std::wstring target(head.substituteLength / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), data.data() + at, target.size() * sizeof(wchar_t));
    constexpr DWORD kRelative = 1;  // SYMLINK_FLAG_RELATIVE
    // A full target is in the system's own form, "\??\C:\..." or "\??\UNC\...": the same as
    // "\\?\...".
    if (!(head.flags & kRelative) && target.starts_with(L"\\??\\"))
        target[1] = L'\\';
    return fs::path(target);
}

// The file that writing into path would change: path itself, or the end of the chain of symbolic
// links it starts, even when that end does not exist yet, at any length of path. An existing file
// is named as the system names it once it has followed the links (under Wine, the links of the
// Unix side too); a link whose target is missing is read and followed here. Empty for a loop or
// a link that cannot be read.
fs::path followLinks(fs::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const fs::path extended = extendedPath(path);
        if (std::optional<fs::path> existing = finalName(extended))
            return *std::move(existing);
        const DWORD attributes = GetFileAttributesW(extended.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return path;
        const std::optional<fs::path> target = linkTarget(extended);
        if (!target)
            return {};
        // Relative to the link's folder, ".." taken by name, as the system takes it in a link.
        path = target->is_absolute() ? *target
                                     : (extended.parent_path() / *target).lexically_normal();
    }
    return {};
}
#else
// The file that writing into path would change: path itself, or the end of the chain of symbolic
// links it starts, even when that end does not exist yet. Empty for a loop or a link that cannot
// be read.
fs::path followLinks(fs::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)))
            return path;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec || target.empty())
            return {};
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return {};
}
#endif

#ifndef _WIN32
// A file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in folder may be replaced: it is missing, or a regular file that could be written
// into. A device, pipe or socket there is someone else's, and a rename would put our file in its
// place. A read-only file is refused as Windows refuses it, though the folder would let us rename
// over it: one that no one may write (the read-only attribute, as Wine and Samba show it here),
// root's writes included, and one this user may not write.
bool replaceable(int folder, const char* name) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return false;
    return ::faccessat(folder, name, W_OK, AT_EACCESS) == 0;
}

// Creates name in folder as a new file and locks it for as long as it stays open, so that the
// sweep of another thread or process leaves it alone. A sweep can come between the creation and
// the lock and remove the file; then the name no longer leads to the locked file, and this gives
// -1 with errno EEXIST, as for a name already taken, so that the caller tries another.
Descriptor createLocked(int folder, const std::string& name) {
    Descriptor file(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return file;
    struct stat opened, named;
    while (::flock(file.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return Descriptor();
    if (::fstat(file.get(), &opened) != 0 ||
        ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named)) {
        errno = EEXIST;
        return Descriptor();
    }
    return file;
}
#endif

// Removes a leftover temporary file unless a writer still holds it; true when one does. Its
// writer locks it for as long as it lives (see createLocked), and the system lets the lock go when
// the writer ends however it ends, so a file whose lock can be taken was left by a writer that was
// killed. On Windows the writer shares the file with no one while it is open, and the system
// refuses to remove it until the writer's handle is closed, at its end too.
bool removeUnlessHeld(const fs::path& folder, const fs::path& name) {
#ifdef _WIN32
    if (DeleteFileW((extendedPath(folder) / name).c_str()))
        return false;
    return GetLastError() == ERROR_SHARING_VIOLATION;
#else
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return false;
    // Any open will do for the lock; a leftover keeps its destination's permissions, which may
    // allow writing only.
    Descriptor file(::openat(directory.get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        file = Descriptor(::openat(directory.get(), name.c_str(),
                                   O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    // Only the file whose lock was taken is removed, not one that took its name since.
    struct stat opened, named;
    if (::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named))
        ::unlinkat(directory.get(), name.c_str(), 0);
    return false;
#endif
}

// Before each write, the temporary files that killed writes left in its folder are removed,
// whatever destination they were for. Listing a folder before every save would make a batch into
// one folder quadratic, so a folder is listed again only a while after its last listing; the
// files found held are asked again at each write into the folder, as their writers may be killed
// meanwhile. A temporary file that another program (or thread) is still writing is listed too,
// but its lock keeps it.
class LeftoverSweeper {
public:
    void sweep(const fs::path& folder) {
        std::lock_guard lock(m_mutex);
        Leftovers& found = m_folders[folder];
        const auto now = std::chrono::steady_clock::now();
        if (!found.listed || now - found.listedAt >= kListAgainAfter) {
            found.names = list(folder);
            found.listed = true;
            found.listedAt = now;
        }
        std::erase_if(found.names,
                      [&](const fs::path& name) { return !removeUnlessHeld(folder, name); });
    }

private:
    static constexpr std::chrono::seconds kListAgainAfter{60};

    struct Leftovers {
        bool listed = false;
        std::chrono::steady_clock::time_point listedAt;
        std::vector<fs::path> names;
    };

    static std::vector<fs::path> list(const fs::path& folder) {
        std::vector<fs::path> names;
#ifdef _WIN32
        // Listed by the system itself: the runtime's folder listing stops at 260 characters.
        const fs::path pattern = extendedPath(folder) / L"*";
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                isTemporaryFile(found.cFileName))
                names.emplace_back(found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
#else
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (isTemporaryFile(it->path().filename()))
                names.push_back(it->path().filename());
#endif
        return names;
    }

    std::mutex m_mutex;
    std::map<fs::path, Leftovers> m_folders;
};

LeftoverSweeper& sweeper() {
    static LeftoverSweeper instance;
    return instance;
}

#ifdef _WIN32
// Created new, shared with no one while it is written, and each write goes to the disk before it
// returns, so that only complete data is ever renamed into place. Readable too, for a writer that
// moves what it has written.
FilePtr openExclusive(const fs::path& path) {
    const HANDLE handle =
        CreateFileW(extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FilePtr file(_fdopen(fd, "w+b"));
    if (!file)
        _close(fd);
    return file;
}

// An existing destination is swapped for the new file by ReplaceFileW, which keeps the old
// file's security and creation time, as writing into it would have; its hidden, system and
// archive attributes are set on the new file again, since not every implementation keeps them.
// A missing destination is a rename that reaches the disk before it returns. What could not be
// written into is not replaced: a read-only file, or a file another program holds open without
// letting it be deleted (asked first: a failed ReplaceFileW may leave a backup file behind).
// A file that appears under the name meanwhile is not overwritten.
bool moveIntoPlace(const fs::path& temporaryPath, const fs::path& destinationPath) {
    // Full paths: ReplaceFileW is not reliable with names relative to the current drive (Wine).
    // Extended ones, since the temporary name makes the path longer than the destination's.
    const fs::path temporary = extendedPath(temporaryPath);
    const fs::path destination = extendedPath(destinationPath);
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                      FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY))
        return false;
    const HANDLE probe = CreateFileW(destination.c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(probe);
    if (!ReplaceFileW(destination.c_str(), temporary.c_str(), nullptr,
                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return false;
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (attributes & kKept)
        SetFileAttributesW(destination.c_str(), attributes & kKept);
    return true;
}

Status replaceAtomically(const fs::path& folder, const std::string& name,
                         const fs::path& destination, const StreamWriter& write) {
    const fs::path longFolder = extendedPath(folder);
    fs::path temporary;
    FilePtr file;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = longFolder / fs::path(temporaryNameFor(name));
        file = openExclusive(temporary);
    }
    if (!file)
        return Status::CannotWrite;

    auto discard = [&](Status status) {
        file.reset();
        DeleteFileW(temporary.c_str());
        return status;
    };

    // Every path below closes the stream explicitly, before the buffer it uses goes away.
    auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kStreamBuffer);

    const Status written = write(file.get());
    if (written != Status::Ok)
        return discard(written);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return discard(Status::CannotWrite);
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.get())))))
        return discard(Status::CannotWrite);
    if (std::fclose(file.release()) != 0)
        return discard(Status::CannotWrite);
    if (!moveIntoPlace(temporary, destination))
        return discard(Status::CannotWrite);
    return Status::Ok;
}
#else
// Every name is looked up in the folder held open, so a destination whose path is as long as the
// system allows is written too, and the folder itself can be flushed after the rename.
Status replaceAtomically(const fs::path& folder, const std::string& name, const fs::path&,
                         const StreamWriter& write) {
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return Status::CannotWrite;
    // Asked again before the rename; asked first too, so that nothing is encoded in vain.
    if (!replaceable(directory.get(), name.c_str()))
        return Status::CannotWrite;

    std::string temporary;
    Descriptor created;
    for (int attempt = 0; attempt < 8 && created.get() < 0; ++attempt) {
        temporary = temporaryNameFor(name);
        created = createLocked(directory.get(), temporary);
        if (created.get() < 0 && errno != EEXIST)
            return Status::CannotWrite;
    }
    if (created.get() < 0)
        return Status::CannotWrite;

    // Replacing a file keeps its permissions, as writing into it would have.
    struct stat existing;
    if (::fstatat(directory.get(), name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(created.get(), existing.st_mode & 07777);

    // The stream owns the descriptor, and with it the lock, until after the rename. It reads too,
    // for a writer that moves what it has written.
    FilePtr file(::fdopen(created.get(), "w+b"));
    if (!file) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return Status::CannotWrite;
    }
    created.release();

    auto discard = [&](Status status) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        file.reset();
        return status;
    };

    // Every path below closes the stream explicitly, before the buffer it uses goes away.
    auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kStreamBuffer);

    const Status written = write(file.get());
    if (written != Status::Ok)
        return discard(written);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return discard(Status::CannotWrite);
    // The data must be on the disk before the name points at it: after a power cut the
    // destination is then the old file or the new one, never an empty or partial one.
    if (::fsync(fileno(file.get())) != 0)
        return discard(Status::CannotWrite);
    if (!replaceable(directory.get(), name.c_str()))
        return discard(Status::CannotWrite);
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0)
        return discard(Status::CannotWrite);
    // And the rename itself, which lives in the folder. Some file systems cannot flush a folder
    // (EINVAL); the file is in place all the same, so that is no failure.
    ::fsync(directory.get());
    return Status::Ok;
}
#endif

}  // namespace

bool isTemporaryFile(const fs::path& entryName) {
    const auto& name = entryName.native();
    using Char = fs::path::value_type;
    // The dot and a name part of at least one character, the dot before the digits, the digits,
    // the suffix.
    const std::size_t tail = 1 + kRandomDigits + kSuffix.size();
    if (name.size() < 2 + tail || name.front() != Char('.'))
        return false;
    const std::size_t digits = name.size() - kSuffix.size() - kRandomDigits;
    if (name[digits - 1] != Char('.'))
        return false;
    for (std::size_t i = 0; i < kSuffix.size(); ++i)
        if (name[digits + kRandomDigits + i] != Char(kSuffix[i]))
            return false;
    return std::all_of(name.begin() + digits, name.begin() + digits + kRandomDigits, [](Char c) {
        return (c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f'));
    });
}

bool isTemporaryFileOf(const std::string& entryName, const std::string& destinationName) {
    const std::string prefix = temporaryPrefix(destinationName);
    if (entryName.size() != prefix.size() + kRandomDigits + kSuffix.size())
        return false;
    if (!entryName.starts_with(prefix) || !entryName.ends_with(kSuffix))
        return false;
    return std::all_of(entryName.begin() + prefix.size(),
                       entryName.begin() + prefix.size() + kRandomDigits, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
}

Status writeFileAtomically(const fs::path& path, const StreamWriter& write) {
    const fs::path destination = followLinks(path);
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..")
        return Status::CannotWrite;
    fs::path folder = destination.parent_path();
    if (folder.empty())
        folder = ".";

    // Only a regular file is ever replaced; a folder, device, pipe or socket stays what it is.
    std::error_code ec;
    const fs::file_status existing = fs::symlink_status(destination, ec);
    if (fs::exists(existing) && !fs::is_regular_file(existing))
        return Status::CannotWrite;

    sweeper().sweep(folder);
    return replaceAtomically(folder, name, destination, write);
}

}  // namespace zimg
