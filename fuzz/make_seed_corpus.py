#!/usr/bin/python3
"""Writes the hand-made part of the regression corpus, fuzz/corpus/<format>/seed-*.

Each file is small and aims at one place where a decoder has to distrust its input: sizes that
disagree with the data, palette indices past the palette, offsets past the end, 16-bit samples.
The fuzz targets start from these, and the corpus replay test runs them on every test run.
Run again after changing this script; the files are committed.
"""
import io
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image

root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "corpus"


def write(folder, name, data):
    path = root / folder / f"seed-{name}"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def pillow(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def gradient(mode, size=(7, 5)):
    image = Image.new("RGBA", size)
    image.putdata([(x * 36, y * 50, (x + y) * 20, 255 - x * 30) for y in range(size[1]) for x in range(size[0])])
    return image.convert(mode)


# --- BMP -------------------------------------------------------------------------------------
def bmp(width, height, bpp, pixels, palette=b"", compression=0, header_size=40, extra=b"",
        image_size=None, colours_used=0):
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bpp, compression,
                       len(pixels) if image_size is None else image_size, 2835, 2835, colours_used, 0)
    info += extra
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


write("bmp", "rgb24-odd-width.bmp", pillow(gradient("RGB"), "BMP"))
write("bmp", "pal8.bmp", pillow(gradient("P"), "BMP"))
write("bmp", "top-down-2x2.bmp", bmp(2, -2, 24, bytes(range(12)) + bytes(4)))
write("bmp", "huge-size-tiny-data.bmp", bmp(60000, 60000, 24, b"\x00" * 16))
write("bmp", "negative-width.bmp", bmp(-4, 4, 24, b"\x00" * 64))
# 1-bit image with a one-entry palette whose pixels use index 1.
write("bmp", "index-past-palette.bmp", bmp(8, 1, 1, b"\xff\x00\x00\x00", palette=b"\x10\x20\x30\x00",
                                           colours_used=1))
# RLE8 runs longer than the row, a delta past the bottom, no end-of-bitmap.
write("bmp", "rle8-overrun.bmp", bmp(4, 2, 8, b"\x40\x01\x00\x02\x10\x10\x03\x00", palette=b"\x00" * 8,
                                     compression=1, colours_used=2))
# 16-bit bitfields with masks that overlap and one that is empty.
write("bmp", "bitfields-odd-masks.bmp", bmp(2, 2, 16, b"\xff\xff" * 4, compression=3,
                                            extra=struct.pack("<III", 0xFFFF, 0x0F0F, 0)))
write("bmp", "truncated.bmp", pillow(gradient("RGB"), "BMP")[:70])

# --- ICO -------------------------------------------------------------------------------------
def ico(entries):
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    directory, payload = b"", b""
    for width, height, data, declared_offset in entries:
        directory += struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32, len(data),
                                 offset + len(payload) if declared_offset is None else declared_offset)
        payload += data
    return head + directory + payload


write("ico", "two-sizes.ico", pillow(gradient("RGBA", (32, 32)), "ICO", sizes=[(16, 16), (32, 32)]))
write("ico", "png-inside.ico", ico([(0, 0, pillow(gradient("RGBA"), "PNG"), None)]))
write("ico", "offset-past-end.ico", ico([(16, 16, b"\x00" * 40, 0x7FFFFFF0)]))
# A BMP entry whose header says 16x16 but whose data stops after the header.
write("ico", "short-bmp-entry.ico", ico([(16, 16, struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0), None)]))

# --- JPEG ------------------------------------------------------------------------------------
jpeg = pillow(gradient("RGB", (17, 9)), "JPEG", quality=75)
write("jpeg", "rgb-17x9.jpg", jpeg)
write("jpeg", "gray.jpg", pillow(gradient("L", (9, 17)), "JPEG"))
write("jpeg", "cmyk.jpg", pillow(gradient("CMYK", (8, 8)), "JPEG"))
write("jpeg", "progressive.jpg", pillow(gradient("RGB", (16, 16)), "JPEG", progressive=True))
write("jpeg", "truncated.jpg", jpeg[: len(jpeg) * 2 // 3])
# EXIF orientation 6 (rotate), so the decoder swaps width and height.
exif = Image.Exif()
exif[0x0112] = 6
write("jpeg", "exif-rotated.jpg", pillow(gradient("RGB", (12, 4)), "JPEG", exif=exif.tobytes()))
# Orientation entry pointing outside the EXIF block.
bad_exif = b"Exif\x00\x00II*\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x50\x00\x00\x00\xff\xff\x00\x00"
write("jpeg", "exif-bad-count.jpg", pillow(gradient("RGB", (12, 4)), "JPEG", exif=bad_exif))
# SOF with a 65535x65535 frame.
sof = jpeg.find(b"\xff\xc0")
write("jpeg", "huge-frame.jpg", jpeg[: sof + 5] + b"\xff\xff\xff\xff" + jpeg[sof + 9:])

# --- GIF -------------------------------------------------------------------------------------
def lzw_literal_codes(indices, min_code_size):
    """Codes for a stream of literals, with a clear code whenever the table would grow."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    width = min_code_size + 1
    bits, count, out = 0, 0, bytearray()

    def put(code):
        nonlocal bits, count
        bits |= code << count
        count += width
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8

    put(clear)
    for i, index in enumerate(indices):
        put(index)
        if i % ((1 << width) - end - 2) == 0:
            put(clear)
    put(end)
    if count:
        out.append(bits & 0xFF)
    blocks = b"".join(bytes([len(out[i:i + 255])]) + out[i:i + 255] for i in range(0, len(out), 255))
    return bytes([min_code_size]) + blocks + b"\x00"


def gif(width, height, frame, global_palette=None, local_palette=None, indices=None, min_code=2,
        transparent=None, extra=b""):
    flags = 0
    if global_palette:
        flags = 0x80 | (len(global_palette) // 3).bit_length() - 2
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, flags, 0, 0) + (global_palette or b"")
    if transparent is not None:
        head += b"\x21\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    fx, fy, fw, fh = frame
    local_flags = 0x80 | (len(local_palette) // 3).bit_length() - 2 if local_palette else 0
    image = b"\x2c" + struct.pack("<HHHHB", fx, fy, fw, fh, local_flags) + (local_palette or b"")
    data = lzw_literal_codes(indices if indices is not None else [i % 4 for i in range(fw * fh)], min_code)
    return head + extra + image + data + b"\x3b"


write("gif", "pal-rgba.gif", pillow(gradient("P", (9, 6)), "GIF", transparency=0))
write("gif", "animated.gif", pillow(gradient("P"), "GIF", save_all=True,
                                    append_images=[gradient("P").transpose(Image.FLIP_LEFT_RIGHT)]))
# A two-colour palette with pixels using indices 2 and 3.
write("gif", "index-past-palette.gif", gif(4, 4, (0, 0, 4, 4), global_palette=b"\x00\x00\x00\xff\xff\xff"))
# A frame larger than the screen and placed partly outside it.
write("gif", "frame-outside-screen.gif", gif(4, 4, (2, 3, 6, 5), global_palette=bytes(range(12))))
# No palette anywhere.
write("gif", "no-palette.gif", gif(3, 3, (0, 0, 3, 3)))
# Code size 12 literals into a 3x3 frame: the largest code size there is.
write("gif", "code-size-12.gif", gif(3, 3, (0, 0, 3, 3), global_palette=bytes(range(12)),
                                      indices=[1] * 9, min_code=11))
write("gif", "transparent-index-past-palette.gif", gif(2, 2, (0, 0, 2, 2), global_palette=bytes(12),
                                                       transparent=200))
write("gif", "zero-screen.gif", gif(0, 0, (0, 0, 2, 2), global_palette=bytes(12)))
write("gif", "truncated.gif", gif(8, 8, (0, 0, 8, 8), global_palette=bytes(range(12)))[:-12])

# --- TIFF ------------------------------------------------------------------------------------
def tiff(width, height, entries, data):
    """Little-endian TIFF with one IFD; entries are (tag, type, count, value) with value inline."""
    ifd_offset = 8 + len(data)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in sorted(entries):
        ifd += struct.pack("<HHII", tag, kind, count, value)
    return b"II*\x00" + struct.pack("<I", ifd_offset) + data + ifd + b"\x00\x00\x00\x00"


def basic(width, height, bits, samples, photometric, offset, count, extra=()):
    return [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, 1),
            (262, 3, 1, photometric), (273, 4, 1, offset), (277, 3, 1, samples),
            (278, 4, 1, height), (279, 4, 1, count)] + list(extra)


write("tiff", "rgb-lzw.tif", pillow(gradient("RGB"), "TIFF", compression="tiff_lzw"))
write("tiff", "rgba-deflate.tif", pillow(gradient("RGBA"), "TIFF", compression="tiff_adobe_deflate"))
write("tiff", "gray16.tif", pillow(gradient("L").convert("I;16"), "TIFF"))
write("tiff", "pal.tif", pillow(gradient("P"), "TIFF"))
write("tiff", "strip-past-end.tif", tiff(4, 4, basic(4, 4, 8, 1, 1, 0x10000, 16), b"\x00" * 8))
write("tiff", "huge-dimensions.tif", tiff(1, 1, basic(0x7FFFFFFF, 0x7FFFFFFF, 8, 1, 1, 8, 8), b"\x00" * 8))
write("tiff", "zero-rows-per-strip.tif", tiff(4, 4, [e if e[0] != 278 else (278, 4, 1, 0)
                                                     for e in basic(4, 4, 8, 1, 1, 8, 16)], b"\x01" * 16))
write("tiff", "odd-bits.tif", tiff(4, 4, basic(4, 4, 7, 1, 1, 8, 16), b"\x55" * 16))
# IFD pointing at itself: a loop a reader must not follow forever.
loop = bytearray(tiff(2, 2, basic(2, 2, 8, 1, 1, 8, 4), b"\x00" * 4))
loop[-4:] = struct.pack("<I", 12)
write("tiff", "ifd-loop.tif", bytes(loop))


def tiff_exif(order, interop_at=3):
    """TIFF of 2 x 2 grey pixels in byte order order ("<" or ">") whose main directory names its
    maker and points at an EXIF directory (date taken, exposure, an interoperability directory, which
    is directory interop_at) and a GPS directory; each directory is followed by its values."""
    def num(kind, *values):
        return b"".join(struct.pack(order + {3: "H", 4: "I", 5: "II"}[kind], *(v if kind == 5 else (v,)))
                        for v in values)

    def text(s):
        return s.encode() + b"\x00"

    directories = [
        [(256, 3, 1, num(3, 2)), (257, 3, 1, num(3, 2)), (258, 3, 1, num(3, 8)), (259, 3, 1, num(3, 1)),
         (262, 3, 1, num(3, 1)), (271, 2, 6, text("Zelvo")), (273, 4, 1, num(4, 8)), (274, 3, 1, num(3, 6)),
         (277, 3, 1, num(3, 1)), (278, 3, 1, num(3, 2)), (279, 4, 1, num(4, 4)), (34665, 4, 1, 1),
         (34853, 4, 1, 2)],
        [(0x829A, 5, 1, num(5, (1, 250))), (0x9003, 2, 20, text("2024:05:06 07:08:09")),
         (0xA005, 4, 1, interop_at)],
        [(1, 2, 2, text("N")), (2, 5, 3, num(5, (48, 1), (30, 1), (0, 1)))],
        [(1, 2, 4, text("R98"))],
    ]
    sizes = [2 + 12 * len(d) + 4 + sum(len(v) + len(v) % 2 for *_, v in d if isinstance(v, bytes) and len(v) > 4)
             for d in directories]
    at = [12 + sum(sizes[:i]) for i in range(len(directories))]
    out = (b"II*\x00" if order == "<" else b"MM\x00*") + struct.pack(order + "I", at[0]) + b"\x0a\x14\x1e\x28"
    for d, start in zip(directories, at):
        values = b""
        body = struct.pack(order + "H", len(d))
        for tag, kind, count, value in d:
            if not isinstance(value, bytes):
                field = struct.pack(order + "I", at[value])
            elif len(value) > 4:
                field = struct.pack(order + "I", start + 2 + 12 * len(d) + 4 + len(values))
                values += value + b"\x00" * (len(value) % 2)
            else:
                field = value.ljust(4, b"\x00")
            body += struct.pack(order + "HHI", tag, kind, count) + field
        out += body + b"\x00" * 4 + values
    return out


write("tiff", "exif-gps.tif", tiff_exif("<"))
# Big-endian, its interoperability pointer leading back to the EXIF directory.
write("tiff", "exif-loop-mm.tif", tiff_exif(">", interop_at=1))

# --- PNG -------------------------------------------------------------------------------------
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, raw, extra=b"", interlace=0):
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    return b"\x89PNG\r\n\x1a\n" + ihdr + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


write("png", "rgba16.png", png(2, 2, 16, 6, b"".join(b"\x00" + bytes(range(i, i + 16)) for i in (0, 40))))
write("png", "pal-trns.png", pillow(gradient("P"), "PNG", transparency=1))
write("png", "gray-alpha.png", pillow(gradient("LA"), "PNG"))
def adam7_raw(width, height, channels):
    raw = b""
    for xs, ys, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)):
        w, h = (width - xs + dx - 1) // dx, (height - ys + dy - 1) // dy
        if w > 0 and h > 0:
            raw += b"".join(b"\x00" + bytes((y * 31 + i) & 0xFF for i in range(w * channels)) for y in range(h))
    return raw


write("png", "interlaced.png", png(9, 9, 8, 2, adam7_raw(9, 9, 3), interlace=1))
write("png", "index-past-palette.png", png(2, 2, 8, 3, b"\x00\x00\x05\x00\x07\x09",
                                           extra=chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff")))
write("png", "huge-ihdr.png", png(0x7FFFFFFF, 0x7FFFFFFF, 8, 6, b"\x00"))
write("png", "short-idat.png", png(64, 64, 8, 2, b"\x00" * 100))
write("png", "bad-filter.png", png(2, 2, 8, 0, b"\x09\x01\x02\x07\x03\x04"))
write("png", "with-icc.png", pillow(gradient("RGB"), "PNG", icc_profile=b"\x00" * 128))
# --- WebP ------------------------------------------------------------------------------------
def riff(chunks):
    body = b"WEBP" + b"".join(fourcc + struct.pack("<I", len(data)) + data + b"\x00" * (len(data) % 2)
                              for fourcc, data in chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


frames = [gradient("RGBA", (9, 7)), gradient("RGBA", (9, 7)).rotate(180)]
write("webp", "lossy.webp", pillow(gradient("RGB", (9, 7)), "WEBP", quality=50))
write("webp", "lossy-alpha.webp", pillow(gradient("RGBA", (9, 7)), "WEBP", quality=50))
write("webp", "lossless-alpha.webp", pillow(gradient("RGBA", (9, 7)), "WEBP", lossless=True))
write("webp", "animated.webp", pillow(frames[0], "WEBP", save_all=True, append_images=frames[1:],
                                      lossless=True, exif=b"Exif\x00\x00II*\x00\x08\x00\x00\x00\x00\x00"))
# A canvas far larger than its one frame, and a lossless header claiming 16384 x 16384.
write("webp", "huge-canvas.webp", riff([(b"VP8X", b"\x10\x00\x00\x00" + b"\xff\xff\x00" * 2),
                                        (b"VP8L", b"\x2f\x00\x00\x00\x00")]))
write("webp", "vp8l-claims-large.webp", riff([(b"VP8L", b"\x2f" + struct.pack("<I", 16383 | 16383 << 14)
                                               + b"\xa5" * 32)]))

# --- JPEG XL ---------------------------------------------------------------------------------
def jxl_size_header(width, height):
    bits = [0] + [1, 1] + [(height - 1) >> i & 1 for i in range(30)] + [0, 0, 0] + [1, 1] + \
           [(width - 1) >> i & 1 for i in range(30)] + [1]
    bits += [0] * (-len(bits) % 8)
    return b"\xff\x0a" + bytes(sum(bit << i for i, bit in enumerate(bits[k:k + 8])) for k in range(0, len(bits), 8))


write("jxl", "claims-large.jxl", jxl_size_header(16384, 16384))
write("jxl", "claims-huge.jxl", jxl_size_header(100000, 100000))
print(f"seed corpus written to {root}")
