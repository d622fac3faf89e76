/*
 * Reads and rewrites the TIFF-structured EXIF block an image carries, and turns pixels to match
 * its orientation value. TiffReader reads integers in the byte order the block's header names.
 * tidyExif copies the block and walks the main directory and the EXIF, GPS and interoperability
 * directories it links to through ExifEditor: it resets orientation and pixel size in place, drops
 * the link to any next directory, and cuts the block after the last byte a kept directory uses.
 * exifForOutput starts from that tidied copy and uses ExifWriter to add or replace resolution,
 * pixel size and YCbCr positioning entries. ExifWriter appends new values and directories at the
 * end and returns the directory's new offset for the caller to store. settleCarried and tidyXmp
 * bring EXIF and XMP in line with pixels whose orientation counts as already applied.
 */
#include "core/exif.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <cstddef>
#include <cstring>
#include <string>

namespace zimg {

namespace {

// u16 and u32 check no bounds, so every caller first asks has for the bytes it reads.
struct TiffReader {
    ByteSpan bytes;
    bool bigEndian = false;

    bool has(std::size_t offset, std::size_t count) const
    {
        // The test is written as a subtraction after offset is known to fit, so it cannot wrap:
        // with size 10, offset 8 and count 4 it fails because 4 > 2.
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    std::uint16_t u16(std::size_t offset) const
    {
        const std::uint8_t* p = bytes.data() + offset;
        // In an "MM" block the high byte comes first; in an "II" block it comes last.
        return bigEndian ? std::uint16_t((p[0] << 8) | p[1]) : std::uint16_t((p[1] << 8) | p[0]);
    }
    std::uint32_t u32(std::size_t offset) const
    {
        const std::uint8_t* p = bytes.data() + offset;
        return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | p[3]
                         : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                               (std::uint32_t{p[1]} << 8) | p[0];
    }
};

}  // namespace

// Builds a new pixmap and copies each pixel into it from the source position the orientation maps
// it to. Values 1 and outside 2..8 leave the image unchanged and return Ok. Null pixel data is
// InvalidArgument. An allocation failure returns its status and leaves the image untouched.
Status applyExifOrientation(Pixmap& image, ExifOrientation orientation)
{
    if (orientation < 2 || orientation > 8)
        return Status::Ok;
    if (!image.data)
        return Status::InvalidArgument;

    // Orientations 5 to 8 swap the axes, so a 4x3 image under orientation 6 becomes 3 wide and 4
    // tall.
    const bool swapsAxes = orientation >= 5;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    Pixmap turned;
    if (const Status s = allocatePixmap(turned, swapsAxes ? h : w, swapsAxes ? w : h, image.format);
        s != Status::Ok)
        return s;
    // The palette and carried data go with the pixels. Resolution swaps along with the axes, since
    // the output's horizontal is the source's vertical.
    turned.palette = image.palette;
    copyCarried(image, turned);
    if (swapsAxes)
        std::swap(turned.resolution.x, turned.resolution.y);

    // Output pixel (x, y) comes from source (sx, sy), both linear in x and y; walking an output
    // row is then a fixed step through the source.
    struct Map {
        // How far the source column and row move for one step along output x or along output y; -1
        // walks backwards.
        int sxPerX, sxPerY, syPerX, syPerY;
        // The walk starts from the source's last column or last row rather than its first.
        bool sxFromRight, syFromBottom;
    };
    // Indexed by the orientation value. Entries 0 and 1 are never read, because those values
    // returned above.
    static constexpr Map kMaps[9] = {
        {}, {},
        {-1, 0, 0, 1, true, false},   // 2: mirrored left to right
        {-1, 0, 0, -1, true, true},   // 3: turned half round
        {1, 0, 0, -1, false, true},   // 4: mirrored top to bottom
        {0, 1, 1, 0, false, false},   // 5: transposed
        {0, 1, -1, 0, false, true},   // 6: turned a quarter clockwise
        {0, -1, -1, 0, true, true},   // 7: transversed
        {0, -1, 1, 0, true, false},   // 8: turned a quarter anticlockwise
    };
    const Map& m = kMaps[orientation];
    const auto bpp = static_cast<std::ptrdiff_t>(bytesPerPixel(image.format));
    const auto stride = static_cast<std::ptrdiff_t>(image.stride);
    // sx0 and sy0 are the source position of output pixel (0, 0).
    const std::ptrdiff_t sx0 = m.sxFromRight ? std::ptrdiff_t{w} - 1 : 0;
    const std::ptrdiff_t sy0 = m.syFromBottom ? std::ptrdiff_t{h} - 1 : 0;
    // The byte step through the source per output pixel. For orientation 6, sxPerX is 0 and syPerX
    // is -1, so stepX is -stride. Row y starts at source (y, h-1), so output row y is source
    // column y read from bottom to top.
    const std::ptrdiff_t stepX = m.sxPerX * bpp + m.syPerX * stride;
    for (std::uint32_t y = 0; y < turned.height; ++y) {
        const std::ptrdiff_t sx = sx0 + m.sxPerY * std::ptrdiff_t{y};
        const std::ptrdiff_t sy = sy0 + m.syPerY * std::ptrdiff_t{y};
        // Source rows are addressed through image.stride, which may exceed width times bpp; the
        // output uses turned.row.
        const std::uint8_t* src = image.data.get() + sy * stride + sx * bpp;
        std::uint8_t* dst = turned.row(y);
        for (std::uint32_t x = 0; x < turned.width; ++x, dst += bpp, src += stepX)
            std::memcpy(dst, src, static_cast<std::size_t>(bpp));
    }
    // Moving turned in releases the old pixel buffer.
    image = std::move(turned);
    return Status::Ok;
}

namespace {

// Pixel-size tags are only acted on in the EXIF directory (depth 1 in walk); resolution tags only
// in the main one.
constexpr std::uint16_t kPixelXTag = 0xA002;
constexpr std::uint16_t kXResolutionTag = 0x011A;
constexpr std::uint16_t kYResolutionTag = 0x011B;
constexpr std::uint16_t kResolutionUnitTag = 0x0128;
constexpr std::uint16_t kYCbCrPositioningTag = 0x0213;
// Type codes as entries store them; tiffTypeSize gives each type's byte size.
constexpr std::uint16_t kTiffTypeLong = 4;
constexpr std::uint16_t kTiffTypeRational = 5;
constexpr std::uint16_t kPixelYTag = 0xA003;

// Edits a copy of the block in place during a single walk. bytes is never resized, so the span
// that reader() builds stays valid while put writes through it.
struct ExifEditor {
    std::vector<std::uint8_t>& bytes;
    bool bigEndian = false;
    bool orientationApplied = false;
    std::uint32_t width = 0, height = 0;
    // Starts at 8 to cover the header. tidyExif cuts the block to this, so bytes past every kept
    // directory and value are dropped.
    std::size_t end = 8;  // one past the last byte a kept directory uses

    TiffReader reader() const { return {ByteSpan(bytes), bigEndian}; }
    void put(std::size_t at, std::uint32_t v, std::size_t size)
    {
        // Writes the low size bytes of v in the block's order; with v 1 and size 2, big-endian
        // gives 00 01.
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + (bigEndian ? size - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Walks one directory and the ones it points to; depth bounds the chain
    // IFD0 -> EXIF or GPS -> interoperability, so that no loop of offsets can run for ever.
    bool walk(std::size_t ifd, int depth)
    {
        const TiffReader r = reader();
        // Pointers are only followed from depth 0 and depth 1, so depth can reach 2 but no deeper,
        // even when offsets loop back.
        if (depth > 2 || !r.has(ifd, 2))
            return false;
        const std::size_t count = r.u16(ifd);
        // Each entry is 12 bytes and a 4-byte next-directory offset follows. A directory that does
        // not fit fails the walk, and tidyExif then returns nothing.
        if (!r.has(ifd + 2, count * 12 + 4))
            return false;
        end = std::max(end, ifd + 2 + count * 12 + 4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = ifd + 2 + i * 12;
            const std::uint16_t tag = r.u16(entry);
            const std::uint16_t type = r.u16(entry + 2);
            const std::uint32_t n = r.u32(entry + 4);
            // Computed in 64 bits so a huge count cannot wrap. Values of up to 4 bytes sit in the
            // entry's own field; larger ones must lie wholly inside the block. Unknown types have
            // size 0 and count as inline.
            const std::uint64_t size = std::uint64_t{tiffTypeSize(type)} * n;
            if (size > 4) {
                const std::uint32_t at = r.u32(entry + 8);
                if (!r.has(at, size))
                    return false;
                end = std::max<std::size_t>(end, at + size);
            }
            const bool pointer = (depth == 0 && (tag == kExifIfdTag || tag == kGpsIfdTag)) ||
                                 (depth == 1 && tag == kInteropIfdTag);
            // A pointer with another count or type stays as a plain entry and is not followed. A
            // bad directory behind a followed pointer fails the whole block.
            if (pointer && n == 1 && (type == 4 || type == 13) && !walk(r.u32(entry + 8), depth + 1))
                return false;
            // Set to 1 once the pixels are turned, so a reader will not turn them again.
            if (depth == 0 && tag == kOrientationTag && type == kTiffTypeShort && n == 1 &&
                orientationApplied)
                put(entry + 8, 1, 2);
            // A width such as 70000 does not fit a short entry, which is then left alone;
            // exifForOutput replaces it with a long.
            if (depth == 1 && (tag == kPixelXTag || tag == kPixelYTag) && n == 1 &&
                (type == kTiffTypeShort || type == 4)) {
                const std::uint32_t v = tag == kPixelXTag ? width : height;
                if (type == 4 || v <= 0xFFFF)
                    put(entry + 8, v, type == 4 ? 4 : 2);
            }
        }
        if (depth == 0)
            put(ifd + 2 + count * 12, 0, 4);  // no next directory: the thumbnail's is dropped
        return true;
    }
};

}  // namespace

// Returns a copy starting at the TIFF header, without any "Exif\0\0" prefix. It is empty when the
// byte-order mark, the 42 at offset 2 or any followed directory is malformed.
std::vector<std::uint8_t> tidyExif(ByteSpan exif, bool orientationApplied, std::uint32_t width,
                                   std::uint32_t height)
{
    static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, 6) == 0)
        exif = exif.subspan(sizeof kExifHeader);
    if (exif.size() < 8)
        return {};
    std::vector<std::uint8_t> bytes(exif.begin(), exif.end());
    ExifEditor editor{bytes};
    if (bytes[0] == 'M' && bytes[1] == 'M')
        editor.bigEndian = true;
    else if (bytes[0] != 'I' || bytes[1] != 'I')
        return {};
    editor.orientationApplied = orientationApplied;
    editor.width = width;
    editor.height = height;
    if (editor.reader().u16(2) != 42 || !editor.walk(editor.reader().u32(4), 0))
        return {};
    // Cuts the copy after the last directory or out-of-line value walk reached.
    bytes.resize(editor.end);
    return bytes;
}

namespace {

// The block's TIFF header, past the "Exif\0\0" one where it has it; null where it has none.
std::optional<TiffReader> tiffOf(ByteSpan exif)
{
    static constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, 6) == 0)
        exif = exif.subspan(sizeof kExifHeader);
    TiffReader tiff{exif};
    // has(0, 8) is tested first, so a short block is rejected before its first two bytes are
    // indexed.
    if (!tiff.has(0, 8) || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M')))
        return std::nullopt;
    tiff.bigEndian = exif[0] == 'M';
    if (tiff.u16(2) != 42)
        return std::nullopt;
    return tiff;
}

// Where the entry for tag lies in the directory at ifd; 0 where it has none or is cut short.
std::size_t findEntry(const TiffReader& tiff, std::size_t ifd, std::uint16_t tag)
{
    // 0 can mean "absent", because any real entry lies at ifd + 2 or later. The search stops at
    // the first entry that is cut short.
    if (!tiff.has(ifd, 2))
        return 0;
    const std::size_t count = tiff.u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        if (!tiff.has(entry, 12))
            return 0;
        if (tiff.u16(entry) == tag)
            return entry;
    }
    return 0;
}

}  // namespace

// Returns 1 when the header is invalid, the entry is missing, not a short, has count 0, or holds a
// value outside 1..8.
ExifOrientation readExifOrientation(ByteSpan exif)
{
    const std::optional<TiffReader> tiff = tiffOf(exif);
    if (!tiff)
        return 1;
    const std::size_t entry = findEntry(*tiff, tiff->u32(4), kOrientationTag);
    if (!entry || tiff->u16(entry + 2) != kTiffTypeShort || tiff->u32(entry + 4) < 1)
        return 1;
    // A short value lies in the first two bytes of the entry's field, in the block's order.
    const std::uint16_t value = tiff->u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
}

namespace {

// A rational's two numbers for v, exact for up to four decimals.
std::pair<std::uint32_t, std::uint32_t> rationalOf(double v)
{
    // Tries denominators 1, 10, 100 and so on up to 10000. 72 gives 72/1, 2.54 gives 254/100, and
    // 1/3 stops at 3333/10000. Negative values clamp to 0.
    std::uint32_t denominator = 1;
    while (denominator < 10000 && std::abs(v * denominator - std::round(v * denominator)) > 1e-6)
        denominator *= 10;
    const double numerator = std::round(v * denominator);
    return {static_cast<std::uint32_t>(std::clamp(numerator, 0.0, 4294967295.0)), denominator};
}

// One entry a directory is to hold: its value in numbers of its type (two per rational).
struct Wanted {
    std::uint16_t tag;
    std::uint16_t type;
    // Shorts and longs take one number each; a rational takes its numerator then its denominator.
    std::vector<std::uint32_t> numbers;
    bool keepExisting = false;  // an entry the directory has for the tag stays as it is
};

// Puts entries into the directories of a well-formed block: in place where the directory holds the
// tag in the same type and count, else in a copy of the directory at the end of the block, with
// its entries in order and the old one's bytes cleared.
struct ExifWriter {
    // append resizes bytes, so reader() builds a fresh span on each call instead of keeping one.
    std::vector<std::uint8_t>& bytes;
    bool bigEndian;

    TiffReader reader() const { return {ByteSpan(bytes), bigEndian}; }
    void put(std::size_t at, std::uint32_t v, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + (bigEndian ? size - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // The value of w in the file's byte order.
    std::vector<std::uint8_t> valueOf(const Wanted& w) const
    {
        // Bytes per number, not per unit: a rational is two 4-byte numbers.
        const std::size_t size = w.type == kTiffTypeShort ? 2 : 4;  // a rational is two longs
        std::vector<std::uint8_t> value(size * w.numbers.size());
        for (std::size_t n = 0; n < w.numbers.size(); ++n)
            for (std::size_t i = 0; i < size; ++i)
                value[n * size + (bigEndian ? size - 1 - i : i)] =
                    static_cast<std::uint8_t>(w.numbers[n] >> (8 * i));
        return value;
    }
    // Where value now lies, at the end of the block on an even offset.
    std::uint32_t append(const std::vector<std::uint8_t>& value)
    {
        // Keeps every appended value and directory on an even offset.
        if (bytes.size() % 2)
            bytes.push_back(0);
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return at;
    }

    // The directory's offset afterwards.
    std::size_t set(std::size_t ifd, const std::vector<Wanted>& wanted)
    {
        // Reads every entry and the next-directory link before anything is appended, since append
        // may move bytes.
        const std::size_t count = reader().u16(ifd);
        std::vector<std::array<std::uint8_t, 12>> entries(count);
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(entries[i].data(), bytes.data() + ifd + 2 + i * 12, 12);
        const std::uint32_t next = reader().u32(ifd + 2 + count * 12);
        bool grown = false;
        for (const Wanted& w : wanted) {
            const std::vector<std::uint8_t> value = valueOf(w);
            const auto units = static_cast<std::uint32_t>(
                w.type == kTiffTypeRational ? w.numbers.size() / 2 : w.numbers.size());
            std::size_t i = 0;
            // Entries are taken to be in ascending tag order. Inserting at the first larger tag
            // keeps that order.
            while (i < entries.size() && tagAt(entries[i]) < w.tag)
                ++i;
            const bool present = i < entries.size() && tagAt(entries[i]) == w.tag;
            if (present && w.keepExisting)
                continue;
            std::array<std::uint8_t, 12> entry{};
            // A value of its own (writers may let two entries share one) is written over.
            const auto sharing = [&](const std::array<std::uint8_t, 12>& e) {
                return fieldAt(e) == fieldAt(entries[i]) &&
                       tiffTypeSize(typeAt(e)) * std::uint64_t{countAt(e)} > 4;
            };
            // The value is overwritten where it lies only if it has the same type and count, lies
            // outside the entry, and no other entry points at the same offset. Inline values are
            // instead rebuilt into the entry below.
            if (present && typeAt(entries[i]) == w.type && countAt(entries[i]) == units &&
                value.size() > 4 && std::count_if(entries.begin(), entries.end(), sharing) == 1) {
                std::memcpy(bytes.data() + fieldAt(entries[i]), value.data(), value.size());
                continue;
            }
            putInto(entry, 0, w.tag, 2);
            putInto(entry, 2, w.type, 2);
            putInto(entry, 4, units, 4);
            if (value.size() <= 4)
                std::memcpy(entry.data() + 8, value.data(), value.size());
            else
                putInto(entry, 8, append(value), 4);
            if (present) {
                entries[i] = entry;
            } else {
                entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), entry);
                grown = true;
            }
        }
        std::size_t at = ifd;
        // An added entry means the directory no longer fits its place: 10 entries take 126 bytes,
        // 11 take 138. So the old bytes are zeroed and the directory is rewritten at the end.
        if (grown) {
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(ifd),
                      bytes.begin() + static_cast<std::ptrdiff_t>(ifd + 2 + count * 12 + 4), 0);
            at = append(std::vector<std::uint8_t>(2 + entries.size() * 12 + 4));
        }
        put(at, static_cast<std::uint32_t>(entries.size()), 2);
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::memcpy(bytes.data() + at + 2 + i * 12, entries[i].data(), 12);
        put(at + 2 + entries.size() * 12, next, 4);
        // When this differs from ifd, the caller must store it wherever the directory was pointed
        // at.
        return at;
    }

private:
    std::uint32_t read(const std::array<std::uint8_t, 12>& e, std::size_t at, std::size_t size) const
    {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
            v |= std::uint32_t{e[at + (bigEndian ? size - 1 - i : i)]} << (8 * i);
        return v;
    }
    std::uint16_t tagAt(const std::array<std::uint8_t, 12>& e) const
    {
        return static_cast<std::uint16_t>(read(e, 0, 2));
    }
    std::uint16_t typeAt(const std::array<std::uint8_t, 12>& e) const
    {
        return static_cast<std::uint16_t>(read(e, 2, 2));
    }
    std::uint32_t countAt(const std::array<std::uint8_t, 12>& e) const { return read(e, 4, 4); }
    std::uint32_t fieldAt(const std::array<std::uint8_t, 12>& e) const { return read(e, 8, 4); }
    void putInto(std::array<std::uint8_t, 12>& e, std::size_t at, std::uint32_t v, std::size_t size) const
    {
        for (std::size_t i = 0; i < size; ++i)
            e[at + (bigEndian ? size - 1 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

}  // namespace

// Reads only the main directory. A missing unit counts as 2, inches. Unit 1 gives an aspect ratio
// only. Any other unit, or a missing or non-positive value, gives an empty resolution.
Resolution readExifResolution(ByteSpan exif)
{
    const std::optional<TiffReader> tiff = tiffOf(exif);
    if (!tiff)
        return {};
    const std::size_t ifd = tiff->u32(4);
    const auto rational = [&](std::uint16_t tag) {
        const std::size_t entry = findEntry(*tiff, ifd, tag);
        if (!entry || tiff->u16(entry + 2) != kTiffTypeRational || tiff->u32(entry + 4) < 1)
            return 0.0;
        const std::size_t at = tiff->u32(entry + 8);
        // A value cut short or with a zero denominator reads as 0, which empties the result below.
        if (!tiff->has(at, 8) || tiff->u32(at + 4) == 0)
            return 0.0;
        return double(tiff->u32(at)) / tiff->u32(at + 4);
    };
    const double x = rational(kXResolutionTag);
    const double y = rational(kYResolutionTag);
    std::uint16_t unit = 2;
    if (const std::size_t entry = findEntry(*tiff, ifd, kResolutionUnitTag);
        entry && tiff->u16(entry + 2) == kTiffTypeShort)
        unit = tiff->u16(entry + 8);
    if (!(x > 0 && y > 0))
        return {};
    if (unit == 1)
        return Resolution::aspect(x, y);
    if (unit != 2 && unit != 3)
        return {};
    return {x, y, unit == 2 ? Resolution::Unit::Inch : Resolution::Unit::Centimetre};
}

// Takes resolution from EXIF only when the image recorded none. It then marks orientation as 1 in
// both EXIF and XMP, so the blocks describe pixels taken as already upright.
void settleCarried(Pixmap& image)
{
    if (!image.resolution.recorded())
        image.resolution = readExifResolution(image.exif);
    if (!image.exif.empty())
        image.exif = tidyExif(image.exif, true, image.width, image.height);
    if (!image.xmp.empty())
        image.xmp = tidyXmp(image.xmp, true);
}

// Returns nothing when tidyExif rejects the block. Otherwise it sets pixel size in the EXIF
// directory and, when given, resolution in the main one; a JPEG also gets YCbCr positioning if
// absent.
std::vector<std::uint8_t> exifForOutput(ByteSpan exif, std::uint32_t width, std::uint32_t height,
                                        const Resolution* resolution, bool jpeg)
{
    std::vector<std::uint8_t> bytes = tidyExif(exif, false, width, height);
    if (bytes.empty())
        return bytes;
    ExifWriter writer{bytes, bytes[0] == 'M'};
    const std::size_t ifd0 = writer.reader().u32(4);
    // The EXIF directory first, as the main one points at it. tidyExif has set the pixel size
    // where the block holds it, unless a short cannot hold it.
    const std::size_t pointer = findEntry(writer.reader(), ifd0, kExifIfdTag);
    const std::uint16_t pointerType = pointer ? writer.reader().u16(pointer + 2) : 0;
    // The same pointer types and count that walk follows; other pointers leave the EXIF directory
    // unedited.
    if ((pointerType == kTiffTypeLong || pointerType == 13) && writer.reader().u32(pointer + 4) == 1) {
        const std::size_t ifd = writer.reader().u32(pointer + 8);
        // An existing entry is kept when the size fits a short, because tidyExif has already
        // written it. A larger size replaces the entry with a long, and a missing one is added as
        // a long.
        const std::vector<Wanted> size = {
            {kPixelXTag, kTiffTypeLong, {width}, width <= 0xFFFF},
            {kPixelXTag + 1, kTiffTypeLong, {height}, height <= 0xFFFF},
        };
        if (const std::size_t moved = writer.set(ifd, size); moved != ifd)
            writer.put(pointer + 8, static_cast<std::uint32_t>(moved), 4);
    }
    std::vector<Wanted> main;
    if (resolution && resolution->recorded()) {
        const auto [xn, xd] = rationalOf(resolution->x);
        const auto [yn, yd] = rationalOf(resolution->y);
        // A resolution in neither inches nor centimetres is stored as unit 1, an aspect ratio.
        const std::uint32_t unit = resolution->unit == Resolution::Unit::Inch         ? 2
                                   : resolution->unit == Resolution::Unit::Centimetre ? 3
                                                                                      : 1;
        main.push_back({kXResolutionTag, kTiffTypeRational, {xn, xd}});
        main.push_back({kYResolutionTag, kTiffTypeRational, {yn, yd}});
        main.push_back({kResolutionUnitTag, kTiffTypeShort, {unit}});
    }
    if (jpeg)
        main.push_back({kYCbCrPositioningTag, kTiffTypeShort, {1}, true});
    // The main directory may move, so the header's offset at 4 is rewritten with its new place.
    writer.put(4, static_cast<std::uint32_t>(writer.set(ifd0, main)), 4);
    return bytes;
}

// Edits the XMP text without parsing it.
std::vector<std::uint8_t> tidyXmp(ByteSpan xmp, bool orientationApplied)
{
    std::string text(xmp.begin(), xmp.end());
    if (orientationApplied) {
        // Both spellings XMP allows: an attribute and an element.
        for (const char* open : {"tiff:Orientation=\"", "<tiff:Orientation>"}) {
            // Searching again from at + 1 finds every occurrence of each spelling.
            for (std::size_t at = text.find(open); at != std::string::npos;
                 at = text.find(open, at + 1)) {
                const std::size_t value = at + std::strlen(open);
                const std::size_t stop = text.find_first_not_of("0123456789", value);
                // Replaces the whole digit run, so "6" becomes "1". Digits that run to the end of
                // the text, or no digits at all, leave the text unchanged.
                if (stop != std::string::npos && stop > value)
                    text.replace(value, stop - value, "1");
            }
        }
    }
    return {text.begin(), text.end()};
}

// Unknown types return 0, so walk treats their values as inline and checks no offset for them.
std::size_t tiffTypeSize(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: return 4;          // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

}  // namespace zimg
