// The floor under one conversion pair: the fastest decode of the source and the fastest encode of
// the target that the codec libraries manage on their own, at the settings the converter uses.
//   zelvo-bench-floor [--repeat N] <source> <bmp|jpg|gif|tiff|png>
// prints: decode_ms  decoder  encode_ms  encoder  encoded_bytes  read_ms  write_ms
// (CPU time, best of N). A conversion goes from file to file, so the floor also has the reading of
// the source (open, read whole, close) and the writing of the encoded bytes to a new file in the
// system's temporary folder (create, write, close), each timed on its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <gif_lib.h>
#include <libimagequant.h>
#include <png.h>
#include <spng.h>
#include <stb_image.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it

namespace {

// Buffers that resize without zeroing: every decoder and encoder here writes all of its bytes, and
// clearing megabytes first would put work into the floor that no codec needs.
template <class T>
struct NoInit : std::allocator<T> {
    // Rebinding keeps NoInit, so a container that allocates some other type still skips the
    // zeroing, instead of using any rebind inherited from std::allocator.
    template <class U>
    struct rebind { using other = NoInit<U>; };
    NoInit() = default;
    template <class U>
    NoInit(const NoInit<U>&) noexcept {}
    // Construction with arguments forwards them as usual, so copies and assign() still write real
    // values.
    template <class U, class... A>
    void construct(U* p, A&&... a) { ::new (static_cast<void*>(p)) U(std::forward<A>(a)...); }
    // Construction without arguments uses default-initialisation, `new U` without parentheses,
    // which leaves a uint8_t unset. This is what makes resize() skip the zero fill that
    // value-initialisation would do.
    template <class U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
};
using Bytes = std::vector<std::uint8_t, NoInit<std::uint8_t>>;

// A deleter that calls the C library's release function F, so that unique_ptr can hold library
// handles; for example, Owned<void, tjDestroy> calls tjDestroy when it leaves scope. A null handle
// is never passed to F.
template <auto F>
struct Free { void operator()(auto* p) const { F(p); } };
template <class T, auto F>
using Owned = std::unique_ptr<T, Free<F>>;

// 8-bit RGB or RGBA, rows packed. A decoder may hand back RGBA for an opaque file when that is
// what its library gives; `alpha` says whether the file itself has transparency.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    bool alpha = false;
    Bytes data;
    // The product is taken in size_t, so large sides such as 65535 × 65535 × 4 do not wrap at 32
    // bits.
    void resize(std::uint32_t w, std::uint32_t h, int c) {
        width = w, height = h, channels = c;
        data.resize(std::size_t{w} * h * c);
    }
};

// Refuses zero sides and more than 2^28 pixels: 16384 × 16384 passes and 16385 × 16384 fails. The
// product is 64-bit, so it cannot wrap for 32-bit sides.
bool sane(std::uint64_t w, std::uint64_t h) { return w && h && w * h <= (1ull << 28); }
// Little-endian fields read lowest byte first, so the bytes 36 00 give 54. There is no bounds
// check here; decodeOwnBmp checks the buffer length before it reads these offsets.
std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// JPEG. libjpeg reports errors by longjmp, so nothing with a destructor lives in its frames.

using Tj = Owned<void, tjDestroy>;

// Reads the header first to learn the size and checks it, then decodes to packed RGB (pitch 0
// means w*3). A result of TJERR_WARNING, a non-fatal problem, still counts as decoded.
bool decodeTurbo(const Bytes& in, Pixels& out) {
    Tj tj(tjInitDecompress());
    int w = 0, h = 0, sub = 0, space = 0;
    if (!tj || tjDecompressHeader3(tj.get(), in.data(), in.size(), &w, &h, &sub, &space) ||
        !sane(w, h))
        return false;
    out.resize(w, h, 3);
    return tjDecompress2(tj.get(), in.data(), in.size(), out.data.data(), w, 0, h, TJPF_RGB,
                         TJFLAG_ACCURATEDCT) == 0 ||
           tjGetErrorCode(tj.get()) == TJERR_WARNING;
}

// mgr is the first member, so the err pointer that libjpeg passes around, which points at mgr, can
// be cast back to the whole struct to reach jump.
struct JpegError { jpeg_error_mgr mgr; std::jmp_buf jump; };
// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// the decoder or encoder.
[[noreturn]] void jpegFail(j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}
jpeg_error_mgr* quietJpegErrors(JpegError& e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jpegFail;
    // Warnings and trace messages are dropped instead of printed.
    e.mgr.emit_message = [](j_common_ptr, int) {};
    return &e.mgr;
}

bool decodeLibjpeg(const Bytes& in, Pixels& out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = quietJpegErrors(err);
    // Every libjpeg error and the size refusal below come back here with a nonzero value. The
    // struct is destroyed once and the decode fails.
    if (setjmp(err.jump)) return jpeg_destroy_decompress(&cinfo), false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, in.data(), in.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    // An oversized image takes the same jump as a library error, so the cleanup happens in one
    // place.
    if (!sane(cinfo.image_width, cinfo.image_height)) jpegFail(j_common_ptr(&cinfo));
    jpeg_start_decompress(&cinfo);
    // output_width and output_height are only valid after jpeg_start_decompress, so the buffer is
    // sized here, not after the header.
    out.resize(cinfo.output_width, cinfo.output_height, 3);
    // One scanline at a time, each written straight into its packed row of out.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out.data[std::size_t{cinfo.output_scanline} * out.width * 3];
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
    cinfo.err = quietJpegErrors(err);
    // jpeg_mem_dest may already have allocated mem, so the failure path frees it as well as the
    // struct.
    if (setjmp(err.jump)) return jpeg_destroy_compress(&cinfo), std::free(mem), false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = in.width;
    cinfo.image_height = in.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr with 2x2 luma sampling: 4:2:0
    // Quality 75 with baseline tables forced, the exact integer DCT, and optimised Huffman tables.
    jpeg_set_quality(&cinfo, 75, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(&in.data[std::size_t{cinfo.next_scanline} * in.width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before the struct is destroyed; mem is then freed on its own.
    out.assign(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return true;
}

// TurboJPEG 2.1 has no flag for optimised Huffman tables; it reads TJ_OPTIMIZE from the
// environment instead (set in main), and then writes byte for byte what libjpeg above writes.
bool encodeTurbo(const Pixels& in, Bytes& out) {
    // Uses the same settings as encodeLibjpeg: 4:2:0 sampling, quality 75 and the accurate DCT.
    // mem is freed whether or not compression succeeded.
    Tj tj(tjInitCompress());
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    const bool ok = tj && tjCompress2(tj.get(), in.data.data(), in.width, 0, in.height, TJPF_RGB,
                                      &mem, &size, TJSAMP_420, 75, TJFLAG_ACCURATEDCT) == 0;
    if (ok) out.assign(mem, mem + size);
    tjFree(mem);
    return ok;
}

// PNG

using Spng = Owned<spng_ctx, spng_ctx_free>;
void freeBytes(std::uint8_t* p) { std::free(p); }

// Alpha is set by a colour type that carries alpha or by a tRNS chunk. Such files decode to RGBA8
// with tRNS applied, and all others decode to RGB8.
bool decodeSpng(const Bytes& in, Pixels& out) {
    Spng ctx(spng_ctx_new(0));
    spng_ihdr ihdr{};
    spng_trns trns{};
    if (!ctx || spng_set_png_buffer(ctx.get(), in.data(), in.size()) ||
        spng_get_ihdr(ctx.get(), &ihdr) || !sane(ihdr.width, ihdr.height))
        return false;
    out.alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                spng_get_trns(ctx.get(), &trns) == SPNG_OK;
    out.resize(ihdr.width, ihdr.height, out.alpha ? 4 : 3);
    return spng_decode_image(ctx.get(), out.data.data(), out.data.size(),
                             out.alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8,
                             out.alpha ? SPNG_DECODE_TRNS : 0) == SPNG_OK;
}

// Uses the simplified API: begin_read fills in width, height and the file's own format, and the
// output format is then chosen as RGBA or RGB from the file's alpha flag.
bool decodeLibpng(const Bytes& in, Pixels& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, in.data(), in.size())) return false;
    out.alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
    image.format = out.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    if (sane(image.width, image.height)) {
        out.resize(image.width, image.height, out.alpha ? 4 : 3);
        // Row stride 0 means packed rows; there is no background and no colour map.
        return png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr) != 0;
    }
    // When the size is refused, the read is never finished, so png_image_free releases what
    // begin_read holds.
    png_image_free(&image);
    return false;
}

bool encodeSpng(const Pixels& in, Bytes& out) {
    Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    // Bit depth 8, and compression, filter and interlace all 0. The colour type follows from
    // in.alpha.
    spng_ihdr ihdr{in.width, in.height, 8, 0, 0, 0, 0};
    ihdr.color_type = in.alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    if (!ctx || spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) ||
        spng_set_ihdr(ctx.get(), &ihdr) ||
        spng_encode_image(ctx.get(), in.data.data(), in.data.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE))
        return false;
    std::size_t size = 0;
    int err = 0;
    const Owned<std::uint8_t, freeBytes> png(
        static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &size, &err)));
    // With SPNG_ENCODE_TO_BUFFER the finished PNG is a malloc'd buffer that the caller owns;
    // freeBytes releases it after the copy.
    if (png) out.assign(png.get(), png.get() + size);
    return png != nullptr;
}

bool encodeLibpng(const Pixels& in, Bytes& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = in.width;
    image.height = in.height;
    image.format = in.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // Sized for the worst case up front: asked for the size first, libpng would compress twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    out.resize(size);
    // Stride 0 means packed rows. On success, size is lowered to the bytes actually written, and
    // the buffer is then shrunk to match.
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.data.data(), 0, nullptr))
        return false;
    out.resize(size);
    return true;
}

// GIF

struct GifReader { const Bytes& in; std::size_t pos = 0; };
// Copies at most what is left and returns fewer bytes at the end of the data, so giflib sees a
// short read instead of reading past the buffer.
int gifRead(GifFileType* gif, GifByteType* buf, int n) {
    auto& r = *static_cast<GifReader*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(n, r.in.size() - r.pos);
    std::memcpy(buf, r.in.data() + r.pos, k);
    r.pos += k;
    return static_cast<int>(k);
}
// Deleters for giflib's read and write handles, so every early return closes the file.
void closeGifIn(GifFileType* g) { DGifCloseFile(g, nullptr); }
void closeGifOut(GifFileType* g) { EGifCloseFile(g, nullptr); }

// The first frame through its palette onto the logical screen; what it does not cover is clear.
bool decodeGiflib(const Bytes& in, Pixels& out) {
    GifReader reader{in};
    int err = 0;
    Owned<GifFileType, closeGifIn> gif(DGifOpen(&reader, gifRead, &err));
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) return false;
    const SavedImage& frame = gif->SavedImages[0];
    const GifImageDesc& d = frame.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // The canvas grows to hold a frame that reaches past the declared screen: a 100×80 screen with
    // a frame 20 wide at Left 90 becomes 110 wide.
    const std::uint32_t w = std::max(gif->SWidth, d.Left + d.Width);
    const std::uint32_t h = std::max(gif->SHeight, d.Top + d.Height);
    if (!map || !frame.RasterBits || !sane(w, h) || d.Left < 0 || d.Top < 0) return false;
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), 0, &gcb);
    // The frame covers the canvas only when it has exactly the canvas size; otherwise the
    // uncovered parts need alpha.
    const bool covers = std::uint32_t(d.Width) == w && std::uint32_t(d.Height) == h;
    out.alpha = gcb.TransparentColor != NO_TRANSPARENT_COLOR || !covers;
    const int c = out.alpha ? 4 : 3;
    out.resize(w, h, c);
    // Zeroing makes every pixel the frame does not reach clear black with alpha 0, since NoInit
    // left the buffer unset.
    if (!covers) std::memset(out.data.data(), 0, out.data.size());
    const GifByteType* src = frame.RasterBits;
    for (int y = 0; y < d.Height; ++y) {
        // The first pixel of frame row y on the canvas: row Top+y, column Left, times c bytes per
        // pixel.
        std::uint8_t* dst = &out.data[((d.Top + y) * std::size_t{w} + d.Left) * c];
        for (int x = 0; x < d.Width; ++x, ++src, dst += c) {
            const int i = *src;
            // The transparent index and any index past the palette's end both become black; with
            // alpha present they are fully clear.
            const bool clear = i == gcb.TransparentColor || i >= map->ColorCount;
            const GifColorType rgb = clear ? GifColorType{0, 0, 0} : map->Colors[i];
            dst[0] = rgb.Red, dst[1] = rgb.Green, dst[2] = rgb.Blue;
            if (c == 4) dst[3] = clear ? 0 : 255;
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
    // kClearKey lies above every 24-bit RGB value, so clear pixels can never share a slot with a
    // real colour.
    constexpr std::uint32_t kSlots = 1024, kClearKey = 1u << 24;
    // A key is stored plus one so that black, 0x000000, is stored as 1 and can be told from a free
    // slot.
    std::uint32_t keys[kSlots] = {};  // key + 1, so that 0 marks a free slot
    // Left unset; it is only read for slots that have been filled.
    std::uint8_t slotIndex[kSlots];
    out.indices.resize(std::size_t{in.width} * in.height);
    const std::uint8_t* p = in.data.data();
    // ~0 is never a real key, so the first pixel always goes through the lookup.
    std::uint32_t lastKey = ~0u;
    std::uint8_t lastIndex = 0;
    for (std::size_t i = 0; i < out.indices.size(); ++i, p += in.channels) {
        const std::uint32_t key = in.channels == 4 && p[3] == 0 ? kClearKey
                                                                 : p[0] << 16 | p[1] << 8 | p[2];
        if (key != lastKey) {
            // The top 10 bits of a multiplicative hash pick one of the 1024 slots, and linear
            // probing wraps with the mask. At most 256 keys are ever stored, so a free slot always
            // exists.
            std::uint32_t s = (key * 2654435761u) >> 22;
            while (keys[s] && keys[s] != key + 1) s = (s + 1) & (kSlots - 1);
            if (!keys[s]) {
                // A 257th distinct colour fails, and encodeGif then falls back to the quantizer.
                if (out.colours.size() == 256) return false;
                keys[s] = key + 1;
                slotIndex[s] = static_cast<std::uint8_t>(out.colours.size());
                if (key == kClearKey) out.clear = static_cast<int>(out.colours.size());
                // The clear colour is stored as black; only its index, kept in out.clear, marks it
                // transparent.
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

bool quantize(const Pixels& in, Indexed& out) {
    const std::size_t n = std::size_t{in.width} * in.height;
    Bytes rgba;
    const std::uint8_t* source = in.data.data();
    // The quantizer takes RGBA, so RGB pixels are widened with an opaque alpha of 255.
    if (in.channels == 3) {
        rgba.resize(n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&rgba[i * 4], source + i * 3, 3);
            rgba[i * 4 + 3] = 255;
        }
        source = rgba.data();
    }
    Owned<liq_attr, liq_attr_destroy> attr(liq_attr_create());
    // Speed 10 and a limit of 256 colours, the most a GIF palette holds.
    if (!attr || liq_set_speed(attr.get(), 10) || liq_set_max_colors(attr.get(), 256)) return false;
    Owned<liq_image, liq_image_destroy> image(
        liq_image_create_rgba(attr.get(), source, int(in.width), int(in.height), 0));
    liq_result* raw = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK) return false;
    Owned<liq_result, liq_result_destroy> result(raw);
    // Dithering level 1.0 is full dithering of the remapped image.
    liq_set_dithering_level(result.get(), 1.0f);
    out.indices.resize(n);
    if (liq_write_remapped_image(result.get(), image.get(), out.indices.data(), n) != LIQ_OK)
        return false;
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color c = palette->entries[i];
        // The first fully transparent palette entry becomes the GIF's transparent index; later
        // ones keep their colours.
        if (c.a == 0 && out.clear == NO_TRANSPARENT_COLOR) out.clear = static_cast<int>(i);
        out.colours.push_back(GifColorType{c.r, c.g, c.b});
    }
    return true;
}

// Appends every byte to the output buffer and always reports all n as written.
int gifWrite(GifFileType* gif, const GifByteType* buf, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), buf, buf + n);
    return n;
}

bool writeGif(std::uint32_t w, std::uint32_t h, Indexed& image, Bytes& out) {
    // GIF stores its sides in 16 bits, so larger images are refused, as is an empty palette.
    if (image.colours.empty() || w > 65535 || h > 65535) return false;
    // A GIF colour table has a power-of-two size, so the palette is padded with black: 5 colours
    // give 3 bits and 8 entries.
    const int bits = std::max(1, GifBitSize(static_cast<int>(image.colours.size())));
    image.colours.resize(std::size_t{1} << bits, GifColorType{0, 0, 0});
    Owned<ColorMapObject, GifFreeMapObject> map(GifMakeMapObject(1 << bits, image.colours.data()));
    int err = 0;
    Owned<GifFileType, closeGifOut> gif(EGifOpen(&out, gifWrite, &err));
    const bool clear = image.clear != NO_TRANSPARENT_COLOR;
    if (!map || !gif) return false;
    // Asks for GIF89a when a transparent index is written, because the graphics control extension
    // that carries it is a GIF89a block.
    EGifSetGifVersion(gif.get(), clear);
    if (EGifPutScreenDesc(gif.get(), int(w), int(h), bits, 0, map.get()) != GIF_OK) return false;
    if (clear) {
        // Unspecified disposal, no user input, a delay of 0, and the transparent index.
        const GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, image.clear};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK) return false;
    }
    // One frame at 0,0 over the whole screen, not interlaced, with no local colour map.
    if (EGifPutImageDesc(gif.get(), 0, 0, int(w), int(h), false, nullptr) != GIF_OK) return false;
    for (std::uint32_t y = 0; y < h; ++y)
        if (EGifPutLine(gif.get(), &image.indices[std::size_t{y} * w], int(w)) != GIF_OK)
            return false;
    // The file is closed here so its result can be checked; releasing it first keeps the deleter
    // from closing it a second time.
    return EGifCloseFile(gif.release(), &err) == GIF_OK;
}

bool encodeGif(const Pixels& in, Bytes& out) {
    Indexed image;
    if (!exactPalette(in, image) && !quantize(in, image = Indexed{})) return false;
    return writeGif(in.width, in.height, image, out);
}

// TIFF: a file in memory, read from a fixed buffer or written into a growing one.

struct MemFile {
    // data and size describe a file being read; grow is the buffer of a file being written, and
    // length() follows its growth.
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    Bytes* grow = nullptr;
    std::uint64_t pos = 0;
    std::uint64_t length() const { return grow ? grow->size() : size; }
};
MemFile& mem(thandle_t h) { return *static_cast<MemFile*>(h); }

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    MemFile& f = mem(h);
    // Reads are clamped at the end, and a position at or past the end reads nothing.
    const std::uint64_t k = f.pos < f.size ? std::min<std::uint64_t>(n, f.size - f.pos) : 0;
    if (k) std::memcpy(buf, f.data + f.pos, k);
    f.pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
    MemFile& f = mem(h);
    // A read-side file, which has no grow buffer, refuses writes with -1.
    if (!f.grow || n < 0) return -1;
    const std::uint64_t end = f.grow->size();
    if (f.pos + n > end) f.grow->resize(f.pos + n);
    // NoInit leaves the newly grown bytes unset, so the gap between the old end and pos is zeroed.
    if (f.pos > end) std::memset(f.grow->data() + end, 0, f.pos - end);  // a seek past the end
    std::memcpy(f.grow->data() + f.pos, buf, n);
    f.pos += n;
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    MemFile& f = mem(h);
    // Sets pos from the start, the current position or the end, plus off: from 100, SEEK_CUR with
    // off 20 gives 120. Nothing is clamped here; memRead and memWrite deal with positions past the
    // end.
    return f.pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.pos : f.length()) + off;
}
toff_t memSize(thandle_t h) { return mem(h).length(); }
int memClose(thandle_t) { return 0; }
// Gives the fixed buffer and returns nonzero only for a read-side file; a growing file reports 0.
int memMap(thandle_t h, void** base, toff_t* size) {
    *base = const_cast<std::uint8_t*>(mem(h).data);
    *size = mem(h).size;
    return mem(h).grow == nullptr;
}
void memUnmap(thandle_t, void*, toff_t) {}

using Tiff = Owned<TIFF, TIFFClose>;
// Opens a TIFF over the MemFile through the callbacks above; "memory" is the name that libtiff's
// messages use.
Tiff openTiff(MemFile& f, const char* mode) {
    return Tiff(TIFFClientOpen("memory", mode, &f, memRead, memWrite, memSeek, memClose, memSize,
                               memMap, memUnmap));
}
Tiff openTiff(MemFile& f, std::uint32_t& w, std::uint32_t& h) {
    Tiff t = openTiff(f, "rm");
    const bool ok = t && TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) &&
                    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) && sane(w, h);
    // Gives null when either size tag is missing or the size fails sane.
    return ok ? std::move(t) : nullptr;
}
// The first extra sample's kind when it is alpha, else 0.
std::uint16_t tiffAlpha(TIFF* t) {
    std::uint16_t count = 0, *kinds = nullptr;
    if (!TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0) return 0;
    return kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA ? kinds[0] : 0;
}

// Every kind of TIFF, always as RGBA; libtiff premultiplies unassociated alpha on the way.
bool decodeTiffRgba(const Bytes& in, Pixels& out) {
    MemFile f{in.data(), in.size()};
    std::uint32_t w = 0, h = 0;
    const Tiff t = openTiff(f, w, h);
    if (!t) return false;
    out.alpha = tiffAlpha(t.get()) != 0;
    // Always four channels, even for an opaque file; encoderInput drops the fourth later.
    out.resize(w, h, 4);
    // Each pixel is A<<24|B<<16|G<<8|R, which little-endian memory holds as R,G,B,A.
    static_assert(std::endian::native == std::endian::little);
    auto* raster = reinterpret_cast<std::uint32_t*>(out.data.data());
    // ORIENTATION_TOPLEFT makes row 0 the top row whatever orientation the file has, and 0 means
    // the read does not stop at the first error.
    return TIFFReadRGBAImageOriented(t.get(), w, h, raster, ORIENTATION_TOPLEFT, 0) != 0;
}

// Contiguous 8-bit RGB(A) or grey(+alpha) in strips: the strips are the pixels, grey widened.
bool decodeTiffStrips(const Bytes& in, Pixels& out) {
    MemFile f{in.data(), in.size()};
    std::uint32_t w = 0, h = 0, rowsPerStrip = 0;
    std::uint16_t bits = 0, spp = 0, planar = 0, photometric = 0, orientation = 0;
    const Tiff t = openTiff(f, w, h);
    if (!t || TIFFIsTiled(t.get()) || !TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    // The defaulted reads supply the TIFF default for any of these tags the file leaves out.
    for (auto [tag, v] : {std::pair{TIFFTAG_BITSPERSAMPLE, &bits}, {TIFFTAG_SAMPLESPERPIXEL, &spp},
                              {TIFFTAG_PLANARCONFIG, &planar}, {TIFFTAG_ORIENTATION, &orientation}})
        TIFFGetFieldDefaulted(t.get(), tag, v);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const std::uint16_t alpha = tiffAlpha(t.get());
    out.alpha = alpha != 0;
    // The sample count must match the alpha found, so RGB with an alpha sample needs 3+1 = 4
    // samples.
    const bool rgb = photometric == PHOTOMETRIC_RGB && spp == 3 + out.alpha;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp == 1 + out.alpha;
    // Only 8-bit, interleaved, top-left files pass, whose strips already have the output's row
    // layout. Associated alpha is refused.
    if (bits != 8 || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
        alpha == EXTRASAMPLE_ASSOCALPHA || !(rgb || grey) || rowsPerStrip == 0)
        return false;
    // The TIFF default for RowsPerStrip is 2^32-1, meaning the whole image is one strip, so the
    // value is clamped to the height before it sizes greyRows.
    rowsPerStrip = std::min(rowsPerStrip, h);
    out.resize(w, h, out.alpha ? 4 : 3);
    const std::size_t stride = std::size_t{w} * out.channels;
    Bytes greyRows(grey ? std::size_t{w} * spp * rowsPerStrip : 0);
    for (std::uint32_t y = 0; y < h; y += rowsPerStrip) {
        const std::size_t rows = std::min(rowsPerStrip, h - y);
        const tstrip_t strip = TIFFComputeStrip(t.get(), y, 0);
        std::uint8_t* dst = &out.data[y * stride];
        // RGB strips are read straight into the output rows; grey strips go into greyRows and are
        // widened below.
        std::uint8_t* into = rgb ? dst : greyRows.data();
        // A strip holds rows × w × spp bytes: 16 rows of a 100-pixel grey image with alpha are
        // 3200 bytes. The last strip may be shorter.
        if (TIFFReadEncodedStrip(t.get(), strip, into, tmsize_t(rows * w * spp)) < 0) return false;
        for (std::size_t i = 0; grey && i < rows * w; ++i, dst += out.channels) {
            // Each grey sample is copied to R, G and B, and the second sample, when present,
            // becomes alpha.
            dst[0] = dst[1] = dst[2] = greyRows[i * spp];
            if (out.alpha) dst[3] = greyRows[i * spp + 1];
        }
    }
    return true;
}

bool encodeTiff(const Pixels& in, Bytes& out) {
    MemFile f{nullptr, 0, &out};
    Tiff t = openTiff(f, "w");
    if (!t) return false;
    const std::size_t stride = std::size_t{in.width} * in.channels;
    // Aims at strips of about 64 KiB: a 1000-pixel RGB row is 3000 bytes, which gives 21 rows,
    // while rows wider than 65536 bytes get one row per strip.
    const auto rowsPerStrip = std::uint32_t(std::max<std::size_t>(1, 65536 / stride));
    const std::pair<ttag_t, std::uint32_t> fields[] = {
        {TIFFTAG_IMAGEWIDTH, in.width},  {TIFFTAG_IMAGELENGTH, in.height},
        {TIFFTAG_BITSPERSAMPLE, 8},      {TIFFTAG_SAMPLESPERPIXEL, in.channels},
        {TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB}, {TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG},
        {TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT}, {TIFFTAG_ROWSPERSTRIP, rowsPerStrip},
        {TIFFTAG_COMPRESSION, COMPRESSION_LZW}, {TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL}};
    for (const auto& [tag, value] : fields) TIFFSetField(t.get(), tag, value);
    const std::uint16_t unassociated[] = {EXTRASAMPLE_UNASSALPHA};
    // Alpha is marked unassociated, which matches the straight alpha that the decoders hand over.
    if (in.alpha) TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, 1, unassociated);
    // Whole strips: libtiff's predictor then works on its own copy, not on the caller's pixels.
    for (std::uint32_t y = 0, s = 0; y < in.height; y += rowsPerStrip, ++s) {
        // The last strip holds only the rows that are left.
        const std::size_t bytes = std::min(rowsPerStrip, in.height - y) * stride;
        auto* strip = const_cast<std::uint8_t*>(&in.data[y * stride]);
        if (TIFFWriteEncodedStrip(t.get(), s, strip, tmsize_t(bytes)) < 0) return false;
    }
    // Flushing writes the strips and the directory; 1 means success.
    return TIFFFlush(t.get()) == 1;
}

// BMP

bool decodeStb(const Bytes& in, Pixels& out) {
    int w = 0, h = 0, c = 0;
    const Owned<stbi_uc, stbi_image_free> p(
        stbi_load_from_memory(in.data(), int(in.size()), &w, &h, &c, 0));
    if (!p || (c != 3 && c != 4)) return false;
    out.alpha = c == 4;
    out.resize(w, h, c);
    std::memcpy(out.data.data(), p.get(), out.data.size());
    return true;
}

// Run-length coded 8-bit rows (bottom-up) into one index per pixel; what the codes skip is 0.
void unpackRle8(const Bytes& in, std::uint64_t p, std::uint64_t w, std::uint64_t h, Bytes& idx) {
    std::memset(idx.data(), 0, idx.size());
    for (std::uint64_t x = 0, y = 0; p + 1 < in.size() && y < h;) {
        // A pair with a count n > 0 repeats v n times. Escape 0 ends the line, escape 1 ends the
        // bitmap (y += h ends the loop), escape 2 is a delta of dx and dy, and escape v > 2 copies
        // v literal bytes padded to an even count: 03 05 writes three 5s. The x < w tests stop
        // writes at the end of the row.
        const std::uint32_t n = in[p], v = in[p + 1];
        p += 2;
        if (n) {
            for (std::uint32_t k = 0; k < n && x < w; ++k) idx[y * w + x++] = std::uint8_t(v);
        } else if (v == 0 || v == 1) {
            x = 0, y += v ? h : 1;  // end of line, end of bitmap
        } else if (v == 2 && p + 1 < in.size()) {
            x += in[p], y += in[p + 1];
            p += 2;
        } else if (v > 2 && p + v <= in.size()) {
            for (std::uint32_t k = 0; k < v && x < w; ++k) idx[y * w + x++] = in[p + k];
            p += v + (v & 1);
        } else {
            return;
        }
    }
}

// Uncompressed 24/32-bit, and 8-bit palette rows plain or run-length coded (stb_image reads no
// run-length BMP).
bool decodeOwnBmp(const Bytes& in, Pixels& out) {
    if (in.size() < 54 || in[0] != 'B' || in[1] != 'M') return false;
    // Offsets 10 and 14 hold the pixel-data start and the info header size; 18 and 22 hold the
    // signed width and height; 28 and 30 hold the bit depth and the compression.
    const std::uint64_t offset = le32(in, 10), info = le32(in, 14);
    const auto sw = std::int32_t(le32(in, 18)), sh = std::int32_t(le32(in, 22));
    const std::uint32_t bpp = le16(in, 28), compression = le32(in, 30);
    const bool topDown = sh < 0;
    // A negative height means rows run top-down. A negative width becomes 0, which sane then
    // refuses.
    const std::uint64_t w = sw < 0 ? 0 : sw, h = topDown ? -std::int64_t{sh} : sh;
    // Rows are padded to four bytes: 5 pixels at 24 bits take (120+31)/32*4 = 16 bytes.
    const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
    // Bitfields compression (3) is accepted only with the masks ff0000, ff00 and ff, which place
    // the bytes in B, G, R order.
    const bool bgra = compression == 3 && in.size() >= 70 && le32(in, 54) == 0xff0000 &&
                      le32(in, 58) == 0xff00 && le32(in, 62) == 0xff;
    const bool rle8 = bpp == 8 && compression == 1 && !topDown;
    // Unless the rows are run-length coded, all h padded rows must lie inside the file; unpackRle8
    // bounds-checks its own reads.
    if (!sane(w, h) || info < 40 || offset > in.size() ||
        !((bpp == 24 && compression == 0) || (bpp == 32 && (compression == 0 || bgra)) ||
          (bpp == 8 && (compression == 0 || rle8))) ||
        (!rle8 && offset + stride * h > in.size()))
        return false;
    // Alpha is taken only when the header is long enough to hold an alpha mask and that mask is
    // ff000000.
    out.alpha = bgra && info >= 56 && le32(in, 66) == 0xff000000;
    out.resize(w, h, out.alpha ? 4 : 3);
    auto outRow = [&](std::uint64_t y) {
        // Bottom-up files store the last image row first, so file row y is written to output row
        // h-1-y.
        return &out.data[(topDown ? y : h - 1 - y) * w * out.channels];
    };
    if (bpp == 8) {
        // A colours-used field of 0 means 256 entries, and larger values are capped at 256. The
        // table must end before the pixel data starts.
        const std::uint64_t colours = le32(in, 46) ? std::min(le32(in, 46), 256u) : 256;
        if (14 + info + colours * 4 > offset) return false;
        const std::uint8_t* table = &in[14 + info];
        Bytes idx(w * h);
        if (rle8) unpackRle8(in, offset, w, h, idx);
        for (std::uint64_t y = 0; !rle8 && y < h; ++y)
            std::memcpy(&idx[y * w], &in[offset + y * stride], w);
        for (std::uint64_t y = 0; y < h; ++y) {
            std::uint8_t* dst = outRow(y);
            for (std::uint64_t x = 0; x < w; ++x, dst += 3) {
                // Table entries are B, G, R plus one unused byte, and an index past the table
                // reads its last entry.
                const auto* e = table + 4 * std::min<std::uint64_t>(idx[y * w + x], colours - 1);
                dst[0] = e[2], dst[1] = e[1], dst[2] = e[0];
            }
        }
        return true;
    }
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* src = &in[offset + y * stride];
        std::uint8_t* dst = outRow(y);
        // The source advances 3 or 4 bytes per pixel; a 32-bit pixel without alpha drops its
        // fourth byte.
        for (std::uint64_t x = 0; x < w; ++x, src += bpp / 8, dst += out.channels) {
            dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
            if (out.alpha) dst[3] = src[3];
        }
    }
    return true;
}

// Bottom-up 24-bit BGR rows padded to four bytes, or 32-bit BGRA with the 108-byte header that
// carries the alpha mask.
bool encodeOwnBmp(const Pixels& in, Bytes& out) {
    const std::uint32_t info = in.alpha ? 108 : 40, header = 14 + info, px = in.alpha ? 4 : 3;
    // Rows are rounded up to four bytes: 5 RGB pixels take 15 bytes and are stored in 16.
    const std::uint64_t stride = (std::uint64_t{in.width} * px + 3) & ~3ull;
    const std::uint64_t total = header + stride * in.height;
    // The file size field at offset 2 is 32 bits, so larger files are refused.
    if (total > 0xffffffffull) return false;
    out.resize(total);
    std::uint8_t* b = out.data();
    // NoInit left out unset, and only some header fields are written below, so the header is
    // zeroed first.
    std::memset(b, 0, header);
    auto put = [&](std::size_t at, std::uint32_t v, int n = 4) {
        for (int i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> 8 * i);
    };
    b[0] = 'B', b[1] = 'M';
    put(2, std::uint32_t(total)), put(10, header), put(14, info), put(18, in.width);
    put(22, in.height), put(26, 1, 2), put(28, px * 8, 2), put(30, in.alpha ? 3 : 0);
    put(34, std::uint32_t(total - header)), put(38, 2835), put(42, 2835);  // 72 dpi
    if (in.alpha)  // channel masks, then the colour space: sRGB
        put(54, 0xff0000), put(58, 0xff00), put(62, 0xff), put(66, 0xff000000), put(70, 0x73524742);
    const std::size_t inStride = std::size_t{in.width} * in.channels;
    for (std::uint32_t y = 0; y < in.height; ++y) {
        // Rows are written bottom-up: file row y takes image row height-1-y.
        const std::uint8_t* src = &in.data[(in.height - 1 - y) * inStride];
        std::uint8_t* dst = b + header + y * stride;
        for (std::uint32_t x = 0; x < in.width; ++x, src += in.channels, dst += px) {
            dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
            if (in.alpha) dst[3] = src[3];
        }
        // The padding at the end of each row is zeroed.
        std::memset(dst, 0, b + header + (y + 1) * stride - dst);
    }
    return true;
}

// Candidates and timing

template <class Fn>
struct Candidate { const char* name; Fn fn; };
using Decoders = std::vector<Candidate<bool (*)(const Bytes&, Pixels&)>>;
using Encoders = std::vector<Candidate<bool (*)(const Pixels&, Bytes&)>>;

// Picks the candidates by the file's leading bytes; an unknown file gets an empty list, and main
// then reports that nothing decodes it.
Decoders decodersFor(const Bytes& b) {
    auto starts = [&](std::string_view magic) {
        return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    if (starts("\xff\xd8\xff")) return {{"turbojpeg", decodeTurbo}, {"libjpeg", decodeLibjpeg}};
    if (starts("\x89PNG\r\n\x1a\n"))
        return {{"spng", decodeSpng}, {"libpng-simplified", decodeLibpng}};
    if (starts("GIF87a") || starts("GIF89a")) return {{"giflib", decodeGiflib}};
    // These magics contain a NUL, so they are passed as string_view literals; as plain C strings
    // they would end at the NUL.
    if (starts("II*\0"sv) || starts("MM\0*"sv))
        return {{"libtiff-rgba", decodeTiffRgba}, {"libtiff-strips", decodeTiffStrips}};
    if (starts("BM")) return {{"stb_image", decodeStb}, {"own-bmp", decodeOwnBmp}};
    return {};
}

// An unknown target gives an empty list, and main then prints the usage text.
Encoders encodersFor(std::string_view target) {
    if (target == "bmp") return {{"own-bmp", encodeOwnBmp}};
    if (target == "jpg") return {{"libjpeg", encodeLibjpeg}, {"turbojpeg", encodeTurbo}};
    if (target == "gif") return {{"giflib+exact-or-imagequant", encodeGif}};
    if (target == "tiff") return {{"libtiff-lzw", encodeTiff}};
    if (target == "png") return {{"spng", encodeSpng}, {"libpng-simplified", encodeLibpng}};
    return {};
}

double cpuMs() {
    timespec ts{};
    // Counts the CPU time of the whole process, every thread included, in milliseconds.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The fastest candidate by its best CPU time over `repeat` runs, keeping what it produced. A
// candidate that fails (or declines the file) is out. Freeing outputs stays off the clock.
template <class In, class Out, class Fn>
std::optional<double> fastest(int repeat, const In& in, const std::vector<Candidate<Fn>>& list,
                              Out& kept, const char*& name) {
    std::optional<double> best;
    for (const Candidate<Fn>& c : list) {
        std::optional<double> mine;
        Out last{};
        // A candidate stops repeating as soon as one run fails, and it is then out.
        for (int i = 0; i < repeat && (i == 0 || mine); ++i) {
            Out out{};
            const double start = cpuMs();
            const bool ok = c.fn(in, out);
            const double took = cpuMs() - start;
            // Keeps the candidate's best time so far: runs of 5.1, 4.8 and 4.9 ms give 4.8.
            mine = ok ? std::optional(std::min(mine.value_or(took), took)) : std::nullopt;
            last = std::move(out);
        }
        // The strict less-than lets the earlier candidate keep a tie; name and kept change only
        // when a candidate wins.
        if (mine && (!best || *mine < *best)) best = mine, name = c.name, kept = std::move(last);
    }
    return best;
}

// What every encoder is given: RGB, or RGBA only when the file has transparency; for JPEG,
// transparency flattened onto white.
Pixels encoderInput(const Pixels& decoded, bool flatten) {
    const bool alpha = decoded.alpha && !flatten, blend = decoded.alpha && flatten;
    // A decode that already has the wanted channel count is returned as is. The RGBA of an opaque
    // TIFF, for example, is rebuilt below as RGB.
    if (decoded.channels == (alpha ? 4 : 3)) return decoded;
    Pixels p;
    p.alpha = alpha;
    p.resize(decoded.width, decoded.height, alpha ? 4 : 3);
    const std::uint8_t* s = decoded.data.data();
    // The source steps by its own channel count, so copying three channels drops the fourth.
    for (std::uint8_t* d = p.data.data(); d != p.data.data() + p.data.size(); s += decoded.channels)
        for (int k = 0; k < p.channels; ++k, ++d)
            *d = blend ? std::uint8_t((s[k] * s[3] + 255 * (255 - s[3]) + 127) / 255) : s[k];
    return p;
}

// The converter runs the quantizer on one thread; an OpenMP team would also spin on the CPU
// time counted here. Looked up, not linked, to reach the runtime the quantizer brought in.
void oneQuantizerThread() {
    // dlsym gives null when no OpenMP runtime is loaded, and nothing is then set.
    if (auto set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
        set(1);
}

}  // namespace

// Best of repeat runs of reading the whole file into a new buffer; nullopt when it cannot be read.
std::optional<double> readMs(int repeat, const char* path) {
    std::optional<double> best;
    for (int run = 0; run < repeat; ++run) {
        const double start = cpuMs();
        // The timed span covers the open, the seek for the size, the read of the whole file and
        // the close.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const off_t size = ::lseek(fd, 0, SEEK_END);
        Bytes bytes(static_cast<std::size_t>(size > 0 ? size : 0));
        // A short read fails the whole measurement instead of timing part of the file.
        const bool whole = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        const double took = cpuMs() - start;
        if (!whole)
            return std::nullopt;
        best = best ? std::min(*best, took) : took;
    }
    return best;
}

// Best of repeat runs of writing bytes to a new file; the file is removed off the clock.
std::optional<double> writeMs(int repeat, const Bytes& bytes) {
    std::optional<double> best;
    for (int run = 0; run < repeat; ++run) {
        // The template is declared inside the loop because mkstemp rewrites the XXXXXX in place,
        // and each run needs a new unique name.
        char path[] = "/tmp/zelvo-floor-XXXXXX";
        const double start = cpuMs();
        const int fd = ::mkstemp(path);
        if (fd < 0)
            return std::nullopt;
        // The timed span covers creating the file, writing every byte and closing it.
        const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        const double took = cpuMs() - start;
        ::unlink(path);
        if (!whole)
            return std::nullopt;
        best = best ? std::min(*best, took) : took;
    }
    return best;
}

int main(int argc, char** argv) {
    // --repeat counts only with exactly five arguments; otherwise the default of 5 runs is used.
    const bool repeatGiven = argc == 5 && std::string_view(argv[1]) == "--repeat";
    const int repeat = repeatGiven ? std::atoi(argv[2]) : 5;
    const char* sourcePath = argv[repeatGiven ? 3 : 1];
    // The target is the last argument with 3 or 5 arguments: "floor a.png gif" gives gif. Any
    // other count gives an empty target, no encoders, and so the usage text.
    const char* target = argc == 3 || repeatGiven ? argv[argc - 1] : "";
    const Encoders encoders = encodersFor(target);
    // A non-numeric repeat count gives 0 from atoi and also prints the usage text.
    if (repeat < 1 || encoders.empty()) {
        std::fputs("usage: zelvo-bench-floor [--repeat N] <source> <bmp|jpg|gif|tiff|png>\n",
                   stderr);
        return 2;
    }
    std::ifstream file(sourcePath, std::ios::binary);
    Bytes source;
    source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that could not be opened, or whose read broke off, stops the run before any timing.
    if (!file.is_open() || file.bad())
        return std::fprintf(stderr, "cannot read %s\n", sourcePath), 1;
    // Set before any encode, so TurboJPEG's compressor finds it.
    setenv("TJ_OPTIMIZE", "1", 1);
    // Null handlers keep libtiff's errors and warnings off the output.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    oneQuantizerThread();

    Pixels decoded;
    const char* decoder = nullptr;
    const auto decodeMs = fastest(repeat, source, decodersFor(source), decoded, decoder);
    if (!decodeMs) return std::fprintf(stderr, "nothing here decodes %s\n", sourcePath), 1;
    // Only JPEG gets flattened pixels; the other targets keep alpha when the file has it.
    const Pixels input = encoderInput(decoded, std::string_view(target) == "jpg");
    Bytes encoded;
    const char* encoder = nullptr;
    const auto encodeMs = fastest(repeat, input, encoders, encoded, encoder);
    if (!encodeMs) return std::fprintf(stderr, "no encoder made %s of %s\n", target, sourcePath), 1;
    // File reading and writing are timed after the codecs, and the write uses the winning
    // encoder's output.
    const auto reading = readMs(repeat, sourcePath);
    const auto writing = writeMs(repeat, encoded);
    if (!reading || !writing)
        return std::fprintf(stderr, "cannot time the file reads and writes of %s\n", sourcePath), 1;
    std::printf("%.3f\t%s\t%.3f\t%s\t%zu\t%.3f\t%.3f\n", *decodeMs, decoder, *encodeMs, encoder,
                encoded.size(), *reading, *writing);
    return 0;
}
