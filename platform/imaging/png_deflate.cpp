#include "png_deflate.h"

#include "page_memory.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <libdeflate.h>
#include <zlib.h>

namespace zimg {

namespace {

// How the rows are deflated, chosen by measuring photos, screenshots, line art and text against
// what common tools write by default (zlib level 6; adaptive filtering except for palette rows):
// - Filtered rows: zlib's run-length strategy (matches at distance 1 only). The filters have
//   already turned most of what is predictable into zeros and small values, so Huffman coding
//   does nearly all the work; the files come out about the size of zlib's default level, often
//   smaller, in a fraction of its time, and the rows stream through without a copy of the image.
//   Up to kTryBothBytes libdeflate's full match search is tried as well and the smaller kept:
//   pictures with repeated detail (flat art, logos) gain from matches further away, and on an
//   image this small the second try costs little.
// - Palette rows are not filtered, and their repeats are mostly further away than the previous
//   byte; run lengths alone lose a fifth there, so libdeflate does the whole image, at the level
//   that comes out at or below zlib's default size (within 0.3 % on the worst of dithered photos,
//   logos and text at 1 to 64 megapixels; a lower level lost up to 15 % on large flat art) and
//   still takes less time than zlib's default.
constexpr int kDeflateLevel = 6;
constexpr int kPaletteDeflateLevel = 7;
constexpr std::size_t kTryBothBytes = std::size_t{4} << 20;
constexpr std::size_t kTryUnfilteredBytes = std::size_t{256} << 10;

// Image data is written in IDAT chunks of this size; any size is valid, this one keeps the chunk
// count small without making a reader hold large chunks.
constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;

// Rows are filtered, and deflated as they come, in bands of about this many bytes, which stay in
// cache.
constexpr std::size_t kBandBytes = std::size_t{256} << 10;

// From this many bytes of filtered rows on, where there are two cores, both filter bands of rows
// (and deflate pieces of them, see kPieceBytes), a few ahead of the one being written, and a
// small image's two deflations run side by side. Below it, starting a thread (and its own
// compressor state) costs more than it saves.
constexpr std::size_t kParallelBytes = std::size_t{512} << 10;
constexpr std::size_t kBandsInFlight = 4;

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

    std::uint8_t* space() { return m_buffer.get() + m_used; }
    std::size_t room() const { return kIdatChunkBytes - m_used; }

    void commit(std::size_t bytes)
    {
        m_used += bytes;
        if (m_used == kIdatChunkBytes)
            flush();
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

void writeIdatChunks(PngChunkWriter& writer, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t offset = 0; offset < size; offset += kIdatChunkBytes)
        writer.chunk("IDAT", data + offset, std::min(kIdatChunkBytes, size - offset));
}

// Collects compressed bytes in memory.
class MemorySink {
public:
    explicit MemorySink(std::size_t expected) { grow(std::max<std::size_t>(expected, 4096)); }

    std::uint8_t* space() { return m_bytes.get() + m_used; }
    std::size_t room() const { return m_capacity - m_used; }

    void commit(std::size_t bytes)
    {
        m_used += bytes;
        if (m_used == m_capacity)
            grow(m_capacity * 2);
    }

    const std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_used; }

private:
    void grow(std::size_t capacity)
    {
        // Not value-initialised: only the pages written to become resident.
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (m_used > 0)
            std::memcpy(bigger.get(), m_bytes.get(), m_used);
        m_bytes = std::move(bigger);
        m_capacity = capacity;
    }

    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_capacity = 0;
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

// Copies size bytes into sink.
template <typename Sink>
void putBytes(const std::uint8_t* data, std::size_t size, Sink& sink)
{
    while (size > 0) {
        const std::size_t take = std::min(size, sink.room());
        std::memcpy(sink.space(), data, take);
        data += take;
        size -= take;
        sink.commit(take);
    }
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

// zlib with the run-length strategy, fed in pieces.
class RleDeflater {
public:
    RleDeflater() = default;
    RleDeflater(const RleDeflater&) = delete;
    RleDeflater& operator=(const RleDeflater&) = delete;

    Status start() { return runLengthStream(m_stream); }

    // The most bytes the whole stream can take for size bytes of input.
    std::size_t bound(std::size_t size)
    {
        return deflateBound(m_stream, static_cast<uLong>(std::min<std::size_t>(size, ULONG_MAX))) +
               6;
    }

    // Compresses data into sink; finish ends the stream.
    template <typename Sink>
    Status feed(const std::uint8_t* data, std::size_t size, bool finish, Sink& sink)
    {
        if (!m_headerWritten) {
            putBytes(kZlibHeader, sizeof kZlibHeader, sink);
            m_headerWritten = true;
        }
        m_adler = libdeflate_adler32(m_adler, data, size);
        // zlib counts in unsigned int; a larger piece goes in several steps.
        constexpr std::size_t kStep = std::size_t{1} << 30;
        do {
            const std::size_t step = std::min(size, kStep);
            const bool last = step == size;
            m_stream->next_in = const_cast<std::uint8_t*>(data);
            m_stream->avail_in = static_cast<uInt>(step);
            const int flush = finish && last ? Z_FINISH : Z_NO_FLUSH;
            int err = Z_OK;
            do {
                m_stream->next_out = sink.space();
                m_stream->avail_out = static_cast<uInt>(sink.room());
                err = deflate(m_stream, flush);
                if (err == Z_STREAM_ERROR)
                    return Status::InvalidArgument;
                sink.commit(sink.room() - m_stream->avail_out);
            } while (m_stream->avail_out == 0 || (flush == Z_FINISH && err != Z_STREAM_END));
            data += step;
            size -= step;
        } while (size > 0);
        if (finish) {
            std::uint8_t trailer[4];
            putPngUint32(trailer, m_adler);
            putBytes(trailer, sizeof trailer, sink);
        }
        return Status::Ok;
    }

private:
    z_stream* m_stream = nullptr;
    bool m_headerWritten = false;
    std::uint32_t m_adler = 1;
};

// Filtering in bands, each band on whichever thread is free: each slot of the work (see
// runInOrder) has a source of rows and a filterer of its own, the first slot the caller's. Each
// row's filter depends only on that row and the one above it, so the bands come out as one pass
// over the image gives them.
class BandFilterers {
public:
    // Slots for `slots` bands at once; fewer where memory runs out.
    BandFilterers(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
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

// The bands in flight at once for this many bytes of filtered rows.
std::size_t bandsInFlight(std::uint64_t filteredBytes)
{
    return pictureThreads() > 1 && filteredBytes >= kParallelBytes ? kBandsInFlight : 1;
}

std::uint32_t rowsPerBand(std::size_t rowBytes, std::uint32_t height)
{
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / (rowBytes + 1), 1,
                                                              height));
}

// The whole image's rows, filtered, in one buffer.
// Null when out of memory.
PageBuffer filterWhole(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                       std::uint32_t height)
{
    const std::size_t filteredRow = rowBytes + 1;
    auto filtered = allocatePages(filteredRow * height);
    if (!filtered)
        return filtered;
    BandFilterers filterers(rows, filterer, rowBytes, bandsInFlight(filteredRow * height));
    const std::uint32_t bandRows = rowsPerBand(rowBytes, height);
    runInOrder(
        (std::size_t{height} + bandRows - 1) / bandRows, filterers.slots(),
        [&](std::size_t band, std::size_t slot) {
            const auto first = static_cast<std::uint32_t>(band * bandRows);
            filterers.filter(slot, first, std::min(height, first + bandRows),
                             filtered.get() + first * filteredRow);
            return true;
        },
        [](std::size_t, std::size_t) { return true; });
    return filtered;
}

// Data compressed whole by libdeflate; size 0 when out of memory.
struct Searched {
    PageBuffer bytes;
    std::size_t size = 0;
};

Searched deflateSearched(int level, const std::uint8_t* data, std::size_t size)
{
    Searched out;
    libdeflate_compressor* compressor = cachedCompressor(level);
    if (!compressor)
        return out;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, size);
    out.bytes = allocatePages(bound);
    if (out.bytes)
        out.size = libdeflate_zlib_compress(compressor, data, size, out.bytes.get(), bound);
    return out;
}

// A small image: filtered whole, deflated both ways, the smaller kept. Icons, logos and other
// flat art often deflate better with no filter at all, their repeats intact: the smallest images
// try that too (emblemdebian, 64 x 64: 1.6 KB instead of 2.1).
Status writeSmallImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                           std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredSize = (rowBytes + 1) * height;
    const auto filtered = filterWhole(rows, filterer, rowBytes, height);
    if (!filtered)
        return Status::OutOfMemory;

    // Both deflations at once where there are two cores: the bytes are the same either way.
    std::optional<MemorySink> runs;
    Status runStatus = Status::Ok;
    Searched best;
    const auto deflateBoth = [&](std::size_t job) {
        if (job == 0) {
            best = deflateSearched(kDeflateLevel, filtered.get(), filteredSize);
            return;
        }
        try {
            RleDeflater rle;
            runStatus = rle.start();
            if (runStatus != Status::Ok)
                return;
            runs.emplace(rle.bound(filteredSize));
            runStatus = rle.feed(filtered.get(), filteredSize, true, *runs);
        } catch (const std::bad_alloc&) {
            runStatus = Status::OutOfMemory;
        }
    };
    if (bandsInFlight(filteredSize) > 1) {
        runJobs(2, deflateBoth);
    } else {
        deflateBoth(1);
        deflateBoth(0);
    }
    if (runStatus != Status::Ok)
        return runStatus;
    if (filteredSize <= kTryUnfilteredBytes) {
        PngRowFilterer plain(rowBytes, 1, false);
        if (const auto unfiltered = filterWhole(rows, plain, rowBytes, height)) {
            Searched other = deflateSearched(kDeflateLevel, unfiltered.get(), filteredSize);
            if (other.size > 0 && (best.size == 0 || other.size < best.size))
                best = std::move(other);
        }
    }
    if (best.size > 0 && best.size < runs->size())
        writeIdatChunks(writer, best.bytes.get(), best.size);
    else
        writeIdatChunks(writer, runs->data(), runs->size());
    return Status::Ok;
}

// Palette rows, unfiltered, deflated whole by libdeflate.
Status writePaletteImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                             std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredSize = (rowBytes + 1) * height;
    const auto filtered = filterWhole(rows, filterer, rowBytes, height);
    if (!filtered)
        return Status::OutOfMemory;
    const Searched compressed = deflateSearched(kPaletteDeflateLevel, filtered.get(), filteredSize);
    if (compressed.size == 0)
        return Status::OutOfMemory;
    writeIdatChunks(writer, compressed.bytes.get(), compressed.size);
    return Status::Ok;
}

// A larger image is cut into pieces of whole rows, about kPieceBytes of filtered rows each, and
// each piece is filtered and deflated on its own by whichever thread is free, as pigz does: a
// piece ends on a byte boundary (a sync flush, the last one a final block), so the pieces joined
// in order are one deflate stream. The cut depends on the image alone, never on the threads, so
// one thread writes the same bytes as two. A piece starts with no history; with matches at
// distance 1 only, that loses a match where a run crosses the cut, and the cut is always before
// a row's filter type byte, where runs rarely cross. Each cut costs a block's Huffman tables and
// the few bytes of the flush: 0.01 to 0.04 % of the output at this size on photos and logos,
// up to 0.1 % on flat art that deflates very small, against up to 0.12 % at 256 KiB; larger
// pieces save little more and hold more memory in flight.
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;

std::uint32_t rowsPerPiece(std::size_t rowBytes, std::uint32_t height)
{
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(kPieceBytes / (rowBytes + 1), 1,
                                                              height));
}

// A piece of the image data and what it takes to make one, one for each piece in flight.
struct Piece {
    std::vector<std::uint8_t> band;  // filtered rows, a band at a time
    std::vector<std::uint8_t> bytes; // the piece deflated: bytes[0, size)
    std::size_t size = 0;
    std::uint32_t adler = 1;  // of the filtered rows
    std::size_t filteredBytes = 0;
    Status status = Status::Ok;
};

// Deflates size filtered bytes of piece.band into piece.bytes, growing it as needed; flush is
// zlib's for the last of them (Z_NO_FLUSH within a piece).
Status deflateInto(z_stream* stream, std::size_t size, int flush, Piece& piece)
{
    const std::uint8_t* data = piece.band.data();
    // zlib counts in unsigned int; a larger band (a row of over 4 GiB) goes in several steps.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    do {
        const std::size_t step = std::min(size, kStep);
        const int stepFlush = step == size ? flush : Z_NO_FLUSH;
        stream->next_in = const_cast<std::uint8_t*>(data);
        stream->avail_in = static_cast<uInt>(step);
        for (bool done = false; !done;) {
            if (piece.bytes.size() - piece.size < 64)
                piece.bytes.resize(std::max<std::size_t>(piece.bytes.size() * 2, 64 << 10));
            const std::size_t room =
                std::min<std::size_t>(piece.bytes.size() - piece.size, UINT_MAX);
            stream->next_out = piece.bytes.data() + piece.size;
            stream->avail_out = static_cast<uInt>(room);
            const int err = deflate(stream, stepFlush);
            if (err == Z_STREAM_ERROR)
                return Status::InvalidArgument;
            piece.size += room - stream->avail_out;
            // zlib is done once it leaves room unused, or for the final block once it says so.
            done = stream->avail_out > 0 && (stepFlush != Z_FINISH || err == Z_STREAM_END);
        }
        data += step;
        size -= step;
    } while (size > 0);
    return Status::Ok;
}

// Makes piece of rows [first, last): filterRows(a, b, out) filters rows [a, b) into out, a band
// of at most bandRows at a time, each deflated as it comes. final: the last piece of the image.
template <typename FilterRows>
bool makePiece(Piece& piece, std::uint32_t first, std::uint32_t last, std::uint32_t bandRows,
               std::size_t filteredRow, bool final, FilterRows&& filterRows)
{
    piece.size = 0;
    piece.adler = 1;
    piece.filteredBytes = 0;
    try {
        z_stream* stream = nullptr;
        piece.status = runLengthStream(stream);
        if (piece.status != Status::Ok)
            return false;
        if (piece.band.empty())
            piece.band.resize(filteredRow * bandRows);
        for (std::uint32_t y = first; y < last;) {
            const std::uint32_t next = std::min(last, y + bandRows);
            const std::size_t size = filteredRow * (next - y);
            filterRows(y, next, piece.band.data());
            piece.adler = libdeflate_adler32(piece.adler, piece.band.data(), size);
            piece.filteredBytes += size;
            const int flush = next < last ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
            piece.status = deflateInto(stream, size, flush, piece);
            if (piece.status != Status::Ok)
                return false;
            y = next;
        }
    } catch (const std::bad_alloc&) {
        piece.status = Status::OutOfMemory;
        return false;
    }
    return true;
}

// Joins the pieces, in order, into one zlib stream in IDAT chunks: the header, each piece's bytes
// as they are, and the checksum of the whole.
class PieceJoiner {
public:
    explicit PieceJoiner(PngChunkWriter& writer) : m_sink(writer) {}

    void add(const Piece& piece, bool last)
    {
        if (!m_started)
            putBytes(kZlibHeader, sizeof kZlibHeader, m_sink);
        m_started = true;
        putBytes(piece.bytes.data(), piece.size, m_sink);
        // Only the length's remainder by 65521 (Adler-32's modulus) counts, which also keeps it
        // within z_off_t, 32 bits on Windows.
        m_adler = static_cast<std::uint32_t>(adler32_combine(
            m_adler, piece.adler, static_cast<z_off_t>(piece.filteredBytes % 65521)));
        if (last) {
            std::uint8_t trailer[4];
            putPngUint32(trailer, m_adler);
            putBytes(trailer, sizeof trailer, m_sink);
            m_sink.flush();
        }
    }

private:
    IdatSink m_sink;
    std::uint32_t m_adler = 1;
    bool m_started = false;
};

// A larger image, in memory: its pieces are made on both threads and written out in order.
Status writeStreamedImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                              std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    BandFilterers filterers(rows, filterer, rowBytes,
                            bandsInFlight(std::uint64_t{filteredRow} * height));
    const std::uint32_t pieceRows = rowsPerPiece(rowBytes, height);
    const std::uint32_t bandRows = std::min(pieceRows, rowsPerBand(rowBytes, height));
    const std::size_t pieceCount = (std::size_t{height} + pieceRows - 1) / pieceRows;
    std::vector<Piece> pieces(filterers.slots());
    PieceJoiner joiner(writer);
    Status status = Status::Ok;
    runInOrder(
        pieceCount, pieces.size(),
        [&](std::size_t index, std::size_t slot) {
            const auto first = static_cast<std::uint32_t>(index * pieceRows);
            const std::uint32_t last = std::min(height, first + pieceRows);
            return makePiece(pieces[slot], first, last, bandRows, filteredRow, last == height,
                             [&](std::uint32_t a, std::uint32_t b, std::uint8_t* out) {
                                 filterers.filter(slot, a, b, out);
                             });
        },
        [&](std::size_t index, std::size_t slot) {
            joiner.add(pieces[slot], index + 1 == pieceCount);
            return true;
        });
    for (const Piece& piece : pieces)
        if (piece.status != Status::Ok)
            status = piece.status;
    return status;
}

// The same for rows read once, in order. Each slot holds a piece's unfiltered rows behind a copy
// of the row above them, so that a piece is made while the next ones are read; pieces are read on
// the calling thread, each as soon as the one its slot held is written.
Status writeStreamedImageData(PngBandReader& reader, PngRowFilterer& filterer,
                              std::size_t rowBytes, std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    const std::size_t slots = bandsInFlight(std::uint64_t{filteredRow} * height);
    const std::uint32_t pieceRows = rowsPerPiece(rowBytes, height);
    const std::uint32_t bandRows = std::min(pieceRows, rowsPerBand(rowBytes, height));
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
            return makePiece(pieces[slot], first, last, bandRows, filteredRow, last == height,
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
            if (index + slots < pieceCount)
                status = readPiece(index + slots);
            return status == Status::Ok;
        });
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
    if (m_ok && size > 0 && std::fwrite(data, 1, size, m_out) != size)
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
    if (paletteRows)
        return writePaletteImageData(rows, filterer, rowBytes, height, writer);
    if (!pngImageDataStreams(rowBytes, height, false))
        return writeSmallImageData(rows, filterer, rowBytes, height, writer);
    return writeStreamedImageData(rows, filterer, rowBytes, height, writer);
}

bool pngImageDataStreams(std::size_t rowBytes, std::uint32_t height, bool paletteRows)
{
    return !paletteRows && std::uint64_t{rowBytes + 1} * height > kTryBothBytes;
}

Status writePngImageData(PngBandReader& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                         std::uint32_t height, PngChunkWriter& writer)
{
    if (!pngImageDataStreams(rowBytes, height, false))
        return Status::InvalidArgument;
    return writeStreamedImageData(rows, filterer, rowBytes, height, writer);
}

std::vector<std::uint8_t> zlibCompress(const std::uint8_t* data, std::size_t size)
{
    libdeflate_compressor* compressor = cachedCompressor(kDeflateLevel);
    if (!compressor)
        return {};
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, size));
    out.resize(libdeflate_zlib_compress(compressor, data, size, out.data(), out.size()));
    return out;
}

}  // namespace zimg
