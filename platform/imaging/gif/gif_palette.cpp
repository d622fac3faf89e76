#include "gif/gif_palette.h"

#include "core/lazy_library.h"
#include "core/parallel.h"
#include "core/rows.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace zimg {

namespace {

// GIF has no partial transparency: a pixel is either shown or not, split at half alpha.
constexpr std::uint8_t kAlphaThreshold = 128;

// Rows read per call where the band size is ours to choose: about 1 MiB of samples.
std::uint32_t bandRows(std::uint32_t width, std::size_t bytesPerPixel) {
    const std::size_t rowBytes = std::max<std::size_t>(std::size_t{width} * bytesPerPixel, 1);
    return static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{1} << 20) / rowBytes,
                                                              1, 4096));
}

// A palette picture keeps its palette. Its rows are read twice, unless the source knows that its
// palette covers them: once for the highest index, which decides the palette's length, then for
// the indices as they are written.
class IndexedIndexer final : public GifIndexer {
public:
    explicit IndexedIndexer(RowSource& source) : m_source(source) {}

    Status open() {
        const Pixmap& info = m_source.info();
        if (info.palette.size() > 256)
            return Status::InvalidArgument;
        m_width = info.width;
        m_height = info.height;
        m_palette = info.palette;

        // An index past the palette has no colour of its own; it is shown black elsewhere in the
        // converter, so it gets a black entry here.
        std::uint8_t highest = 0;
        const auto scan = [&](const std::uint8_t* in) {
            highest = std::max(highest, *std::max_element(in, in + m_width));
        };
        if (m_source.paletteCoversIndices()) {
            // Nothing to look for.
        } else if (const Pixmap* whole = m_source.whole(); whole && m_source.nextRow() == 0) {
            for (std::uint32_t y = 0; y < m_height; ++y)
                scan(whole->row(y));
        } else {
            while (m_source.nextRow() < m_height) {
                RowBand band;
                if (Status s = m_source.read(bandRows(m_width, 1), band); s != Status::Ok)
                    return s;
                for (std::uint32_t i = 0; i < band.count; ++i)
                    scan(band.row(i));
            }
            if (Status s = m_source.rewind(); s != Status::Ok)
                return s;
        }
        if (highest >= m_palette.size())
            m_palette.resize(std::size_t{highest} + 1, Rgba{0, 0, 0, 255});

        // Every see-through entry folds into the first one; GIF knows just one.
        for (std::size_t i = 0; i < 256; ++i)
            m_remap[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < m_palette.size(); ++i) {
            if (m_palette[i].a >= kAlphaThreshold) {
                m_palette[i].a = 255;
                continue;
            }
            if (m_transparent == kGifNoTransparency)
                m_transparent = static_cast<int>(i);
            m_remap[i] = static_cast<std::uint8_t>(m_transparent);
        }
        if (m_transparent != kGifNoTransparency)
            m_palette[static_cast<std::size_t>(m_transparent)] = {0, 0, 0, 0};
        return Status::Ok;
    }

    Status rows(std::uint32_t count, std::uint8_t* out) override {
        while (count > 0) {
            RowBand band;
            if (Status s = m_source.read(count, band); s != Status::Ok)
                return s;
            for (std::uint32_t i = 0; i < band.count; ++i, out += m_width) {
                const std::uint8_t* in = band.row(i);
                for (std::uint32_t x = 0; x < m_width; ++x)
                    out[x] = m_remap[in[x]];
            }
            count -= band.count;
        }
        return Status::Ok;
    }

private:
    RowSource& m_source;
    std::array<std::uint8_t, 256> m_remap{};
};

// The picture in colour, 8-bit RGB or RGBA: the source's own when it holds one in either form,
// else a copy read from it. Every pass over the picture reads this one.
struct ColourPicture {
    const Pixmap* pixels = nullptr;
    Pixmap owned;

    ColourPicture() = default;
    ColourPicture(ColourPicture&& other) noexcept
        : pixels(other.pixels == &other.owned ? &owned : other.pixels),
          owned(std::move(other.owned)) {}

    int bytesPerPixel() const { return pixels->format == PixelFormat::Rgba8 ? 4 : 3; }
};

std::uint32_t packColour(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// The picture's own colours, in the order they first appear, while there are at most 256 of them.
// Open addressing over 1024 slots: never more than a quarter full before the 257th colour gives
// up, so probes stay short, and the whole table sits in the first-level cache.
class ExactColours {
public:
    ExactColours() { m_keys.fill(kEmpty); }

    bool full() const { return m_overflow; }
    const std::vector<Rgba>& palette() const { return m_palette; }
    int transparent() const { return m_transparent; }

    // Adds the colours of count rows; false once there are too many.
    template <int Bpp>
    bool add(const Pixmap& picture, std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t y = first; y < first + count && !m_overflow; ++y) {
            const std::uint8_t* p = picture.row(y);
            std::uint32_t lastKey = kEmpty;
            for (std::uint32_t x = 0; x < picture.width; ++x, p += Bpp) {
                const std::uint32_t key = keyOf<Bpp>(p);
                if (key == lastKey)
                    continue;
                if (slotOf(key, p) < 0) {
                    m_overflow = true;
                    break;
                }
                lastKey = key;
            }
        }
        return !m_overflow;
    }

    // The indices of a row whose colours were all added.
    template <int Bpp>
    void index(const std::uint8_t* p, std::uint32_t width, std::uint8_t* out) const {
        std::uint32_t lastKey = kEmpty;
        std::uint8_t lastIndex = 0;
        for (std::uint32_t x = 0; x < width; ++x, p += Bpp) {
            const std::uint32_t key = keyOf<Bpp>(p);
            if (key != lastKey) {
                std::size_t slot = (key * 0x9E3779B1u) >> 22;
                while (m_keys[slot] != key)
                    slot = (slot + 1) & (kSlots - 1);
                lastKey = key;
                lastIndex = m_slotIndex[slot];
            }
            out[x] = lastIndex;
        }
    }

private:
    static constexpr std::uint32_t kTransparentKey = 0xFF000000u;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr std::size_t kSlots = 1024;

    template <int Bpp>
    static std::uint32_t keyOf(const std::uint8_t* p) {
        if constexpr (Bpp == 4)
            if (p[3] < kAlphaThreshold)
                return kTransparentKey;
        return packColour(p);
    }

    // The key's slot, made for it if new; -1 when a new colour finds the palette full.
    int slotOf(std::uint32_t key, const std::uint8_t* p) {
        std::size_t slot = (key * 0x9E3779B1u) >> 22;
        while (m_keys[slot] != key && m_keys[slot] != kEmpty)
            slot = (slot + 1) & (kSlots - 1);
        if (m_keys[slot] == kEmpty) {
            if (m_palette.size() == 256)
                return -1;
            m_keys[slot] = key;
            m_slotIndex[slot] = static_cast<std::uint8_t>(m_palette.size());
            if (key == kTransparentKey) {
                m_transparent = static_cast<int>(m_palette.size());
                m_palette.push_back({0, 0, 0, 0});
            } else {
                m_palette.push_back({p[0], p[1], p[2], 255});
            }
        }
        return static_cast<int>(slot);
    }

    std::array<std::uint32_t, kSlots> m_keys;
    std::array<std::uint8_t, kSlots> m_slotIndex{};
    std::vector<Rgba> m_palette;
    int m_transparent = kGifNoTransparency;
    bool m_overflow = false;
};

class ExactIndexer final : public GifIndexer {
public:
    ExactIndexer(ColourPicture&& picture, const ExactColours& colours)
        : m_picture(std::move(picture)), m_colours(colours) {
        m_width = m_picture.pixels->width;
        m_height = m_picture.pixels->height;
        m_palette = colours.palette();
        m_transparent = colours.transparent();
    }

    Status rows(std::uint32_t count, std::uint8_t* out) override {
        const Pixmap& p = *m_picture.pixels;
        for (std::uint32_t i = 0; i < count; ++i, ++m_next, out += m_width) {
            if (m_picture.bytesPerPixel() == 4)
                m_colours.index<4>(p.row(m_next), m_width, out);
            else
                m_colours.index<3>(p.row(m_next), m_width, out);
        }
        return Status::Ok;
    }

private:
    ColourPicture m_picture;
    ExactColours m_colours;
    std::uint32_t m_next = 0;
};

#define QUANTIZER_FUNCTIONS(F, tag)                                                              \
    F(tag, liq_attr_create) F(tag, liq_attr_destroy) F(tag, liq_get_palette)                      \
    F(tag, liq_image_create_custom) F(tag, liq_image_destroy)     F(tag, liq_image_quantize)       \
    F(tag, liq_result_destroy) F(tag, liq_set_max_colors) F(tag, liq_set_speed)

#ifdef ZIMG_IMAGEQUANT_FILE
ZIMG_OPENED_LIBRARY(Quantizer, QUANTIZER_FUNCTIONS, ZIMG_IMAGEQUANT_FILE)
void* quantizerLibrary() {
    static void* const library = lazy::open(ZIMG_IMAGEQUANT_FILE);
    return library;
}
#else
ZIMG_LINKED_LIBRARY(Quantizer, QUANTIZER_FUNCTIONS)
void* quantizerLibrary() {
    return nullptr;  // linked: found among the program's own libraries
}
#endif

struct LiqAttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct LiqImageDeleter {
    void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct LiqResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

// Nearest palette entry for a colour, looked up once per cell of 4x4x4 colour values: a photo
// touches a few ten thousand cells, so the brute-force search runs that often instead of once per
// pixel. Within a cell the choice may be off by a hair; the dithering carries that error on.
class NearestColour {
public:
    explicit NearestColour(const std::vector<Rgba>& palette)
        : m_palette(palette), m_cache(std::size_t{1} << 18, kUnknown) {}

    std::uint8_t find(int r, int g, int b) {
        const std::size_t key = static_cast<std::size_t>((r >> 2) << 12 | (g >> 2) << 6 | (b >> 2));
        std::uint16_t& cached = m_cache[key];
        if (cached == kUnknown)
            cached = search((r & ~3) + 2, (g & ~3) + 2, (b & ~3) + 2);
        return static_cast<std::uint8_t>(cached);
    }

private:
    static constexpr std::uint16_t kUnknown = 0xFFFF;

    // Weighted roughly by how strongly the eye tells each channel's steps apart.
    std::uint16_t search(int r, int g, int b) const {
        std::uint16_t best = 0;
        int bestDistance = std::numeric_limits<int>::max();
        for (std::size_t i = 0; i < m_palette.size(); ++i) {
            const Rgba& c = m_palette[i];
            const int dr = c.r - r, dg = c.g - g, db = c.b - b;
            const int distance = 2 * dr * dr + 4 * dg * dg + 3 * db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<std::uint16_t>(i);
            }
        }
        return best;
    }

    const std::vector<Rgba>& m_palette;
    std::vector<std::uint16_t> m_cache;
};

// At its fastest setting the quantizer's work is too small to share out: its worker threads gain
// nothing and spin idle after every step, which doubles the processor time of a save. The
// setting is per calling thread, so other threads' work is untouched. The OpenMP runtime is
// looked up beside the quantizer, not linked: that reaches the very runtime the quantizer library
// brought in, whichever compiler built this one.
class OneQuantizerThread {
public:
    OneQuantizerThread()
        : m_set(reinterpret_cast<SetThreads>(lazy::find(quantizerLibrary(), "omp_set_num_threads"))),
          m_get(reinterpret_cast<GetThreads>(lazy::find(quantizerLibrary(), "omp_get_max_threads"))) {
        if (!m_set || !m_get)
            return;
        m_saved = m_get();
        m_set(1);
    }
    ~OneQuantizerThread() {
        if (m_set && m_get)
            m_set(m_saved);
    }
    OneQuantizerThread(const OneQuantizerThread&) = delete;
    OneQuantizerThread& operator=(const OneQuantizerThread&) = delete;

private:
    using SetThreads = void (*)(int);
    using GetThreads = int (*)();
    SetThreads m_set;
    GetThreads m_get;
    int m_saved = 1;
};

// One k-means step: each entry moves to the mean of the pixels nearest to it. The quantizer's
// fastest setting skips this, and without it even a picture of 257 colours gets a palette that
// misses nearly all of them by a step or two. The sums are whole numbers, so the picture may be
// split between threads in any way and the means come out the same.
template <int Bpp>
void refinePalette(const Pixmap& picture, std::vector<Rgba>& palette) {
    struct Sum {
        std::uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    const std::size_t parts = pictureThreads();
    std::vector<std::vector<Sum>> sums(parts, std::vector<Sum>(palette.size()));
    std::vector<std::unique_ptr<NearestColour>> nearest(parts);
    for (auto& n : nearest)
        n = std::make_unique<NearestColour>(palette);
    runJobs(parts, [&](std::size_t part) {
        const std::uint32_t first = static_cast<std::uint32_t>(picture.height * part / parts);
        const std::uint32_t end = static_cast<std::uint32_t>(picture.height * (part + 1) / parts);
        std::vector<Sum>& partSums = sums[part];
        for (std::uint32_t y = first; y < end; ++y) {
            const std::uint8_t* p = picture.row(y);
            for (std::uint32_t x = 0; x < picture.width; ++x, p += Bpp) {
                if constexpr (Bpp == 4)
                    if (p[3] < kAlphaThreshold)
                        continue;
                Sum& s = partSums[nearest[part]->find(p[0], p[1], p[2])];
                s.r += p[0];
                s.g += p[1];
                s.b += p[2];
                ++s.n;
            }
        }
    });
    for (std::size_t i = 0; i < palette.size(); ++i) {
        Sum s;
        for (const std::vector<Sum>& part : sums) {
            s.r += part[i].r;
            s.g += part[i].g;
            s.b += part[i].b;
            s.n += part[i].n;
        }
        if (s.n == 0)
            continue;
        palette[i] = {static_cast<std::uint8_t>((s.r + s.n / 2) / s.n),
                      static_cast<std::uint8_t>((s.g + s.n / 2) / s.n),
                      static_cast<std::uint8_t>((s.b + s.n / 2) / s.n), 255};
    }
}

// Floyd-Steinberg error diffusion in serpentine order, a row at a time from the top. The error is
// passed on at three quarters of its strength: full strength scatters noise over smooth areas and
// measures further from the source, none at all leaves bands.
constexpr int kDitherStrength = 12;  // sixteenths

class DitherIndexer final : public GifIndexer {
public:
    DitherIndexer(ColourPicture&& picture, std::vector<Rgba>&& shown, bool anyClear)
        : m_picture(std::move(picture)), m_shown(std::move(shown)), m_nearest(m_shown),
          m_current((std::size_t{m_picture.pixels->width} + 2) * 3, 0),
          m_nextErrors(m_current.size(), 0) {
        m_width = m_picture.pixels->width;
        m_height = m_picture.pixels->height;
        m_palette = m_shown;
        if (anyClear) {
            m_transparent = static_cast<int>(m_palette.size());
            m_palette.push_back({0, 0, 0, 0});
        }
    }

    Status rows(std::uint32_t count, std::uint8_t* out) override {
        for (std::uint32_t i = 0; i < count; ++i, ++m_y, out += m_width) {
            if (m_picture.bytesPerPixel() == 4)
                row<4>(out);
            else
                row<3>(out);
        }
        return Status::Ok;
    }

private:
    template <int Bpp>
    void row(std::uint8_t* o) {
        const std::size_t width = m_width;
        // Errors in sixteenths, one spare pixel at either end so the neighbours need no checks.
        std::fill(m_nextErrors.begin(), m_nextErrors.end(), 0);
        const std::uint8_t* in = m_picture.pixels->row(m_y);
        const bool backwards = (m_y & 1) != 0;
        const std::ptrdiff_t ahead = backwards ? -3 : 3;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t x = backwards ? width - 1 - i : i;
            const std::uint8_t* p = in + Bpp * x;
            if constexpr (Bpp == 4) {
                if (p[3] < kAlphaThreshold) {
                    o[x] = static_cast<std::uint8_t>(m_transparent);
                    continue;
                }
            }
            int* error = m_current.data() + 3 * (x + 1);
            int value[3];
            for (int k = 0; k < 3; ++k)
                value[k] = std::clamp(p[k] + (error[k] * kDitherStrength >> 8), 0, 255);
            const std::uint8_t index = m_nearest.find(value[0], value[1], value[2]);
            o[x] = index;
            const Rgba& c = m_shown[index];
            const int diff[3] = {value[0] - c.r, value[1] - c.g, value[2] - c.b};
            int* below = m_nextErrors.data() + 3 * (x + 1);
            for (int k = 0; k < 3; ++k) {
                error[ahead + k] += diff[k] * 7;
                below[-ahead + k] += diff[k] * 3;
                below[k] += diff[k] * 5;
                below[ahead + k] += diff[k];
            }
        }
        std::swap(m_current, m_nextErrors);
    }

    ColourPicture m_picture;
    std::vector<Rgba> m_shown;  // the palette without its transparent entry
    NearestColour m_nearest;
    std::vector<int> m_current;
    std::vector<int> m_nextErrors;
    std::uint32_t m_y = 0;
};

// The quantizer reads the picture a row at a time through this, as RGBA. Pixels GIF will not show
// are made uniformly clear, so it spends no entries on their hidden colours; the others fully
// opaque.
void quantizerRow(liq_color rowOut[], int row, int width, void* user) {
    const Pixmap& picture = *static_cast<const Pixmap*>(user);
    const std::uint8_t* p = picture.row(static_cast<std::uint32_t>(row));
    if (picture.format == PixelFormat::Rgba8) {
        for (int x = 0; x < width; ++x, p += 4) {
            if (p[3] < kAlphaThreshold)
                rowOut[x] = {0, 0, 0, 0};
            else
                rowOut[x] = {p[0], p[1], p[2], 255};
        }
    } else {
        for (int x = 0; x < width; ++x, p += 3)
            rowOut[x] = {p[0], p[1], p[2], 255};
    }
}

bool anyHidden(const Pixmap& picture) {
    if (picture.format != PixelFormat::Rgba8)
        return false;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* p = picture.row(y);
        for (std::uint32_t x = 0; x < picture.width; ++x, p += 4)
            if (p[3] < kAlphaThreshold)
                return true;
    }
    return false;
}

// The quantizer's palette for the picture, its opaque entries only, at most maxColours of them.
// The quantizer only picks the palette, at its fastest setting: the slower ones cost ten times as
// much for a palette no eye tells apart once dithered. Its own remapping is left out too;
// DitherIndexer is several times faster at the same fidelity.
Status quantizerPalette(const Pixmap& picture, unsigned maxColours, std::vector<Rgba>& out) {
    const OneQuantizerThread oneThread;
    std::unique_ptr<liq_attr, LiqAttrDeleter> attr(liq_attr_create());
    if (!attr)
        return Status::OutOfMemory;
    liq_set_speed(attr.get(), 10);
    liq_set_max_colors(attr.get(), static_cast<int>(maxColours));

    std::unique_ptr<liq_image, LiqImageDeleter> liqImage(liq_image_create_custom(
        attr.get(), quantizerRow, const_cast<Pixmap*>(&picture), static_cast<int>(picture.width),
        static_cast<int>(picture.height), 0));
    if (!liqImage)
        return Status::InvalidArgument;

    liq_result* raw = nullptr;
    if (liq_image_quantize(liqImage.get(), attr.get(), &raw) != LIQ_OK || !raw)
        return Status::OutOfMemory;
    std::unique_ptr<liq_result, LiqResultDeleter> result(raw);
    const liq_palette* palette = liq_get_palette(result.get());
    if (!palette || palette->count > 256)
        return Status::OutOfMemory;

    // The quantizer's own clear entry, if it made one, is dropped: every hidden pixel takes the
    // single transparent entry added after the others.
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color c = palette->entries[i];
        if (c.a >= kAlphaThreshold && out.size() < maxColours)
            out.push_back({c.r, c.g, c.b, 255});
    }
    return Status::Ok;
}

// The picture in colour, with its own colours counted on the way while there are few enough.
Status readColourPicture(RowSource& source, ColourPicture& picture, ExactColours& colours) {
    const Pixmap& info = source.info();
    const auto count = [&](const Pixmap& p, std::uint32_t first, std::uint32_t rows) {
        if (colours.full())
            return;
        if (p.format == PixelFormat::Rgba8)
            colours.add<4>(p, first, rows);
        else
            colours.add<3>(p, first, rows);
    };
    if (const Pixmap* whole = source.whole();
        whole && source.nextRow() == 0 &&
        (whole->format == PixelFormat::Rgb8 || whole->format == PixelFormat::Rgba8)) {
        picture.pixels = whole;
        count(*whole, 0, whole->height);
        return Status::Ok;
    }
    const PixelFormat format =
        hasAlphaChannel(info.format) ? PixelFormat::Rgba8 : PixelFormat::Rgb8;
    if (Status s = allocatePixmap(picture.owned, info.width, info.height, format); s != Status::Ok)
        return s;
    picture.pixels = &picture.owned;
    Pixmap& held = picture.owned;
    const std::uint32_t step = bandRows(info.width, 4);
    while (source.nextRow() < info.height) {
        RowBand band;
        if (Status s = source.read(step, band); s != Status::Ok)
            return s;
        if (info.format == format) {
            const std::size_t rowBytes = std::size_t{info.width} * bytesPerPixel(format);
            for (std::uint32_t i = 0; i < band.count; ++i)
                std::memcpy(held.row(band.first + i), band.row(i), rowBytes);
        } else if (Status s = convertRowsTo(band.data, band.stride, info.width, band.count,
                                            info.format, info.palette, format,
                                            held.row(band.first), held.stride);
                   s != Status::Ok) {
            return s;
        }
        count(held, band.first, band.count);
    }
    return Status::Ok;
}

Status openColourIndexer(RowSource& source, std::unique_ptr<GifIndexer>& out) {
    ColourPicture picture;
    auto colours = std::make_unique<ExactColours>();
    if (Status s = readColourPicture(source, picture, *colours); s != Status::Ok)
        return s;
    if (!colours->full()) {
        out = std::make_unique<ExactIndexer>(std::move(picture), *colours);
        return Status::Ok;
    }
    colours.reset();

    if (!lazyQuantizer())
        return Status::UnknownEncoder;
    const Pixmap& pixels = *picture.pixels;
    const bool anyClear = anyHidden(pixels);
    std::vector<Rgba> shown;
    // One entry stays free for the transparent index.
    if (Status s = quantizerPalette(pixels, anyClear ? 255 : 256, shown); s != Status::Ok)
        return s;
    if (shown.empty())
        shown.push_back({0, 0, 0, 255});
    if (pixels.format == PixelFormat::Rgba8)
        refinePalette<4>(pixels, shown);
    else
        refinePalette<3>(pixels, shown);
    out = std::make_unique<DitherIndexer>(std::move(picture), std::move(shown), anyClear);
    return Status::Ok;
}

}  // namespace

Status openGifIndexer(RowSource& source, std::unique_ptr<GifIndexer>& out) {
    const Pixmap& info = source.info();
    if (info.width == 0 || info.height == 0)
        return Status::InvalidArgument;
    if (info.format == PixelFormat::Indexed8) {
        auto indexer = std::make_unique<IndexedIndexer>(source);
        if (Status s = indexer->open(); s != Status::Ok)
            return s;
        out = std::move(indexer);
        return Status::Ok;
    }
    return openColourIndexer(source, out);
}

}  // namespace zimg
