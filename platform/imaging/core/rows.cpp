/*
 * Implements row sources. RowSource keeps the read position and a failure latch, and leaves the
 * reading to each subclass's readRows and restart. PixmapRows points bands straight into a picture
 * in memory. ReadAheadRows has a worker thread copy another source's bands into a ring of three
 * slots, which the caller empties in the same order, both sides counting bands under one mutex and
 * condition variable. Helpers read a source into a whole picture, wrap whole-picture decoders as
 * sources, and cut output streams for a rewrite.
 */
#include "core/rows.h"

#include "core/parallel.h"
#include "core/source_bytes.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zimg {

Status RowSource::read(std::uint32_t count, RowBand& band) {
    // Cleared first, so that every failure returns an empty band.
    band = RowBand{};
    // Once a read failed, later reads fail without touching the source until a successful rewind
    // clears the latch.
    if (m_failed)
        return Status::CorruptData;
    if (count == 0 || m_next >= m_info.height)
        return Status::InvalidArgument;
    // A request past the end is clipped: 50 rows asked with 20 left gives 20.
    count = std::min(count, m_info.height - m_next);
    const Status s = readRows(m_next, count, band);
    if (s != Status::Ok) {
        m_failed = true;
        band = RowBand{};
        return s;
    }
    // Position and size are set here; readRows fills only data and stride.
    band.first = m_next;
    band.count = count;
    m_next += count;
    return Status::Ok;
}

Status RowSource::rewind() {
    const Status s = restart();
    // The position returns to the top even when restart fails; the latch then stops further reads.
    m_failed = s != Status::Ok;
    m_next = 0;
    return s;
}

// Only formats with neither alpha nor a palette are known opaque without their pixels.
std::optional<bool> RowSource::knownTransparency() const {
    if (!hasAlphaChannel(m_info.format) && m_info.format != PixelFormat::Indexed8)
        return false;
    return std::nullopt;
}

PixmapRows::PixmapRows(const Pixmap& picture) : m_picture(&picture) {
    describe();
}

PixmapRows::PixmapRows(Pixmap&& picture) : m_owned(std::move(picture)), m_picture(&m_owned) {
    describe();
}

void PixmapRows::describe() {
    m_info.width = m_picture->width;
    m_info.height = m_picture->height;
    m_info.format = m_picture->format;
    m_info.palette = m_picture->palette;
    copyCarried(*m_picture, m_info);
}

// The scan over every pixel runs once; later calls use the cached answer.
std::optional<bool> PixmapRows::knownTransparency() const {
    if (!m_transparency)
        m_transparency = m_picture->hasTransparency();
    return m_transparency;
}

Status PixmapRows::readRows(std::uint32_t first, std::uint32_t, RowBand& band) {
    if (!m_picture->data)
        return Status::InvalidArgument;
    band.data = m_picture->row(first);
    band.stride = m_picture->stride;
    return Status::Ok;
}

ReadAheadRows::ReadAheadRows(RowSource& source) : m_source(source) {
    m_info.width = source.info().width;
    m_info.height = source.info().height;
    m_info.format = source.info().format;
    m_info.palette = source.info().palette;
    copyCarried(source.info(), m_info);
    m_rowBytes = std::size_t{m_info.width} * bytesPerPixel(m_info.format);
    // Bands of about 1 MiB, in whole 16-row steps (a JPEG's tallest MCU), so that handing one
    // over costs little against decoding it.
    const std::size_t rows = (std::size_t{1} << 20) / std::max<std::size_t>(m_rowBytes, 1);
    // A 4000-pixel Rgba8 row of 16000 bytes gives 65 rows per MiB, rounded down to 64; a 100-byte
    // row gives 10485, cut to 4096; a row over 64 KiB still gets 16.
    m_bandRows = static_cast<std::uint32_t>(std::clamp<std::size_t>(rows / 16 * 16, 16, 4096));
}

ReadAheadRows::~ReadAheadRows() {
    stopWorker();
}

std::optional<bool> ReadAheadRows::knownTransparency() const {
    return m_source.knownTransparency();
}

void ReadAheadRows::readHere() {
    // Once the thread has read ahead, the source is past the caller's row.
    if (!m_started)
        m_here = true;
}

// The band is copied because the source's band is valid only until its next read. A failed read
// still fills the slot, with no rows and its status, so the failure reaches the caller in order.
bool ReadAheadRows::fillSlot(Slot& slot) {
    if (m_source.nextRow() >= m_source.info().height)
        return false;
    RowBand band;
    slot.count = 0;
    slot.status = m_source.read(m_bandRows, band);
    if (slot.status == Status::Ok) {
        for (std::uint32_t i = 0; i < band.count; ++i)
            std::memcpy(slot.rows.get() + i * m_rowBytes, band.row(i), m_rowBytes);
        slot.count = band.count;
    }
    return true;
}

void ReadAheadRows::work() {
    // Held for the whole life of the worker thread.
    const OneThreadHere oneThread;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Slots are filled in order, m_filled modulo three; the worker waits while the next one is
        // still full, that is while the caller is three bands behind.
        Slot& slot = m_slots[m_filled % kSlots];
        m_changed.wait(lock, [&] { return m_stop || !slot.full; });
        if (m_stop)
            return;
        // The source is read without the lock so the caller can take filled bands meanwhile; it
        // never touches this slot while it is not full.
        lock.unlock();
        const bool more = fillSlot(slot);
        lock.lock();
        // Wakes a caller waiting for a band that will never come.
        if (!more) {
            m_sourceOver = true;
            m_changed.notify_all();
            return;
        }
        slot.full = true;
        ++m_filled;
        m_changed.notify_all();
        // A failed source hands out no more rows, so the thread ends.
        if (slot.status != Status::Ok)
            return;
    }
}

// Slot buffers are allocated once and kept across rewinds. m_started is set before the thread is
// made, so a failed thread start still counts as started, in inline mode.
bool ReadAheadRows::startWorker() {
    if (m_started)
        return true;
    for (Slot& slot : m_slots) {
        if (!slot.rows)
            slot.rows = allocatePages(m_rowBytes * m_bandRows);
        if (!slot.rows)
            return false;
    }
    m_started = true;
    try {
        m_worker = std::thread([this] { work(); });
        m_oneThread.emplace();
    } catch (const std::system_error&) {
        // Without a thread, nextFull fills each slot on the caller's thread as it is asked for.
        m_inline = true;
    }
    return true;
}

// Resets the flags so that startWorker can begin again after a rewind.
void ReadAheadRows::stopWorker() {
    finishWorker();
    m_stop = false;
    m_started = false;
}

// m_stop is set under the lock so the worker cannot miss it between its check and its wait.
void ReadAheadRows::finishWorker() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    m_oneThread.reset();
}

ReadAheadRows::Slot* ReadAheadRows::nextFull(std::unique_lock<std::mutex>& lock) {
    Slot& slot = m_slots[m_taken % kSlots];
    if (m_inline) {
        if (!slot.full) {
            if (!fillSlot(slot))
                return nullptr;
            slot.full = true;
            ++m_filled;
        }
        return &slot;
    }
    // Null only once the worker reached the picture's end and this slot stayed empty.
    m_changed.wait(lock, [&] { return slot.full || m_sourceOver; });
    return slot.full ? &slot : nullptr;
}

void ReadAheadRows::emptyFront() {
    m_slots[m_taken % kSlots].full = false;
    ++m_taken;
    m_offset = 0;
    m_frontDone = false;
    m_changed.notify_all();
}

Status ReadAheadRows::readRows(std::uint32_t first, std::uint32_t count, RowBand& band) {
    // The source's own bands pass through uncopied.
    if (m_here)
        return m_source.read(count, band);
    const Status s = takeRows(count, band);
    // Every band is in: the thread has nothing left to read, and the caller may have both cores.
    if (s == Status::Ok && first + count == m_info.height)
        finishWorker();
    return s;
}

Status ReadAheadRows::takeRows(std::uint32_t count, RowBand& band) {
    if (!startWorker())
        return Status::OutOfMemory;
    std::unique_lock lock(m_mutex);
    // The band handed out last is the caller's until now.
    if (m_frontDone)
        emptyFront();
    Slot* slot = nextFull(lock);
    if (!slot)
        return Status::CorruptData;  // the source ended before its height; it said why
    if (slot->status != Status::Ok)
        return slot->status;
    // The rows lie within the front band, so the band points into the slot itself.
    if (count <= slot->count - m_offset) {
        band.data = slot->rows.get() + m_offset * m_rowBytes;
        band.stride = m_rowBytes;
        m_offset += count;
        m_frontDone = m_offset == slot->count;
        return Status::Ok;
    }
    // The rows asked for run over bands: they are joined in a buffer of their own.
    try {
        m_joined.resize(std::size_t{count} * m_rowBytes);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // With 64-row bands and 10 rows already handed out, asking for 100 copies 54 from this band,
    // empties it, then copies 46 from the next, leaving m_offset at 46.
    for (std::uint32_t done = 0; done < count;) {
        if (!slot)
            slot = nextFull(lock);
        if (!slot)
            return Status::CorruptData;
        if (slot->status != Status::Ok)
            return slot->status;
        const std::uint32_t n = std::min(count - done, slot->count - m_offset);
        // The lock is released for the copy; the worker never writes a full slot.
        lock.unlock();
        std::memcpy(m_joined.data() + done * m_rowBytes, slot->rows.get() + m_offset * m_rowBytes,
                    n * m_rowBytes);
        lock.lock();
        done += n;
        m_offset += n;
        if (m_offset == slot->count) {
            emptyFront();
            slot = nullptr;
        }
    }
    band.data = m_joined.data();
    band.stride = m_rowBytes;
    return Status::Ok;
}

// m_inline is cleared so the next read tries a thread again; m_here is kept.
Status ReadAheadRows::restart() {
    stopWorker();
    for (Slot& slot : m_slots)
        slot.full = false;
    m_filled = m_taken = 0;
    m_offset = 0;
    m_frontDone = false;
    m_sourceOver = false;
    m_inline = false;
    return m_source.rewind();
}

Status readWholePicture(RowSource& source, Pixmap& out) {
    const Pixmap& info = source.info();
    Pixmap picture;
    // Allocated under the default limits before any row is read.
    if (Status s = allocatePixmap(picture, info.width, info.height, info.format); s != Status::Ok)
        return s;
    picture.palette = info.palette;
    copyCarried(info, picture);
    // Rewinds only when rows were already read, since the copy must start at the top.
    if (source.nextRow() != 0) {
        if (Status s = source.rewind(); s != Status::Ok)
            return s;
    }
    const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(info.format);
    while (source.nextRow() < info.height) {
        RowBand band;
        // Each band lands at its own first row, so a short final band is placed correctly.
        if (Status s = source.read(64, band); s != Status::Ok)
            return s;
        for (std::uint32_t i = 0; i < band.count; ++i)
            std::memcpy(picture.row(band.first + i), band.row(i), rowBytes);
    }
    out = std::move(picture);
    return Status::Ok;
}

Status withWholePicture(RowSource& source, const std::function<Status(const Pixmap&)>& use) {
    if (const Pixmap* picture = source.whole())
        return use(*picture);
    Pixmap picture;
    if (Status s = readWholePicture(source, picture); s != Status::Ok)
        return s;
    return use(picture);
}

namespace {

Status holdDecoded(Status decoded, Pixmap& picture, SourceBytes& bytes,
                   std::unique_ptr<RowSource>& out) {
    // Released before the status is checked, so this happens on failure too.
    bytes.release(0, bytes.size());
    if (decoded != Status::Ok)
        return decoded;
    // A decoder that reports Ok with no pixels is treated as corrupt.
    if (!picture.data || picture.width == 0 || picture.height == 0)
        return Status::CorruptData;
    out = std::make_unique<PixmapRows>(std::move(picture));
    return Status::Ok;
}

}  // namespace

Status openDecoded(DecodeBytesFunction decode, SourceBytes& bytes, const Limits& limits,
                   std::unique_ptr<RowSource>& out) {
    Pixmap picture;
    return holdDecoded(decode(bytes, picture, limits), picture, bytes, out);
}

Status openDecoded(DecodeFunction decode, SourceBytes& bytes, std::uint64_t extent,
                   const Limits& limits, std::unique_ptr<RowSource>& out) {
    Pixmap picture;
    // An extent larger than the file is cut to the file's size.
    const ByteSpan data =
        bytes.read(0, static_cast<std::size_t>(std::min(extent, bytes.size())));
    return holdDecoded(decode(data, picture, limits), picture, bytes, out);
}

Status restartOutput(std::FILE* out) {
    return cutOutput(out, 0);
}

Status cutOutput(std::FILE* out, std::uint64_t size) {
    // Buffered output is flushed first, or it would be written after the cut.
    if (std::fflush(out) != 0)
        return Status::CannotWrite;
#ifdef _WIN32
    if (_chsize_s(_fileno(out), static_cast<long long>(size)) != 0 ||
        _fseeki64(out, static_cast<long long>(size), SEEK_SET) != 0)
        return Status::CannotWrite;
#else
    if (::ftruncate(fileno(out), static_cast<off_t>(size)) != 0 ||
        fseeko(out, static_cast<off_t>(size), SEEK_SET) != 0)
        return Status::CannotWrite;
#endif
    return std::ferror(out) ? Status::CannotWrite : Status::Ok;
}

}  // namespace zimg
