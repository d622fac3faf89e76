#include "gif_palette.h"

#include "lazy_library.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace zimg {

namespace {

// GIF has no partial transparency: a pixel is either shown or not, split at half alpha.
constexpr std::uint8_t kAlphaThreshold = 128;

Status fromIndexed(const Pixmap& image, GifIndexedImage& out) {
    if (image.palette.size() > 256)
        return Status::InvalidArgument;
    out.palette = image.palette;
    // An index past the palette has no colour of its own; it is shown black elsewhere in the
    // converter, so it gets a black entry here.
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.row(y);
        highest = std::max(highest, *std::max_element(in, in + image.width));
    }
    if (highest >= out.palette.size())
        out.palette.resize(std::size_t{highest} + 1, Rgba{0, 0, 0, 255});

    // Every see-through entry folds into the first one; GIF knows just one.
    std::array<std::uint8_t, 256> remap{};
    for (std::size_t i = 0; i < 256; ++i)
        remap[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < out.palette.size(); ++i) {
        if (out.palette[i].a >= kAlphaThreshold) {
            out.palette[i].a = 255;
            continue;
        }
        if (out.transparent == kGifNoTransparency)
            out.transparent = static_cast<int>(i);
        remap[i] = static_cast<std::uint8_t>(out.transparent);
    }
    if (out.transparent != kGifNoTransparency)
        out.palette[static_cast<std::size_t>(out.transparent)] = {0, 0, 0, 0};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.row(y);
        std::uint8_t* o = out.pixels.get() + std::size_t{y} * image.width;
        for (std::uint32_t x = 0; x < image.width; ++x)
            o[x] = remap[in[x]];
    }
    return Status::Ok;
}

std::uint32_t packColour(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Writes the image with its own colours when there are few enough of them. Returns false (and
// leaves out untouched but for scratch) when more than 256 are needed.
bool tryExactPalette(const Pixmap& rgba, GifIndexedImage& out) {
    // Open addressing over 1024 slots: never more than a quarter full before the 257th colour
    // gives up, so probes stay short, and the whole table sits in the first-level cache.
    constexpr std::uint32_t kTransparentKey = 0xFF000000u;
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    constexpr std::size_t kSlots = 1024;
    std::array<std::uint32_t, kSlots> keys;
    keys.fill(kEmpty);
    std::array<std::uint8_t, kSlots> slotIndex{};
    std::vector<Rgba> palette;
    palette.reserve(256);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        const std::uint8_t* p = rgba.row(y);
        std::uint8_t* o = out.pixels.get() + std::size_t{y} * rgba.width;
        std::uint32_t lastKey = kEmpty;
        std::uint8_t lastIndex = 0;
        for (std::uint32_t x = 0; x < rgba.width; ++x, p += 4) {
            const std::uint32_t key = p[3] < kAlphaThreshold ? kTransparentKey : packColour(p);
            if (key != lastKey) {
                std::size_t slot = (key * 0x9E3779B1u) >> 22;
                while (keys[slot] != key && keys[slot] != kEmpty)
                    slot = (slot + 1) & (kSlots - 1);
                if (keys[slot] == kEmpty) {
                    if (palette.size() == 256)
                        return false;
                    keys[slot] = key;
                    slotIndex[slot] = static_cast<std::uint8_t>(palette.size());
                    if (key == kTransparentKey) {
                        out.transparent = static_cast<int>(palette.size());
                        palette.push_back({0, 0, 0, 0});
                    } else {
                        palette.push_back({p[0], p[1], p[2], 255});
                    }
                }
                lastKey = key;
                lastIndex = slotIndex[slot];
            }
            o[x] = lastIndex;
        }
    }
    out.palette = std::move(palette);
    return true;
}

#define QUANTIZER_FUNCTIONS(F, tag)                                                              \
    F(tag, liq_attr_create) F(tag, liq_attr_destroy) F(tag, liq_get_palette)                      \
    F(tag, liq_image_create_rgba_rows) F(tag, liq_image_destroy) F(tag, liq_image_quantize)       \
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

// One k-means step: each entry moves to the mean of the pixels nearest to it. The quantizer's
// fastest setting skips this, and without it even a picture of 257 colours gets a palette that
// misses nearly all of them by a step or two.
void refinePalette(const Pixmap& rgba, std::vector<Rgba>& palette) {
    struct Sum {
        std::uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::vector<Sum> sums(palette.size());
    NearestColour nearest(palette);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        const std::uint8_t* p = rgba.row(y);
        for (std::uint32_t x = 0; x < rgba.width; ++x, p += 4) {
            if (p[3] < kAlphaThreshold)
                continue;
            Sum& s = sums[nearest.find(p[0], p[1], p[2])];
            s.r += p[0];
            s.g += p[1];
            s.b += p[2];
            ++s.n;
        }
    }
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const Sum& s = sums[i];
        if (s.n == 0)
            continue;
        palette[i] = {static_cast<std::uint8_t>((s.r + s.n / 2) / s.n),
                      static_cast<std::uint8_t>((s.g + s.n / 2) / s.n),
                      static_cast<std::uint8_t>((s.b + s.n / 2) / s.n), 255};
    }
}

// Floyd-Steinberg error diffusion in serpentine order. The error is passed on at three quarters
// of its strength: full strength scatters noise over smooth areas and measures further from the
// source, none at all leaves bands.
constexpr int kDitherStrength = 12;  // sixteenths

void remapDithered(const Pixmap& rgba, const std::vector<Rgba>& palette, int transparent,
                   GifIndexedImage& out) {
    NearestColour nearest(palette);
    const std::size_t width = rgba.width;
    // Errors in sixteenths, one spare pixel at either end so the neighbours need no checks.
    std::vector<int> current((width + 2) * 3, 0);
    std::vector<int> next((width + 2) * 3, 0);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        const std::uint8_t* in = rgba.row(y);
        std::uint8_t* o = out.pixels.get() + std::size_t{y} * width;
        const bool backwards = (y & 1) != 0;
        const std::ptrdiff_t ahead = backwards ? -3 : 3;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t x = backwards ? width - 1 - i : i;
            const std::uint8_t* p = in + 4 * x;
            if (p[3] < kAlphaThreshold) {
                o[x] = static_cast<std::uint8_t>(transparent);
                continue;
            }
            int* error = current.data() + 3 * (x + 1);
            int value[3];
            for (int k = 0; k < 3; ++k)
                value[k] = std::clamp(p[k] + (error[k] * kDitherStrength >> 8), 0, 255);
            const std::uint8_t index = nearest.find(value[0], value[1], value[2]);
            o[x] = index;
            const Rgba& c = palette[index];
            const int diff[3] = {value[0] - c.r, value[1] - c.g, value[2] - c.b};
            int* below = next.data() + 3 * (x + 1);
            for (int k = 0; k < 3; ++k) {
                error[ahead + k] += diff[k] * 7;
                below[-ahead + k] += diff[k] * 3;
                below[k] += diff[k] * 5;
                below[ahead + k] += diff[k];
            }
        }
        std::swap(current, next);
    }
}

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

// Pixels GIF will not show are made uniformly clear, so the quantizer spends no entries on their
// hidden colours; the others fully opaque. Returns whether any pixel is clear.
bool clearHiddenPixels(Pixmap& rgba) {
    bool anyClear = false;
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        std::uint8_t* p = rgba.row(y);
        for (std::uint32_t x = 0; x < rgba.width; ++x, p += 4) {
            if (p[3] < kAlphaThreshold) {
                p[0] = p[1] = p[2] = p[3] = 0;
                anyClear = true;
            } else {
                p[3] = 255;
            }
        }
    }
    return anyClear;
}

// The quantizer's palette for the image, its opaque entries only, at most maxColours of them.
// The quantizer only picks the palette, at its fastest setting: the slower ones cost ten times as
// much for a palette no eye tells apart once dithered. Its own remapping is left out too;
// remapDithered is several times faster at the same fidelity.
Status quantizerPalette(Pixmap& rgba, unsigned maxColours, std::vector<Rgba>& out) {
    const OneQuantizerThread oneThread;
    std::unique_ptr<liq_attr, LiqAttrDeleter> attr(liq_attr_create());
    if (!attr)
        return Status::OutOfMemory;
    liq_set_speed(attr.get(), 10);
    liq_set_max_colors(attr.get(), static_cast<int>(maxColours));

    std::vector<void*> rows(rgba.height);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
        rows[y] = rgba.row(y);
    std::unique_ptr<liq_image, LiqImageDeleter> liqImage(liq_image_create_rgba_rows(
        attr.get(), rows.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height), 0));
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

Status quantize(Pixmap& rgba, GifIndexedImage& out) {
    if (!lazyQuantizer())
        return Status::UnknownEncoder;
    const bool anyClear = clearHiddenPixels(rgba);
    // One entry stays free for the transparent index.
    if (const Status s = quantizerPalette(rgba, anyClear ? 255 : 256, out.palette); s != Status::Ok)
        return s;
    if (out.palette.empty())
        out.palette.push_back({0, 0, 0, 255});
    refinePalette(rgba, out.palette);
    if (anyClear) {
        out.transparent = static_cast<int>(out.palette.size());
        const std::vector<Rgba> shown = out.palette;
        out.palette.push_back({0, 0, 0, 0});
        remapDithered(rgba, shown, out.transparent, out);
    } else {
        remapDithered(rgba, out.palette, kGifNoTransparency, out);
    }
    return Status::Ok;
}

}  // namespace

Status toGifIndexed(const Pixmap& image, GifIndexedImage& out) {
    out.width = image.width;
    out.height = image.height;
    out.pixels = allocatePages(out.pixelCount());
    if (!out.pixels)
        return Status::OutOfMemory;
    if (image.format == PixelFormat::Indexed8)
        return fromIndexed(image, out);

    Pixmap rgba;
    if (Status s = convertPixmap(image, PixelFormat::Rgba8, rgba); s != Status::Ok)
        return s;
    if (tryExactPalette(rgba, out))
        return Status::Ok;
    out.transparent = kGifNoTransparency;
    out.palette.clear();
    return quantize(rgba, out);
}

}  // namespace zimg
