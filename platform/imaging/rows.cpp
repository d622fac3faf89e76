/*
 * Hands out an image's pixel rows in bands, top to bottom. RowSource keeps the next row to read
 * and a failure flag, and leaves the actual reading and restarting to readRows and restart.
 * PixmapRows serves bands straight out of an in-memory Pixmap, either borrowed or moved in.
 * withWholePicture gathers a streaming source into one Pixmap. openDecoded turns a decoder's
 * result into a row source, and restartOutput empties a file so it can be written again.
 */
#include "rows.h"

#include "source_bytes.h"

#include <cstring>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zimg {

// Clamps count to the rows left: with height 100 and m_next 90, a request for 64 gives a band of
// 10 rows starting at 90. A failed readRows marks the source failed, so every later read returns
// CorruptData until a rewind succeeds.
Status RowSource::read(std::uint32_t count, RowBand& band) {
    // Cleared first so that every early return leaves an empty band.
    band = RowBand{};
    if (m_failed)
        return Status::CorruptData;
    if (count == 0 || m_next >= m_info.height)
        return Status::InvalidArgument;
    count = std::min(count, m_info.height - m_next);
    const Status s = readRows(m_next, count, band);
    if (s != Status::Ok) {
        m_failed = true;
        band = RowBand{};
        return s;
    }
    band.first = m_next;
    band.count = count;
    m_next += count;
    return Status::Ok;
}

// The failure flag follows restart's outcome, but the position returns to row 0 even when restart
// fails.
Status RowSource::rewind() {
    const Status s = restart();
    m_failed = s != Status::Ok;
    m_next = 0;
    return s;
}

// A format with no alpha that is not indexed cannot be see-through; any other answer needs the
// rows read, hence nullopt.
std::optional<bool> RowSource::knownTransparency() const {
    if (!hasAlphaChannel(m_info.format) && m_info.format != PixelFormat::Indexed8)
        return false;
    return std::nullopt;
}

// Borrows picture, which must outlive this object.
PixmapRows::PixmapRows(const Pixmap& picture) : m_picture(&picture) {
    describe();
}

// m_picture points at the moved-in copy, so this object keeps its own pixels alive.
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

// The scan's result is kept in m_transparency, so hasTransparency runs at most once per object.
std::optional<bool> PixmapRows::knownTransparency() const {
    if (!m_transparency)
        m_transparency = m_picture->hasTransparency();
    return m_transparency;
}

// The row count is ignored: the band points into the pixmap's own rows with its stride, so nothing
// is copied and all later rows are reachable from it.
Status PixmapRows::readRows(std::uint32_t first, std::uint32_t, RowBand& band) {
    if (!m_picture->data)
        return Status::InvalidArgument;
    band.data = m_picture->row(first);
    band.stride = m_picture->stride;
    return Status::Ok;
}

// A source that already holds a whole Pixmap is passed straight to use. Otherwise a pixmap is
// allocated, the source is rewound if it was partly read, and rows are copied in bands of up to
// 64.
Status withWholePicture(RowSource& source, const std::function<Status(const Pixmap&)>& use) {
    if (const Pixmap* picture = source.whole())
        return use(*picture);
    const Pixmap& info = source.info();
    Pixmap picture;
    if (Status s = allocatePixmap(picture, info.width, info.height, info.format); s != Status::Ok)
        return s;
    picture.palette = info.palette;
    copyCarried(info, picture);
    if (source.nextRow() != 0)
        if (Status s = source.rewind(); s != Status::Ok)
            return s;
    // Only the pixel bytes of each row are copied, since the band's stride and the picture's may
    // differ.
    const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(info.format);
    while (source.nextRow() < info.height) {
        RowBand band;
        if (Status s = source.read(64, band); s != Status::Ok)
            return s;
        for (std::uint32_t i = 0; i < band.count; ++i)
            std::memcpy(picture.row(band.first + i), band.row(i), rowBytes);
    }
    return use(picture);
}

// Decodes all the input at once, then releases the source bytes because the pixels no longer need
// them. A result with no data or a zero side counts as corrupt.
Status openDecoded(DecodeFunction decode, SourceBytes& bytes, const Limits& limits,
                   std::unique_ptr<RowSource>& out) {
    Pixmap picture;
    if (Status s = decode(bytes.all(), picture, limits); s != Status::Ok)
        return s;
    bytes.release(0, bytes.size());
    if (!picture.data || picture.width == 0 || picture.height == 0)
        return Status::CorruptData;
    out = std::make_unique<PixmapRows>(std::move(picture));
    return Status::Ok;
}

// Flushes first so that buffered bytes are not written after the truncation. The file is then cut
// to zero length and the position is returned to its start.
Status restartOutput(std::FILE* out) {
    if (std::fflush(out) != 0)
        return Status::CannotWrite;
#ifdef _WIN32
    if (_chsize_s(_fileno(out), 0) != 0)
        return Status::CannotWrite;
#else
    if (::ftruncate(fileno(out), 0) != 0)
        return Status::CannotWrite;
#endif
    std::rewind(out);
    return std::ferror(out) ? Status::CannotWrite : Status::Ok;
}

}  // namespace zimg
