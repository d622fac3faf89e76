#include "core/source_bytes.h"

#include "zimg/long_path.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zimg {

namespace {

#if defined(__linux__) || defined(_WIN32)
#define ZIMG_READS_ON_DEMAND 1
// Files from this size are read as the decoder asks; below it one read costs less than the
// bookkeeping. The block is a huge page, so that the buffer's pages fault and leave whole.
constexpr std::uint64_t kOnDemandFrom = std::uint64_t{4} << 20;
constexpr std::size_t kBlock = std::size_t{2} << 20;
#endif

#ifdef _WIN32
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

SourceBytes::Identity identityOfHandle(HANDLE file) {
    SourceBytes::Identity id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        // The volume's serial number and the file's index on it: the same for every name of the
        // file (letters in any case, short 8.3 names, "\\?\" forms, hard links, mapped drives).
        id.device = info.dwVolumeSerialNumber;
        id.file = info.nFileIndexLow;
        id.fileHigh = info.nFileIndexHigh;
        id.known = true;
    }
    return id;
}

// Opens for reading whatever else has the file open, as Explorer and editors expect.
HANDLE openForReading(const fs::path& path, DWORD flags) {
    return CreateFileW(extendedPath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// Reads until count bytes are in or the file ends; false when the disk fails.
bool readFully(HANDLE file, std::uint8_t* to, std::size_t count, std::uint64_t offset,
               std::size_t& done) {
    done = 0;
    while (done < count) {
        const std::uint64_t at = offset + done;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file, to + done, chunk, &n, &position))
            return GetLastError() == ERROR_HANDLE_EOF;
        if (n == 0)
            break;
        done += n;
    }
    return true;
}
#else
// Reads until count bytes are in or the file ends; false when the disk fails.
bool readFully(int fd, std::uint8_t* to, std::size_t count, std::uint64_t offset,
               std::size_t& done) {
    done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, to + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
#endif

}  // namespace

SourceBytes::SourceBytes(ByteSpan bytes)
    : m_bytes(bytes.data()), m_size(bytes.size()), m_readable(bytes.size()) {}

SourceBytes::~SourceBytes() {
#ifdef _WIN32
    if (m_file)
        CloseHandle(m_file);
    // Read on demand, the bytes are an address range of their own.
    if (!m_loaded.empty() && m_bytes)
        VirtualFree(const_cast<std::uint8_t*>(m_bytes), 0, MEM_RELEASE);
#else
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

SourceBytes::Identity SourceBytes::identityOf(const fs::path& path) {
    Identity id;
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
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.file = static_cast<std::uint64_t>(st.st_ino);
        id.known = true;
    }
#endif
    return id;
}

Status SourceBytes::sniffAndAllocate(ByteSpan head, std::uint64_t size, LooksLikeImage looksLikeImage,
                                     std::unique_ptr<SourceBytes>& out) {
    if (!looksLikeImage(head, size))
        return Status::UnknownFormat;
    if (size > SIZE_MAX)
        return Status::TooLarge;
    std::unique_ptr<SourceBytes> bytes(new (std::nothrow) SourceBytes);
    if (!bytes)
        return Status::OutOfMemory;
#ifdef ZIMG_READS_ON_DEMAND
    if (size >= kOnDemandFrom) {
        try {
            bytes->m_loaded.assign((size + kBlock - 1) / kBlock, false);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
    }
#endif
#ifdef _WIN32
    if (!bytes->m_loaded.empty()) {
        bytes->m_bytes = static_cast<const std::uint8_t*>(
            VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_NOACCESS));
        if (!bytes->m_bytes)
            return Status::OutOfMemory;
        out = std::move(bytes);
        return Status::Ok;
    }
#endif
    bytes->m_owned = allocatePages(static_cast<std::size_t>(size));
    if (!bytes->m_owned)
        return Status::OutOfMemory;
    bytes->m_bytes = bytes->m_owned.get();
    out = std::move(bytes);
    return Status::Ok;
}

template <typename File>
Status SourceBytes::keepOrReadWhole(std::unique_ptr<SourceBytes>& bytes, File& file, File none,
                                    File& keep, std::unique_ptr<SourceBytes>& out) {
    if (!bytes->m_loaded.empty()) {
        bytes->m_readable = bytes->m_size;
        keep = std::exchange(file, none);
        out = std::move(bytes);
        return Status::Ok;
    }
    std::size_t done = 0;
    if (!readFully(file, bytes->m_owned.get(), static_cast<std::size_t>(bytes->m_size), 0, done))
        return Status::FileNotFound;
    bytes->m_size = done;  // shrank while we read; decode what is there
    bytes->m_readable = done;
    out = std::move(bytes);
    return Status::Ok;
}

#ifdef _WIN32
Status SourceBytes::open(const fs::path& path, LooksLikeImage looksLikeImage,
                         std::unique_ptr<SourceBytes>& out) {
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
    if (!readFully(file, head, static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes)),
                   0, headSize))
        return Status::FileNotFound;
    std::unique_ptr<SourceBytes> bytes;
    if (const Status s = sniffAndAllocate(ByteSpan(head, headSize), size, looksLikeImage, bytes); s != Status::Ok)
        return s;
    bytes->m_size = size;
    bytes->m_identity = identityOfHandle(file);
    return keepOrReadWhole<void*>(bytes, closer.handle, INVALID_HANDLE_VALUE, bytes->m_file, out);
}
#else
Status SourceBytes::open(const fs::path& path, LooksLikeImage looksLikeImage,
                         std::unique_ptr<SourceBytes>& out) {
    // Non-blocking, so that a named pipe given as the source fails instead of waiting forever;
    // it makes no difference to reading a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Status::FileNotFound;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Status::FileNotFound;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The first bytes decide whether the file is an image at all; any other file, however large,
    // costs one small read.
    std::uint8_t head[kSniffBytes];
    std::size_t headSize = 0;
    if (!readFully(fd, head, std::min<std::uint64_t>(size, kSniffBytes), 0, headSize))
        return Status::FileNotFound;
    std::unique_ptr<SourceBytes> bytes;
    if (const Status s = sniffAndAllocate(ByteSpan(head, headSize), size, looksLikeImage, bytes); s != Status::Ok)
        return s;
    bytes->m_size = size;
    bytes->m_identity.device = static_cast<std::uint64_t>(st.st_dev);
    bytes->m_identity.file = static_cast<std::uint64_t>(st.st_ino);
    bytes->m_identity.known = true;
    return keepOrReadWhole(bytes, fd, -1, bytes->m_fd, out);
}
#endif

bool SourceBytes::loadBlocks(std::size_t firstBlock, std::size_t lastBlock) {
#ifdef ZIMG_READS_ON_DEMAND
    for (std::size_t b = firstBlock; b <= lastBlock; ++b) {
        if (m_loaded[b])
            continue;
        const std::uint64_t offset = std::uint64_t{b} * kBlock;
        if (offset >= m_readable)
            return true;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m_size - offset));
        std::uint8_t* const to = const_cast<std::uint8_t*>(m_bytes) + offset;
        std::size_t done = 0;
#ifdef _WIN32
        const bool read = VirtualAlloc(to, want, MEM_COMMIT, PAGE_READWRITE) &&
                          readFully(m_file, to, want, offset, done);
#else
        const bool read = readFully(m_fd, to, want, offset, done);
#endif
        if (!read) {
            m_readable = std::min(m_readable, offset);
            return false;
        }
        if (done < want)
            m_readable = std::min<std::uint64_t>(m_readable, offset + done);
        m_loaded[b] = true;
    }
#else
    (void)firstBlock;
    (void)lastBlock;
#endif
    return true;
}

ByteSpan SourceBytes::read(std::uint64_t offset, std::size_t count) {
    if (offset >= m_size || count == 0)
        return {};
    std::uint64_t end = offset + std::min<std::uint64_t>(count, m_size - offset);
#ifdef ZIMG_READS_ON_DEMAND
    if (!m_loaded.empty())
        loadBlocks(static_cast<std::size_t>(offset / kBlock),
                   static_cast<std::size_t>((end - 1) / kBlock));
#endif
    end = std::min(end, m_readable);
    if (offset >= end)
        return {};
    return ByteSpan(m_bytes + offset, static_cast<std::size_t>(end - offset));
}

void SourceBytes::release(std::uint64_t offset, std::uint64_t count) {
#ifdef ZIMG_READS_ON_DEMAND
    if (m_loaded.empty() || offset >= m_size)
        return;
    const std::uint64_t end = std::min(m_size, offset + std::min(count, m_size - offset));
    // Whole blocks only; the last block counts as whole when the range reaches the file's end.
    std::uint64_t first = (offset + kBlock - 1) / kBlock;
    const std::uint64_t last = end == m_size ? (end + kBlock - 1) / kBlock : end / kBlock;
    for (; first < last; ++first) {
        if (!m_loaded[first])
            continue;
        const std::uint64_t at = first * kBlock;
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m_size - at));
        void* const block = const_cast<std::uint8_t*>(m_bytes) + at;
#ifdef _WIN32
        VirtualFree(block, bytes, MEM_DECOMMIT);
#else
        ::madvise(block, (bytes + 4095) / 4096 * 4096, MADV_DONTNEED);
#endif
        m_loaded[first] = false;
    }
#else
    (void)offset;
    (void)count;
#endif
}

}  // namespace zimg
