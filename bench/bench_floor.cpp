// The floor under one conversion pair: the fastest decode of the source and the fastest encode of
// the target that the codec libraries manage on their own, at the settings the converter uses.
// The converter's in-process time is judged against the sum of the two.
//   zelvo-bench-floor [--repeat N] [--out FILE] <source> <bmp|jpg|gif|tiff|png>
// prints: decode_ms  decoder  encode_ms  encoder  encoded_bytes   (CPU time, best of N)
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libimagequant.h>
#include <png.h>
#include <spng.h>
#include <stb_image.h>
#include <tiffio.h>
#include <turbojpeg.h>

namespace {

// Buffers that resize without zeroing: every decoder and encoder here writes all of its bytes, and
// clearing megabytes first would put work into the floor that no codec needs.
template <class T>
struct NoInit : std::allocator<T> {
    template <class U>
    struct rebind { using other = NoInit<U>; };
    NoInit() = default;
    template <class U>
    NoInit(const NoInit<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A>
    void construct(U* p, A&&... a) { ::new (static_cast<void*>(p)) U(std::forward<A>(a)...); }
};
using Bytes = std::vector<std::uint8_t, NoInit<std::uint8_t>>;

// 8-bit RGB or RGBA, rows packed. A decoder may hand back RGBA for an opaque file when that is
// what its library gives; `alpha` says whether the file itself has transparency.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    bool alpha = false;
    Bytes data;
    void resize(std::uint32_t w, std::uint32_t h, int c) {
        width = w, height = h, channels = c;
        data.resize(std::size_t{w} * h * c);
    }
};

constexpr std::uint64_t kMaxPixels = 1ull << 28;
bool sane(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

bool decodeTurbo(const Bytes& in, Pixels& out) {
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, sub = 0, space = 0;
    if (!tj || tjDecompressHeader3(tj.get(), in.data(), in.size(), &w, &h, &sub, &space) != 0 ||
        !sane(w, h))
        return false;
    out.resize(w, h, 3);
    return tjDecompress2(tj.get(), in.data(), in.size(), out.data.data(), w, 0, h, TJPF_RGB,
                         TJFLAG_ACCURATEDCT) == 0 ||
           tjGetErrorCode(tj.get()) == TJERR_WARNING;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
[[noreturn]] void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

// libjpeg reports errors by longjmp, so nothing with a destructor lives in these two frames
// between setjmp and the end.
bool decodeLibjpeg(const Bytes& in, Pixels& out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, in.data(), in.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    if (!sane(cinfo.output_width, cinfo.output_height)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    out.resize(cinfo.output_width, cinfo.output_height, 3);
    const std::size_t stride = std::size_t{out.width} * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool encodeLibjpeg(const Pixels& in, Bytes& out) {
    jpeg_compress_struct cinfo;
    JpegError err;
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = in.width;
    cinfo.image_height = in.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr at 2x2 luma sampling: 4:2:0
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t{in.width} * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(in.data.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    out.assign(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return true;
}

// TurboJPEG 2.1 has no flag for optimised Huffman tables; it reads TJ_OPTIMIZE from the
// environment instead (set in main), which makes its output byte for byte the libjpeg one above.
bool encodeTurbo(const Pixels& in, Bytes& out) {
    TjHandle tj(tjInitCompress());
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    const bool ok = tj && tjCompress2(tj.get(), in.data.data(), in.width, 0, in.height, TJPF_RGB,
                                      &mem, &size, TJSAMP_420, 75, TJFLAG_ACCURATEDCT) == 0;
    if (ok)
        out.assign(mem, mem + size);
    tjFree(mem);
    return ok;
}

// ---- PNG ------------------------------------------------------------------------------------

struct SpngDeleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Spng = std::unique_ptr<spng_ctx, SpngDeleter>;

bool decodeSpng(const Bytes& in, Pixels& out) {
    Spng ctx(spng_ctx_new(0));
    spng_ihdr ihdr{};
    if (!ctx || spng_set_png_buffer(ctx.get(), in.data(), in.size()) ||
        spng_get_ihdr(ctx.get(), &ihdr) || !sane(ihdr.width, ihdr.height))
        return false;
    spng_trns trns{};
    out.alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                spng_get_trns(ctx.get(), &trns) == SPNG_OK;
    const int fmt = out.alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    out.resize(ihdr.width, ihdr.height, out.alpha ? 4 : 3);
    return spng_decode_image(ctx.get(), out.data.data(), out.data.size(), fmt,
                             out.alpha ? SPNG_DECODE_TRNS : 0) == SPNG_OK;
}

bool decodeLibpng(const Bytes& in, Pixels& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, in.data(), in.size()))
        return false;
    if (!sane(image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    out.alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
    image.format = out.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    out.resize(image.width, image.height, out.alpha ? 4 : 3);
    return png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr) != 0;
}

bool encodeSpng(const Pixels& in, Bytes& out) {
    Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ihdr ihdr{};
    ihdr.width = in.width;
    ihdr.height = in.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = in.alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    if (!ctx || spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) ||
        spng_set_ihdr(ctx.get(), &ihdr) ||
        spng_encode_image(ctx.get(), in.data.data(), in.data.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE))
        return false;
    std::size_t size = 0;
    int err = 0;
    void* png = spng_get_png_buffer(ctx.get(), &size, &err);
    if (!png)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(png);
    out.assign(bytes, bytes + size);
    std::free(png);
    return true;
}

bool encodeLibpng(const Pixels& in, Bytes& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = in.width;
    image.height = in.height;
    image.format = in.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // Sized for the worst case up front: asked for a size first, libpng would compress twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    out.resize(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.data.data(), 0, nullptr))
        return false;
    out.resize(size);
    return true;
}

// ---- GIF ------------------------------------------------------------------------------------

struct GifReader {
    const Bytes* in;
    std::size_t pos = 0;
};
int gifRead(GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<GifReader*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(n, r->in->size() - r->pos);
    std::memcpy(buf, r->in->data() + r->pos, k);
    r->pos += k;
    return static_cast<int>(k);
}
struct GifDecodeCloser {
    void operator()(GifFileType* g) const { DGifCloseFile(g, nullptr); }
};

bool decodeGiflib(const Bytes& in, Pixels& out) {
    GifReader reader{&in};
    int err = 0;
    std::unique_ptr<GifFileType, GifDecodeCloser> gif(DGifOpen(&reader, gifRead, &err));
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1)
        return false;
    const SavedImage& frame = gif->SavedImages[0];
    const GifImageDesc& d = frame.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    const std::uint32_t w = gif->SWidth ? gif->SWidth : d.Width;
    const std::uint32_t h = gif->SHeight ? gif->SHeight : d.Height;
    if (!map || !frame.RasterBits || !sane(w, h))
        return false;
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), 0, &gcb);
    const bool covers = d.Left == 0 && d.Top == 0 && std::uint32_t(d.Width) >= w &&
                        std::uint32_t(d.Height) >= h;
    out.alpha = gcb.TransparentColor != NO_TRANSPARENT_COLOR || !covers;
    const int c = out.alpha ? 4 : 3;
    out.resize(w, h, c);
    if (!covers)
        std::memset(out.data.data(), 0, out.data.size());
    const std::uint32_t x0 = std::uint32_t(std::max(d.Left, 0)), y0 = std::uint32_t(std::max(d.Top, 0));
    for (std::uint32_t y = 0; y < std::uint32_t(d.Height) && y0 + y < h; ++y) {
        const GifByteType* src = frame.RasterBits + std::size_t{y} * d.Width;
        std::uint8_t* dst = out.data.data() + ((y0 + y) * std::size_t{w} + x0) * c;
        for (std::uint32_t x = 0; x < std::uint32_t(d.Width) && x0 + x < w; ++x, dst += c) {
            const int i = src[x];
            if (i == gcb.TransparentColor || i >= map->ColorCount) {
                std::memset(dst, 0, c);
                continue;
            }
            dst[0] = map->Colors[i].Red, dst[1] = map->Colors[i].Green, dst[2] = map->Colors[i].Blue;
            if (c == 4)
                dst[3] = 255;
        }
    }
    return true;
}

// An index image and its palette, as GIF stores them.
struct Indexed {
    Bytes indices;
    std::vector<GifColorType> colours;
    int clear = NO_TRANSPARENT_COLOR;
};

// The exact palette when there are at most 256 colours, every fully clear pixel counting as one
// colour of its own. Open addressing over 1024 slots; runs of one colour skip the lookup.
bool exactPalette(const Pixels& in, Indexed& out) {
    constexpr std::uint32_t kSlots = 1024, kClearKey = 1u << 24;
    std::uint32_t keys[kSlots] = {};  // key + 1, so that 0 marks a free slot
    std::uint8_t slotIndex[kSlots];
    out.indices.resize(std::size_t{in.width} * in.height);
    const std::uint8_t* p = in.data.data();
    std::uint32_t lastKey = ~0u;
    std::uint8_t lastIndex = 0;
    for (std::size_t i = 0; i < out.indices.size(); ++i, p += in.channels) {
        const std::uint32_t key = in.channels == 4 && p[3] == 0
                                      ? kClearKey
                                      : std::uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
        if (key != lastKey) {
            std::uint32_t s = (key * 2654435761u) >> 22;
            while (keys[s] && keys[s] != key + 1)
                s = (s + 1) & (kSlots - 1);
            if (!keys[s]) {
                if (out.colours.size() == 256)
                    return false;
                keys[s] = key + 1;
                slotIndex[s] = static_cast<std::uint8_t>(out.colours.size());
                if (key == kClearKey)
                    out.clear = static_cast<int>(out.colours.size());
                out.colours.push_back(key == kClearKey ? GifColorType{0, 0, 0}
                                                       : GifColorType{p[0], p[1], p[2]});
            }
            lastKey = key;
            lastIndex = slotIndex[s];
        }
        out.indices[i] = lastIndex;
    }
    return true;
}

struct LiqAttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct LiqImageDeleter {
    void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct LiqResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

bool quantize(const Pixels& in, Indexed& out) {
    Bytes rgba;
    const std::uint8_t* source = in.data.data();
    if (in.channels == 3) {
        rgba.resize(std::size_t{in.width} * in.height * 4);
        for (std::size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3)
            rgba[i] = source[j], rgba[i + 1] = source[j + 1], rgba[i + 2] = source[j + 2], rgba[i + 3] = 255;
        source = rgba.data();
    }
    std::unique_ptr<liq_attr, LiqAttrDeleter> attr(liq_attr_create());
    if (!attr || liq_set_speed(attr.get(), 10) != LIQ_OK || liq_set_max_colors(attr.get(), 256) != LIQ_OK)
        return false;
    std::unique_ptr<liq_image, LiqImageDeleter> image(
        liq_image_create_rgba(attr.get(), source, int(in.width), int(in.height), 0));
    liq_result* raw = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK || !raw)
        return false;
    std::unique_ptr<liq_result, LiqResultDeleter> result(raw);
    liq_set_dithering_level(result.get(), 1.0f);
    out.indices.resize(std::size_t{in.width} * in.height);
    if (liq_write_remapped_image(result.get(), image.get(), out.indices.data(), out.indices.size()) != LIQ_OK)
        return false;
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color c = palette->entries[i];
        if (c.a == 0 && out.clear == NO_TRANSPARENT_COLOR)
            out.clear = static_cast<int>(i);
        out.colours.push_back(GifColorType{c.r, c.g, c.b});
    }
    return true;
}

int gifWrite(GifFileType* gif, const GifByteType* buf, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), buf, buf + n);
    return n;
}
struct GifEncodeCloser {
    void operator()(GifFileType* g) const { EGifCloseFile(g, nullptr); }
};
struct GifMapDeleter {
    void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};

bool writeGif(std::uint32_t w, std::uint32_t h, Indexed& image, Bytes& out) {
    if (image.colours.empty() || w > 65535 || h > 65535)
        return false;
    const int bits = std::max(1, GifBitSize(static_cast<int>(image.colours.size())));
    image.colours.resize(std::size_t{1} << bits, GifColorType{0, 0, 0});
    std::unique_ptr<ColorMapObject, GifMapDeleter> map(
        GifMakeMapObject(static_cast<int>(image.colours.size()), image.colours.data()));
    int err = 0;
    std::unique_ptr<GifFileType, GifEncodeCloser> gif(EGifOpen(&out, gifWrite, &err));
    if (!map || !gif)
        return false;
    const bool clear = image.clear != NO_TRANSPARENT_COLOR;
    EGifSetGifVersion(gif.get(), clear);
    if (EGifPutScreenDesc(gif.get(), int(w), int(h), bits, 0, map.get()) != GIF_OK)
        return false;
    if (clear) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, image.clear};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK)
            return false;
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, int(w), int(h), false, nullptr) != GIF_OK)
        return false;
    for (std::uint32_t y = 0; y < h; ++y)
        if (EGifPutLine(gif.get(), image.indices.data() + std::size_t{y} * w, int(w)) != GIF_OK)
            return false;
    return EGifCloseFile(gif.release(), &err) == GIF_OK;
}

bool encodeGif(const Pixels& in, Bytes& out) {
    Indexed image;
    if (!exactPalette(in, image)) {
        image = Indexed{};
        if (!quantize(in, image))
            return false;
    }
    return writeGif(in.width, in.height, image, out);
}

// ---- TIFF -----------------------------------------------------------------------------------

// A TIFF file in memory: read from a fixed buffer, or written into a growing one.
struct MemFile {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    Bytes* grow = nullptr;
    std::uint64_t pos = 0;
};
MemFile& mem(thandle_t h) { return *static_cast<MemFile*>(h); }

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    MemFile& f = mem(h);
    const std::uint64_t k = f.pos < f.size ? std::min<std::uint64_t>(n, f.size - f.pos) : 0;
    std::memcpy(buf, f.data + f.pos, k);
    f.pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
    MemFile& f = mem(h);
    if (!f.grow || n < 0)
        return -1;
    if (f.pos + n > f.grow->size())
        f.grow->resize(f.pos + n);
    std::memcpy(f.grow->data() + f.pos, buf, n);
    f.pos += n;
    return n;
}
toff_t memSize(thandle_t h) { return mem(h).grow ? mem(h).grow->size() : mem(h).size; }
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    MemFile& f = mem(h);
    f.pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.pos : memSize(h)) + off;
    return f.pos;
}
int memClose(thandle_t) { return 0; }
int memMap(thandle_t h, void** base, toff_t* size) {
    if (mem(h).grow)
        return 0;
    *base = const_cast<std::uint8_t*>(mem(h).data);
    *size = mem(h).size;
    return 1;
}
void memUnmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

Tiff openTiff(MemFile& f, const char* mode) {
    return Tiff(TIFFClientOpen("memory", mode, &f, memRead, memWrite, memSeek, memClose, memSize,
                               memMap, memUnmap));
}

bool hasAlpha(TIFF* t, bool* associated = nullptr) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (!TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0)
        return false;
    if (associated)
        *associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    return kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
}

// Every kind of TIFF, always as RGBA; libtiff premultiplies unassociated alpha on the way.
bool decodeTiffRgba(const Bytes& in, Pixels& out) {
    MemFile f{in.data(), in.size()};
    Tiff t = openTiff(f, "rm");
    std::uint32_t w = 0, h = 0;
    if (!t || !TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || !sane(w, h))
        return false;
    out.alpha = hasAlpha(t.get());
    out.resize(w, h, 4);
    // Each pixel is packed as A<<24|B<<16|G<<8|R, which in little-endian memory is R,G,B,A.
    static_assert(std::endian::native == std::endian::little);
    return TIFFReadRGBAImageOriented(t.get(), w, h, reinterpret_cast<std::uint32_t*>(out.data.data()),
                                     ORIENTATION_TOPLEFT, 0) != 0;
}

// Contiguous 8-bit RGB(A) or grey(+alpha) by strips: the strips are the pixels, grey widened.
bool decodeTiffStrips(const Bytes& in, Pixels& out) {
    MemFile f{in.data(), in.size()};
    Tiff t = openTiff(f, "rm");
    std::uint32_t w = 0, h = 0, rowsPerStrip = 0;
    std::uint16_t bits = 0, spp = 0, planar = 0, photometric = 0, orientation = 0;
    if (!t || TIFFIsTiled(t.get()) || !TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || !sane(w, h) ||
        !TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    bool associated = false;
    out.alpha = hasAlpha(t.get(), &associated);
    const bool rgb = photometric == PHOTOMETRIC_RGB && spp == 3 + out.alpha;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp == 1 + out.alpha;
    if (bits != 8 || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
        associated || !(rgb || grey) || rowsPerStrip == 0)
        return false;
    out.resize(w, h, out.alpha ? 4 : 3);
    const std::size_t stride = std::size_t{w} * out.channels;
    Bytes greyRows(grey ? std::size_t{w} * spp * std::min(rowsPerStrip, h) : 0);
    for (std::uint32_t y = 0; y < h; y += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, h - y);
        const tstrip_t strip = TIFFComputeStrip(t.get(), y, 0);
        if (rgb) {
            if (TIFFReadEncodedStrip(t.get(), strip, out.data.data() + y * stride, rows * stride) < 0)
                return false;
            continue;
        }
        if (TIFFReadEncodedStrip(t.get(), strip, greyRows.data(), std::size_t{rows} * w * spp) < 0)
            return false;
        std::uint8_t* dst = out.data.data() + y * stride;
        for (std::size_t i = 0; i < std::size_t{rows} * w; ++i, dst += out.channels) {
            dst[0] = dst[1] = dst[2] = greyRows[i * spp];
            if (out.alpha)
                dst[3] = greyRows[i * spp + 1];
        }
    }
    return true;
}

bool encodeTiff(const Pixels& in, Bytes& out) {
    MemFile f{nullptr, 0, &out};
    Tiff t = openTiff(f, "w");
    if (!t)
        return false;
    const std::size_t stride = std::size_t{in.width} * in.channels;
    const auto rowsPerStrip = static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / stride));
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, in.width);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, in.height);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, in.channels);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (in.alpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // Whole strips: libtiff's predictor then works on its own copy, not on the caller's pixels.
    for (std::uint32_t y = 0, s = 0; y < in.height; y += rowsPerStrip, ++s) {
        const std::size_t bytes = std::size_t{std::min(rowsPerStrip, in.height - y)} * stride;
        if (TIFFWriteEncodedStrip(t.get(), s, const_cast<std::uint8_t*>(in.data.data() + y * stride),
                                  static_cast<tmsize_t>(bytes)) < 0)
            return false;
    }
    return TIFFFlush(t.get()) == 1;
}

// ---- BMP ------------------------------------------------------------------------------------

bool decodeStb(const Bytes& in, Pixels& out) {
    int w = 0, h = 0, c = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> p(
        stbi_load_from_memory(in.data(), int(in.size()), &w, &h, &c, 0), &stbi_image_free);
    if (!p || (c != 3 && c != 4))
        return false;
    out.alpha = c == 4;
    out.resize(w, h, c);
    std::memcpy(out.data.data(), p.get(), out.data.size());
    return true;
}

// Uncompressed 24/32-bit, plus 8-bit palette images plain or run-length coded (which stb_image
// does not read).
bool decodeOwnBmp(const Bytes& in, Pixels& out) {
    if (in.size() < 54 || in[0] != 'B' || in[1] != 'M')
        return false;
    const std::uint64_t offset = le32(in, 10), info = le32(in, 14);
    const auto sw = static_cast<std::int32_t>(le32(in, 18)), sh = static_cast<std::int32_t>(le32(in, 22));
    const std::uint32_t bpp = le16(in, 28), compression = le32(in, 30);
    const bool topDown = sh < 0;
    const std::uint64_t w = sw < 0 ? 0 : std::uint64_t(sw), h = topDown ? -std::int64_t{sh} : sh;
    if (!sane(w, h) || info < 40 || offset > in.size())
        return false;
    const bool masks = compression == 3 && in.size() >= 70;
    const bool bgra = masks && le32(in, 54) == 0xff0000 && le32(in, 58) == 0xff00 && le32(in, 62) == 0xff;
    const bool rle8 = bpp == 8 && compression == 1 && !topDown;
    if (!((bpp == 24 && compression == 0) || (bpp == 32 && (compression == 0 || bgra)) ||
          (bpp == 8 && (compression == 0 || rle8))))
        return false;
    out.alpha = bpp == 32 && bgra && info >= 56 && le32(in, 66) == 0xff000000;
    out.resize(w, h, out.alpha ? 4 : 3);
    const std::size_t stride = (w * bpp + 31) / 32 * 4, outStride = w * out.channels;
    if (bpp == 8) {
        const std::uint64_t used = le32(in, 46) ? std::min<std::uint32_t>(le32(in, 46), 256) : 256;
        const std::uint64_t table = 14 + info;
        if (table + used * 4 > offset)
            return false;
        Bytes idx(w * h);
        if (rle8) {
            std::memset(idx.data(), 0, idx.size());
            std::uint64_t x = 0, y = 0, p = offset;
            while (p + 1 < in.size() && y < h) {
                const std::uint32_t n = in[p], v = in[p + 1];
                p += 2;
                if (n) {
                    for (std::uint32_t k = 0; k < n && x < w; ++k)
                        idx[y * w + x++] = static_cast<std::uint8_t>(v);
                } else if (v == 0) {
                    x = 0, ++y;
                } else if (v == 1) {
                    break;
                } else if (v == 2) {
                    if (p + 1 >= in.size())
                        break;
                    x += in[p], y += in[p + 1];
                    p += 2;
                } else {
                    if (p + v > in.size())
                        break;
                    for (std::uint32_t k = 0; k < v && x < w; ++k)
                        idx[y * w + x++] = in[p + k];
                    p += v + (v & 1);
                }
            }
        } else {
            if (offset + stride * h > in.size())
                return false;
            for (std::uint64_t y = 0; y < h; ++y)
                std::memcpy(idx.data() + y * w, in.data() + offset + y * stride, w);
        }
        for (std::uint64_t y = 0; y < h; ++y) {
            const std::uint8_t* src = idx.data() + y * w;
            std::uint8_t* dst = out.data.data() + (topDown ? y : h - 1 - y) * outStride;
            for (std::uint64_t x = 0; x < w; ++x, dst += 3) {
                const std::uint64_t e = table + std::min<std::uint64_t>(src[x], used - 1) * 4;
                dst[0] = in[e + 2], dst[1] = in[e + 1], dst[2] = in[e];
            }
        }
        return true;
    }
    if (offset + stride * h > in.size())
        return false;
    const std::size_t step = bpp / 8;
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* src = in.data() + offset + (topDown ? y : h - 1 - y) * stride;
        std::uint8_t* dst = out.data.data() + y * outStride;
        for (std::uint64_t x = 0; x < w; ++x, src += step, dst += out.channels) {
            dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
            if (out.alpha)
                dst[3] = src[3];
        }
    }
    return true;
}

// 24-bit BGR rows padded to four bytes, or 32-bit BGRA with the 108-byte header that carries the
// alpha mask, bottom-up as most readers expect.
bool encodeOwnBmp(const Pixels& in, Bytes& out) {
    const std::uint32_t info = in.alpha ? 108 : 40, header = 14 + info;
    const std::size_t stride = in.alpha ? std::size_t{in.width} * 4 : (std::size_t{in.width} * 3 + 3) & ~std::size_t{3};
    const std::uint64_t total = header + std::uint64_t{stride} * in.height;
    if (total > std::numeric_limits<std::uint32_t>::max())
        return false;
    out.resize(total);
    std::uint8_t* h = out.data();
    std::memset(h, 0, header);
    auto put16 = [&](std::size_t at, std::uint32_t v) { h[at] = std::uint8_t(v), h[at + 1] = std::uint8_t(v >> 8); };
    auto put32 = [&](std::size_t at, std::uint32_t v) { put16(at, v & 0xffff), put16(at + 2, v >> 16); };
    h[0] = 'B', h[1] = 'M';
    put32(2, std::uint32_t(total));
    put32(10, header);
    put32(14, info);
    put32(18, in.width);
    put32(22, in.height);
    put16(26, 1);
    put16(28, in.alpha ? 32 : 24);
    put32(30, in.alpha ? 3 : 0);
    put32(34, std::uint32_t(total - header));
    put32(38, 2835), put32(42, 2835);  // 72 dpi
    if (in.alpha) {
        put32(54, 0xff0000), put32(58, 0xff00), put32(62, 0xff), put32(66, 0xff000000);
        put32(70, 0x73524742);  // 'sRGB'
    }
    const std::size_t inStride = std::size_t{in.width} * in.channels;
    for (std::uint32_t y = 0; y < in.height; ++y) {
        const std::uint8_t* src = in.data.data() + std::size_t{in.height - 1 - y} * inStride;
        std::uint8_t* dst = h + header + y * stride;
        for (std::uint32_t x = 0; x < in.width; ++x, src += in.channels, dst += in.alpha ? 4 : 3) {
            dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
            if (in.alpha)
                dst[3] = src[3];
        }
        std::memset(dst, 0, h + header + (y + 1) * stride - dst);
    }
    return true;
}

// ---- Candidates and timing ------------------------------------------------------------------

using Decoder = bool (*)(const Bytes&, Pixels&);
using Encoder = bool (*)(const Pixels&, Bytes&);
template <class Fn>
struct Candidate {
    const char* name;
    Fn fn;
};

std::vector<Candidate<Decoder>> decodersFor(const Bytes& b) {
    auto starts = [&](std::string_view magic) {
        return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
    };
    if (starts("\xff\xd8\xff"))
        return {{"turbojpeg", decodeTurbo}, {"libjpeg", decodeLibjpeg}};
    if (starts("\x89PNG\r\n\x1a\n"))
        return {{"spng", decodeSpng}, {"libpng-simplified", decodeLibpng}};
    if (starts("GIF87a") || starts("GIF89a"))
        return {{"giflib", decodeGiflib}};
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return {{"libtiff-rgba", decodeTiffRgba}, {"libtiff-strips", decodeTiffStrips}};
    if (starts("BM"))
        return {{"stb_image", decodeStb}, {"own-bmp", decodeOwnBmp}};
    return {};
}

std::vector<Candidate<Encoder>> encodersFor(std::string_view target) {
    if (target == "bmp") return {{"own-bmp", encodeOwnBmp}};
    if (target == "jpg") return {{"libjpeg", encodeLibjpeg}, {"turbojpeg", encodeTurbo}};
    if (target == "gif") return {{"giflib+exact-or-imagequant", encodeGif}};
    if (target == "tiff") return {{"libtiff-lzw", encodeTiff}};
    if (target == "png") return {{"spng", encodeSpng}, {"libpng-simplified", encodeLibpng}};
    return {};
}

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Best CPU time of `repeat` runs of fn(in, out); the last run's output is kept. Freeing the
// previous output stays outside the clock.
template <class In, class Out, class Fn>
std::optional<double> bestOf(int repeat, const In& in, Out& kept, Fn fn) {
    std::optional<double> best;
    for (int i = 0; i < repeat; ++i) {
        Out out{};
        const double start = cpuMs();
        const bool ok = fn(in, out);
        const double took = cpuMs() - start;
        if (!ok)
            return std::nullopt;
        best = best ? std::min(*best, took) : took;
        kept = std::move(out);
    }
    return best;
}

template <class In, class Out, class Fn>
std::optional<double> fastest(int repeat, const In& in, const std::vector<Candidate<Fn>>& candidates,
                              Out& kept, const char*& name) {
    std::optional<double> best;
    for (const Candidate<Fn>& c : candidates) {
        Out out{};
        const std::optional<double> ms = bestOf(repeat, in, out, c.fn);
        if (ms && (!best || *ms < *best))
            best = ms, name = c.name, kept = std::move(out);
    }
    return best;
}

// What every encoder is given: RGB, or RGBA only when the file has transparency; for JPEG,
// transparency flattened onto white.
Pixels encoderInput(const Pixels& decoded, bool flatten) {
    const bool alpha = decoded.alpha && !flatten;
    if (decoded.channels == (alpha ? 4 : 3))
        return decoded;
    Pixels p;
    p.alpha = alpha;
    p.resize(decoded.width, decoded.height, alpha ? 4 : 3);
    const std::uint8_t* s = decoded.data.data();
    for (std::uint8_t* d = p.data.data(); d != p.data.data() + p.data.size(); d += p.channels, s += decoded.channels)
        for (int k = 0; k < p.channels; ++k)
            d[k] = k < 3 && decoded.alpha && flatten && decoded.channels == 4
                       ? std::uint8_t((s[k] * s[3] + 255 * (255 - s[3]) + 127) / 255)
                       : s[k];
    return p;
}

// The quantizer runs on one thread in the converter; an OpenMP team would also spin on CPU time
// this floor counts. Looked up, not linked, to reach the runtime the quantizer brought in.
void oneQuantizerThread() {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
        set(1);
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    const char* outPath = nullptr;  // the winning encoder's file, to look at by hand
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--repeat" && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            outPath = argv[++i];
        else
            args.push_back(argv[i]);
    }
    const auto encoders = args.size() == 2 ? encodersFor(args[1]) : decltype(encodersFor("")){};
    if (repeat < 1 || encoders.empty()) {
        std::fputs("usage: zelvo-bench-floor [--repeat N] [--out FILE] <source> "
                   "<bmp|jpg|gif|tiff|png>\n",
                   stderr);
        return 2;
    }
    const char* sourcePath = args[0];
    const std::string_view target = args[1];
    std::ifstream file(sourcePath, std::ios::binary);
    Bytes source;
    source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file && !file.eof()) {
        std::fprintf(stderr, "cannot read %s\n", sourcePath);
        return 1;
    }
    setenv("TJ_OPTIMIZE", "1", 1);
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    oneQuantizerThread();

    Pixels decoded;
    const char* decoder = nullptr;
    const auto decodeMs = fastest(repeat, source, decodersFor(source), decoded, decoder);
    if (!decodeMs) {
        std::fprintf(stderr, "nothing here decodes %s\n", sourcePath);
        return 1;
    }
    const Pixels input = encoderInput(decoded, target == "jpg");
    Bytes encoded;
    const char* encoder = nullptr;
    const auto encodeMs = fastest(repeat, input, encoders, encoded, encoder);
    if (!encodeMs) {
        std::fprintf(stderr, "no encoder managed %s to %s\n", sourcePath, args[1]);
        return 1;
    }
    if (outPath) {
        std::ofstream out(outPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(encoded.data()), std::streamsize(encoded.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", outPath);
            return 1;
        }
    }
    std::printf("%.3f\t%s\t%.3f\t%s\t%zu\n", *decodeMs, decoder, *encodeMs, encoder, encoded.size());
    return 0;
}
