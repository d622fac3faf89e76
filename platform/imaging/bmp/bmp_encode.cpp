#include "codecs.h"
#include "bmp/bmp_format.h"
#include "core/byte_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace zimg {

namespace {

// How a picture is stored: palette indices with a table of `entries` colours, or BGR, or BGRA
// where some pixel is not opaque.
struct Form {
    bool palette = false;
    std::uint32_t entries = 0;  // palette only
    bool alpha = false;
};

// What the headers of a file we write say about its pixels.
struct BmpLayout {
    std::uint32_t infoSize;     // 40, or 108 where alpha masks are needed
    int bitsPerPixel;
    std::uint32_t compression;  // kRgb or kBitfields
    std::uint64_t offset;       // of the pixels: both headers and the colour table
    std::uint64_t rowBytes;
    std::uint64_t pixelBytes;
};

// A palette keeps 8 bits per pixel, or 4 or 1 where its indices fit, a third or less of the
// 24-bit file; the table holds the entries up to the highest index in use.
BmpLayout layoutOf(const Pixmap& info, const Form& form) {
    if (form.palette) {
        const int bits = form.entries <= 2 ? 1 : form.entries <= 16 ? 4 : 8;
        const std::uint64_t rowBytes = (std::uint64_t{info.width} * bits + 31) / 32 * 4;
        return {40, bits, kRgb, kFileHeaderSize + 40 + 4 * std::uint64_t{form.entries}, rowBytes,
                rowBytes * info.height};
    }
    const std::uint32_t infoSize = form.alpha ? 108 : 40;
    const int bytesPer = form.alpha ? 4 : 3;
    const std::uint64_t rowBytes = (std::uint64_t{info.width} * bytesPer + 3) / 4 * 4;
    return {infoSize, bytesPer * 8, form.alpha ? kBitfields : kRgb, kFileHeaderSize + infoSize,
            rowBytes, rowBytes * info.height};
}

// Fills in the file header and the part of the info header that every file we write shares; h
// holds both, zeroed.
void putHeaders(std::uint8_t* h, const Pixmap& image, const BmpLayout& layout) {
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, static_cast<std::uint32_t>(layout.offset + layout.pixelBytes));
    put32(h + 10, static_cast<std::uint32_t>(layout.offset));
    std::uint8_t* info = h + kFileHeaderSize;
    put32(info, layout.infoSize);
    put32(info + 4, image.width);
    put32(info + 8, image.height);  // positive: rows stored bottom-up
    put16(info + 12, 1);
    put16(info + 14, static_cast<std::uint32_t>(layout.bitsPerPixel));
    put32(info + 16, layout.compression);
    put32(info + 20, static_cast<std::uint32_t>(layout.pixelBytes));
    // A picture that records no resolution gets the 96 dots per inch readers assume of it.
    const Resolution resolution = image.resolution.orDefault();
    put32(info + 24, resolution.xPerMetre());
    put32(info + 28, resolution.yPerMetre());
}

// Both headers and, for a palette, the colour table; the colours-used field says how long the
// table is, which every reader honours. An index past the palette is black, as everywhere in the
// converter. A 32-bit file's masks need the 108-byte header.
Status writeHeaders(const Pixmap& info, const Form& form, const BmpLayout& layout,
                    std::FILE* out) {
    std::vector<std::uint8_t> header(layout.offset, 0);
    std::uint8_t* h = header.data();
    putHeaders(h, info, layout);
    std::uint8_t* infoHeader = h + kFileHeaderSize;
    if (form.palette) {
        put32(infoHeader + 32, form.entries);
        for (std::uint32_t i = 0; i < form.entries; ++i) {
            const Rgba c = i < info.palette.size() ? info.palette[i] : Rgba{0, 0, 0, 255};
            std::uint8_t* e = infoHeader + 40 + 4 * std::size_t{i};
            e[0] = c.b;
            e[1] = c.g;
            e[2] = c.r;
        }
    } else if (form.alpha) {
        put32(infoHeader + 40, 0x00FF0000);
        put32(infoHeader + 44, 0x0000FF00);
        put32(infoHeader + 48, 0x000000FF);
        put32(infoHeader + 52, 0xFF000000);
        put32(infoHeader + 56, 0x73524742);  // 'sRGB'
    }
    return std::fwrite(h, 1, header.size(), out) == header.size() ? Status::Ok
                                                                  : Status::CannotWrite;
}

std::uint8_t highestIndex(const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
                          std::uint32_t count) {
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < count && highest < 255; ++y) {
        const std::uint8_t* in = rows + y * stride;
        highest = std::max(highest, *std::max_element(in, in + width));
    }
    return highest;
}

// Indices packed most significant bits first; dst holds the row's padding, zeroed.
void packIndexRow(const std::uint8_t* src, std::uint32_t width, int bits, std::uint8_t* dst,
                  std::uint64_t rowBytes) {
    if (bits == 8) {
        std::memcpy(dst, src, width);
        return;
    }
    std::memset(dst, 0, rowBytes);
    const int perByte = 8 / bits;
    for (std::uint32_t x = 0; x < width; ++x)
        dst[x / perByte] |= static_cast<std::uint8_t>(
            src[x] << (8 - bits * (1 + static_cast<int>(x % perByte))));
}

// One row of width pixels as BGR, or BGRA with alpha; format is Gray8, Indexed8 (coloured
// through colours), Rgb8 or Rgba8.
void toBgrRow(const std::uint8_t* src, std::uint32_t width, PixelFormat format,
              const std::array<Rgba, 256>& colours, bool alpha, std::uint8_t* dst) {
    switch (format) {
    case PixelFormat::Gray8:
        for (std::uint32_t x = 0; x < width; ++x, dst += 3)
            dst[0] = dst[1] = dst[2] = src[x];
        break;
    case PixelFormat::Indexed8:
        for (std::uint32_t x = 0; x < width; ++x, dst += alpha ? 4 : 3) {
            const Rgba c = colours[src[x]];
            dst[0] = c.b;
            dst[1] = c.g;
            dst[2] = c.r;
            if (alpha)
                dst[3] = c.a;
        }
        break;
    case PixelFormat::Rgba8:
        if (alpha) {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = src[3];
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
        break;
    default:  // Rgb8
        for (std::uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        break;
    }
}

// Which palette entries are not opaque, and whether any is.
bool seeThroughEntries(const std::vector<Rgba>& palette, std::array<bool, 256>& seeThrough) {
    seeThrough.fill(false);
    bool any = false;
    for (std::size_t i = 0; i < palette.size() && i < 256; ++i) {
        seeThrough[i] = palette[i].a != 255;
        any = any || seeThrough[i];
    }
    return any;
}

// Whether some pixel of count rows is not fully opaque, as Pixmap::hasTransparency decides.
bool rowsHaveTransparency(const RowBand& band, const Pixmap& info,
                          const std::array<bool, 256>& seeThrough) {
    if (info.format == PixelFormat::Indexed8) {
        for (std::uint32_t y = 0; y < band.count; ++y) {
            const std::uint8_t* p = band.row(y);
            for (std::uint32_t x = 0; x < info.width; ++x)
                if (seeThrough[p[x]])
                    return true;
        }
        return false;
    }
    if (!hasAlphaChannel(info.format))
        return false;
    const std::size_t channels = static_cast<std::size_t>(channelCount(info.format));
    for (std::uint32_t y = 0; y < band.count; ++y) {
        if (isSixteenBit(info.format)) {
            const auto* p = reinterpret_cast<const std::uint16_t*>(band.row(y));
            for (std::uint32_t x = 0; x < info.width; ++x)
                if (p[x * channels + channels - 1] != 0xFFFF)
                    return true;
        } else {
            const std::uint8_t* p = band.row(y);
            for (std::uint32_t x = 0; x < info.width; ++x)
                if (p[x * channels + channels - 1] != 0xFF)
                    return true;
        }
    }
    return false;
}

bool seekTo(std::FILE* out, std::uint64_t at) {
#ifdef _WIN32
    return _fseeki64(out, static_cast<long long>(at), SEEK_SET) == 0;
#else
    return fseeko(out, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

// Writes the picture's rows in form, a band at a time. BMP stores them bottom-up: a picture in
// memory is read from the bottom and written in order; a streaming one comes top first, and each
// band is placed at its offset in the file (a regular file: the temporary file of a save).
class BmpWriter {
public:
    BmpWriter(RowSource& source, std::FILE* out) : m_source(source), m_out(out) {
        m_seeThroughAny = seeThroughEntries(source.info().palette, m_seeThrough);
    }

    // What a streaming pass learns of the rows it writes, for a form that was a guess.
    struct Watch {
        bool transparency = false;  // stop at the first pixel that is not opaque
        bool highest = false;       // the highest palette index in use
    };
    struct Seen {
        bool transparent = false;  // the pass stopped there
        std::uint8_t highest = 0;
    };

    Status write(const Form& form, const Watch& watch, Seen& seen) {
        const Pixmap& info = m_source.info();
        m_form = form;
        m_layout = layoutOf(info, form);
        if (m_layout.offset + m_layout.pixelBytes > std::numeric_limits<std::uint32_t>::max())
            return Status::TooLarge;
        m_colours.fill(Rgba{0, 0, 0, 255});
        std::copy_n(info.palette.begin(), std::min<std::size_t>(info.palette.size(), 256),
                    m_colours.begin());
        // The 8-bit layouts are turned into BMP rows on the fly; the rarer ones are converted a
        // band at a time first.
        m_direct = info.format == PixelFormat::Rgb8 || info.format == PixelFormat::Rgba8 ||
                   info.format == PixelFormat::Gray8 || info.format == PixelFormat::Indexed8;
        m_converted = form.alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8;

        const std::uint32_t height = info.height;
        // About 1 MiB of the source's rows in 16-row steps: the bands a source read ahead on the
        // other core hands over as they are, without joining them.
        const std::uint64_t sourceRowBytes = std::uint64_t{info.width} * bytesPerPixel(info.format);
        const std::uint64_t rows =
            std::clamp<std::uint64_t>(kBandBytes / sourceRowBytes / 16 * 16, 16, 4096);
        m_bandRows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, height));
        m_rows.assign(m_bandRows * m_layout.rowBytes, 0);  // the padding stays zero
        if (!m_direct && !form.palette)
            m_conversion.resize(std::size_t{m_bandRows} * info.width * bytesPerPixel(m_converted));

        if (Status s = writeHeaders(info, form, m_layout, m_out); s != Status::Ok)
            return s;
        if (const Pixmap* picture = m_source.whole()) {
            for (std::uint32_t end = height; end > 0;) {
                const std::uint32_t first = end - std::min(m_bandRows, end);
                const RowBand band{picture->row(first), picture->stride, first, end - first};
                if (Status s = writeBand(band); s != Status::Ok)
                    return s;
                end = first;
            }
            return Status::Ok;
        }

        if (m_source.nextRow() != 0)
            if (Status s = m_source.rewind(); s != Status::Ok)
                return s;
        while (m_source.nextRow() < height) {
            RowBand band;
            if (Status s = m_source.read(m_bandRows, band); s != Status::Ok)
                return s;
            if (watch.transparency && (m_seeThroughAny || hasAlphaChannel(info.format)) &&
                rowsHaveTransparency(band, info, m_seeThrough)) {
                seen.transparent = true;
                return Status::Ok;
            }
            if (watch.highest && seen.highest < 255)
                seen.highest = std::max(
                    seen.highest, highestIndex(band.data, band.stride, info.width, band.count));
            const std::uint64_t at =
                m_layout.offset +
                std::uint64_t{height - band.first - band.count} * m_layout.rowBytes;
            if (!seekTo(m_out, at))
                return Status::CannotWrite;
            if (Status s = writeBand(band); s != Status::Ok)
                return s;
        }
        return seekTo(m_out, m_layout.offset + m_layout.pixelBytes) ? Status::Ok
                                                                    : Status::CannotWrite;
    }

    // Makes the file just written a file of form, which has fewer palette entries in as many bits
    // a pixel: the pixel rows move down to follow the shorter table, the headers are written
    // again, and the end is cut. Cheaper than reading the source again; done is false (and the
    // stream as it was) where the stream cannot be read back.
    Status shrinkPalette(const Form& form, bool& done) {
        done = false;
        const Pixmap& info = m_source.info();
        const BmpLayout layout = layoutOf(info, form);
        if (layout.bitsPerPixel != m_layout.bitsPerPixel || layout.offset > m_layout.offset)
            return Status::Ok;
        if (std::fflush(m_out) != 0)
            return Status::CannotWrite;
        std::vector<std::uint8_t>& buffer = m_rows;  // the bands' room, free now
        for (std::uint64_t moved = 0; moved < layout.pixelBytes;) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), layout.pixelBytes - moved));
            if (!seekTo(m_out, m_layout.offset + moved) ||
                std::fread(buffer.data(), 1, n, m_out) != n) {
                // Only a stream opened for writing alone fails here, before anything moved.
                std::clearerr(m_out);
                return moved == 0 ? Status::Ok : Status::CannotWrite;
            }
            if (!seekTo(m_out, layout.offset + moved) ||
                std::fwrite(buffer.data(), 1, n, m_out) != n)
                return Status::CannotWrite;
            moved += n;
        }
        if (!seekTo(m_out, 0))
            return Status::CannotWrite;
        if (Status s = writeHeaders(info, form, layout, m_out); s != Status::Ok)
            return s;
        if (Status s = cutOutput(m_out, layout.offset + layout.pixelBytes); s != Status::Ok)
            return s;
        m_form = form;
        m_layout = layout;
        done = true;
        return Status::Ok;
    }

private:
    static constexpr std::uint64_t kBandBytes = 1 << 20;

    // The band's rows as the file holds them, the bottom one first, written where the stream is.
    Status writeBand(const RowBand& band) {
        const Pixmap& info = m_source.info();
        const std::uint64_t rowBytes = m_layout.rowBytes;
        const std::uint8_t* src = band.data;
        std::size_t stride = band.stride;
        PixelFormat format = info.format;
        if (!m_direct && !m_form.palette) {
            const std::size_t convertedStride =
                std::size_t{info.width} * bytesPerPixel(m_converted);
            if (Status s =
                    convertRowsTo(band.data, band.stride, info.width, band.count, info.format,
                                  info.palette, m_converted, m_conversion.data(), convertedStride);
                s != Status::Ok)
                return s;
            src = m_conversion.data();
            stride = convertedStride;
            format = m_converted;
        }
        for (std::uint32_t i = 0; i < band.count; ++i) {
            std::uint8_t* dst = m_rows.data() + (band.count - 1 - i) * rowBytes;
            if (m_form.palette)
                packIndexRow(src + i * stride, info.width, m_layout.bitsPerPixel, dst, rowBytes);
            else
                toBgrRow(src + i * stride, info.width, format, m_colours, m_form.alpha, dst);
        }
        const std::size_t bytes = static_cast<std::size_t>(band.count * rowBytes);
        return std::fwrite(m_rows.data(), 1, bytes, m_out) == bytes ? Status::Ok
                                                                    : Status::CannotWrite;
    }

    RowSource& m_source;
    std::FILE* m_out;
    std::array<bool, 256> m_seeThrough{};
    bool m_seeThroughAny = false;
    std::array<Rgba, 256> m_colours{};
    Form m_form;
    BmpLayout m_layout{};
    bool m_direct = false;
    PixelFormat m_converted = PixelFormat::Rgb8;
    std::uint32_t m_bandRows = 1;
    std::vector<std::uint8_t> m_rows;
    std::vector<std::uint8_t> m_conversion;
};

}  // namespace

// The form depends on the whole picture: 32 bits only where some pixel is not opaque, and a
// palette's table only as long as its highest index in use. A picture in memory is looked at
// first. A streaming one is written as opaque, since a see-through pixel ends that pass as soon as
// it comes (in the first rows, for the usual picture on a clear background), and with the palette
// the source declares, which the highest index is checked against at the end. A table found too
// long (a GIF's, as a rule, whose tables come in powers of two) is cut where the rows can move
// down to follow it; any other wrong guess empties the output and writes once more, knowing.
Status encodeBmpRows(RowSource& source, std::FILE* out) {
    const Pixmap& info = source.info();
    const Pixmap* whole = source.whole();
    if (info.width == 0 || info.height == 0 || !out || (whole && !whole->data))
        return Status::InvalidArgument;
    if (info.width > std::numeric_limits<std::int32_t>::max() ||
        info.height > std::numeric_limits<std::int32_t>::max())
        return Status::TooLarge;

    std::optional<bool> transparency = source.knownTransparency();
    std::array<bool, 256> seeThrough;
    if (info.format == PixelFormat::Indexed8 && !seeThroughEntries(info.palette, seeThrough))
        transparency = false;
    if (whole && !transparency)
        transparency = whole->hasTransparency();
    std::optional<std::uint8_t> highest;
    if (whole && info.format == PixelFormat::Indexed8)
        highest = highestIndex(whole->data.get(), whole->stride, whole->width, whole->height);

    BmpWriter writer(source, out);
    for (;;) {
        Form form;
        form.alpha = transparency.value_or(false);
        form.palette = info.format == PixelFormat::Indexed8 && !form.alpha &&
                       info.palette.size() <= 256;
        if (form.palette) {
            const std::size_t guess = std::max<std::size_t>(info.palette.size(), 1);
            form.entries = highest ? *highest + 1u : static_cast<std::uint32_t>(guess);
        }
        const BmpWriter::Watch watch{!transparency, form.palette && !highest};
        BmpWriter::Seen seen;
        if (Status s = writer.write(form, watch, seen); s != Status::Ok)
            return s;
        if (seen.transparent) {
            transparency = true;
        } else if (watch.highest && seen.highest + 1u != form.entries) {
            highest = seen.highest;
            // A shorter table in as many bits a pixel: the rows written stand, moved down.
            if (*highest + 1u < form.entries) {
                Form shorter = form;
                shorter.entries = *highest + 1u;
                bool done = false;
                if (Status s = writer.shrinkPalette(shorter, done); s != Status::Ok)
                    return s;
                if (done)
                    return Status::Ok;
            }
        } else {
            return Status::Ok;
        }
        // A whole pass without a see-through pixel settles that too.
        if (!seen.transparent)
            transparency = false;
        if (Status s = restartOutput(out); s != Status::Ok)
            return s;
        if (Status s = source.rewind(); s != Status::Ok)
            return s;
    }
}

Status encodeBmp(const Pixmap& image, std::FILE* out) {
    if (!image.data || image.width == 0 || image.height == 0 || !out)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodeBmpRows(rows, out);
}

}  // namespace zimg
