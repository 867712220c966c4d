"""The results of a fixed workload, written to a file so that two builds of the module
can be compared: every call of the workload table (workload.py) on two sets of
inputs, refusals as (exception type, message), and the codec at every quality, with
and without "bit10", at both lzma presets, each stream decoded again.

    python tests/build_results.py OUT FOLDER

OUT gets a pickle of {name: result in plain form} (arrays and NumPy scalars as dtype,
shape and bytes, floats as their eight bytes: equal forms are equal bits, NaN
included, whatever NumPy version ran) and "module": the file of the module that ran. FOLDER is emptied and holds the file calls' files: the same FOLDER for
both builds, as their messages may name it.
"""
import os
import pickle
import shutil
import struct
import sys

import numpy as np
import workload
import zorv_cpp


def plain(x):
    if isinstance(x, np.ndarray):
        return ("ndarray", x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, np.generic):
        return ("scalar", x.dtype.str, x.tobytes())
    if isinstance(x, float):
        return ("float", struct.pack("<d", x))
    if isinstance(x, (tuple, list)):
        return (type(x).__name__, *map(plain, x))
    if isinstance(x, dict):
        return ("dict", *((plain(k), plain(v)) for k, v in x.items()))
    assert x is None or isinstance(x, (bool, int, str, bytes)), type(x)
    return x


def results(folder):
    out = {}
    for seed in (workload.SEED, workload.SEED + 1):
        for name, call in workload.make_calls(workload.make_inputs(seed), folder):
            out[f"{seed}:{name}"] = call()
    g = np.random.default_rng(workload.SEED)
    y, x = np.mgrid[0:40, 0:56]
    image = np.stack([128 + 90 * np.sin(x / 7.0 + c) * np.cos(y / 5.0) for c in range(3)])
    image = (image + g.normal(0, 6, image.shape)).astype(np.float32)
    planes = np.zeros((3, 48, 64), np.float32)
    planes[:, :40, :56] = image
    for quality in range(16):
        for preset in ("", "Extreme"):
            for meta in ({}, {"bit10": None}):
                name = f"codec:q{quality}:{preset or '2'}:{'bit10' if meta else '8bit'}"
                stream = zorv_cpp.c_encode_lossy(planes, 3, quality, preset, meta)
                out[name] = (stream, workload.out(zorv_cpp.c_decode_lossy(stream, 56, 40, 3, meta)))
    return out


def main(path, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    found = {name: plain(r) for name, r in results(folder).items()}
    found["module"] = zorv_cpp.__file__
    with open(path, "wb") as f:
        pickle.dump(found, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
