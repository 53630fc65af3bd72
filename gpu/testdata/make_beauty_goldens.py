#!/usr/bin/env python3
"""Regenerates the beauty filter's golden images.

An independent, plain-Python model of the beauty shader (six passes, bilinear
clamp-to-edge sampling, 8-bit layers) runs on small synthetic frames. It
writes each input frame and the expected output as binary PPM files beside
this script. To look at them, give a folder for enlarged PNG previews (input
left, expected output right):
    python3 gpu/testdata/make_beauty_goldens.py --png /tmp/goldens
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
LUMA = (0.2126, 0.7152, 0.0722)


def clamp01(v):
    return min(max(v, 0.0), 1.0)


class Texture:
    """Rows of (r, g, b) bytes; sampled as normalised colours."""

    def __init__(self, w, h, rows):
        self.w, self.h, self.rows = w, h, rows

    def texel(self, x, y):
        x = min(max(x, 0), self.w - 1)
        y = min(max(y, 0), self.h - 1)
        return self.rows[y][x]

    def sample(self, u, v):
        sx = u * self.w - 0.5
        sy = v * self.h - 0.5
        x0, y0 = math.floor(sx), math.floor(sy)
        fx, fy = sx - x0, sy - y0
        out = []
        for c in range(3):
            a = self.texel(x0, y0)[c] * (1 - fx) + self.texel(x0 + 1, y0)[c] * fx
            b = self.texel(x0, y0 + 1)[c] * (1 - fx) + self.texel(x0 + 1, y0 + 1)[c] * fx
            out.append((a * (1 - fy) + b * fy) / 255.0)
        return out


def to_byte(v):
    return int(clamp01(v) * 255.0 + 0.5)


def draw(tw, th, crop, shader):
    """Runs a pixel shader over a render target; returns an 8-bit texture."""
    rows = []
    for y in range(th):
        row = []
        for x in range(tw):
            p = ((x + 0.5) / tw, (y + 0.5) / th)
            uv = (crop[0] + p[0] * (crop[2] - crop[0]), crop[1] + p[1] * (crop[3] - crop[1]))
            row.append(tuple(to_byte(c) for c in shader(p, uv)))
        rows.append(row)
    return Texture(tw, th, rows)


def skin_mask(c):
    r, g, b = c
    y = LUMA[0] * r + LUMA[1] * g + LUMA[2] * b
    cb = -0.1146 * r - 0.3854 * g + 0.5 * b + 0.5
    cr = 0.5 * r - 0.4542 * g - 0.0458 * b + 0.5
    m1 = 77 / 255 <= cb <= 127 / 255 and 133 / 255 <= cr <= 173 / 255
    m2 = 70 / 255 <= cb <= 130 / 255 and 145 / 255 <= cr <= 185 / 255
    m = 1.0 if (m1 or m2) else 0.0
    m *= 1.0 - clamp01((y - 0.88) / 0.09)
    m *= clamp01((y - 0.06) / 0.08)
    t = clamp01((m - 0.35) / 0.3)
    return t * t * (3 - 2 * t)


def constants(smooth, whiten, ruddy, sharpen, crop, w, h):
    return {
        "texel": (1 / w, 1 / h, 2 / w, 2 / h),
        "radius": 0.0 if smooth <= 0.01 else (smooth / 100) * 3.5 + 1,
        "smooth": 0.0 if smooth <= 0 else min(smooth / 100, 1.0) ** 0.85 * 1.05,
        "micro": (smooth - 75) * 0.08 / 25 if smooth > 75 else 0.0,
        "whiten": (max(whiten, 0) / 100) ** 1.15 * 0.3,
        "tint": ((ruddy / 100) * 0.045, (sharpen / 100) * 0.6),
        "crop": crop,
    }


def luma(c):
    return LUMA[0] * c[0] + LUMA[1] * c[1] + LUMA[2] * c[2]


def beauty(color, k):
    w, h = color.w, color.h
    lw, lh = w // 2, h // 2
    crop = k["crop"]
    tx = k["texel"]
    layer = draw(lw, lh, crop, lambda p, uv: color.sample(*uv))

    def blur(src, horizontal):
        step = k["radius"] / 3.0 * (tx[2] if horizontal else tx[3])

        def shader(p, uv):
            s = [0.0, 0.0, 0.0]
            for t in range(-3, 4):
                q = (p[0] + t * step, p[1]) if horizontal else (p[0], p[1] + t * step)
                c = src.sample(*q)
                s = [s[i] + c[i] for i in range(3)]
            return [v / 7.0 for v in s]

        return draw(lw, lh, crop, shader)

    for _ in range(2):
        layer = blur(layer, True)
        layer = blur(layer, False)
    low = layer

    def comp(p, uv):
        I = color.sample(*uv)
        L = low.sample(*p)
        H = [I[i] - L[i] for i in range(3)]
        M = (2 * skin_mask(I) + skin_mask(color.sample(uv[0] + tx[2], uv[1]))
             + skin_mask(color.sample(uv[0] - tx[2], uv[1])) + skin_mask(color.sample(uv[0], uv[1] + tx[3]))
             + skin_mask(color.sample(uv[0], uv[1] - tx[3]))) / 6.0
        gx = abs(luma(low.sample(p[0] + tx[2], p[1])) - luma(low.sample(p[0] - tx[2], p[1])))
        gy = abs(luma(low.sample(p[0], p[1] + tx[3])) - luma(low.sample(p[0], p[1] - tx[3])))
        A = max(clamp01(1.0 / (1.0 + (gx + gy) * 20.0)), 0.35)
        wgt = k["smooth"] * M * A
        O = [I[i] - H[i] * wgt for i in range(3)]
        O = [O[i] + H[i] * k["micro"] * M for i in range(3)]
        lum = luma(O)
        f = clamp01(1 - (lum - 0.72) / 0.23)
        O = [v + k["whiten"] * (1 - lum) * f * M for v in O]
        tint = k["tint"][0] * M
        O = [O[0] + tint * 0.9, O[1] - tint * 0.2, O[2] - tint * 0.4]
        S = low.sample(p[0] + tx[0], p[1])
        edge = math.sqrt(sum((I[i] - S[i]) ** 2 for i in range(3)))
        sh = k["tint"][1] * (1 - M) * clamp01(edge * 4.0)
        return [O[i] + H[i] * sh for i in range(3)]

    return draw(w, h, (0, 0, 1, 1), lambda p, uv: comp(p, crop_map(crop, p)))


def crop_map(crop, p):
    return (crop[0] + p[0] * (crop[2] - crop[0]), crop[1] + p[1] * (crop[3] - crop[1]))


def portrait(w, h):
    """A face-like skin oval with shading and pores on a dark blue background,
    dark hair on top, a bright highlight and side bars of black."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            n = ((7 * x + 13 * y) % 11) - 5
            dx = (x - w / 2) / (w * 0.32)
            dy = (y - h * 0.55) / (h * 0.4)
            if x < w // 10 or x >= w - w // 10:
                c = (4, 4, 4)
            elif dx * dx + dy * dy <= 1.0:
                shade = int(25 * dx)
                c = (196 - shade + n, 150 - shade + n, 128 - shade + n)
                if abs(x - w * 0.42) < 1.5 and abs(y - h * 0.5) < 1.5:
                    c = (250, 245, 240)
            elif y < h * 0.3:
                c = (45 + n, 30 + n, 25 + n)
            else:
                c = (40 + n, 70 + n, 120 + 3 * n)
            row.append(tuple(min(max(v, 0), 255) for v in c))
        rows.append(row)
    return Texture(w, h, rows)


def write_ppm(path, tex):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (tex.w, tex.h))
        for row in tex.rows:
            f.write(bytes(v for px in row for v in px))


def write_png_side_by_side(path, left, right, scale=8):
    w, h = left.w + right.w + 2, max(left.h, right.h)
    raw = bytearray()
    for y in range(h):
        line = bytearray()
        for x in range(w):
            if x < left.w:
                px = left.rows[y][x] if y < left.h else (255, 255, 255)
            elif x < left.w + 2:
                px = (255, 255, 255)
            else:
                px = right.rows[y][x - left.w - 2] if y < right.h else (255, 255, 255)
            line += bytes(px) * scale
        for _ in range(scale):
            raw += b"\0" + line

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w * scale, h * scale, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


CASES = [
    # name, size, strengths (smooth, whiten, ruddy, sharpen), crop window
    ("beauty_default", (48, 32), (45, 30, 20, 0), (0, 0, 1, 1)),
    ("beauty_strong", (48, 32), (100, 100, 100, 100), (0, 0, 1, 1)),
    ("beauty_crop", (48, 32), (45, 30, 20, 30), (0.125, 0.075, 0.875, 0.825)),
    ("beauty_odd", (37, 27), (80, 50, 40, 60), (0, 0, 1, 1)),
]


def main():
    png_dir = sys.argv[2] if len(sys.argv) == 3 and sys.argv[1] == "--png" else None
    if png_dir:
        os.makedirs(png_dir, exist_ok=True)
    for name, (w, h), s, crop in CASES:
        color = portrait(w, h)
        out = beauty(color, constants(*s, crop, w, h))
        write_ppm(os.path.join(HERE, name + ".in.ppm"), color)
        write_ppm(os.path.join(HERE, name + ".out.ppm"), out)
        if png_dir:
            write_png_side_by_side(os.path.join(png_dir, name + ".png"), color, out)
        print("wrote", name)


if __name__ == "__main__":
    main()
