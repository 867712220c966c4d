"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/NAME/.

    .venv/bin/python fuzz/make_seeds.py

The decoder's seeds are streams made by the module's own encoder, prefixed with
the four control bytes of fuzz/targets.py (width, height, channels, flags) that
decode them back at the size they were encoded for. The layer-splitting harness
reads the same layout. The other seeds are small hand-made inputs. Everything is
deterministic, so running this again rewrites the same files.
"""
import os
import shutil
import struct
import sys

import numpy as np

import zorv_cpp

HERE = os.path.dirname(os.path.abspath(__file__))


def image(rng, chans, h, w, kind):
    H, W = -(-h // 16) * 16, -(-w // 16) * 16
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    if kind == "smooth":
        base = 128 + 100 * np.sin(x / 7) * np.cos(y / 5)
    elif kind == "noise":
        base = rng.uniform(-20, 300, (H, W))
    else:  # edges: large steps, values beyond the 8-bit range
        base = np.where((x // 8 + y // 8) % 2 == 0, -500.0, 1000.0)
    planes = np.stack([base + 30 * c for c in range(max(chans, 1))])[: max(chans, 0)]
    return np.ascontiguousarray(planes.reshape(max(chans, 0), H, W), dtype=np.float32)


def write(name, label, data):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, label), "wb") as f:
        f.write(data)


def decoder_seeds(rng):
    cases = [  # (w, h, chans, quality, bit10, preset, kind)
        (16, 16, 1, 0, False, "", "smooth"),
        (16, 16, 3, 3, False, "", "noise"),
        (20, 30, 1, 9, False, "", "edges"),
        (30, 20, 3, 15, True, "", "smooth"),
        (1, 1, 1, 5, False, "", "noise"),
        (17, 33, 2, 12, False, "Extreme", "noise"),
        (48, 40, 4, 1, True, "", "edges"),
        (64, 64, 3, 7, False, "", "smooth"),
        (5, 70, 1, 15, True, "Extreme", "edges"),
        (0, 0, 0, 0, False, "", "smooth"),
        (32, 16, 0, 3, False, "", "smooth"),
    ]
    for w, h, chans, q, bit10, preset, kind in cases:
        planes = image(rng, chans, h, w, kind)
        meta = {"bit10": True} if bit10 else {}
        stream = zorv_cpp.c_encode_lossy(planes, chans, q, preset, meta)
        ctl = bytes([w, h, chans, 1 if bit10 else 0])
        label = f"enc-{w}x{h}x{chans}-q{q}{'-bit10' if bit10 else ''}{'-x' if preset else ''}-{kind}"
        write("decode", label, ctl + stream)
        write("layers", label, ctl + stream)
    # The same stream asked for other sizes: more and fewer values than it holds.
    planes = image(rng, 3, 32, 32, "noise")
    stream = zorv_cpp.c_encode_lossy(planes, 3, 4, "", {})
    for w, h, chans in ((64, 64, 3), (16, 16, 1), (32, 32, 4), (33, 32, 3)):
        write("decode", f"enc-32x32x3-as-{w}x{h}x{chans}", bytes([w, h, chans, 0]) + stream)
    # Truncated and padded streams.
    write("decode", "enc-32x32x3-cut", bytes([32, 32, 3, 0]) + stream[: len(stream) // 2])
    write("decode", "enc-32x32x3-tail", bytes([32, 32, 3, 0]) + stream + b"\0" * 9)
    # Negative and extreme sizes (control modes 2 and 3) on a valid stream.
    write("decode", "enc-negative-sizes", bytes([10, 50, 1, 4]) + stream)
    write("decode", "enc-extreme-height", bytes([7, 20, 1, 6 | 8]) + stream)
    write("decode", "enc-extreme-chans", bytes([13, 20, 1, 6 | 16]) + stream)


def header_seeds():
    fields = bytes(4) + struct.pack("<IIBI", 16, 32, 3, 305419896)
    write("header", "fields", bytes([0]) + fields)
    write("header", "fields-max", bytes([0]) + bytes(4) + b"\xff" * 13)
    write("header", "strided", bytes([2]) + bytes(i % 251 for i in range(40)))
    write("header", "rows", bytes([4 | 4 << 3]) + fields + bytes(3))
    write("header", "short", bytes([0]) + fields[:16])


def lossless_seeds():
    # Function selector first (fuzz/targets.py: lossless), then layout and shape bytes.
    for which in range(7):
        write("lossless_py", f"fn{which}-zeros", bytes([which]) + bytes(40))
        write("lossless_py", f"fn{which}-ramp", bytes([which]) + bytes(range(1, 80)))


def kernel_seeds(rng):
    # colour: pixels of three int32 samples
    px = rng.integers(0, 256, (17, 3)).astype("<i4")
    write("colour", "rgb8", px.tobytes())
    write("colour", "extremes", np.array([[2**31 - 1, 0, -(2**31)], [-1, 1, 0]], "<i4").tobytes())
    # haar, bands: h, w, flags, then float32 samples
    for h, w in ((4, 4), (5, 7), (16, 16), (2, 31), (1, 9)):
        flags = 1  # samples as small integers
        samples = rng.integers(0, 256, h * w).astype("<f4")
        for name in ("haar", "bands"):
            write(name, f"plane-{h}x{w}", bytes([h - 1, w - 1, flags, 3]) + samples.tobytes())
    write("haar", "specials", bytes([1, 1, 0, 0]) + np.array([np.nan, np.inf, -0.0, 1e38], "<f4").tobytes())
    # validators: a selector, then the arguments of one check
    for which in range(6):
        write("validators", f"check{which}", bytes([which]) + bytes(range(2, 66)))


def main():
    for name in ("decode", "layers", "header", "lossless_py", "colour", "haar", "bands", "validators"):
        shutil.rmtree(os.path.join(HERE, "corpus", name), ignore_errors=True)
    rng = np.random.default_rng(20261218)
    header_seeds()
    lossless_seeds()
    kernel_seeds(rng)
    if hasattr(zorv_cpp, "c_encode_lossy"):
        decoder_seeds(rng)
    else:
        print("make_seeds: no c_encode_lossy in this build; decoder seeds not written", file=sys.stderr)


if __name__ == "__main__":
    main()
