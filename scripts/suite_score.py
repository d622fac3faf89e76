#!/usr/bin/python3
"""Counts, per format, the files of the public test suites that each reader decodes right.

    scripts/suite_score.py [--build build] [--testdata ../shared/testdata] [--only ours,magick,pillow]

A file is decoded right when its manifest expects it to decode (or allows either) and the
reader's pixels match the suite's reference (JPEG, HEIF, AVIF and lossy JPEG XL by PSNR >= 30 dB,
grey AVIFs against the luma of their colour reference, the rest within 1 per 8-bit sample), or,
for an expected decode without a reference, when the reader decodes it at all.
Broken files (expected "reject") count as right when the reader refuses them. The same
comparison is made for every reader: ours (zelvo-bench-one to PNG, read back by Pillow),
ImageMagick (convert to PNG) and Pillow itself. A per-file listing goes to suite_score.tsv in
the build folder.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageOps

Image.MAX_IMAGE_PIXELS = None

FORMATS = ["bmp", "gif", "ico", "jpeg", "png", "tiff", "webp", "jxl", "heif", "avif"]
# Formats whose references are lossy: decoders differ in chroma upsampling and rounding, and the
# AVIF suite's references are the pictures the files were encoded from.
LOSSY = {"jpeg", "heif", "avif"}
TIMEOUT = 30


def read_manifest(folder):
    rows = []
    with open(os.path.join(folder, "manifest.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) < 4:
                continue
            cols += [""] * (7 - len(cols))
            rows.append({"file": cols[0], "expected": cols[1], "refs":
                         [] if cols[3] == "-" else cols[3].split(","), "features": cols[5],
                         "note": cols[6]})
    return rows


def via_png(command, out):
    try:
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0 or not os.path.exists(out) or os.path.getsize(out) == 0:
        return None
    try:
        with Image.open(out) as im:
            return to_rgba(im)
    except Exception:
        return None


def to_rgba(im):
    im.load()
    if im.mode in ("I;16", "I;16B", "I;16L", "I"):
        # Every image here was read from a PNG, where these modes mean 16-bit grey; Pillow's own
        # conversion to 8 bits clips instead of scaling.
        im = im.convert("I").point(lambda v: v * (1 / 257) + 0.5).convert("L")
    return im.convert("RGBA")


def ours(path, tmp, build):
    out = os.path.join(tmp, "ours.png")
    if os.path.exists(out):
        os.remove(out)
    return via_png([os.path.join(build, "bin", "zelvo-bench-one"), path, "5", out], out)


def magick(path, tmp, build):
    out = os.path.join(tmp, "magick.png")
    if os.path.exists(out):
        os.remove(out)
    return via_png(["convert", path + "[0]", "png:" + out], out)


def pillow(path, tmp, build):
    # In a child process: a hostile file may take Pillow down or make it run long.
    code = ("import sys\nfrom PIL import Image\nImage.MAX_IMAGE_PIXELS=None\n"
            "im=Image.open(sys.argv[1]); im.seek(0); im.load(); im.save(sys.argv[2], 'PNG')\n")
    out = os.path.join(tmp, "pillow.png")
    if os.path.exists(out):
        os.remove(out)
    return via_png(["/usr/bin/python3", "-c", code, path, out], out)


READERS = {"ours": ours, "magick": magick, "pillow": pillow}


def matches(img, ref, row, fmt):
    if img.size != ref.size:
        return False
    lossy = "JPEG" in row["features"] or fmt in LOSSY or (fmt == "jxl" and "lossy" in row["features"])
    colour_only_opaque = "compare colour only where alpha is 255" in row["note"]
    a = img.tobytes()
    b = ref.tobytes()
    squared = 0
    n = 0
    for i in range(0, len(a), 4):
        if fmt == "gif" and b[i + 3] == 0:
            continue
        if (colour_only_opaque and b[i + 3] != 255) or (fmt == "ico" and b[i + 3] == 0):
            channels = (3,)
        else:
            channels = (0, 1, 2, 3)
        for c in channels:
            d = abs(a[i + c] - b[i + c])
            if not lossy and d > 1:
                return False
            squared += d * d
            n += 1
    if lossy and n:
        mse = squared / n
        return mse == 0 or 10 * math.log10(255 * 255 / mse) >= 30
    return True


def luma(ref):
    """The grey a monochrome file of the AVIF suite holds: the BT.2020 luma of its colour reference,
    alpha kept."""
    r, g, b, a = ref.split()
    grey = Image.merge("RGB", (r, g, b)).convert("L", (0.2627, 0.6780, 0.0593, 0))
    return Image.merge("RGBA", (grey, grey, grey, a))


def orientations(ref):
    yield ref
    yield ImageOps.exif_transpose(ref)
    for t in (Image.Transpose.FLIP_LEFT_RIGHT, Image.Transpose.ROTATE_180,
              Image.Transpose.FLIP_TOP_BOTTOM, Image.Transpose.TRANSPOSE,
              Image.Transpose.ROTATE_270, Image.Transpose.TRANSVERSE, Image.Transpose.ROTATE_90):
        yield ref.transpose(t)


def verdict(img, row, folder, fmt):
    if row["expected"] == "reject":
        return img is None
    if img is None:
        return False
    if not row["refs"]:
        return row["expected"] == "decode"
    oriented = "orient=" in row["features"] or fmt == "jpeg"
    for name in row["refs"]:
        with Image.open(os.path.join(folder, name)) as r:
            ref = r.convert("RGBA")
        if "compare the decoded grey with the" in row["note"]:
            ref = luma(ref)
        for candidate in (orientations(ref) if oriented else (ref,)):
            if matches(img, candidate, row, fmt):
                return True
    return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(here, "..", "build"))
    # Beside the checkout, or beside the folder of worktrees.
    beside = [os.path.join(here, *[".."] * up, "shared", "testdata") for up in (2, 3)]
    p.add_argument("--testdata", default=next((d for d in beside if os.path.isdir(d)), beside[0]))
    p.add_argument("--only", default="ours,magick,pillow")
    p.add_argument("--formats", default=",".join(FORMATS))
    args = p.parse_args()
    readers = args.only.split(",")
    table = {}
    listing = []
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in args.formats.split(","):
            folder = os.path.join(args.testdata, fmt)
            for row in read_manifest(folder):
                path = os.path.join(folder, row["file"])
                kind = "refused" if row["expected"] == "reject" else "decoded"
                line = [fmt, row["file"], row["expected"]]
                for reader in readers:
                    ok = verdict(READERS[reader](path, tmp, args.build), row, folder, fmt)
                    cell = table.setdefault((fmt, kind), {}).setdefault(reader, [0, 0])
                    cell[0] += ok
                    cell[1] += 1
                    line.append("right" if ok else "wrong")
                listing.append("\t".join(line))
    with open(os.path.join(args.build, "suite_score.tsv"), "w", encoding="utf-8") as f:
        f.write("\t".join(["format", "file", "expected"] + readers) + "\n")
        f.write("\n".join(listing) + "\n")
    print("| format | files | " + " | ".join(readers) + " |")
    print("|---|---|" + "---|" * len(readers))
    for (fmt, kind), cells in table.items():
        total = next(iter(cells.values()))[1]
        print(f"| {fmt} {kind} right | {total} | " +
              " | ".join(str(cells[r][0]) for r in readers) + " |")


if __name__ == "__main__":
    sys.exit(main())
