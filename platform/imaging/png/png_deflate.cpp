#include "png/png_deflate.h"

#include "png/deflate_join.h"
#include "core/page_memory.h"
#include "core/parallel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

namespace zimg {

namespace {

// How the rows are deflated, chosen by measuring photos, screenshots, line art and text against
// what common tools write by default (zlib level 6, on the same filtered rows). The image data is
// cut into pieces of whole rows (see kPieceBytes), and each piece is deflated one of two ways:
// - zlib's run-length strategy (matches at distance 1 only). On photos the filters have already
//   turned most of what is predictable into zeros and small values, so Huffman coding does nearly
//   all the work: they come out 2 to 7 % smaller than zlib's default, in a tenth of its time,
//   where a match search finds short, distant matches that cost more than the literals they
//   replace.
// - libdeflate's match search, for pictures with repeated detail (flat art, logos, screenshots,
//   text), where run lengths alone lose up to 6 %, and a fifth on palette rows. At level 6 it
//   comes out within 0.6 % of zlib's default, in a third to a half of its time; level 7 is 1 to
//   3 % smaller and takes about twice as long.
// A piece takes the match search where it makes the piece's first kTrialBytes smaller than run
// lengths do (at kTrialLevel); otherwise the run lengths go on from there. A piece no larger than
// the trial keeps the smaller of the two. The match search then runs at level 7 on pictures up to
// kStreamBytes, where the cut into pieces costs most (up to 0.4 % on small flat art) and the time
// is a few milliseconds, and at level 6 on larger ones, where level 7 cost 30 % more of the whole
// conversion for 0.7 % (fallenleaf). Over whole pictures the result is at or below zlib's default
// on everything measured: 2 to 9 % below on photos and text, 0.5 to 2 % on flat art. Palette
// rows always take the match search at level 7: level 6 lost up to 1.7 % to zlib's default there.
constexpr int kTrialLevel = 6;
constexpr std::size_t kTrialBytes = std::size_t{32} << 10;

// The smallest images also try their rows unfiltered: icons and other flat art often deflate
// better so, their repeats intact (emblemdebian, 64 x 64: 1.6 KB instead of 2.1).
constexpr std::size_t kTryUnfilteredBytes = std::size_t{256} << 10;

// Below this many bytes of filtered rows the picture is held whole by the caller (see
// pngImageDataStreams); larger ones may stream.
constexpr std::size_t kStreamBytes = std::size_t{4} << 20;

// Other zlib streams of the file (an ICC profile, text) are small: libdeflate's default level.
constexpr int kOtherStreamLevel = 6;

// Image data is written in IDAT chunks of this size; any size is valid, this one keeps the chunk
// count small without making a reader hold large chunks.
constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;

// From this many bytes of filtered rows on, where there are two cores, both filter and deflate
// pieces of the image, a few ahead of the one being written. Below it, starting a thread (and its
// own compressor state) costs more than it saves.
constexpr std::size_t kParallelBytes = std::size_t{512} << 10;
constexpr std::size_t kPiecesInFlight = 4;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Collects compressed bytes and writes them out as IDAT chunks of kIdatChunkBytes.
class IdatSink {
public:
    explicit IdatSink(PngChunkWriter& writer)
        : m_writer(writer),
          m_buffer(std::make_unique_for_overwrite<std::uint8_t[]>(kIdatChunkBytes))
    {
    }

    void put(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            const std::size_t take = std::min(size, kIdatChunkBytes - m_used);
            std::memcpy(m_buffer.get() + m_used, data, take);
            data += take;
            size -= take;
            m_used += take;
            if (m_used == kIdatChunkBytes)
                flush();
        }
    }

    void flush()
    {
        if (m_used > 0)
            m_writer.chunk("IDAT", m_buffer.get(), m_used);
        m_used = 0;
    }

private:
    PngChunkWriter& m_writer;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_used = 0;
};

// The working state of zlib and libdeflate is a few hundred KiB each, allocated and cleared on
// every use; on a small image that costs more than the compression itself (fresh pages from the
// system each time). Each thread keeps the state it last used and resets it instead.
struct CachedZStream {
    z_stream stream{};
    bool ready = false;
    CachedZStream() = default;
    CachedZStream(const CachedZStream&) = delete;
    CachedZStream& operator=(const CachedZStream&) = delete;
    ~CachedZStream()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

// The calling thread's zlib stream with the run-length strategy, reset, in stream.
Status runLengthStream(z_stream*& stream)
{
    thread_local CachedZStream cached;
    if (cached.ready) {
        if (deflateReset(&cached.stream) == Z_OK) {
            stream = &cached.stream;
            return Status::Ok;
        }
        deflateEnd(&cached.stream);
        cached.ready = false;
    }
    // memLevel 9: larger blocks, each with its own Huffman tables, pay off slightly here.
    // A raw stream, with the zlib header and checksum added here: libdeflate's checksum is
    // several times faster than zlib's own.
    cached.stream = z_stream{};
    const int err = deflateInit2(&cached.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
    if (err != Z_OK)
        return err == Z_MEM_ERROR ? Status::OutOfMemory : Status::InvalidArgument;
    cached.ready = true;
    stream = &cached.stream;
    return Status::Ok;
}

// Deflate with a 32 KiB window, no dictionary, "fast" compression level.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

libdeflate_compressor* cachedCompressor(int level)
{
    thread_local Compressor compressors[13];
    if (level < 0 || level > 12)
        return nullptr;
    Compressor& slot = compressors[level];
    if (!slot)
        slot.reset(libdeflate_alloc_compressor(level));
    return slot.get();
}

// Filtering pieces of rows, each on whichever thread is free: each slot of the work (see
// runInOrder) has a source of rows and a filterer of its own, the first slot the caller's. Each
// row's filter depends only on that row and the one above it, so the pieces come out as one pass
// over the image gives them.
class PieceFilterers {
public:
    // Slots for `slots` pieces at once; fewer where memory runs out.
    PieceFilterers(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                  std::size_t slots)
        : m_rowBytes(rowBytes)
    {
        m_slots.push_back({&rows, &filterer});
        try {
            m_slots.reserve(slots);
            for (std::size_t i = 1; i < slots; ++i) {
                m_ownedRows.push_back(rows.another());
                m_ownedFilterers.push_back(std::make_unique<PngRowFilterer>(filterer));
                m_slots.push_back({m_ownedRows.back().get(), m_ownedFilterers.back().get()});
            }
        } catch (const std::bad_alloc&) {
            m_slots.resize(std::min(m_ownedRows.size(), m_ownedFilterers.size()) + 1);
        }
    }

    std::size_t slots() const { return m_slots.size(); }

    // Filters rows [first, last) into out with the slot's own state; a slot that goes on where
    // it stopped does not fetch the row above again.
    void filter(std::size_t slot, std::uint32_t first, std::uint32_t last, std::uint8_t* out)
    {
        Slot& s = m_slots[slot];
        if (first == 0 || s.next != first)
            s.prev = first == 0 ? nullptr : s.rows->row(first - 1);
        filterPngRows(*s.rows, *s.filterer, m_rowBytes, first, last, s.prev, out);
        s.next = last;
    }

private:
    struct Slot {
        PngRowSource* rows;
        PngRowFilterer* filterer;
        const std::uint8_t* prev = nullptr;
        std::uint32_t next = 0;
    };
    std::size_t m_rowBytes;
    std::vector<std::unique_ptr<PngRowSource>> m_ownedRows;
    std::vector<std::unique_ptr<PngRowFilterer>> m_ownedFilterers;
    std::vector<Slot> m_slots;
};

// The pieces in flight at once for this many bytes of filtered rows.
std::size_t piecesInFlight(std::uint64_t filteredBytes)
{
    return pictureThreads() > 1 && filteredBytes >= kParallelBytes ? kPiecesInFlight : 1;
}

// The image data is cut into pieces of whole rows, about kPieceBytes of filtered rows each, and
// each piece is filtered and deflated on its own by whichever thread is free, as pigz does: a
// piece ends on a byte boundary (a sync flush, or a libdeflate stream unfinished the same way,
// see deflate_join.h; the last piece a final block), so the pieces joined in order are one
// deflate stream. The cut depends on the image alone, never on the threads, so one thread writes
// the same bytes as two. A piece starts with no history, which loses the matches that would
// reach back across the cut, and each cut costs a block's Huffman tables and the few bytes of the
// flush: 0.1 to 0.2 % of the output on photos and logos. Palette rows, whose repeats reach
// further, are cut in larger pieces (0.4 % on a flat logo, against 1.8 % at the smaller size);
// larger pieces save little more and hold more memory in flight.
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;
constexpr std::size_t kPalettePieceBytes = std::size_t{2} << 20;

// How the pieces of a picture are deflated.
struct DeflateWay {
    bool trial;      // each piece the way its first bytes find smaller; else the match search
    int matchLevel;  // libdeflate's level for the match search
    std::size_t pieceBytes;
};

constexpr DeflateWay kPaletteWay{false, 7, kPalettePieceBytes};

// The way for filtered rows, filteredBytes in all.
DeflateWay filteredWay(std::uint64_t filteredBytes)
{
    return {true, filteredBytes <= kStreamBytes ? 7 : 6, kPieceBytes};
}

DeflateWay wayFor(std::size_t rowBytes, std::uint32_t height, bool paletteRows)
{
    return paletteRows ? kPaletteWay : filteredWay(std::uint64_t{rowBytes + 1} * height);
}

std::uint32_t rowsPerPiece(std::size_t rowBytes, std::uint32_t height, const DeflateWay& way)
{
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>(way.pieceBytes / (rowBytes + 1), 1, height));
}

// A piece of the image data and what it takes to make one, one for each piece in flight.
struct Piece {
    std::vector<std::uint8_t> filtered;  // the piece's rows, filtered
    std::vector<std::uint8_t> bytes;     // the piece deflated: bytes[0, size)
    std::vector<std::uint8_t> spare;     // the other way's bytes while both are tried
    std::size_t size = 0;
    std::uint32_t adler = 1;  // of the filtered rows
    std::size_t filteredBytes = 0;
    Status status = Status::Ok;
};

// Feeds data to stream, a run-length stream, writing into out from used on, growing it as
// needed; flush is zlib's for the end of data. Returns the bytes in out; 0 on failure, with
// status set.
std::size_t feedRuns(z_stream* stream, const std::uint8_t* data, std::size_t size, int flush,
                     std::vector<std::uint8_t>& out, std::size_t used, Status& status)
{
    // zlib counts in unsigned int; a larger piece (a row of over 4 GiB) goes in several steps.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    do {
        const std::size_t step = std::min(size, kStep);
        const int stepFlush = step < size ? Z_NO_FLUSH : flush;
        stream->next_in = const_cast<std::uint8_t*>(data);
        stream->avail_in = static_cast<uInt>(step);
        for (bool done = false; !done;) {
            if (out.size() - used < 64)
                out.resize(std::max<std::size_t>(out.size() * 2, 64 << 10));
            const std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
            stream->next_out = out.data() + used;
            stream->avail_out = static_cast<uInt>(room);
            const int err = deflate(stream, stepFlush);
            if (err == Z_STREAM_ERROR) {
                status = Status::InvalidArgument;
                return 0;
            }
            used += room - stream->avail_out;
            // zlib is done once it leaves room unused, or for the final block once it says so.
            done = stream->avail_out > 0 && (stepFlush != Z_FINISH || err == Z_STREAM_END);
        }
        data += step;
        size -= step;
    } while (size > 0);
    return used;
}

// How a stream ends: in a final block, or as a sync flush leaves it where more pieces follow.
int endFlush(bool final)
{
    return final ? Z_FINISH : Z_SYNC_FLUSH;
}

// Deflates data with libdeflate's match search at level into out, grown as needed, ending in a
// final block or as a sync flush leaves a stream. Returns the bytes written; 0 on failure, with
// status set.
std::size_t deflateMatches(int level, const std::uint8_t* data, std::size_t size, bool final,
                           std::vector<std::uint8_t>& out, Status& status)
{
    libdeflate_compressor* compressor = cachedCompressor(level);
    if (!compressor) {
        status = Status::OutOfMemory;
        return 0;
    }
    const std::size_t bound =
        libdeflate_deflate_compress_bound(compressor, size) + kDeflateUnfinishRoom;
    if (out.size() < bound)
        out.resize(bound);
    std::size_t used = libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
    if (used > 0 && !final)
        used = unfinishDeflateStream(out.data(), used);
    if (used == 0)
        status = Status::InvalidArgument;  // within the bound, neither can fail
    return used;
}

// Deflates the piece's size filtered bytes into piece.bytes, the way that suits them; returns
// the bytes written, 0 on failure.
std::size_t deflatePiece(Piece& piece, std::size_t size, bool final, const DeflateWay& way)
{
    const std::uint8_t* data = piece.filtered.data();
    if (!way.trial)
        return deflateMatches(way.matchLevel, data, size, final, piece.bytes, piece.status);
    // The run-length trial ends in a sync flush, and goes on to the rest of the piece if it wins.
    z_stream* stream = nullptr;
    piece.status = runLengthStream(stream);
    if (piece.status != Status::Ok)
        return 0;
    const std::size_t trial = std::min(size, kTrialBytes);
    const bool whole = trial == size;
    const std::size_t runs = feedRuns(stream, data, trial, endFlush(whole && final), piece.bytes,
                                      0, piece.status);
    if (runs == 0)
        return 0;
    const std::size_t matches =
        deflateMatches(kTrialLevel, data, trial, whole && final, piece.spare, piece.status);
    if (matches == 0)
        return 0;
    if (matches < runs) {
        if (!whole)
            return deflateMatches(way.matchLevel, data, size, final, piece.bytes, piece.status);
        piece.bytes.swap(piece.spare);
        return matches;
    }
    if (whole)
        return runs;
    return feedRuns(stream, data + trial, size - trial, endFlush(final), piece.bytes, runs,
                    piece.status);
}

// Makes piece of rows [first, last): filterRows(first, last, out) filters them into out.
// final: the last piece of the image.
template <typename FilterRows>
bool makePiece(Piece& piece, std::uint32_t first, std::uint32_t last, std::size_t filteredRow,
               bool final, const DeflateWay& way, FilterRows&& filterRows)
{
    piece.size = 0;
    piece.status = Status::Ok;
    try {
        const std::size_t size = filteredRow * (last - first);
        if (piece.filtered.size() < size)
            piece.filtered.resize(size);
        filterRows(first, last, piece.filtered.data());
        piece.adler = libdeflate_adler32(1, piece.filtered.data(), size);
        piece.filteredBytes = size;
        piece.size = deflatePiece(piece, size, final, way);
    } catch (const std::bad_alloc&) {
        piece.status = Status::OutOfMemory;
    }
    return piece.status == Status::Ok;
}

// Joins the pieces, in order, into one zlib stream in IDAT chunks: the header, each piece's bytes
// as they are, and the checksum of the whole.
class PieceJoiner {
public:
    explicit PieceJoiner(PngChunkWriter& writer) : m_sink(writer) {}

    void add(const Piece& piece, bool last)
    {
        if (!m_started)
            m_sink.put(kZlibHeader, sizeof kZlibHeader);
        m_started = true;
        m_sink.put(piece.bytes.data(), piece.size);
        // Only the length's remainder by 65521 (Adler-32's modulus) counts, which also keeps it
        // within z_off_t, 32 bits on Windows.
        m_adler = static_cast<std::uint32_t>(adler32_combine(
            m_adler, piece.adler, static_cast<z_off_t>(piece.filteredBytes % 65521)));
        if (last) {
            std::uint8_t trailer[4];
            putPngUint32(trailer, m_adler);
            m_sink.put(trailer, sizeof trailer);
            m_sink.flush();
        }
    }

private:
    IdatSink m_sink;
    std::uint32_t m_adler = 1;
    bool m_started = false;
};

// The image, in memory: its pieces are made on both threads and written out in order.
Status writePieces(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                   std::uint32_t height, const DeflateWay& way, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    PieceFilterers filterers(rows, filterer, rowBytes,
                            piecesInFlight(std::uint64_t{filteredRow} * height));
    const std::uint32_t pieceRows = rowsPerPiece(rowBytes, height, way);
    const std::size_t pieceCount = (std::size_t{height} + pieceRows - 1) / pieceRows;
    std::vector<Piece> pieces(filterers.slots());
    PieceJoiner joiner(writer);
    Status status = Status::Ok;
    runInOrder(
        pieceCount, pieces.size(),
        [&](std::size_t index, std::size_t slot) {
            const auto first = static_cast<std::uint32_t>(index * pieceRows);
            const std::uint32_t last = std::min(height, first + pieceRows);
            return makePiece(pieces[slot], first, last, filteredRow, last == height, way,
                             [&](std::uint32_t a, std::uint32_t b, std::uint8_t* out) {
                                 filterers.filter(slot, a, b, out);
                             });
        },
        [&](std::size_t index, std::size_t slot) {
            joiner.add(pieces[slot], index + 1 == pieceCount);
            return writer.ok();
        });
    if (!writer.ok())
        return Status::CannotWrite;
    for (const Piece& piece : pieces)
        if (piece.status != Status::Ok)
            status = piece.status;
    return status;
}

// The smallest images: as one piece, both with the rows filtered and unfiltered, the smaller
// kept.
Status writeSmallestImageData(PngRowSource& rows, PngRowFilterer& filterer,
                              std::size_t rowBytes, std::uint32_t height, PngChunkWriter& writer)
{
    const DeflateWay way = filteredWay(std::uint64_t{rowBytes + 1} * height);
    PngRowFilterer none(rowBytes, 1, false);
    Piece tried[2];
    PngRowFilterer* filterers[2] = {&filterer, &none};
    for (int i = 0; i < 2; ++i) {
        const auto filterRows = [&](std::uint32_t a, std::uint32_t b, std::uint8_t* out) {
            const std::uint8_t* prev = nullptr;
            filterPngRows(rows, *filterers[i], rowBytes, a, b, prev, out);
        };
        if (!makePiece(tried[i], 0, height, rowBytes + 1, true, way, filterRows))
            return tried[i].status;
    }
    PieceJoiner joiner(writer);
    joiner.add(tried[1].size < tried[0].size ? tried[1] : tried[0], true);
    return Status::Ok;
}

// The same for rows read once, in order. Each slot holds a piece's unfiltered rows behind a copy
// of the row above them, so that a piece is made while the next ones are read; pieces are read on
// the calling thread, each as soon as the one its slot held is written.
Status writePieces(PngBandReader& reader, PngRowFilterer& filterer, std::size_t rowBytes,
                   std::uint32_t height, const DeflateWay& way, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    const std::size_t slots = piecesInFlight(std::uint64_t{filteredRow} * height);
    const std::uint32_t pieceRows = rowsPerPiece(rowBytes, height, way);
    const std::size_t pieceCount = (std::size_t{height} + pieceRows - 1) / pieceRows;
    const std::size_t rawBytes = rowBytes * (std::size_t{pieceRows} + 1);
    const PageBuffer raw = allocatePages(rawBytes * slots);
    if (!raw)
        return Status::OutOfMemory;
    std::vector<Piece> pieces(slots);
    std::vector<std::unique_ptr<PngRowFilterer>> others;
    for (std::size_t i = 1; i < slots; ++i)
        others.push_back(std::make_unique<PngRowFilterer>(filterer));
    const auto filtererOf = [&](std::size_t slot) -> PngRowFilterer& {
        return slot == 0 ? filterer : *others[slot - 1];
    };
    const auto firstRow = [&](std::size_t index) {
        return static_cast<std::uint32_t>(index * pieceRows);
    };
    const auto lastRow = [&](std::size_t index) {
        return std::min(height, firstRow(index) + pieceRows);
    };

    const std::uint8_t* lastRead = nullptr;  // the last row read, in its slot
    const auto readPiece = [&](std::size_t index) {
        std::uint8_t* base = raw.get() + (index % slots) * rawBytes;
        if (lastRead)
            std::memmove(base, lastRead, rowBytes);
        const std::uint32_t count = lastRow(index) - firstRow(index);
        const Status s = reader.read(count, base + rowBytes);
        lastRead = base + std::size_t{count} * rowBytes;
        return s;
    };

    Status status = Status::Ok;
    for (std::size_t i = 0; i < std::min(slots, pieceCount) && status == Status::Ok; ++i)
        status = readPiece(i);
    if (status != Status::Ok)
        return status;
    PieceJoiner joiner(writer);
    runInOrder(
        pieceCount, slots,
        [&](std::size_t index, std::size_t slot) {
            // Row y of the picture is at base + (y - first + 1) rows, the row above first before
            // them.
            const std::uint8_t* base = raw.get() + slot * rawBytes;
            const std::uint32_t first = firstRow(index);
            const std::uint32_t last = lastRow(index);
            return makePiece(pieces[slot], first, last, filteredRow, last == height,
                             way,
                             [&](std::uint32_t a, std::uint32_t b, std::uint8_t* out) {
                                 for (std::uint32_t y = a; y < b; ++y, out += filteredRow) {
                                     const std::uint8_t* cur = base + (y - first + 1) * rowBytes;
                                     const std::uint8_t* prev = y == 0 ? nullptr : cur - rowBytes;
                                     filtererOf(slot).filter(cur, prev, out);
                                 }
                             });
        },
        [&](std::size_t index, std::size_t slot) {
            joiner.add(pieces[slot], index + 1 == pieceCount);
            if (!writer.ok())
                return false;
            if (index + slots < pieceCount)
                status = readPiece(index + slots);
            return status == Status::Ok;
        });
    if (!writer.ok())
        return Status::CannotWrite;
    if (status != Status::Ok)
        return status;
    for (const Piece& piece : pieces)
        if (piece.status != Status::Ok)
            return piece.status;
    return Status::Ok;
}

}  // namespace

void PngChunkWriter::raw(const void* data, std::size_t size)
{
    if (m_ok && size > 0 && (std::fwrite(data, 1, size, m_out) != size || std::ferror(m_out)))
        m_ok = false;
}

void PngChunkWriter::chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size)
{
    std::uint8_t head[8];
    putPngUint32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size > 0)
        crc = libdeflate_crc32(crc, data, size);
    std::uint8_t tail[4];
    putPngUint32(tail, crc);
    raw(head, sizeof head);
    raw(data, size);
    raw(tail, sizeof tail);
}

Status writePngImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                         std::uint32_t height, bool paletteRows, PngChunkWriter& writer)
{
    if (!paletteRows && std::uint64_t{rowBytes + 1} * height <= kTryUnfilteredBytes)
        return writeSmallestImageData(rows, filterer, rowBytes, height, writer);
    return writePieces(rows, filterer, rowBytes, height, wayFor(rowBytes, height, paletteRows),
                       writer);
}

bool pngImageDataStreams(std::size_t rowBytes, std::uint32_t height)
{
    return std::uint64_t{rowBytes + 1} * height > kStreamBytes;
}

Status writePngImageData(PngBandReader& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                         std::uint32_t height, bool paletteRows, PngChunkWriter& writer)
{
    if (!pngImageDataStreams(rowBytes, height))
        return Status::InvalidArgument;
    return writePieces(rows, filterer, rowBytes, height, wayFor(rowBytes, height, paletteRows),
                       writer);
}

std::vector<std::uint8_t> zlibCompress(const std::uint8_t* data, std::size_t size)
{
    libdeflate_compressor* compressor = cachedCompressor(kOtherStreamLevel);
    if (!compressor)
        return {};
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, size));
    out.resize(libdeflate_zlib_compress(compressor, data, size, out.data(), out.size()));
    return out;
}

}  // namespace zimg
