"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/NAME/.

    .venv/bin/python fuzz/make_seeds.py

The decoder's seeds are streams made by the module's own encoder, prefixed with
the four control bytes of fuzz/targets.py (width, height, channels, flags) that
decode them back at the size they were encoded for. The layer-splitting harness
reads the same layout. The other seeds are small hand-made inputs. Everything is
deterministic, so running this again rewrites the same files.
"""
import lzma
import os
import shutil
import struct
import sys

import numpy as np

import zorv_cpp
from fuzz import targets
from zorv_dev import layer_stream, lzma_kinds

HERE = os.path.dirname(os.path.abspath(__file__))
# The corpora written here, one per harness, and the number of cases of the
# validators harness (its selector byte, fuzz/validators_fuzz.cpp).
CORPORA = ("decode", "layers", "lzma_layers", "header", "lossless_py", "colour", "haar", "bands", "validators")
VALIDATOR_CASES = 6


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


def raw_layers(stream):
    """The raw-layers input of fuzz/targets.py for an encoded stream: its quality
    byte, the byte counts of layers 0 and 1, then the three serialised layers."""
    layers = [lzma.decompress(z) for z in layer_stream.split(stream)]
    if len(layers[0]) > 65535 or len(layers[1]) > 65535:
        raise ValueError("layer too large for the raw-layers layout")
    return (stream[:1] + len(layers[0]).to_bytes(2, "little") + len(layers[1]).to_bytes(2, "little")
            + b"".join(layers))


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
        write("decode", label + "-raw", bytes([w, h, chans, ctl[3] | 0x80]) + raw_layers(stream))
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


def regression_cases():
    """Boundary probes of the decoder, kept in fuzz/crashes/decode/ beside any
    input that once crashed it: streams that end inside a prefix or a layer,
    length prefixes near 2^31 and 2^32, too few values, odd byte counts, a
    legacy .lzma header that asks for a 4 GiB dictionary, sizes at the limits."""
    def put(label, w, h, chans, stream, ctl=0):
        folder = os.path.join(HERE, "crashes", "decode")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, label), "wb") as f:
            f.write(bytes([w, h, chans, ctl]) + stream)

    def layer(data, preset=0):
        return layer_stream.prefixed(lzma.compress(data, preset=preset))

    planes = np.full((1, 16, 16), 100, np.float32)
    good = zorv_cpp.c_encode_lossy(planes, 1, 3, "", {})
    n0 = len(layer_stream.split(good)[0])
    put("empty-stream", 16, 16, 1, b"")
    put("quality-byte-only", 16, 16, 1, good[:1])
    put("prefix-cut-after-3-bytes", 16, 16, 1, good[:4])
    put("layer-0-one-byte-short", 16, 16, 1, good[:5 + n0 - 1])
    put("second-prefix-cut", 16, 16, 1, good[:5 + n0 + 2])
    put("length-one-past-end", 16, 16, 1, b"\x39" + struct.pack("<I", 11) + bytes(10))
    put("length-2g", 16, 16, 1, b"\x39" + struct.pack("<I", 1 << 31) + bytes(12))
    put("length-4g-minus-1", 16, 16, 1, b"\x39" + struct.pack("<I", 2**32 - 1) + bytes(12))
    put("three-empty-layers-need-values", 16, 16, 1, b"\x39" + layer(b"") * 3)
    put("three-empty-layers-no-channels", 16, 16, 0, b"\x39" + layer(b"") * 3)
    put("layer-1-one-value-short", 16, 16, 1,
        b"\x39" + layer(bytes(32)) + layer(bytes(2 * 47)) + layer(bytes(2 * 192)))
    put("odd-byte-counts", 16, 16, 1,
        b"\x39" + layer(bytes(33)) + layer(bytes(97)) + layer(bytes(385)))
    put("garbage-after-layers", 16, 16, 1, good + b"\xfd7zXZ\x00" + bytes(20))
    alone = b"\x5d" + b"\xff\xff\xff\xff" + b"\xff" * 8 + bytes(16)
    put("lzma-alone-4g-dictionary", 16, 16, 1, layer_stream.join(0x39, [alone]))
    put("not-xz-data", 16, 16, 1, layer_stream.join(0x39, [b"notxzdat"]) + layer(b"") * 2)
    # Control modes 2 (small, maybe negative) and 3 (one extreme size); see fuzz/targets.py.
    put("negative-width", 10, 50, 4, good, ctl=4)
    put("negative-chans", 50, 50, 0, good, ctl=4)
    put("width-2g-minus-1", 14, 16, 1, good, ctl=6)
    put("height-int-min", 0, 15, 0, good, ctl=6 | 8)
    put("chans-2g-minus-16", 0, 12, 0, good, ctl=6 | 16)
    # Zero bytes as a layer: a run of 18-byte empty legacy .lzma streams.
    put("zero-filled-layer-20k", 16, 16, 1, b"\x09" + struct.pack("<I", 20000) + bytes(20000 + 8))
    put("zero-filled-layer-whole-streams", 16, 16, 1, b"\x09" + struct.pack("<I", 18 * 1000) + bytes(18 * 1000)
        + layer(bytes(96)) + layer(bytes(384)))
    # A layer that expands to 32 MiB, read for a 16x16 image.
    put("bomb-32m-layer-16x16", 16, 16, 1, b"\x09" + layer(bytes(32 << 20)) + layer(bytes(96)) + layer(bytes(384)))
    # Large surplus: layer 2 holds 8 Mi values where 192 are needed.
    put("surplus-8m-values", 16, 16, 1, layer_stream.join(good[0], layer_stream.split(good)[:2])
        + layer(bytes(1 << 24), preset=6))


def lzma_layer_cases():
    """Seeds (fuzz/corpus/lzma_layers/) and regression inputs
    (fuzz/crashes/lzma_layers/) of the lzma_layers target: a control byte, then
    a layer or, with bit 6, a recipe for one (see fuzz/targets.py)."""
    values = np.arange(600, dtype="<i2").tobytes()
    xz, alone = lzma.compress(values, preset=0), lzma.compress(values, format=lzma.FORMAT_ALONE, preset=0)

    def step(op, payload=b"", n=None):
        return bytes([op, len(payload) if n is None else n]) + payload

    def put(folder, label, ctl, body):
        path = os.path.join(HERE, folder, "lzma_layers")
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, label), "wb") as f:
            f.write(bytes([ctl]) + body)

    part = values[:200]
    for k in range(3):
        put("corpus", f"xz-layer{k}", k, xz)
        put("corpus", f"alone-layer{k}", k, alone)
        put("corpus", f"recipe-xz-alone-layer{k}", 0x40 | k, step(0, part) + step(1, part))
    put("corpus", "xz-then-alone", 4, xz + alone)
    put("corpus", "xz-then-garbage", 8, xz + b"garbage")
    put("corpus", "zero-streams", 0, bytes(18 * 40))
    put("corpus", "recipe-every-check", 0x40, b"".join(step(8 * c, part[:50]) for c in range(4)))
    put("corpus", "recipe-cut", 0x40 | 1, step(0, part) + step(5, n=3))
    put("corpus", "recipe-flip", 0x40 | 2, step(1, part) + step(6, n=77))
    put("corpus", "recipe-zeros-then-stream", 0x40, step(4, n=30) + step(0, part))
    put("corpus", "recipe-large", 0x40 | 0x04, step(7, n=3) + step(2, b"tail"))
    # Regressions: every kind of layer the decoder once handed whole to lzma.decompress.
    put("crashes", "xz-alone-xz", 0, xz + alone + xz)
    put("crashes", "alone-then-padding", 1, alone + bytes(8))
    put("crashes", "trailing-garbage", 2, xz + b"\xfd7zXZ\x00not a stream")
    put("crashes", "second-stream-cut", 0, xz + xz[:-1])
    put("crashes", "second-stream-damaged", 4, xz + xz[:30] + bytes([xz[30] ^ 8]) + xz[31:])
    put("crashes", "first-stream-damaged", 8, xz[:30] + bytes([xz[30] ^ 8]) + xz[31:] + xz)
    put("crashes", "cut", 0, xz[:-1])
    put("crashes", "empty", 0, b"")
    put("crashes", "zero-streams-36k", 0x40, step(4, n=255) * 8)
    put("crashes", "zero-streams-cut", 0x40 | 4, step(4, n=200) + step(3, n=5))
    put("crashes", "zeros-after-a-stream", 0x40 | 1, step(0, part) + step(4, n=255) * 4)
    put("crashes", "large-2m-at-16x16", 0x40, step(7, n=3))
    put("crashes", "large-2m-counted", 0x40 | 0x08, step(7, n=3))
    put("crashes", "large-then-cut-stream", 0x40 | 2, step(7, n=2) + step(0, part) + step(5, n=1))
    put("crashes", "large-twice-then-garbage", 0x40 | 1, step(7, n=3) + step(7, n=1) + step(2, b"garbage"))
    # A legacy stream with its size recorded and an end marker, which lzma refuses
    # when its input is cut inside the marker: ending 1..17 bytes past a piece end.
    # 69 bytes: 5 past the first piece.
    sized = lzma_kinds.record_size(lzma.compress(bytes(range(48)), format=lzma.FORMAT_ALONE), 48)
    put("crashes", "sized-marker-cut-first", 0, sized)
    put("crashes", "sized-marker-cut-later", 2, xz + sized + xz)
    put("corpus", "split-every-kind", 0x80, b"".join(step(op | 8 * v | 32 * e, part[:40], n=40)
                                                     for op, v, e in ((0, 1, 0), (1, 1, 1), (1, 2, 2), (0, 3, 3))))
    put("crashes", "split-sized-marker-at-192", 0x80 | 0x04 | 2, step(0, part[:20]) + step(1 | 8 | 32, part[:13]))
    put("crashes", "split-sized-marker-at-16320", 0x80 | 1, step(1 | 8 | 224, part[:11]) + step(0, part[:20]))


def header_seeds():
    fields = bytes(4) + struct.pack("<IIBI", 16, 32, 3, 305419896)
    write("header", "fields", bytes([0]) + fields)
    write("header", "fields-max", bytes([0]) + bytes(4) + b"\xff" * 13)
    write("header", "strided", bytes([2]) + bytes(i % 251 for i in range(40)))
    write("header", "rows", bytes([4 | 4 << 3]) + fields + bytes(3))
    write("header", "short", bytes([0]) + fields[:16])


def lossless_seeds():
    # The function's id first (fuzz/targets.py: LOSSLESS), then layout and shape bytes;
    # named after the function, as the regression inputs are.
    for which, name in targets.LOSSLESS.items():
        write("lossless_py", f"{name}-zeros", bytes([which]) + bytes(40))
        write("lossless_py", f"{name}-ramp", bytes([which]) + bytes(range(1, 80)))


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
    for which in range(VALIDATOR_CASES):
        write("validators", f"check{which}", bytes([which]) + bytes(range(2, 66)))


def main():
    for name in CORPORA:
        shutil.rmtree(os.path.join(HERE, "corpus", name), ignore_errors=True)
    rng = np.random.default_rng(20261218)
    header_seeds()
    lossless_seeds()
    kernel_seeds(rng)
    if hasattr(zorv_cpp, "c_encode_lossy"):
        decoder_seeds(rng)
        regression_cases()
        lzma_layer_cases()
    else:
        print("make_seeds: no c_encode_lossy in this build; decoder seeds not written", file=sys.stderr)


if __name__ == "__main__":
    main()
