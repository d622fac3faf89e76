#!/usr/bin/python3
"""Writes the small fixtures of test_heif.cpp and the fuzzer's seeds with Debian's avifenc and
heif-enc (packages libavif-bin, libheif-examples).

Each holds one thing a reader can get wrong: a rotation stored as irot beside an EXIF orientation
that must not be applied again, a Display P3 nclx description, a PQ (HDR) picture of known
levels; and a small HEVC picture with alpha. Run again after changing this script; the files are
committed (fuzz/corpus/heif/ holds copies).
"""
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

here = Path(__file__).resolve().parent


def exif_with_orientation(value):
    """A TIFF-structured EXIF block, its IFD0 holding only the orientation, behind "Exif\\0\\0"."""
    ifd = struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(">I", 0)
    return b"Exif\x00\x00" + b"MM\x00\x2a" + struct.pack(">I", 8) + ifd


def avifenc(png, out, *options):
    subprocess.run(["avifenc", "--lossless", "--jobs", "1", *options, str(png), str(out)],
                   check=True, stdout=subprocess.DEVNULL)


with tempfile.TemporaryDirectory() as tmp:
    tmp = Path(tmp)

    # 6 x 4, each pixel its own colour, so a second turn or a mirror shows.
    marked = Image.new("RGB", (6, 4))
    marked.putdata([(x * 40, y * 60, 200 - x * 20 - y * 10) for y in range(4) for x in range(6)])
    marked.save(tmp / "marked.png")
    (tmp / "exif").write_bytes(exif_with_orientation(6))
    avifenc(tmp / "marked.png", here / "irot90-exif6.avif", "--irot", "1", "--exif", str(tmp / "exif"))

    # Display P3 primaries, sRGB curve, said only by nclx.
    marked.save(tmp / "p3.png")
    avifenc(tmp / "p3.png", here / "p3-nclx.avif", "--cicp", "12/13/0")

    # PQ levels of 0, 203, 1000 and 10000 cd/m² (grey), 10 bits, BT.2020 primaries.
    levels = [0, 0.58069, 0.75183, 1.0]
    subprocess.run([sys.executable, "-c", f"""
import struct, zlib
w, h = 4, 1
rows = b''.join(b'\\x00' + b''.join(struct.pack('>HHH', v, v, v) for v in {[round(v * 65535) for v in levels]}) for _ in range(h))
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))
open('{tmp / 'pq16.png'}', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
"""], check=True)
    avifenc(tmp / "pq16.png", here / "pq-levels.avif", "--depth", "10", "--cicp", "9/16/0")

    # A small HEVC picture with an alpha item, for the fuzzer's seeds (heif-enc, libheif-examples).
    alpha = Image.new("RGBA", (16, 16))
    alpha.putdata([(x * 16, y * 16, 128, (x + y) * 8) for y in range(16) for x in range(16)])
    alpha.save(tmp / "alpha.png")
    subprocess.run(["heif-enc", "-q", "60", "-o", str(here / "alpha.heic"), str(tmp / "alpha.png")],
                   check=True, stdout=subprocess.DEVNULL)

print("fixtures written to", here)
