// Pictures passed from a decoder to an encoder a band of rows at a time, top to bottom, so that a
// conversion holds a few bands rather than the whole picture wherever both formats allow it.
// Where one of them needs the whole picture (a palette to choose, a picture to turn, rows stored
// out of order), the decoder decodes it whole and hands it out from memory, as PixmapRows does.
#pragma once

#include "core/parallel.h"
#include "core/pixmap.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zimg {

class SourceBytes;

// Consecutive rows of a picture, valid until the next call on the source that gave them.
struct RowBand {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::uint32_t first = 0;  // the picture's row that data starts with
    std::uint32_t count = 0;
    const std::uint8_t* row(std::uint32_t i) const { return data + i * stride; }
};

class RowSource {
public:
    virtual ~RowSource() = default;

    // All but the pixels (data is null): size, pixel format, palette, and what the picture
    // carries. Known before the first row is read.
    const Pixmap& info() const { return m_info; }
    // The next row read() hands out.
    std::uint32_t nextRow() const { return m_next; }

    // The next min(count, rows left) rows; count is at least 1 and some rows must be left. A
    // failure (CorruptData where the file breaks off) ends the picture: no further rows come.
    Status read(std::uint32_t count, RowBand& band);
    // Back to the top, for a writer that reads the picture twice.
    Status rewind();

    // Whether some pixel is not fully opaque, when that is known without reading every row.
    virtual std::optional<bool> knownTransparency() const;
    // The whole picture, when the source holds it in memory; null when it streams.
    virtual const Pixmap* whole() const { return nullptr; }
    // From here on (from the top: before the first row, or after a rewind) the rows are read on
    // the calling thread as they are asked for, and the caller's own work may take both cores:
    // for an encoder that shares its work between them and reads in between. A source that
    // reads ahead on a thread of its own no longer does; the others read so anyway.
    virtual void readHere() {}
    // True once a read failed because the file is not the picture the source announced when it
    // opened (a GIF whose image data ends before its last row is that picture with the rest
    // clear, which changes its palette): only the whole decoder can give what it holds.
    virtual bool needsWholeDecode() const { return false; }
    // For palette rows: every index the rows hold has an entry in info().palette (a source that
    // cannot say so fails the read instead), so a writer need not look for the highest first.
    virtual bool paletteCoversIndices() const { return false; }
    // Whether decoding on a thread of its own (ReadAheadRows), while the encoder keeps to one
    // core, pays more than the encoder's own work on both: not for a source that holds much of
    // the picture in memory anyway.
    virtual bool worthReadingAhead() const { return true; }

protected:
    RowSource() = default;
    // Rows [first, first + count) into band; first is always the row after the last one read.
    virtual Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) = 0;
    // Makes the next readRows start at the top.
    virtual Status restart() = 0;

    Pixmap m_info;

private:
    std::uint32_t m_next = 0;
    bool m_failed = false;
};

// The rows of a picture in memory: the caller's, or one the source owns.
class PixmapRows final : public RowSource {
public:
    explicit PixmapRows(const Pixmap& picture);
    explicit PixmapRows(Pixmap&& picture);

    std::optional<bool> knownTransparency() const override;
    const Pixmap* whole() const override { return m_picture; }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override { return Status::Ok; }

private:
    void describe();
    Pixmap m_owned;
    const Pixmap* m_picture;
    mutable std::optional<bool> m_transparency;
};

// Another source's rows, read ahead on a thread of its own: the source decodes the bands below
// while the caller encodes the ones above, each on a core. A few bands are held. While the thread
// reads, the caller's thread counts as one for the picture's own work (OneThreadHere); once the
// last row is handed out, the thread is gone and the caller's work may take both cores again (an
// encoder that holds the picture, or the second pass of one that reads it once). Where no thread
// can be started, the rows are read on the caller's thread as they are asked for. Made, read,
// rewound and destroyed on one thread.
class ReadAheadRows final : public RowSource {
public:
    explicit ReadAheadRows(RowSource& source);
    ~ReadAheadRows() override;

    std::optional<bool> knownTransparency() const override;
    void readHere() override;
    bool paletteCoversIndices() const override { return m_source.paletteCoversIndices(); }

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override;

private:
    struct Slot {
        PageBuffer rows;
        std::uint32_t count = 0;
        Status status = Status::Ok;
        bool full = false;
    };
    static constexpr std::size_t kSlots = 3;

    Status takeRows(std::uint32_t count, RowBand& band);
    bool startWorker();
    void stopWorker();
    // Ends the thread once it has read the last band; the bands stay.
    void finishWorker();
    void work();
    // Reads the source's next band into slot; false once the picture is over or failed.
    bool fillSlot(Slot& slot);
    // Waits for the band the caller reads next; null when it cannot come.
    Slot* nextFull(std::unique_lock<std::mutex>& lock);
    void emptyFront();

    RowSource& m_source;
    std::size_t m_rowBytes = 0;
    std::uint32_t m_bandRows = 0;
    std::array<Slot, kSlots> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_worker;
    bool m_started = false;
    bool m_inline = false;
    bool m_here = false;  // readHere: no thread, the source read as asked
    bool m_stop = false;
    bool m_sourceOver = false;
    std::size_t m_filled = 0;    // bands filled since the top
    std::size_t m_taken = 0;     // bands emptied since the top
    std::uint32_t m_offset = 0;  // rows handed out of the front band
    bool m_frontDone = false;    // the front band is all handed out, to be emptied next call
    std::vector<std::uint8_t> m_joined;
    std::optional<OneThreadHere> m_oneThread;
};

// Runs use on the whole picture: the source's own when it holds one, else one read from it.
Status withWholePicture(RowSource& source, const std::function<Status(const Pixmap&)>& use);
// Reads every row of source, from the top, into a picture of its own.
Status readWholePicture(RowSource& source, Pixmap& out);

// A source that decodes the picture whole with decode and hands it out from memory: the form of
// every format and layout that does not stream. The decoder reads the file as it goes, or checks
// the header first and then reads what the header justifies, never the whole file unasked.
using DecodeFunction = Status (*)(ByteSpan data, Pixmap& out, const Limits& limits);
using DecodeBytesFunction = Status (*)(SourceBytes& bytes, Pixmap& out, const Limits& limits);
Status openDecoded(DecodeBytesFunction decode, SourceBytes& bytes, const Limits& limits,
                   std::unique_ptr<RowSource>& out);
// The same from the file's first `extent` bytes, all that a header already checked justifies.
Status openDecoded(DecodeFunction decode, SourceBytes& bytes, std::uint64_t extent,
                   const Limits& limits, std::unique_ptr<RowSource>& out);

// Empties a stream that an encoder has begun to fill, for a second attempt.
Status restartOutput(std::FILE* out);
// Ends a stream after its first size bytes, and goes there.
Status cutOutput(std::FILE* out, std::uint64_t size);

}  // namespace zimg
