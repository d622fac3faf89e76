#include "codecs.h"
#include "core/parallel.h"
#include "tiff/tiff_exif.h"
#include "tiff/tiff_library.h"
#include "tiff/tiff_lzw.h"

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

#include <sys/types.h>

namespace zimg {

namespace {

// libtiff writes through these onto the caller's stream; offsets count from where the stream
// stood when the encoder began, and closing leaves the stream open.
struct StreamFile {
    std::FILE* stream = nullptr;
    off_t base = 0;
};

tmsize_t streamRead(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<StreamFile*>(h);
    if (size <= 0)
        return 0;
    return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<std::size_t>(size), f->stream));
}

tmsize_t streamWrite(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<StreamFile*>(h);
    if (size <= 0)
        return 0;
    const std::size_t n = std::fwrite(buffer, 1, static_cast<std::size_t>(size), f->stream);
    return n == static_cast<std::size_t>(size) ? size : -1;
}

toff_t streamSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<StreamFile*>(h);
    if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max()))
        return static_cast<toff_t>(-1);
    off_t target = static_cast<off_t>(offset);
    if (whence == SEEK_SET)
        target += f->base;
    if (fseeko(f->stream, target, whence) != 0)
        return static_cast<toff_t>(-1);
    const off_t now = ftello(f->stream);
    return now < f->base ? static_cast<toff_t>(-1) : static_cast<toff_t>(now - f->base);
}

int streamClose(thandle_t) {
    return 0;
}

toff_t streamSize(thandle_t h) {
    auto* f = static_cast<StreamFile*>(h);
    const off_t here = ftello(f->stream);
    if (here < 0 || fseeko(f->stream, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(f->stream);
    fseeko(f->stream, here, SEEK_SET);
    return end < f->base ? 0 : static_cast<toff_t>(end - f->base);
}

int streamMap(thandle_t, void**, toff_t*) {
    return 0;
}

void streamUnmap(thandle_t, void*, toff_t) {}

// A palette image whose table a TIFF colour map can hold.
bool paletteFits(const Pixmap& image) {
    return image.format == PixelFormat::Indexed8 && !image.palette.empty() &&
           image.palette.size() <= 256;
}

// Palette images without see-through entries stay palette images; the rest is written as the
// grey, RGB or RGBA samples the image already has.
bool writesAsPalette(const Pixmap& image) {
    return paletteFits(image) && std::all_of(image.palette.begin(), image.palette.end(),
                                             [](const Rgba& c) { return c.a == 255; });
}

// A grey ramp (see isGreyRamp) is a grey image in the only form BMP has for 8-bit grey. It is
// written as grey samples: every reader shows it as grey, and the predictor then shrinks it (a
// tenth off a page of scanned text, half off a bilevel one). TIFF palettes take a byte per pixel
// whatever their size, so small ramps gain too. A colour profile stays with the colour model it
// was made for, so a palette that carries one stays a palette.
bool writesPaletteAsGrey(const Pixmap& image) {
    return writesAsPalette(image) && image.iccProfile.empty() && isGreyRamp(image.palette);
}

// The horizontal predictor: each sample minus the same sample of the pixel before it, wrapping.
template <typename Sample>
void differenceRow(const Sample* in, Sample* out, std::size_t samples, int channels) {
    const auto step = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < std::min(step, samples); ++i)
        out[i] = in[i];
    for (std::size_t i = step; i < samples; ++i)
        out[i] = static_cast<Sample>(in[i] - in[i - step]);
}

// The same for the grey values of palette indices.
void differenceGreyOf(const std::uint8_t* indices, const std::array<std::uint8_t, 256>& greyOf,
                      std::uint8_t* out, std::size_t width) {
    std::uint8_t before = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t value = greyOf[indices[i]];
        out[i] = static_cast<std::uint8_t>(value - before);
        before = value;
    }
}

// The EXIF block's descriptive tags go into the main directory; its EXIF and GPS directories are
// written here, after the strips, and the main directory, which libtiff writes at the end of the
// file when flushed, points at them.
Status writeExif(TIFF* t, StreamFile& file, const std::vector<std::uint8_t>& exif) {
    if (exif.empty())
        return Status::Ok;
    const toff_t end = streamSize(&file);
    if (end < 8)  // not even the header: the size cannot be read
        return Status::CannotWrite;
    const TiffExif parts = exifForTiff(exif, TIFFIsBigEndian(t) != 0, end + (end & 1));
    for (const auto& [tag, text] : parts.text)
        TIFFSetField(t, tag, text.c_str());
    if (parts.directories.empty())
        return Status::Ok;
    static constexpr std::uint8_t kPad = 0;
    if (fseeko(file.stream, file.base + static_cast<off_t>(end), SEEK_SET) != 0 ||
        ((end & 1) && std::fwrite(&kPad, 1, 1, file.stream) != 1) ||
        std::fwrite(parts.directories.data(), 1, parts.directories.size(), file.stream) !=
            parts.directories.size())
        return Status::CannotWrite;
    if (parts.exifOffset)
        TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{parts.exifOffset});
    if (parts.gpsOffset)
        TIFFSetField(t, TIFFTAG_GPSIFD, std::uint64_t{parts.gpsOffset});
    return Status::Ok;
}

// Scan lines of about this many bytes go into one strip. Each strip starts its LZW table afresh,
// so short strips cost size on pictures that compress well: with 64 KiB a 64 MP logo came out
// 5 % larger than libvips's 128-row strips, with this 1-3 %; larger strips gain little more and
// make a reader hold more.
constexpr std::size_t kStripBytes = 256 * 1024;
// Strips coded and not yet written, where two threads code them.
constexpr std::size_t kStripsInFlight = 8;

// Strips made from one read of a source that streams: enough to keep two threads busy.
constexpr std::uint32_t kStripsPerBand = 8;

// How the image's samples are stored.
struct StoragePlan {
    bool grey = false;     // palette indices written as the grey levels they name
    bool palette = false;  // palette indices written as they are
    bool expand = false;   // palette indices written as the colours they name, in `stored`
    PixelFormat stored = PixelFormat::Rgb8;
    int channels = 0;
    bool sixteen = false;
    bool alpha = false;
    std::size_t rowBytes = 0;
    std::uint32_t rowsPerStrip = 0;
    std::array<std::uint8_t, 256> greyOf{};  // indices past the palette read as black
};

// The plan for image (its pixels aside); stored is the format a palette that is written neither
// as a palette nor as grey expands to, or Indexed8 for a palette whose see-through entries no
// pixel uses, which is written as a palette all the same.
StoragePlan planStorage(const Pixmap& image, PixelFormat stored) {
    StoragePlan plan;
    plan.grey = writesPaletteAsGrey(image);
    plan.palette = !plan.grey && (writesAsPalette(image) ||
                                  (stored == PixelFormat::Indexed8 && paletteFits(image)));
    plan.expand = image.format == PixelFormat::Indexed8 && !plan.grey && !plan.palette;
    plan.stored = plan.grey      ? PixelFormat::Gray8
                  : plan.palette ? PixelFormat::Indexed8
                  : plan.expand  ? stored
                                 : image.format;
    if (plan.grey)
        for (std::size_t i = 0; i < image.palette.size(); ++i)
            plan.greyOf[i] = image.palette[i].r;
    plan.channels = channelCount(plan.stored);
    plan.sixteen = isSixteenBit(plan.stored);
    plan.alpha = hasAlphaChannel(plan.stored);
    plan.rowBytes = std::size_t{image.width} * bytesPerPixel(plan.stored);
    plan.rowsPerStrip = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(kStripBytes / plan.rowBytes, 1, image.height));
    return plan;
}

void setTags(TIFF* t, const Pixmap& image, const StoragePlan& plan) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, plan.sixteen ? 16 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, plan.channels);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // Baseline TIFF requires a resolution; a picture that records none gets the 96 dots per
    // inch readers assume of it.
    const Resolution resolution = image.resolution.recorded() ? image.resolution
                                                               : image.resolution.orDefault();
    TIFFSetField(t, TIFFTAG_XRESOLUTION, resolution.x);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, resolution.y);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                 resolution.unit == Resolution::Unit::Inch         ? RESUNIT_INCH
                 : resolution.unit == Resolution::Unit::Centimetre ? RESUNIT_CENTIMETER
                                                                   : RESUNIT_NONE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (plan.palette) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<std::uint16_t> r(256, 0), g(256, 0), b(256, 0);
        for (std::size_t i = 0; i < image.palette.size(); ++i) {
            r[i] = static_cast<std::uint16_t>(image.palette[i].r * 257);
            g[i] = static_cast<std::uint16_t>(image.palette[i].g * 257);
            b[i] = static_cast<std::uint16_t>(image.palette[i].b * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    } else {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     plan.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        // Differencing neighbours makes photographs compress far better under LZW.
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (plan.alpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, plan.rowsPerStrip);
    if (!image.iccProfile.empty() &&
        image.iccProfile.size() <= std::numeric_limits<std::uint32_t>::max())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.iccProfile.size()),
                     image.iccProfile.data());
    if (!image.xmp.empty() && image.xmp.size() <= std::numeric_limits<std::uint32_t>::max())
        TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(image.xmp.size()),
                     image.xmp.data());
}

// Whether a picture whose palette has see-through entries uses one of them, found out as its
// rows go by. The writing stops at the band where one shows.
class SeeThroughWatch {
public:
    explicit SeeThroughWatch(const std::vector<Rgba>& palette) {
        for (std::size_t i = 0; i < palette.size() && i < 256; ++i)
            m_seeThrough[i] = palette[i].a != 255;
    }
    void look(const RowBand& band, std::uint32_t width) {
        for (std::uint32_t r = 0; r < band.count && !m_seen; ++r) {
            const std::uint8_t* p = band.row(r);
            for (std::uint32_t x = 0; x < width && !m_seen; ++x)
                m_seen = m_seeThrough[p[x]];
        }
    }
    bool seen() const { return m_seen; }

private:
    std::array<bool, 256> m_seeThrough{};
    bool m_seen = false;
};

// The rows [first, first + rows) of band as stored, differenced where the predictor applies;
// expanded (a strip's room) takes a palette's colours on the way.
void prepareStripRows(const Pixmap& info, const StoragePlan& plan, const RowBand& band,
                      std::uint32_t first, std::uint32_t rows, std::uint8_t* expanded,
                      std::uint8_t* strip) {
    const std::uint8_t* source = band.row(first - band.first);
    std::size_t sourceStride = band.stride;
    if (plan.expand) {
        // Cannot fail: both formats are 8-bit and the palette is the picture's.
        convertRowsTo(source, sourceStride, info.width, rows, info.format, info.palette,
                      plan.stored, expanded, plan.rowBytes);
        source = expanded;
        sourceStride = plan.rowBytes;
    }
    const std::size_t samplesPerRow = std::size_t{info.width} * plan.channels;
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* out = strip + std::size_t{r} * plan.rowBytes;
        const std::uint8_t* in = source + r * sourceStride;
        if (plan.palette)
            std::memcpy(out, in, plan.rowBytes);
        else if (plan.grey)
            differenceGreyOf(in, plan.greyOf, out, info.width);
        else if (plan.sixteen)
            differenceRow(reinterpret_cast<const std::uint16_t*>(in),
                          reinterpret_cast<std::uint16_t*>(out), samplesPerRow, plan.channels);
        else
            differenceRow(in, out, samplesPerRow, plan.channels);
    }
}

// Strips are differenced and coded here and handed to libtiff whole: its LZW coder costs more
// than the rest of a save together. Where there are two cores, both code strips, a few ahead of
// the one being written, and the strips are written in order. They are made from bands of the
// source: the whole picture at once when it is in memory, else a few dozen strips at a time.
Status writeStrips(TIFF* t, RowSource& source, const StoragePlan& plan, SeeThroughWatch* watch) {
    const Pixmap& info = source.info();
    const std::size_t slots = pictureThreads() > 1 ? kStripsInFlight : 1;
    const std::size_t stripBytes = plan.rowBytes * plan.rowsPerStrip;
    const std::size_t codedBound = tiffLzwBound(stripBytes);
    // In pages that are touched only as they are written: a coded strip fills a fraction of its
    // room, and a small picture a fraction of the strips.
    const PageBuffer strips = allocatePages(stripBytes * slots);
    const PageBuffer coded = allocatePages(codedBound * slots);
    const PageBuffer expanded = plan.expand ? allocatePages(stripBytes * slots) : nullptr;
    std::vector<std::size_t> codedBytes(slots);
    if (!strips || !coded || (plan.expand && !expanded))
        return Status::OutOfMemory;
    const std::uint32_t bandRows =
        source.whole() ? info.height
                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             std::uint64_t{plan.rowsPerStrip} * kStripsPerBand, info.height));
    RowBand band;
    std::size_t firstStrip = 0;
    const auto makeStrip = [&](std::size_t index, std::size_t slot) {
        const auto first = static_cast<std::uint32_t>((firstStrip + index) * plan.rowsPerStrip);
        const std::uint32_t rows = std::min(plan.rowsPerStrip, info.height - first);
        std::uint8_t* strip = strips.get() + slot * stripBytes;
        prepareStripRows(info, plan, band, first, rows,
                         plan.expand ? expanded.get() + slot * stripBytes : nullptr, strip);
        codedBytes[slot] = encodeTiffLzw(strip, std::size_t{rows} * plan.rowBytes,
                                         coded.get() + slot * codedBound);
        return true;
    };
    const auto writeStrip = [&](std::size_t index, std::size_t slot) {
        return TIFFWriteRawStrip(t, static_cast<std::uint32_t>(firstStrip + index),
                                 coded.get() + slot * codedBound,
                                 static_cast<tmsize_t>(codedBytes[slot])) >= 0;
    };
    while (source.nextRow() < info.height) {
        if (Status s = source.read(bandRows, band); s != Status::Ok)
            return s;
        if (watch) {
            watch->look(band, info.width);
            if (watch->seen())
                return Status::InvalidArgument;
        }
        firstStrip = band.first / plan.rowsPerStrip;
        const std::size_t count = (std::size_t{band.count} + plan.rowsPerStrip - 1) /
                                  plan.rowsPerStrip;
        if (!runInOrder(count, slots, makeStrip, writeStrip))
            return Status::CannotWrite;
    }
    return Status::Ok;
}

Status writeTiff(RowSource& source, PixelFormat stored, StreamFile& file,
                 SeeThroughWatch* watch) {
    silenceLibraryWide();
    Diagnostics diagnostics;
    auto options = quietOptions(&diagnostics, std::numeric_limits<std::uint64_t>::max());
    if (!options)
        return Status::OutOfMemory;
    TiffHandle tif(TIFFClientOpenExt("stream", "w", &file, streamRead, streamWrite, streamSeek,
                                     streamClose, streamSize, streamMap, streamUnmap,
                                     options.get()));
    if (!tif)
        return Status::CannotWrite;
    TIFF* t = tif.get();

    const Pixmap& info = source.info();
    const StoragePlan plan = planStorage(info, stored);
    setTags(t, info, plan);
    if (Status s = writeStrips(t, source, plan, watch); s != Status::Ok)
        return s;
    if (Status s = writeExif(t, file, info.exif); s != Status::Ok)
        return s;
    if (!TIFFFlush(t) || diagnostics.error)
        return Status::CannotWrite;
    tif.reset();
    // libtiff's last write may have been the header; leave the stream at the end of the file.
    if (fseeko(file.stream, 0, SEEK_END) != 0 || std::fflush(file.stream) != 0 ||
        std::ferror(file.stream))
        return Status::CannotWrite;
    return Status::Ok;
}

}  // namespace

Status encodeTiff(const Pixmap& image, std::FILE* out) {
    if (!out || !image.data || image.width == 0 || image.height == 0)
        return Status::InvalidArgument;
    PixmapRows rows(image);
    return encodeTiffRows(rows, out);
}

// A palette with see-through entries that no pixel uses is written as a palette, else as RGBA,
// which needs the whole picture looked at. A source that cannot tell without reading it is
// written as a palette while its rows are watched, and written again as RGBA from the band where
// a see-through pixel shows: at the top, as a rule, for a picture on a clear background.
Status encodeTiffRows(RowSource& source, std::FILE* out) {
    const Pixmap& info = source.info();
    if (!out || info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    if (!lazyTiff())
        return Status::UnknownEncoder;
    StreamFile file{out, ftello(out)};
    if (file.base < 0)
        return Status::CannotWrite;
    if (source.nextRow() != 0)
        if (Status s = source.rewind(); s != Status::Ok)
            return s;
    if (info.format != PixelFormat::Indexed8 || writesAsPalette(info))
        return writeTiff(source, info.format, file, nullptr);
    if (const std::optional<bool> known = source.knownTransparency())
        return writeTiff(source, *known ? PixelFormat::Rgba8 : PixelFormat::Indexed8, file,
                         nullptr);
    // A second attempt starts the stream afresh, which only a stream of this file alone allows.
    if (file.base != 0)
        return withWholePicture(source,
                                [&](const Pixmap& picture) { return encodeTiff(picture, out); });
    SeeThroughWatch watch(info.palette);
    const Status opaque = writeTiff(source, PixelFormat::Indexed8, file, &watch);
    if (!watch.seen())
        return opaque;
    if (Status s = restartOutput(out); s != Status::Ok)
        return s;
    if (Status s = source.rewind(); s != Status::Ok)
        return s;
    return writeTiff(source, PixelFormat::Rgba8, file, nullptr);
}

}  // namespace zimg