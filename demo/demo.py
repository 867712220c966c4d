"""The lossy codec on a real photograph, from the caller's side.

usage: python demo/demo.py [IMAGE] [--save DIR]

Without IMAGE the photograph is grace_hopper.jpg from matplotlib's bundled
sample data (it comes with the installed package: no network needed); any
image that Pillow reads can be given instead. The caller pads each channel to
multiples of 16, hands the encoder planar float32 planes, and keeps the image
size and channel count itself: the stream does not record them.
"""
import pathlib
import sys
import time

import numpy as np
from PIL import Image

import zorv_cpp

RUNS = [(0, ""), (2, ""), (4, ""), (6, ""), (8, ""), (10, ""), (6, "Extreme")]


def load(path):
    if path:
        return Image.open(path).convert("RGB"), path
    from matplotlib import cbook
    with cbook.get_sample_data("grace_hopper.jpg") as f:
        return Image.open(f).convert("RGB"), "grace_hopper.jpg (matplotlib sample data)"


def to_planes(image):
    """(h, w, c) uint8 -> (c, H, W) float32 with H, W the next multiples of 16 (edges repeated)."""
    h, w, _ = image.shape
    pad = ((0, -h % 16), (0, -w % 16), (0, 0))
    return np.ascontiguousarray(np.pad(image, pad, mode="edge").transpose(2, 0, 1), np.float32)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


def main(argv):
    save = pathlib.Path(argv.pop(argv.index("--save") + 1)) if "--save" in argv else None
    argv = [a for a in argv if a != "--save"]
    picture, name = load(argv[0] if argv else None)
    image = np.asarray(picture)
    h, w, chans = image.shape
    planes = to_planes(image)
    print(f"{name}: {w}x{h} pixels, {chans} channels, encoded as {planes.shape[2]}x{planes.shape[1]}")
    print("| quality | preset  | stream bytes | bits/pixel | PSNR dB | encode ms | decode ms |")
    print("|---------|---------|--------------|------------|---------|-----------|-----------|")
    for quality, preset in RUNS:
        t0 = time.perf_counter()
        stream = zorv_cpp.c_encode_lossy(planes, chans, quality, preset, {})
        t1 = time.perf_counter()
        out = zorv_cpp.c_decode_lossy(stream, w, h, chans, {})  # width before height
        t2 = time.perf_counter()
        print(f"| {quality:7} | {preset or '-':7} | {len(stream):12,} | {len(stream) * 8 / (w * h):10.2f} "
              f"| {psnr(out, image):7.2f} | {(t1 - t0) * 1e3:9.1f} | {(t2 - t1) * 1e3:9.1f} |")
        if save:
            save.mkdir(parents=True, exist_ok=True)
            Image.fromarray(out).save(save / f"q{quality}{preset.lower()}.png")
    print(f"raw size {w * h * chans:,} bytes ({8 * chans} bits/pixel)")


if __name__ == "__main__":
    main(sys.argv[1:])
