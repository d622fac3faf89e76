#!/usr/bin/python3
"""Draws the window icon (icon.ico) and the banner (banner.jpg) next to this script.

The icon file holds one 72x72 image in the classic 32-bit BMP form (XOR bitmap with alpha plus
the 1-bit AND mask) rather than PNG, so that every icon reader, old or new, takes it.
Run it again after changing a colour; the outputs are committed beside it.
"""

import os
import struct

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_PATH = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"

INK = (24, 54, 110)
SKY_TOP = (64, 156, 255)
SKY_BOTTOM = (22, 92, 200)
SUN = (255, 200, 64)
HILL_BACK = (86, 190, 140)
HILL_FRONT = (40, 150, 100)


def vertical_gradient(size, top, bottom):
    width, height = size
    image = Image.new("RGB", size)
    draw = ImageDraw.Draw(image)
    for y in range(height):
        t = y / max(1, height - 1)
        colour = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
        draw.line([(0, y), (width, y)], fill=colour)
    return image


def picture_tile(size, scale):
    """A little landscape photo: sky, sun and two hills, on a rounded card."""
    tile = vertical_gradient((size, size), SKY_TOP, SKY_BOTTOM).convert("RGBA")
    draw = ImageDraw.Draw(tile)
    s = scale
    draw.ellipse([size * 0.58, size * 0.14, size * 0.58 + 15 * s, size * 0.14 + 15 * s], fill=SUN)
    draw.polygon([(0, size * 0.78), (size * 0.38, size * 0.40), (size * 0.80, size)], fill=HILL_BACK)
    draw.polygon([(size * 0.25, size), (size * 0.68, size * 0.52), (size, size * 0.80),
                  (size, size)], fill=HILL_FRONT)
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, size - 1, size - 1], radius=10 * s, fill=255)
    tile.putalpha(mask)
    return tile


def draw_icon():
    # Drawn four times larger and scaled down, for smooth edges at 72x72.
    scale = 4
    big = 72 * scale
    canvas = Image.new("RGBA", (big, big), (0, 0, 0, 0))

    shadow = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).rounded_rectangle([10 * scale, 12 * scale, 66 * scale, 68 * scale],
                                             radius=12 * scale, fill=(0, 0, 0, 110))
    canvas.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(3 * scale)))

    # The back card: the source picture, tilted away.
    back = picture_tile(44 * scale, scale).rotate(12, resample=Image.BICUBIC, expand=True)
    canvas.alpha_composite(back, (20 * scale, 2 * scale))

    # The front card, with a white border like a printed photo.
    frame = Image.new("RGBA", (48 * scale, 48 * scale), (0, 0, 0, 0))
    ImageDraw.Draw(frame).rounded_rectangle([0, 0, 48 * scale - 1, 48 * scale - 1],
                                            radius=12 * scale, fill=(255, 255, 255, 255))
    frame.alpha_composite(picture_tile(40 * scale, scale), (4 * scale, 4 * scale))
    canvas.alpha_composite(frame, (6 * scale, 20 * scale))

    # A round badge with a turning arrow: the conversion.
    badge = ImageDraw.Draw(canvas)
    cx, cy, r = 56 * scale, 56 * scale, 14 * scale
    badge.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(255, 140, 30, 255),
                  outline=(255, 255, 255, 255), width=2 * scale)
    ar = 8 * scale
    badge.arc([cx - ar, cy - ar, cx + ar, cy + ar], start=200, end=470, fill=(255, 255, 255, 255),
              width=3 * scale)
    tip = (cx + ar * 0.34, cy - ar * 0.94)
    badge.polygon([(tip[0] - 5 * scale, tip[1] - 5 * scale), (tip[0] + 3 * scale, tip[1]),
                   (tip[0] - 5 * scale, tip[1] + 5 * scale)], fill=(255, 255, 255, 255))

    icon = canvas.resize((72, 72), Image.LANCZOS)
    write_ico(icon, os.path.join(HERE, "icon.ico"))


def write_ico(image, path):
    width, height = image.size
    pixels = image.load()
    xor_rows = []
    and_rows = []
    and_stride = ((width + 31) // 32) * 4
    for y in range(height - 1, -1, -1):  # BMP rows run bottom-up
        row = bytearray()
        mask = bytearray(and_stride)
        for x in range(width):
            r, g, b, a = pixels[x, y]
            row += bytes((b, g, r, a))
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        xor_rows.append(bytes(row))
        and_rows.append(bytes(mask))
    bitmap = b"".join(xor_rows) + b"".join(and_rows)
    # The height in the header counts the XOR and AND bitmaps together.
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(bitmap), 0, 0, 0, 0)
    data = header + bitmap
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32, len(data), 6 + 16)
    with open(path, "wb") as out:
        out.write(directory + entry + data)


def draw_banner():
    width, height = 266, 89
    banner = vertical_gradient((width, height), (236, 245, 255), (190, 218, 250)).convert("RGBA")
    draw = ImageDraw.Draw(banner)

    # Soft wave across the bottom.
    for i, colour in enumerate([(150, 196, 246, 255), (110, 170, 238, 255)]):
        top = 62 + i * 9
        draw.polygon([(0, top + 6), (70, top - 4), (150, top + 8), (220, top - 2), (width, top + 4),
                      (width, height), (0, height)], fill=colour)

    icon = Image.open(os.path.join(HERE, "icon.ico")).convert("RGBA").resize((58, 58), Image.LANCZOS)
    banner.alpha_composite(icon, (8, 10))

    title = ImageFont.truetype(FONT_PATH, 22)
    subtitle = ImageFont.truetype(FONT_PATH, 12)
    draw.text((74, 14), "图片格式转换器", font=title, fill=INK)
    draw.text((76, 44), "BMP · JPG · GIF · TIFF · PNG", font=subtitle, fill=(40, 90, 170))
    draw.text((168, 70), "Zelvo科技", font=subtitle, fill=(255, 255, 255))

    banner.convert("RGB").save(os.path.join(HERE, "banner.jpg"), "JPEG", quality=85,
                               progressive=False, optimize=False, dpi=(96, 96), subsampling=2)


if __name__ == "__main__":
    draw_icon()
    draw_banner()
