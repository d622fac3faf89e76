"""The benchmark pictures at a given number of megapixels, made from their originals.

Each picture of the folder is scaled from its original (the JPEG of a JPEG original, the PNG
otherwise, as the folder's SOURCES.md says) with a Lanczos filter to about N million pixels at the
same aspect ratio, and written in the five source formats the way the originals' other formats
were made: BMP 24-bit (32-bit with alpha), a 256-colour dithered GIF (binary transparency), TIFF
with LZW, PNG, and JPEG (for a JPEG original: its own estimated quality and chroma subsampling;
for a PNG original: quality 75 on white).

Made files are kept in <cache>/<N>mp/ and a picture is made again only when one of its five files
is missing or older than its original, so a second run starts at once. Size 1 means the originals as they are.
"""
import re
import struct
import subprocess
from pathlib import Path

from PIL import Image, JpegImagePlugin

FORMATS = (".bmp", ".gif", ".jpg", ".png", ".tif")


def jpeg_originals(folder):
    """Names whose original is a JPEG, from the kind column of SOURCES.md ("JPEG original")."""
    sources = folder / "SOURCES.md"
    if not sources.exists():
        return set()
    names = set()
    for line in sources.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) > 4 and "JPEG original" in line:
            names.add(cells[1])
    return names


def jpeg_quality(path):
    """ImageMagick's estimate of a JPEG's quality from its quantization tables; 90 if unknown."""
    try:
        out = subprocess.run(["identify", "-format", "%Q", str(path)], capture_output=True,
                             text=True, timeout=60).stdout.strip()
        return int(out) if re.fullmatch(r"\d+", out) else 90
    except (OSError, subprocess.TimeoutExpired):
        return 90


def target_size(width, height, megapixels):
    pixels = megapixels * 1_000_000
    new_width = max(1, round((pixels * width / height) ** 0.5))
    return new_width, max(1, round(pixels / new_width))


def to_gif(image):
    """256 colours with Floyd-Steinberg dithering; with alpha, one index kept for transparent."""
    if image.mode == "L":
        return image, {}
    if image.mode == "RGBA":
        alpha = image.getchannel("A")
        paletted = image.convert("RGB").quantize(255, dither=Image.Dither.FLOYDSTEINBERG)
        paletted.paste(255, mask=alpha.point(lambda a: 255 if a < 128 else 0))
        return paletted, {"transparency": 255}
    return image.quantize(256, dither=Image.Dither.FLOYDSTEINBERG), {}


def save_bmp(image, path):
    """As ImageMagick writes it: 24-bit, or with alpha 32-bit BI_BITFIELDS with an alpha mask in a
    version 4 header (Pillow writes RGBA as 32-bit BI_RGB, whose fourth byte readers ignore)."""
    if image.mode != "RGBA":
        image.save(path, "BMP")
        return
    width, height = image.size
    pixels = image.transpose(Image.Transpose.FLIP_TOP_BOTTOM).tobytes("raw", "BGRA")
    header_size, info_size = 14, 108
    offset = header_size + info_size
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, 32, 3, len(pixels), 2835, 2835, 0, 0)
    info += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    info += b"sRGB"[::-1] + bytes(36) + bytes(12)  # colour space, endpoints, gamma
    with open(path, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset))
        out.write(info)
        out.write(pixels)


def flatten_on_white(image):
    if image.mode != "RGBA":
        return image
    background = Image.new("RGBA", image.size, (255, 255, 255, 255))
    return Image.alpha_composite(background, image).convert("RGB")


def make_picture(original, is_jpeg, megapixels, folder):
    stem = original.stem
    with Image.open(original) as source:
        source.load()
        quality, subsampling = 75, -1
        if is_jpeg:
            quality = jpeg_quality(original)
            subsampling = JpegImagePlugin.get_sampling(source)
        image = source
        if image.mode not in ("L", "RGB", "RGBA"):
            image = image.convert("RGBA" if "transparency" in image.info or "A" in image.mode else "RGB")
        scaled = image.resize(target_size(*image.size, megapixels), Image.Resampling.LANCZOS)
    scaled.save(folder / f"{stem}.png", "PNG")
    scaled.save(folder / f"{stem}.tif", "TIFF", compression="tiff_lzw")
    save_bmp(scaled, folder / f"{stem}.bmp")
    jpeg_options = {"quality": quality}
    if subsampling >= 0:
        jpeg_options["subsampling"] = subsampling
    flatten_on_white(scaled).save(folder / f"{stem}.jpg", "JPEG", **jpeg_options)
    paletted, gif_options = to_gif(scaled)
    paletted.save(folder / f"{stem}.gif", "GIF", **gif_options)


def scaled_pictures(originals_folder, names, megapixels, cache, log):
    """Makes (or finds in the cache) the five files of every name at this size; returns the
    folder that holds them."""
    folder = cache / f"{megapixels}mp"
    folder.mkdir(parents=True, exist_ok=True)
    jpeg_names = jpeg_originals(originals_folder)
    for name in names:
        is_jpeg = name in jpeg_names
        original = originals_folder / f"{name}{'.jpg' if is_jpeg else '.png'}"
        if not original.exists():
            log(f"no original for {name} in {originals_folder}")
            continue
        made = [folder / f"{name}{ext}" for ext in FORMATS]
        if all(f.exists() and f.stat().st_mtime >= original.stat().st_mtime for f in made):
            continue
        log(f"making {name} at {megapixels} MP in {folder}")
        # Written under a temporary name first, so an interrupted run leaves no half picture
        # that a later run would take as made.
        partial = folder / f".partial-{name}"
        partial.mkdir(exist_ok=True)
        make_picture(original, is_jpeg, megapixels, partial)
        for ext in FORMATS:
            (partial / f"{name}{ext}").replace(folder / f"{name}{ext}")
        partial.rmdir()
    return folder
