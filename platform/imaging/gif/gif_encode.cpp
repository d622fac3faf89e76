#include "codecs.h"
#include "gif/gif_lzw.h"
#include "gif/gif_palette.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/source_bytes.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace zimg {

namespace {


// The file is written here rather than through giflib, whose LZW writer spends most of a save
// probing its hash table (GifLzwWriter writes the same codes faster). Bytes go straight into the
// (buffered) stream.
class GifBytes {
public:
    explicit GifBytes(std::FILE* stream) : m_stream(stream) {}
    void byte(std::uint8_t b) { std::putc(b, m_stream); }
    void bytes(const std::uint8_t* p, std::size_t n) { std::fwrite(p, 1, n, m_stream); }
    void le16(std::uint32_t v) {
        byte(static_cast<std::uint8_t>(v & 0xFF));
        byte(static_cast<std::uint8_t>(v >> 8));
    }

private:
    std::FILE* m_stream;
};

// The indices a band at a time, LZW-coded as they come. Each of the two steps carries its state
// from one pixel to the next (the dither its error, the coder its table), so neither splits
// between threads without changing the file; with two cores they run side by side instead: the
// bands are made on a second thread while this one codes the bands above, a few bands apart.
Status writeIndices(GifIndexer& indexer, GifLzwWriter& lzw) {
    const std::uint32_t width = indexer.width();
    const std::uint32_t height = indexer.height();
    const std::uint32_t bandRows = std::clamp<std::uint32_t>((256u << 10) / width, 1, height);
    const std::uint32_t bands = (height + bandRows - 1) / bandRows;
    const std::size_t bandBytes = std::size_t{width} * bandRows;
    const auto rowsOf = [&](std::uint32_t band) {
        return std::min(bandRows, height - band * bandRows);
    };

    constexpr std::uint32_t kSlots = 3;
    std::array<std::vector<std::uint8_t>, kSlots> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t made = 0;   // bands made, all in slots until taken
    std::uint32_t taken = 0;  // bands coded
    bool stopped = false;     // the maker failed, or the coder gave up
    Status status = Status::Ok;

    const auto make = [&](std::uint32_t band, std::vector<std::uint8_t>& slot) {
        try {
            return indexer.rows(rowsOf(band), slot.data());
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
    };

    std::thread maker;
    try {
        for (std::uint32_t i = 0; i < std::min(bands, kSlots); ++i)
            slots[i].resize(bandBytes);
        if (bands > 1 && pictureThreads() > 1) {
            maker = std::thread([&] {
                for (std::uint32_t band = 0; band < bands; ++band) {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stopped || band < taken + kSlots; });
                    if (stopped)
                        return;
                    lock.unlock();
                    const Status s = make(band, slots[band % kSlots]);
                    lock.lock();
                    if (s != Status::Ok) {
                        status = s;
                        stopped = true;
                    } else {
                        made = band + 1;
                    }
                    changed.notify_all();
                    if (stopped)
                        return;
                }
            });
        }
    } catch (const std::system_error&) {
        // No second thread: this one makes the bands too.
    }

    // A full disk ends the work at the band it shows in.
    if (!maker.joinable()) {
        for (std::uint32_t band = 0; band < bands; ++band) {
            if (Status s = make(band, slots[0]); s != Status::Ok)
                return s;
            lzw.pixels(slots[0].data(), std::size_t{width} * rowsOf(band));
            if (lzw.failed())
                return Status::CannotWrite;
        }
        return Status::Ok;
    }
    for (std::uint32_t band = 0; band < bands; ++band) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || band < made; });
        if (band >= made)
            break;
        lock.unlock();
        lzw.pixels(slots[band % kSlots].data(), std::size_t{width} * rowsOf(band));
        lock.lock();
        taken = band + 1;
        if (lzw.failed()) {
            status = Status::CannotWrite;
            stopped = true;
        }
        changed.notify_all();
        if (stopped)
            break;
    }
    maker.join();
    return status;
}

Status writeGif(GifIndexer& indexer, std::FILE* stream) {
    const std::vector<Rgba>& palette = indexer.palette();
    const int transparent = indexer.transparent();
    // Colour tables come in powers of two, at least two entries.
    int bits = 1;
    while ((1u << bits) < palette.size())
        ++bits;
    const std::size_t tableSize = std::size_t{1} << bits;

    GifBytes out(stream);
    try {
        for (char c : std::string_view("GIF89a"))
            out.byte(static_cast<std::uint8_t>(c));
        out.le16(indexer.width());
        out.le16(indexer.height());
        out.byte(static_cast<std::uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1)));
        out.byte(static_cast<std::uint8_t>(transparent == kGifNoTransparency ? 0 : transparent));
        out.byte(0);  // no aspect ratio
        for (std::size_t i = 0; i < tableSize; ++i) {
            const Rgba c = i < palette.size() ? palette[i] : Rgba{0, 0, 0, 255};
            out.byte(c.r);
            out.byte(c.g);
            out.byte(c.b);
        }
        if (transparent != kGifNoTransparency) {
            for (std::uint8_t b : {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00})
                out.byte(b);
            out.byte(static_cast<std::uint8_t>(transparent));
            out.byte(0);
        }
        out.byte(0x2C);
        out.le16(0);
        out.le16(0);
        out.le16(indexer.width());
        out.le16(indexer.height());
        out.byte(0);  // no local table, not interlaced
        auto lzw = std::make_unique<GifLzwWriter>(stream, std::max(2, bits));
        if (Status s = writeIndices(indexer, *lzw); s != Status::Ok)
            return s;
        lzw->finish();
        out.byte(0x3B);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    // A full disk shows only when the buffered bytes go out.
    return std::fflush(stream) != 0 || std::ferror(stream) ? Status::CannotWrite : Status::Ok;
}

}  // namespace

Status encodeGif(const Pixmap& image, std::FILE* out) {
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodeGifRows(rows, out);
}

Status encodeGifRows(RowSource& source, std::FILE* out) {
    const Pixmap& info = source.info();
    if (!out || info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    // The screen and image sizes are 16-bit fields.
    if (info.width > 65535 || info.height > 65535)
        return Status::TooLarge;
    std::unique_ptr<GifIndexer> indexer;
    if (Status s = openGifIndexer(source, indexer); s != Status::Ok)
        return s;
    return writeGif(*indexer, out);
}

}  // namespace zimg
