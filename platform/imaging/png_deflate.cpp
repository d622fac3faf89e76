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
//   byte; run lengths alone lose a fifth there, so libdeflate does the whole image at a level
//   that stays within about 2 % of zlib's default size; tiny images (icons), where the fixed
//   costs weigh more and there is no time to save, at the level that matches it.
constexpr int kDeflateLevel = 6;
constexpr int kPaletteDeflateLevel = 3;
constexpr std::size_t kSmallPaletteBytes = std::size_t{64} << 10;
constexpr std::size_t kTryBothBytes = std::size_t{4} << 20;
constexpr std::size_t kTryUnfilteredBytes = std::size_t{256} << 10;

// Image data is written in IDAT chunks of this size; any size is valid, this one keeps the chunk
// count small without making a reader hold large chunks.
constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;

// Rows are filtered and deflated in bands of about this many bytes, which stay in cache.
constexpr std::size_t kBandBytes = std::size_t{256} << 10;

// From this many bytes of filtered rows on, where there are two cores, both filter bands of rows,
// a few bands ahead of the one being deflated, and a small image's two deflations run side by
// side. Below it, starting a thread (and its own compressor state) costs more than it saves.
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

    Status start()
    {
        thread_local CachedZStream cached;
        if (cached.ready) {
            if (deflateReset(&cached.stream) == Z_OK) {
                m_stream = &cached.stream;
                return Status::Ok;
            }
            deflateEnd(&cached.stream);
            cached.ready = false;
        }
        // memLevel 9: larger blocks, each with its own Huffman tables, pay off slightly here.
        // A raw stream, with the zlib header and checksum added here: libdeflate's checksum is
        // several times faster than zlib's own.
        cached.stream = z_stream{};
        const int err =
            deflateInit2(&cached.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
        if (err != Z_OK)
            return err == Z_MEM_ERROR ? Status::OutOfMemory : Status::InvalidArgument;
        cached.ready = true;
        m_stream = &cached.stream;
        return Status::Ok;
    }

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
            // Deflate with a 32 KiB window, no dictionary, "fast" compression level.
            static constexpr std::uint8_t kHeader[2] = {0x78, 0x01};
            emit(kHeader, sizeof kHeader, sink);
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
            emit(trailer, sizeof trailer, sink);
        }
        return Status::Ok;
    }

private:
    template <typename Sink>
    static void emit(const std::uint8_t* data, std::size_t size, Sink& sink)
    {
        while (size > 0) {
            const std::size_t take = std::min(size, sink.room());
            std::memcpy(sink.space(), data, take);
            data += take;
            size -= take;
            sink.commit(take);
        }
    }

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
    const int level = filteredSize <= kSmallPaletteBytes ? kDeflateLevel : kPaletteDeflateLevel;
    const Searched compressed = deflateSearched(level, filtered.get(), filteredSize);
    if (compressed.size == 0)
        return Status::OutOfMemory;
    writeIdatChunks(writer, compressed.bytes.get(), compressed.size);
    return Status::Ok;
}

// A larger image: filtered and deflated band by band, written out as it goes.
Status writeStreamedImageData(PngRowSource& rows, PngRowFilterer& filterer, std::size_t rowBytes,
                              std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    IdatSink sink(writer);
    RleDeflater rle;
    if (const Status s = rle.start(); s != Status::Ok)
        return s;
    BandFilterers filterers(rows, filterer, rowBytes,
                            bandsInFlight(std::uint64_t{filteredRow} * height));
    const std::uint32_t bandRows = rowsPerBand(rowBytes, height);
    const std::size_t bandBytes = filteredRow * bandRows;
    std::vector<std::uint8_t> bands(bandBytes * filterers.slots());
    Status status = Status::Ok;
    runInOrder(
        (std::size_t{height} + bandRows - 1) / bandRows, filterers.slots(),
        [&](std::size_t band, std::size_t slot) {
            const auto first = static_cast<std::uint32_t>(band * bandRows);
            filterers.filter(slot, first, std::min(height, first + bandRows),
                             bands.data() + slot * bandBytes);
            return true;
        },
        [&](std::size_t band, std::size_t slot) {
            const auto first = static_cast<std::uint32_t>(band * bandRows);
            const std::uint32_t last = std::min(height, first + bandRows);
            status = rle.feed(bands.data() + slot * bandBytes, filteredRow * (last - first),
                              last == height, sink);
            return status == Status::Ok;
        });
    if (status != Status::Ok)
        return status;
    sink.flush();
    return Status::Ok;
}

// The same for rows read once, in order. Each slot holds a band of unfiltered rows behind a copy
// of the row above it, so that a band is filtered while the next ones are read; bands are read
// on the calling thread, each as soon as the deflater has taken the one its slot held.
Status writeStreamedImageData(PngBandReader& reader, PngRowFilterer& filterer,
                              std::size_t rowBytes, std::uint32_t height, PngChunkWriter& writer)
{
    const std::size_t filteredRow = rowBytes + 1;
    IdatSink sink(writer);
    RleDeflater rle;
    if (const Status s = rle.start(); s != Status::Ok)
        return s;
    const std::size_t slots = bandsInFlight(std::uint64_t{filteredRow} * height);
    const std::uint32_t bandRows = rowsPerBand(rowBytes, height);
    const std::size_t bandCount = (std::size_t{height} + bandRows - 1) / bandRows;
    const std::size_t rawBytes = rowBytes * (std::size_t{bandRows} + 1);
    const std::size_t bandBytes = filteredRow * bandRows;
    std::vector<std::uint8_t> raw(rawBytes * slots);
    std::vector<std::uint8_t> filtered(bandBytes * slots);
    std::vector<std::unique_ptr<PngRowFilterer>> others;
    for (std::size_t i = 1; i < slots; ++i)
        others.push_back(std::make_unique<PngRowFilterer>(filterer));
    const auto filtererOf = [&](std::size_t slot) -> PngRowFilterer& {
        return slot == 0 ? filterer : *others[slot - 1];
    };
    const auto rowsIn = [&](std::size_t band) {
        return std::min<std::uint32_t>(bandRows, height - static_cast<std::uint32_t>(band * bandRows));
    };

    const std::uint8_t* lastRow = nullptr;  // the last row read, in its slot
    const auto readBand = [&](std::size_t band) {
        std::uint8_t* base = raw.data() + (band % slots) * rawBytes;
        if (lastRow)
            std::memmove(base, lastRow, rowBytes);
        const std::uint32_t count = rowsIn(band);
        const Status s = reader.read(count, base + rowBytes);
        lastRow = base + std::size_t{count} * rowBytes;
        return s;
    };

    Status status = Status::Ok;
    for (std::size_t band = 0; band < std::min(slots, bandCount) && status == Status::Ok; ++band)
        status = readBand(band);
    if (status != Status::Ok)
        return status;
    runInOrder(
        bandCount, slots,
        [&](std::size_t band, std::size_t slot) {
            const std::uint8_t* base = raw.data() + slot * rawBytes;
            const std::uint8_t* prev = band == 0 ? nullptr : base;
            std::uint8_t* out = filtered.data() + slot * bandBytes;
            const std::uint32_t count = rowsIn(band);
            for (std::uint32_t i = 0; i < count; ++i, out += filteredRow) {
                const std::uint8_t* cur = base + (std::size_t{i} + 1) * rowBytes;
                filtererOf(slot).filter(cur, prev, out);
                prev = cur;
            }
            return true;
        },
        [&](std::size_t band, std::size_t slot) {
            status = rle.feed(filtered.data() + slot * bandBytes, filteredRow * rowsIn(band),
                              band + 1 == bandCount, sink);
            if (status == Status::Ok && band + slots < bandCount)
                status = readBand(band + slots);
            return status == Status::Ok;
        });
    if (status != Status::Ok)
        return status;
    sink.flush();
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
