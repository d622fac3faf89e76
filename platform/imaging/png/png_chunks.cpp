/*
 * Measures and walks a PNG file's chunks before anything is decoded. filteredSize works out from
 * the header how many bytes of filtered rows the picture needs, and idatFitsTheImage and
 * walkChunks turn that into the same cap on compressed image data. plainImageData walks a file
 * held in memory and returns its IDAT bodies only when every checksum holds and the layout is
 * simple. walkChunks makes the same checks over bytes read in pieces, releases what it has passed,
 * and records the IDAT and carried chunk positions in a ChunkWalk. belongsBeforeImageData and
 * isCarriedChunk are the name lists both walks consult.
 */
#include "png/png_chunks.h"

#include "core/byte_order.h"

#include <algorithm>
#include <cstring>

#include <libdeflate.h>

namespace zimg {

std::uint64_t filteredSize(const spng_ihdr& ihdr, std::uint64_t& rows)
{
    // Channels per colour type: grey 1, truecolour 3, indexed 1, grey with alpha 2, RGBA 4. Types
    // 1 and 5 give 0, and any type past 6 counts as 4 channels.
    static constexpr std::uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t bitsPerPixel =
        std::uint64_t{ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4u} * ihdr.bit_depth;
    auto pass = [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
        if (w == 0 || h == 0)
            return 0;
        rows += h;
        // Each row is its bytes, rounded up, plus one filter byte. For example, an 8-bit RGB row
        // 10 pixels wide is 240 bits, so (240 + 7) / 8 = 30 bytes, plus 1 = 31 per row.
        return h * (1 + (w * bitsPerPixel + 7) / 8);
    };
    const std::uint64_t w = ihdr.width, h = ihdr.height;
    rows = 0;
    if (ihdr.interlace_method == 0)
        return pass(w, h);
    // Adam7: start column/row and step of each of the seven passes.
    static constexpr std::uint8_t kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    static constexpr std::uint8_t kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    std::uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        // Counts the columns start, start + step, and so on below w. For example, with w = 10 the
        // second pass gives (10 - 4 + 7) / 8 = 1, which is column 4. An empty pass adds no rows to
        // the count.
        const std::uint64_t pw = w > kStart[p][0] ? (w - kStart[p][0] + kStep[p][0] - 1) / kStep[p][0] : 0;
        const std::uint64_t ph = h > kStart[p][1] ? (h - kStart[p][1] + kStep[p][1] - 1) / kStep[p][1] : 0;
        total += pass(pw, ph);
    }
    return total;
}

bool idatFitsTheImage(ByteSpan data, const spng_ihdr& ihdr)
{
    std::uint64_t rows = 0;
    const std::uint64_t raw = filteredSize(ihdr, rows);
    const std::uint64_t allowed = raw + raw / 4 + (raw / 65535 + 1) * 5 + rows * 8 + 6 + kIdatSlack;
    std::uint64_t idat = 0;
    // Skips the 8-byte signature. A length is added to the IDAT total before it is checked against
    // the data, so the declared size of a truncated IDAT still counts.
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::uint64_t length = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                                     std::uint64_t{data[at + 2]} << 8 | data[at + 3];
        if (std::memcmp(data.data() + at + 4, "IDAT", 4) == 0)
            idat += length;
        else if (std::memcmp(data.data() + at + 4, "IEND", 4) == 0)
            break;
        if (length > data.size() - at - 12)
            break;
        at += 12 + static_cast<std::size_t>(length);
    }
    return idat <= allowed;
}

bool belongsBeforeImageData(const std::uint8_t* type)
{
    static constexpr const char* kBefore[] = {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "bKGD", "hIST",
                                              "tRNS", "pHYs", "sPLT", "oFFs", "pCAL", "sCAL", "cICP"};
    for (const char* name : kBefore)
        if (std::memcmp(type, name, 4) == 0)
            return true;
    return false;
}

std::vector<ByteSpan> plainImageData(ByteSpan data)
{
    std::vector<ByteSpan> parts;
    // inImageData holds while inside the IDAT run. afterImageData is set once an ancillary chunk
    // has followed that run, so any further IDAT makes the file not plain.
    bool inImageData = false;
    bool afterImageData = false;
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::uint32_t length = be32(data.data() + at);
        // Rejects lengths above 2^31 - 1 and any body that, with its CRC, runs past the data.
        if (length > 0x7FFFFFFFu || length > data.size() - at - 12)
            return {};
        const std::uint8_t* type = data.data() + at + 4;
        const std::uint32_t stored = be32(type + 4 + length);
        if (static_cast<std::uint32_t>(libdeflate_crc32(0, type, 4 + std::size_t{length})) != stored)
            return {};
        if (std::memcmp(type, "IEND", 4) == 0)
            return inImageData || afterImageData ? parts : std::vector<ByteSpan>{};
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterImageData)
                return {};  // image data split by other chunks
            parts.emplace_back(type + 4, length);
            inImageData = true;
        } else if (inImageData || afterImageData) {
            // Bit 5 of the first type byte (a lowercase letter) marks a chunk as ancillary.
            const bool ancillary = (type[0] & 0x20) != 0;
            if (!ancillary || belongsBeforeImageData(type))
                return {};
            inImageData = false;
            afterImageData = true;
        }
        at += 12 + std::size_t{length};
    }
    // Data that runs out before IEND is not plain.
    return {};
}

bool isCarriedChunk(const std::uint8_t* type)
{
    for (const char* name : {"gAMA", "cHRM", "sRGB", "pHYs", "eXIf", "iTXt"})
        if (std::memcmp(type, name, 4) == 0)
            return true;
    return false;
}

Status walkChunks(SourceBytes& bytes, const Limits& limits, ChunkWalk& walk)
{
    const std::uint64_t size = bytes.size();
    std::uint64_t idatBytes = 0;
    std::uint64_t allowed = 0;
    bool inImageData = false, afterImageData = false;
    for (std::uint64_t at = 8;;) {
        if (at + 12 > size)
            return Status::CorruptData;
        const ByteSpan head = bytes.read(at, 8);
        if (head.size() < 8)
            return Status::CorruptData;
        const std::uint32_t length = be32(head.data());
        if (length > 0x7FFFFFFFu || length > size - at - 12)
            return Status::CorruptData;
        std::uint8_t type[4];
        std::memcpy(type, head.data() + 4, 4);
        const auto is = [&type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        const bool critical = (type[0] & 0x20) == 0;
        // IHDR must be the first chunk and only the first. Any critical chunk other than IHDR,
        // PLTE, IDAT and IEND refuses the file.
        if ((at == 8) != is("IHDR") || (critical && !is("IHDR") && !is("PLTE") &&
                                        !is("IDAT") && !is("IEND")))
            return Status::CorruptData;
        if (at == 8) {
            const ByteSpan body = bytes.read(at + 8, 13);
            if (length != 13 || body.size() != 13)
                return Status::CorruptData;
            spng_ihdr ihdr{};
            ihdr.width = be32(body.data());
            ihdr.height = be32(body.data() + 4);
            ihdr.bit_depth = body[8];
            ihdr.color_type = body[9];
            ihdr.interlace_method = body[12];
            if (const Status s = checkDimensions(ihdr.width, ihdr.height, limits); s != Status::Ok)
                return s;
            std::uint64_t rows = 0;
            const std::uint64_t raw = filteredSize(ihdr, rows);
            // Set while reading the first chunk, so the cap is known before any IDAT can arrive.
            allowed = raw + raw / 4 + (raw / 65535 + 1) * 5 + rows * 8 + 6 + kIdatSlack;
        }
        if (is("IDAT")) {
            idatBytes += length;
            // The cap is checked from the chunk header alone, so excess image data is refused
            // before its body is read.
            if (idatBytes > allowed)
                return Status::CorruptData;
            if (afterImageData)
                walk.plain = false;  // image data split by other chunks
            if (!inImageData && !afterImageData)
                walk.firstIdat = at;
            walk.imageData.push_back({at + 8, length});
            inImageData = true;
        } else if (!is("IEND") && (inImageData || afterImageData)) {
            if (critical || belongsBeforeImageData(type))
                walk.plain = false;
            inImageData = false;
            afterImageData = true;
        }
        std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, type, 4));
        for (std::uint64_t done = 0; done < length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kInputPiece));
            const ByteSpan piece = bytes.read(at + 8 + done, want);
            if (piece.size() < want)
                return Status::CorruptData;
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, piece.data(), piece.size()));
            done += want;
            // Releases everything behind each piece, so about one piece of the file is held at a
            // time.
            bytes.release(0, at + 8 + done);  // what the header needs is read again later
        }
        const ByteSpan stored = bytes.read(at + 8 + length, 4);
        if (stored.size() < 4)
            return Status::CorruptData;
        // A wrong checksum does not refuse the file here; it only marks it not plain, leaving the
        // verdict to the whole decoder.
        if (be32(stored.data()) != crc)
            walk.plain = false;
        if (isCarriedChunk(type))
            walk.carried.push_back({at, length});
        at += 12 + std::uint64_t{length};
        if (is("IEND")) {
            if (walk.imageData.empty())
                return Status::CorruptData;
            // end lies just past IEND's CRC.
            walk.end = at;
            return Status::Ok;
        }
    }
}

}  // namespace zimg
