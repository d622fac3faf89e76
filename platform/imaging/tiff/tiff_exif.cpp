#include "tiff/tiff_exif.h"

#include "core/exif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace zimg {

namespace {

constexpr std::uint16_t kMakerNoteTag = 0x927C;

constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIfd = 13;
constexpr std::uint16_t kTypeLong8 = 16;
constexpr std::uint16_t kTypeIfd8 = 18;

// Text tags of a main directory that say where a picture comes from and who owns it. Everything
// else there (size, samples, compression, strips, resolution) belongs to the file that holds the
// pixels; the orientation goes into a block only to say 1 once the pixels are turned.
constexpr std::array<std::uint16_t, 8> kDescriptiveTags = {
    270,    // ImageDescription
    271,    // Make
    272,    // Model
    305,    // Software
    306,    // DateTime
    315,    // Artist
    316,    // HostComputer
    33432,  // Copyright
};

// Tags of the EXIF directory that describe a compressed picture of the JPEG family: its component
// order, bits per pixel, pixel size and, in the interoperability directory, the rules it follows.
// A TIFF has its own tags for all that, so they would only misdescribe its pixels.
constexpr std::array<std::uint16_t, 5> kCompressedFileTags = {
    0x9101,  // ComponentsConfiguration
    0x9102,  // CompressedBitsPerPixel
    0xA002,  // PixelXDimension
    0xA003,  // PixelYDimension
    kInteropIfdTag,
};

bool isDescriptive(std::uint16_t tag, std::uint16_t type) {
    return type == kTypeAscii && std::find(kDescriptiveTags.begin(), kDescriptiveTags.end(), tag) !=
                                     kDescriptiveTags.end();
}

// Far more than any camera writes; a block beyond it is taken for damage.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 20;

// Bytes that change places between the byte orders: a rational is two 32-bit numbers.
std::size_t swapUnit(std::uint16_t type) {
    return type == 5 || type == 10 ? 4 : tiffTypeSize(type);
}

enum Kind { Main, Exif, Interop, Gps, kKinds };

TiffFileRead readerOf(ByteSpan file) {
    return [file](std::uint64_t offset, std::size_t count) {
        if (offset >= file.size())
            return ByteSpan{};
        const auto at = static_cast<std::size_t>(offset);
        return file.subspan(at, std::min(count, file.size() - at));
    };
}

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;  // in the source's byte order
    std::optional<Kind> points;       // a pointer to this directory, laid out anew
};

struct Tree {
    bool bigEndian = false;
    std::array<std::optional<std::vector<Entry>>, kKinds> directories;
};

// Reads classic TIFF and BigTIFF directories, checking every offset and size against the data.
class Reader {
public:
    explicit Reader(ByteSpan bytes) : m_size(bytes.size()), m_read(readerOf(bytes)) {}
    Reader(std::uint64_t size, const TiffFileRead& read) : m_size(size), m_read(read) {}

    // The main directory and what hangs from it, or nothing where any of it is damaged.
    std::optional<Tree> read() {
        std::optional<Tree> tree = readTree();
        if (m_short)
            return std::nullopt;
        return tree;
    }

private:
    std::optional<Tree> readTree() {
        if (m_size < 8)
            return std::nullopt;
        const ByteSpan order = bytes(0, 2);
        if (order.size() < 2)
            return std::nullopt;
        if (order[0] == 'M' && order[1] == 'M')
            m_tree.bigEndian = true;
        else if (order[0] != 'I' || order[1] != 'I')
            return std::nullopt;
        std::uint64_t first = 0;
        if (u(2, 2) == 42) {
            first = u(4, 4);
        } else if (u(2, 2) == 43 && has(0, 16) && u(4, 2) == 8 && u(6, 2) == 0) {
            m_big = true;
            first = u(8, 8);
        } else {
            return std::nullopt;
        }
        if (!readDirectory(first, Main))
            return std::nullopt;
        return std::move(m_tree);
    }

    bool has(std::uint64_t offset, std::uint64_t count) const {
        return offset <= m_size && count <= m_size - offset;
    }
    // Bytes [offset, offset + count), which has() has checked; a file that gives fewer (it shrank
    // while being read) makes the whole read fail.
    ByteSpan bytes(std::uint64_t offset, std::size_t count) {
        const ByteSpan span = m_read(offset, count);
        if (span.size() < count) {
            m_short = true;
            return {};
        }
        return span;
    }
    // An unsigned number of size bytes at offset, which has() has checked.
    std::uint64_t u(std::uint64_t offset, int size) {
        const ByteSpan span = bytes(offset, static_cast<std::size_t>(size));
        std::uint64_t v = 0;
        for (int i = 0; i < static_cast<int>(span.size()); ++i)
            v = (v << 8) | span[static_cast<std::size_t>(m_tree.bigEndian ? i : size - 1 - i)];
        return v;
    }

    bool readDirectory(std::uint64_t offset, Kind kind) {
        // Each directory is read once: a pointer back to one already read is a loop.
        if (std::find(m_seen.begin(), m_seen.end(), offset) != m_seen.end())
            return false;
        m_seen.push_back(offset);
        const int countBytes = m_big ? 8 : 2;
        const std::uint64_t entryBytes = m_big ? 20 : 12;
        const int fieldBytes = m_big ? 8 : 4;
        if (!has(offset, countBytes))
            return false;
        const std::uint64_t count = u(offset, countBytes);
        if (count > m_size / entryBytes || !has(offset + countBytes, count * entryBytes))
            return false;

        std::vector<Entry> entries;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = offset + countBytes + i * entryBytes;
            Entry e;
            e.tag = static_cast<std::uint16_t>(u(at, 2));
            e.type = static_cast<std::uint16_t>(u(at + 2, 2));
            const std::uint64_t n = u(at + 4, m_big ? 8 : 4);
            const std::uint64_t field = at + (m_big ? 12 : 8);
            const std::optional<Kind> child = childOf(kind, e.tag);
            if (child) {
                if (n != 1 || m_tree.directories[*child])  // a second pointer of the kind
                    return false;
                std::uint64_t target = 0;
                if (e.type == kTypeLong || e.type == kTypeIfd)
                    target = u(field, 4);
                else if (m_big && (e.type == kTypeLong8 || e.type == kTypeIfd8))
                    target = u(field, 8);
                else
                    return false;
                if (target == 0)  // some writers mark a missing directory so
                    continue;
                if (!readDirectory(target, *child))
                    return false;
                e.type = kTypeLong;
                e.count = 1;
                e.points = child;
                entries.push_back(std::move(e));
                continue;
            }
            if (kind == Main && !isDescriptive(e.tag, e.type) &&
                !(e.tag == kOrientationTag && e.type == kTiffTypeShort && n == 1))
                continue;
            if (e.tag == kMakerNoteTag || tiffTypeSize(e.type) == 0)
                continue;

            if (n > kMaxBytes)
                return false;
            const std::uint64_t size = n * tiffTypeSize(e.type);
            m_total += size + 12;
            if (m_total > kMaxBytes)
                return false;
            std::uint64_t from = field;
            if (size > static_cast<std::uint64_t>(fieldBytes)) {
                from = u(field, fieldBytes);
                if (!has(from, size))
                    return false;
            }
            e.count = static_cast<std::uint32_t>(n);
            const ByteSpan value = bytes(from, static_cast<std::size_t>(size));
            e.value.assign(value.begin(), value.end());
            entries.push_back(std::move(e));
        }
        // In tag order, as TIFF wants them; of a tag given twice, the first is kept.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const Entry& a, const Entry& b) { return a.tag == b.tag; }),
                      entries.end());
        m_tree.directories[kind] = std::move(entries);
        return true;
    }

    static std::optional<Kind> childOf(Kind kind, std::uint16_t tag) {
        if (kind == Main && tag == kExifIfdTag)
            return Exif;
        if (kind == Main && tag == kGpsIfdTag)
            return Gps;
        if (kind == Exif && tag == kInteropIfdTag)
            return Interop;
        return std::nullopt;
    }

    std::uint64_t m_size = 0;
    TiffFileRead m_read;
    bool m_short = false;
    bool m_big = false;
    Tree m_tree;
    std::vector<std::uint64_t> m_seen;
    std::uint64_t m_total = 0;
};

// A directory that kept no entry is left out, and so is the pointer to it.
void dropEmpty(Tree& tree) {
    for (const Kind kind : {Interop, Exif, Gps}) {
        auto& d = tree.directories[kind];
        if (d && !d->empty())
            continue;
        d.reset();
        for (auto& parent : tree.directories)
            if (parent)
                std::erase_if(*parent, [kind](const Entry& e) { return e.points == kind; });
    }
}

std::size_t even(std::size_t n) {
    return n + (n & 1);
}

std::size_t directoryBytes(const std::vector<Entry>& entries) {
    std::size_t bytes = 2 + 12 * entries.size() + 4;
    for (const Entry& e : entries)
        if (e.value.size() > 4)
            bytes += even(e.value.size());
    return bytes;
}

// Writes the directories of tree (in the order of kinds, where present) into a classic TIFF of the
// given byte order, the first of them at file offset base + start; with a header, start is 8 and
// the header points at the first directory. Fills where with each directory's file offset.
// Nothing when a directory would reach past 4 GiB or holds more entries than a TIFF directory can.
std::vector<std::uint8_t> layOut(const Tree& tree, const std::vector<Kind>& kinds, bool bigEndian,
                                 std::uint64_t base, bool header,
                                 std::array<std::uint32_t, kKinds>& where) {
    const std::size_t start = header ? 8 : 0;
    std::size_t total = start;
    std::array<std::size_t, kKinds> local{};
    for (const Kind k : kinds) {
        if (tree.directories[k]->size() > 0xFFFF)
            return {};
        local[k] = total;
        total += directoryBytes(*tree.directories[k]);
    }
    if (base > 0xFFFFFFFFu - total)
        return {};
    for (const Kind k : kinds)
        where[k] = static_cast<std::uint32_t>(base + local[k]);

    std::vector<std::uint8_t> out(total, 0);
    const auto put = [&](std::size_t at, std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i)
            out[at + static_cast<std::size_t>(bigEndian ? size - 1 - i : i)] =
                static_cast<std::uint8_t>(v >> (8 * i));
    };
    if (header) {
        out[0] = out[1] = bigEndian ? 'M' : 'I';
        put(2, 42, 2);
        put(4, static_cast<std::uint32_t>(base + start), 4);
    }
    for (const Kind k : kinds) {
        const std::vector<Entry>& entries = *tree.directories[k];
        std::size_t at = local[k];
        std::size_t values = at + 2 + 12 * entries.size() + 4;
        put(at, static_cast<std::uint32_t>(entries.size()), 2);
        at += 2;
        for (const Entry& e : entries) {
            put(at, e.tag, 2);
            put(at + 2, e.type, 2);
            put(at + 4, e.count, 4);
            if (e.points) {
                put(at + 8, where[*e.points], 4);
            } else {
                std::size_t to = at + 8;
                if (e.value.size() > 4) {
                    put(at + 8, static_cast<std::uint32_t>(base + values), 4);
                    to = values;
                    values += even(e.value.size());
                }
                std::copy(e.value.begin(), e.value.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(to));
                const std::size_t unit = swapUnit(e.type);
                if (bigEndian != tree.bigEndian && unit > 1)
                    for (std::size_t i = 0; i + unit <= e.value.size(); i += unit)
                        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(to + i),
                                     out.begin() + static_cast<std::ptrdiff_t>(to + i + unit));
            }
            at += 12;
        }
        // The next-directory offset stays 0: these directories stand alone.
    }
    return out;
}

ByteSpan withoutExifHeader(ByteSpan exif) {
    static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, 6) == 0)
        return exif.subspan(sizeof kExifHeader);
    return exif;
}

}  // namespace

std::vector<std::uint8_t> exifFromTiff(ByteSpan file) {
    return exifFromTiff(file.size(), readerOf(file));
}

std::vector<std::uint8_t> exifFromTiff(std::uint64_t size, const TiffFileRead& read) {
    std::optional<Tree> tree = Reader(size, read).read();
    if (!tree)
        return {};
    dropEmpty(*tree);
    // An orientation alone is no EXIF: nearly every TIFF has one.
    const auto& main = *tree->directories[Main];
    if (std::all_of(main.begin(), main.end(),
                    [](const Entry& e) { return e.tag == kOrientationTag; }))
        return {};
    std::vector<Kind> kinds;
    for (const Kind k : {Main, Exif, Interop, Gps})
        if (tree->directories[k])
            kinds.push_back(k);
    std::array<std::uint32_t, kKinds> where{};
    return layOut(*tree, kinds, tree->bigEndian, 0, true, where);
}

TiffExif exifForTiff(ByteSpan exif, bool bigEndian, std::uint64_t at) {
    TiffExif result;
    std::optional<Tree> tree = Reader(withoutExifHeader(exif)).read();
    if (!tree)
        return result;
    if (auto& exifDirectory = tree->directories[Exif]) {
        std::erase_if(*exifDirectory, [](const Entry& e) {
            return std::find(kCompressedFileTags.begin(), kCompressedFileTags.end(), e.tag) !=
                   kCompressedFileTags.end();
        });
        tree->directories[Interop].reset();
    }
    dropEmpty(*tree);
    for (const Entry& e : *tree->directories[Main]) {
        if (!isDescriptive(e.tag, e.type))
            continue;
        // Text ends at its first NUL, as libtiff writes it.
        const auto* text = reinterpret_cast<const char*>(e.value.data());
        std::string s(text, std::find(text, text + e.value.size(), '\0'));
        if (!s.empty())
            result.text.emplace_back(e.tag, std::move(s));
    }
    std::vector<Kind> kinds;
    for (const Kind k : {Exif, Gps})
        if (tree->directories[k])
            kinds.push_back(k);
    if (kinds.empty())
        return result;
    std::array<std::uint32_t, kKinds> where{};
    result.directories = layOut(*tree, kinds, bigEndian, at, false, where);
    if (!result.directories.empty()) {
        result.exifOffset = tree->directories[Exif] ? where[Exif] : 0;
        result.gpsOffset = tree->directories[Gps] ? where[Gps] : 0;
    }
    return result;
}

}  // namespace zimg
