#include "codecs.h"
#include "core/exif.h"
#include "core/parallel.h"
#include "tiff/tiff_exif.h"
#include "tiff/tiff_library.h"
#include "tiff/tiff_read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace zimg {

namespace {

// libtiff reads a source file through these, a range at a time, so that only the strip being
// decoded need be in memory.
struct SourceFile {
    SourceBytes* bytes = nullptr;
    std::uint64_t pos = 0;
    std::uint64_t readTo = 0;  // the end of the last range read
};

// A large range (a strip that holds much of the picture) is copied a piece at a time and each
// piece let go at once, so that it is not in memory twice.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

tmsize_t sourceRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<SourceFile*>(h);
    if (size <= 0 || f->pos >= f->bytes->size())
        return 0;
    auto left = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->bytes->size() - f->pos));
    auto* to = static_cast<std::uint8_t*>(buffer);
    tmsize_t done = 0;
    while (left > 0) {
        const std::size_t piece = std::min(left, kReadPiece);
        const ByteSpan got = f->bytes->read(f->pos, piece);
        if (got.empty())
            break;
        std::memcpy(to + done, got.data(), got.size());
        if (left > kReadPiece || done > 0)
            f->bytes->release(f->pos, got.size());
        f->pos += got.size();
        done += static_cast<tmsize_t>(got.size());
        left -= got.size();
        if (got.size() < piece)  // the file ends early
            break;
    }
    f->readTo = f->pos;
    return done;
}

toff_t sourceSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<SourceFile*>(h);
    return seekIn(f->pos, f->bytes->size(), offset, whence);
}

toff_t sourceSize(thandle_t h) {
    return static_cast<SourceFile*>(h)->bytes->size();
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

constexpr std::uint64_t kLargestStreamedStrip = std::uint64_t{16} << 20;

// The layouts that readDirect reads strip by strip with its samples interleaved, upright, handed
// out a strip (or the strips a read asks for) at a time with the very calls and checks readDirect
// makes, so that pixels and failures are the whole decoder's. The rest (tiles, planes, the RGBA
// reader's models, a turn to make) is decoded whole.
class TiffRows final : public RowSource {
public:
    explicit TiffRows(SourceBytes& bytes) { m_file.bytes = &bytes; }

    // Reads the directory and what the picture carries; false for a file this does not stream
    // or that fails before its first strip, which the whole decoder then reads.
    bool open(const Limits& limits);

protected:
    Status readRows(std::uint32_t first, std::uint32_t count, RowBand& band) override;
    Status restart() override {
        m_rowsFirst = 0;
        m_rowsCount = 0;
        return Status::Ok;
    }

private:
    template <typename T>
    Status decodeStrip(std::uint32_t y0, std::uint32_t rows, BandBuffers<T>& buffers,
                       std::uint8_t* into);
    template <typename T>
    bool prepare(BandBuffers<T>& buffers);

    SourceFile m_file;
    Diagnostics m_diagnostics;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> m_options;
    TiffHandle m_tif;
    Layout m_layout;
    Blocks m_blocks;
    ColourMap m_map;
    bool m_deep = false;
    bool m_asStored = false;
    BandBuffers<std::uint8_t> m_buffers8;
    BandBuffers<std::uint16_t> m_buffers16;
    std::uint32_t m_stripRows = 0;
    std::size_t m_stride = 0;
    PageBuffer m_rows;  // decoded rows [m_rowsFirst, m_rowsFirst + m_rowsCount)
    std::size_t m_capacity = 0;
    std::uint32_t m_rowsFirst = 0;
    std::uint32_t m_rowsCount = 0;
};

template <typename T>
bool TiffRows::prepare(BandBuffers<T>& buffers) {
    Pixmap shape;
    shape.format = m_info.format;
    shape.stride = m_stride;
    m_asStored = readsAsStored<T>(m_layout, m_blocks, shape);
    if (m_asStored)
        return true;
    buffers.asIs = m_layout.bits == 8 * sizeof(T) && m_layout.sampleFormat == SAMPLEFORMAT_UINT;
    try {
        buffers.band.resize(std::size_t{m_layout.width} * m_stripRows * m_layout.samples);
        buffers.block.resize(static_cast<std::size_t>(m_blocks.bytes));
        if (!buffers.asIs)
            buffers.unpacked.resize(std::size_t{m_blocks.width} * m_blocks.planeSamples);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool TiffRows::open(const Limits& limits) {
    silenceLibraryWide();
    m_options = quietOptions(&m_diagnostics, limits.maxBytes);
    if (!m_options)
        return false;
    // "m": never mapped, so that libtiff reads each strip as it needs it.
    m_tif.reset(TIFFClientOpenExt("source", "rm", &m_file, sourceRead, memWrite, sourceSeek,
                                  memClose, sourceSize, noMap, memUnmap, m_options.get()));
    if (!m_tif)
        return false;
    TIFF* tif = m_tif.get();
    Layout& l = m_layout;
    if (!readLayout(tif, l) || checkDimensions(l.width, l.height, limits) != Status::Ok ||
        l.samples == 0 || l.bits == 0 || !readsDirectly(l) || l.tiled ||
        (l.planar == PLANARCONFIG_SEPARATE && l.samples > 1))
        return false;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation != ORIENTATION_TOPLEFT)
        return false;

    // The whole decoder's allocation would have to pass too.
    const PixelFormat format = directFormat(l);
    const std::uint64_t stride = std::uint64_t{l.width} * bytesPerPixel(format);
    if (stride > std::numeric_limits<std::uint64_t>::max() / l.height ||
        stride * l.height > limits.maxBytes || stride * l.height > std::numeric_limits<std::size_t>::max())
        return false;
    m_stride = static_cast<std::size_t>(stride);
    m_info.width = l.width;
    m_info.height = l.height;
    m_info.format = format;
    m_info.resolution = readResolution(tif);
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        if (!readColourMap(tif, l, m_map))
            return false;
        if (l.bits <= 8) {
            narrowPalette(l, m_map, m_info.palette);
            m_map = {};
        }
    }
    // A strip that holds much of a large picture would be held whole and its rows copied on
    // again: such a file is better decoded whole, straight into its picture.
    if (readBlocks(tif, l, limits, m_blocks) != Status::Ok ||
        static_cast<std::uint64_t>(m_blocks.bytes) > kLargestStreamedStrip)
        return false;
    m_stripRows = std::min(m_blocks.height, l.height);
    m_deep = deepOutput(l);
    if (!(m_deep ? prepare(m_buffers16) : prepare(m_buffers8)))
        return false;

    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(icc);
        m_info.iccProfile.assign(bytes, bytes + iccSize);
    }
    std::uint32_t xmpSize = 0;
    void* xmp = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpSize, &xmp) && xmp && xmpSize > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(xmp);
        m_info.xmp = tidyXmp(ByteSpan(bytes, xmpSize), true);
    }
    SourceBytes& source = *m_file.bytes;
    m_info.exif = tidyExif(exifFromTiff(source.size(),
                                        [&source](std::uint64_t offset, std::size_t count) {
                                            return source.read(offset, count);
                                        }),
                           true, l.width, l.height);
    if (m_diagnostics.error)
        return false;
    // The directory is read; the strips are read as they come.
    source.release(0, source.size());
    return true;
}

template <typename T>
Status TiffRows::decodeStrip(std::uint32_t y0, std::uint32_t rows, BandBuffers<T>& buffers,
                             std::uint8_t* into) {
    TIFF* tif = m_tif.get();
    if (m_asStored) {
        const auto wanted = static_cast<tmsize_t>(std::size_t{rows} * m_stride);
        const std::uint32_t strip = TIFFComputeStrip(tif, y0, 0);
        // The last strip may be shorter, but never shorter than its rows. The strip is decoded
        // to its own size (its rows, as here) for the reason readBand gives.
        return TIFFReadEncodedStrip(tif, strip, into, -1) < wanted ? Status::CorruptData
                                                                   : Status::Ok;
    }
    if (const Status s = readBand(tif, m_layout, m_blocks, y0, rows, buffers); s != Status::Ok)
        return s;
    const std::size_t samples = std::size_t{m_layout.width} * m_layout.samples;
    for (std::uint32_t r = 0; r < rows; ++r)
        convertRow<T>(m_layout, m_map, buffers.band.data() + r * samples,
                      reinterpret_cast<T*>(into + r * m_stride), m_layout.width);
    return Status::Ok;
}

Status TiffRows::readRows(std::uint32_t first, std::uint32_t count, RowBand& band) {
    const std::uint32_t end = first + count;
    if (end > m_rowsFirst + m_rowsCount) {
        // Rows handed out go; the rest of the last strip moves to the front.
        const std::uint32_t keep = m_rowsFirst + m_rowsCount - first;
        if (keep > 0)
            std::memmove(m_rows.get(), m_rows.get() + (first - m_rowsFirst) * m_stride,
                         keep * m_stride);
        m_rowsFirst = first;
        m_rowsCount = keep;
        while (m_rowsFirst + m_rowsCount < end) {
            const std::uint32_t y0 = m_rowsFirst + m_rowsCount;
            const std::uint32_t rows = std::min(m_stripRows, m_info.height - y0);
            // Room for a whole strip as libtiff decodes it, whatever it holds.
            const std::size_t need =
                std::size_t{m_rowsCount} * m_stride +
                std::max(std::size_t{rows} * m_stride, static_cast<std::size_t>(m_blocks.bytes));
            if (m_capacity < need) {
                PageBuffer grown = allocatePages(need);
                if (!grown)
                    return Status::OutOfMemory;
                if (m_rowsCount > 0)
                    std::memcpy(grown.get(), m_rows.get(), std::size_t{m_rowsCount} * m_stride);
                m_rows = std::move(grown);
                m_capacity = need;
            }
            std::uint8_t* into = m_rows.get() + std::size_t{m_rowsCount} * m_stride;
            const Status s = m_deep ? decodeStrip(y0, rows, m_buffers16, into)
                                    : decodeStrip(y0, rows, m_buffers8, into);
            if (s != Status::Ok)
                return s;
            // libtiff reports some broken streams only to its error handler.
            if (m_diagnostics.error)
                return Status::CorruptData;
            m_rowsCount += rows;
            // Strips mostly lie in order: what comes before this one's end is done with. One
            // out of order is read from the disk again.
            m_file.bytes->release(0, m_file.readTo);
        }
    }
    band.data = m_rows.get() + (first - m_rowsFirst) * m_stride;
    band.stride = m_stride;
    return Status::Ok;
}

}  // namespace

Status decodeTiff(SourceBytes& bytes, Pixmap& out, const Limits& limits) {
    if (bytes.size() < 8 || !lazyTiff())
        return Status::UnknownFormat;
    // The directory first, read as libtiff asks for it: a file that is no TIFF, or whose picture
    // the limits refuse, is refused before anything the size of the file is read.
    {
        silenceLibraryWide();
        Diagnostics diagnostics;
        auto options = quietOptions(&diagnostics, limits.maxBytes);
        if (!options)
            return Status::OutOfMemory;
        SourceFile file{&bytes};
        TiffHandle tif(TIFFClientOpenExt("source", "rm", &file, sourceRead, memWrite, sourceSeek,
                                         memClose, sourceSize, noMap, memUnmap, options.get()));
        Layout layout;
        if (!tif || !readLayout(tif.get(), layout))
            return Status::CorruptData;
        if (Status s = checkDimensions(layout.width, layout.height, limits); s != Status::Ok)
            return s;
    }
    return decodeTiff(bytes.all(), out, limits);
}

Status openTiffRows(SourceBytes& bytes, const Limits& limits, std::unique_ptr<RowSource>& out) {
    if (bytes.size() >= 8 && lazyTiff()) {
        auto rows = std::make_unique<TiffRows>(bytes);
        if (rows->open(limits)) {
            out = std::move(rows);
            return Status::Ok;
        }
    }
    return openDecoded(decodeTiff, bytes, limits, out);
}

}  // namespace zimg
