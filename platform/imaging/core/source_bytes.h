// The bytes of a source file as decoders read them. A small file is read whole; on Linux one of
// 4 MiB or more is read a block at a time as a decoder asks for its ranges, and the blocks a
// decoder says it is done with leave memory again, so that streaming a picture does not hold its
// whole file.
#pragma once

#include "core/page_memory.h"
#include "core/pixmap.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace zimg {

class SourceBytes {
public:
    // Over bytes that stay where they are for the object's life (tests, a file read whole).
    explicit SourceBytes(ByteSpan bytes);
    SourceBytes(const SourceBytes&) = delete;
    SourceBytes& operator=(const SourceBytes&) = delete;
    ~SourceBytes();

    // Whether a file whose first kSniffBytes bytes (fewer when it is shorter) and size these are
    // can be an image: the codecs' sniffer, which the file is shown before it is read whole.
    using LooksLikeImage = bool (*)(ByteSpan head, std::uint64_t fileSize);
    static constexpr std::size_t kSniffBytes = 16;

    // Opens path for reading and sniffs it: FileNotFound for anything but a readable regular file
    // (or disk file on Windows), UnknownFormat when looksLikeImage says no. A file too large for
    // the address space is TooLarge.
    static Status open(const std::filesystem::path& path, LooksLikeImage looksLikeImage,
                       std::unique_ptr<SourceBytes>& out);

    // The file's size when it was opened.
    std::uint64_t size() const { return m_size; }

    // Bytes [offset, offset + count), fewer where the file ends (or ended early: a file that
    // shrank while it was read), none past the end or when the disk fails. The view stays valid,
    // at the same address, until the range is released or the object goes.
    ByteSpan read(std::uint64_t offset, std::size_t count);
    // The whole file, read at once.
    ByteSpan all() { return read(0, static_cast<std::size_t>(m_size)); }

    // The caller will not read [offset, offset + count) again; whole blocks inside it may leave
    // memory. A later read of them reads the disk again.
    void release(std::uint64_t offset, std::uint64_t count);

    // Holds for the file that was read: its identity is taken from the open handle.
    struct Identity {
        bool known = false;
        std::uint64_t device = 0, file = 0, fileHigh = 0;  // device/inode; volume/index on Windows
        bool operator==(const Identity& o) const {
            return known && o.known && device == o.device && file == o.file &&
                   fileHigh == o.fileHigh;
        }
    };
    const Identity& identity() const { return m_identity; }
    static Identity identityOf(const std::filesystem::path& path);

private:
    SourceBytes() = default;
    // What both systems' open do once the first bytes are in: UnknownFormat for a file that is
    // no image, else room for the whole file.
    static Status sniffAndAllocate(ByteSpan head, std::uint64_t size, LooksLikeImage looksLikeImage,
                                   std::unique_ptr<SourceBytes>& out);
    // The rest of both systems' open: a file read on demand stays open in keep, any other is
    // read whole now.
    template <typename File>
    static Status keepOrReadWhole(std::unique_ptr<SourceBytes>& bytes, File& file, File none,
                                  File& keep, std::unique_ptr<SourceBytes>& out);
    bool loadBlocks(std::size_t firstBlock, std::size_t lastBlock);

    const std::uint8_t* m_bytes = nullptr;  // the file's bytes at their offsets
    std::uint64_t m_size = 0;
    std::uint64_t m_readable = 0;  // bytes that exist: less than m_size once the file shrank
    Identity m_identity;
    PageBuffer m_owned;
    // While blocks are read on demand: the open file, and which blocks are in memory. On Windows
    // the file's bytes are an address range reserved whole and committed a block at a time.
#ifdef _WIN32
    void* m_file = nullptr;  // a HANDLE
#else
    int m_fd = -1;
#endif
    std::vector<bool> m_loaded;  // per block, on demand only
};

}  // namespace zimg
