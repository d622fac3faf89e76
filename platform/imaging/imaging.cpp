#include "imaging.h"

#include "atomic_file.h"
#include "codecs.h"
#include "pixmap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zimg {

namespace {

std::atomic<int> g_starts{0};
constexpr Token kToken = 0x5A454C56;  // any non-zero value; shutdown only checks it is ours

// Which file on disk a path names, whatever way it is spelled.
struct FileIdentity {
    bool known = false;
#ifdef _WIN32
    // The volume's serial number and the file's index on it: the same for every name of the file
    // (letters in any case, short 8.3 names, "\\?\" forms, hard links, mapped drives).
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity& o) const {
        return known && o.known && volume == o.volume && indexHigh == o.indexHigh &&
               indexLow == o.indexLow;
    }
#else
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& o) const {
        return known && o.known && device == o.device && inode == o.inode;
    }
#endif
};

#ifdef _WIN32
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};

FileIdentity identityOfHandle(HANDLE file) {
    FileIdentity id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        id.volume = info.dwVolumeSerialNumber;
        id.indexHigh = info.nFileIndexHigh;
        id.indexLow = info.nFileIndexLow;
        id.known = true;
    }
    return id;
}

// Opens for reading whatever else has the file open, as Explorer and editors expect.
HANDLE openForReading(const fs::path& path, DWORD flags) {
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}
#endif

FileIdentity identityOf(const fs::path& path) {
    FileIdentity id;
#ifdef _WIN32
    // A folder is opened too (backup semantics), so that it is never taken for a missing file.
    const HANDLE file = openForReading(path, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return id;
    HandleCloser closer{file};
    id = identityOfHandle(file);
#else
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.known = true;
    }
#endif
    return id;
}

struct FileBytes {
    PageBuffer data;
    std::size_t size = 0;
    FileIdentity identity;
};

#ifdef _WIN32
Status readWholeFile(const fs::path& path, FileBytes& out) {
    const HANDLE file = openForReading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE)
        return Status::FileNotFound;
    HandleCloser closer{file};
    // Only disk files: a pipe, console or device given as the source fails at once.
    if (GetFileType(file) != FILE_TYPE_DISK)
        return Status::FileNotFound;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::FileNotFound;
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;

    // The first bytes decide whether the file is an image at all; any other file, however large,
    // costs one small read.
    std::uint8_t head[kSniffBytes];
    std::size_t headSize = 0;
    while (headSize < std::min<std::uint64_t>(size, kSniffBytes)) {
        DWORD n = 0;
        if (!ReadFile(file, head + headSize, static_cast<DWORD>(sizeof head - headSize), &n,
                      nullptr))
            return Status::FileNotFound;
        if (n == 0)
            break;
        headSize += n;
    }
    if (sniffFormat(ByteSpan(head, headSize), size) == FileFormat::Unknown)
        return Status::UnknownFormat;

    if (size > SIZE_MAX)
        return Status::TooLarge;
    out.data = allocatePages(static_cast<std::size_t>(size));
    if (!out.data)
        return Status::OutOfMemory;
    std::memcpy(out.data.get(), head, headSize);
    std::size_t done = headSize;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file, out.data.get() + done, chunk, &n, nullptr))
            return Status::FileNotFound;
        if (n == 0)
            break;  // shrank while we read; decode what is there
        done += n;
    }
    out.size = done;
    out.identity = identityOfHandle(file);
    return Status::Ok;
}
#else
Status readWholeFile(const fs::path& path, FileBytes& out) {
    // Non-blocking, so that a named pipe given as the source fails instead of waiting forever;
    // it makes no difference to reading a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Status::FileNotFound;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Status::FileNotFound;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The first bytes decide whether the file is an image at all; any other file, however large,
    // costs one small read.
    std::uint8_t head[kSniffBytes];
    std::size_t headSize = 0;
    while (headSize < std::min<std::uint64_t>(size, kSniffBytes)) {
        const ssize_t n = ::read(fd, head + headSize, sizeof head - headSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Status::FileNotFound;
        if (n == 0)
            break;
        headSize += static_cast<std::size_t>(n);
    }
    if (sniffFormat(ByteSpan(head, headSize), size) == FileFormat::Unknown)
        return Status::UnknownFormat;

    if (size > SIZE_MAX)
        return Status::TooLarge;
    out.data = allocatePages(static_cast<std::size_t>(size));
    if (!out.data)
        return Status::OutOfMemory;
    std::memcpy(out.data.get(), head, headSize);
    std::size_t done = headSize;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data.get() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Status::FileNotFound;
        if (n == 0)
            break;  // shrank while we read; decode what is there
        done += static_cast<std::size_t>(n);
    }
    out.size = done;
    out.identity.device = st.st_dev;
    out.identity.inode = st.st_ino;
    out.identity.known = true;
    return Status::Ok;
}
#endif

}  // namespace

struct Image {
    Pixmap pixmap;
    FileIdentity source;
};

const char* statusName(Status status) {
    switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArgument: return "InvalidArgument";
    case Status::FileNotFound: return "FileNotFound";
    case Status::UnknownFormat: return "UnknownFormat";
    case Status::CorruptData: return "CorruptData";
    case Status::TooLarge: return "TooLarge";
    case Status::UnknownEncoder: return "UnknownEncoder";
    case Status::CannotWrite: return "CannotWrite";
    case Status::SameFile: return "SameFile";
    case Status::NotStarted: return "NotStarted";
    case Status::OutOfMemory: return "OutOfMemory";
    }
    return "Unknown status";
}

void tuneHeapForConversions() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

Status startup(Token* token) {
    if (!token)
        return Status::InvalidArgument;
    ++g_starts;
    *token = kToken;
    return Status::Ok;
}

void shutdown(Token token) {
    if (token != kToken)
        return;
    int starts = g_starts.load();
    while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
    }
}

Status loadImageFromFile(const fs::path& path, Image** image) {
    if (!image)
        return Status::InvalidArgument;
    *image = nullptr;
    if (g_starts.load() <= 0)
        return Status::NotStarted;
    if (path.empty())
        return Status::FileNotFound;

    FileBytes bytes;
    if (Status s = readWholeFile(path, bytes); s != Status::Ok)
        return s;

    std::unique_ptr<Image> loaded;
    try {
        loaded = std::make_unique<Image>();
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    try {
        const Status s = decodeImage(ByteSpan(bytes.data.get(), bytes.size), loaded->pixmap);
        if (s != Status::Ok)
            return s;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (...) {
        // A codec library throwing (some C++ wrappers do) is a broken file, not a crash.
        return Status::CorruptData;
    }
    if (!loaded->pixmap.data || loaded->pixmap.width == 0 || loaded->pixmap.height == 0)
        return Status::CorruptData;
    loaded->source = bytes.identity;
    *image = loaded.release();
    return Status::Ok;
}

Status saveImageToFile(const Image* image, const fs::path& path, const ClassId& encoder) {
    if (!image)
        return Status::InvalidArgument;
    if (g_starts.load() <= 0)
        return Status::NotStarted;
    const EncodeFunction encode = encoderForClassId(encoder);
    if (!encode)
        return Status::UnknownEncoder;
    if (path.empty())
        return Status::CannotWrite;

    // The identity is the file's, reached through any links, as the write reaches it.
    if (identityOf(path) == image->source)
        return Status::SameFile;

    const Pixmap& pixels = image->pixmap;
    auto write = [&](std::FILE* out) -> Status {
        try {
            return encode(pixels, out);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        } catch (...) {
            return Status::CannotWrite;
        }
    };
    try {
        return writeFileAtomically(path, write);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (...) {
        return Status::CannotWrite;
    }
}

Status disposeImage(Image* image) {
    if (!image)
        return Status::InvalidArgument;
    std::unique_ptr<Image> owned(image);
    return Status::Ok;
}

Status getImageInfo(const Image* image, ImageInfo* info) {
    if (!image || !info)
        return Status::InvalidArgument;
    const Pixmap& p = image->pixmap;
    info->width = p.width;
    info->height = p.height;
    info->hasAlpha = hasAlphaChannel(p.format) ||
                     (p.format == PixelFormat::Indexed8 && p.hasTransparency());
    info->bitsPerChannel = isSixteenBit(p.format) ? 16 : 8;
    return Status::Ok;
}

const Pixmap* pixmapOf(const Image* image) {
    return image ? &image->pixmap : nullptr;
}

}  // namespace zimg
