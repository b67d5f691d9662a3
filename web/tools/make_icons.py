#!/usr/bin/python3
"""Draws the launcher page's icons (a white cloud on a teal disc) into
web/public/. Run by hand when the icon changes; the PNG and ICO files are
kept in the repository."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "public")


def png(size, pixel):
    rows = b""
    for y in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5, size)) for x in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def inside(cx, cy, r, x, y):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def cloud_pixel(x, y, s, disc=True):
    u, v = x / s, y / s
    cloud = (inside(0.38, 0.55, 0.15, u, v) or inside(0.55, 0.45, 0.19, u, v)
             or inside(0.70, 0.58, 0.12, u, v) or (0.38 <= u <= 0.70 and 0.55 <= v <= 0.70))
    if cloud:
        return (255, 255, 255, 255)
    if disc and inside(0.5, 0.5, 0.48, u, v):
        return (15, 118, 110, 255)
    return (0, 0, 0, 0)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    for s in (16, 32, 48):
        write(f"favicon-{s}x{s}.png", png(s, cloud_pixel))
    for s in (192, 512):
        write(f"android-chrome-{s}x{s}.png", png(s, cloud_pixel))
    write("cloud-icon.png", png(24, lambda x, y, s: cloud_pixel(x, y, s, disc=False)[:3] + (
        cloud_pixel(x, y, s, disc=False)[3],) if cloud_pixel(x, y, s, disc=False)[3] == 0 else (100, 116, 139, 255)))
    # An ICO file holding one 32 x 32 PNG image.
    img = png(32, cloud_pixel)
    ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(img), 22) + img
    write("favicon.ico", ico)
    write("safari-pinned-tab.svg", b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">'
          b'<path d="M4 12h8a3 3 0 0 0 0-6 4 4 0 0 0-7.7 1A2.5 2.5 0 0 0 4 12z"/></svg>\n')


if __name__ == "__main__":
    main()
