#!/usr/bin/env python3
"""Draws the splash's frames from ui/animation/splash.svg.

    draw_splash.py <rsvg-convert> <splash.svg> <out dir>

Writes chuxian_001.png .. chuxian_005.png (the opening: the picture fades
in) and xh_001.png .. xh_030.png (the loop: a light runs along the loading
track), each the size the picture gives, with alpha outside its rounded card.
Files whose bytes would not change are left alone.
"""
import os
import subprocess
import sys
import tempfile

OPENING = 5
LOOP = 30


def frames():
    for i in range(OPENING):
        yield "chuxian_%03d.png" % (i + 1), {"opacity": "%.2f" % (0.2 + 0.8 * (i + 1) / OPENING), "bar": "54"}
    for i in range(LOOP):
        # From just left of the track to just right of it, once per loop.
        yield "xh_%03d.png" % (i + 1), {"opacity": "1", "bar": "%.1f" % (54 + (250 - 54) * i / LOOP)}


def main():
    rsvg, svg, out = sys.argv[1:4]
    with open(svg, encoding="utf-8") as f:
        template = f.read()
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, values in frames():
            text = template
            for key, value in values.items():
                text = text.replace("{{%s}}" % key, value)
            src = os.path.join(tmp, name + ".svg")
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            png = os.path.join(tmp, name)
            subprocess.run([rsvg, "--format=png", "-o", png, src], check=True)
            with open(png, "rb") as f:
                data = f.read()
            dst = os.path.join(out, name)
            try:
                with open(dst, "rb") as f:
                    if f.read() == data:
                        continue
            except FileNotFoundError:
                pass
            with open(dst + ".tmp", "wb") as f:
                f.write(data)
            os.replace(dst + ".tmp", dst)


if __name__ == "__main__":
    main()
