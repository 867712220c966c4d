"""A table of calls that covers every module function and its error paths.

`make_inputs()` builds the shared inputs once (all read-only); `make_calls(inp, folder)`
returns (name, call) pairs, where each call makes one module call and returns a plain,
comparable result: bytes of the arrays it produced or changed (in-place functions work
on a private copy of a shared input), the values it returned, or (exception type,
message) for a call that is refused. Names ending in ":error" are refused calls. Beside the
calls written out here, every function but the file functions (whose calls here share the
folder) makes its valid call from the registry ("NAME:example").

Used by the thread tests (results compared with a single-threaded run), the leak
tests (each call repeated many times) and, run as a script, under valgrind:

    python tests/workload.py ROUNDS
"""
import os
import sys

import numpy as np
from zorv_dev import registry
import zorv_cpp

SEED = 20261218


def _ro(a):
    a.flags.writeable = False
    return a


def make_inputs(seed=SEED):
    """Shared inputs, made read-only so that a write into one fails loudly."""
    g = np.random.default_rng(seed)
    i32 = lambda *s: g.integers(-2**31, 2**31, s, dtype=np.int64).astype(np.int32)
    i16 = lambda *s: g.integers(-2**15, 2**15, s, dtype=np.int32).astype(np.int16)
    u8 = lambda *s: g.integers(0, 256, s, dtype=np.int32).astype(np.uint8)
    f32 = lambda *s: g.normal(0, 300, s).astype(np.float32)
    inp = {
        "rgb": i32(5, 7, 3),
        "rgb_wide": i32(5, 13, 3),
        "ycc": g.integers(-512, 512, 60).astype(np.float32),
        "header": u8(40),
        "bytes": bytes(u8(300)),
        "plane4": f32(2, 3, 9, 11),
        "bands": [f32(2, 3, 4, 5) for _ in range(4)],
        "u8a": u8(1000),
        "u8b": u8(1000),
        "u8_2d": u8(20, 49),
        "res": [i16(9, 33) for _ in range(4)],
        "paeth": [i16(9, 33) for _ in range(4)],
        "grid": f32(4, 16, 5, 16),
        "tile": f32(2, 16, 2, 16),
        "image": g.uniform(-20, 280, (3, 32, 48)).astype(np.float32),
    }
    for k, v in list(inp.items()):
        if isinstance(v, np.ndarray):
            inp[k] = _ro(v)
        elif isinstance(v, list):
            inp[k] = [_ro(a) for a in v]
    inp["stream"] = zorv_cpp.c_encode_lossy(inp["image"], 3, 4, "", {})
    inp["stream10"] = zorv_cpp.c_encode_lossy(inp["image"][:1], 1, 12, "Extreme", {"bit10": 1})
    return inp


def out(x):
    """A comparable form of a result: arrays as (dtype, shape, bytes)."""
    if isinstance(x, np.ndarray):
        return (x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, tuple):
        return tuple(out(v) for v in x)
    return x


def refused(fn, *args):
    try:
        fn(*args)
    except Exception as e:  # the refusal is the result
        return (type(e).__name__, str(e))
    return ("no error",)


def in_place(name, *args):
    """The call with private copies of the arguments it writes in place (the
    registry's); its result and the copies' bytes."""
    args = list(args)
    written = registry.BY_NAME[name].written
    for k in written:
        args[k] = np.array(args[k])
    r = getattr(zorv_cpp, name)(*args)
    return (out(r),) + tuple(out(args[k]) for k in written)


def _example(f):
    """f's valid call from the registry, on arguments made at its first call (those it does
    not write read-only)."""
    made = []

    def call():
        if not made:
            made.append([_ro(a) if isinstance(a, np.ndarray) else a for a in f.example(np.random.default_rng(SEED), None)])
        return in_place(f.name, *made[0])
    return call


def make_calls(inp, folder):
    """(name, call) pairs; file calls read and write inside `folder`."""
    z = zorv_cpp
    C = []
    add = lambda name, fn: C.append((name, fn))
    path = os.path.join(folder, "data.bin")
    missing = os.path.join(folder, "missing", "data.bin")

    add("ycocg_forward", lambda: in_place("ycocg_forward", inp["rgb"]))
    add("ycocg_forward:strided", lambda: (lambda t: (z.ycocg_forward(t[:, ::2]), out(t)))(np.array(inp["rgb_wide"])))
    add("ycocg_forward:converted", lambda: out(z.ycocg_forward(inp["rgb"].astype(np.int64))))
    add("ycocg_forward:error", lambda: refused(z.ycocg_forward, np.zeros((4, 3), np.int32)))
    add("ycocg_forward:shape:error", lambda: refused(z.ycocg_forward, np.zeros((2, 2, 4), np.int32)))
    add("ycocg_forward:read-only:error", lambda: refused(z.ycocg_forward, inp["rgb"]))
    add("ycocg_forward:type:error", lambda: refused(z.ycocg_forward, "abc"))
    add("ycocg_forward:keyword:error", lambda: refused(lambda: z.ycocg_forward(a=0)))
    add("ycocg_inverse", lambda: in_place("ycocg_inverse", inp["ycc"]))
    add("ycocg_inverse:read-only:error", lambda: refused(z.ycocg_inverse, inp["ycc"]))
    add("ycocg_inverse:strided:error", lambda: refused(z.ycocg_inverse, np.array(inp["ycc"])[::2]))
    add("ycocg_inverse:format:error", lambda: refused(z.ycocg_inverse, np.zeros(6)))
    add("ycocg_inverse:type:error", lambda: refused(z.ycocg_inverse, 3))

    add("haar_level", lambda: out(z.haar_level(inp["plane4"])))
    add("haar_level:strided", lambda: out(z.haar_level(inp["plane4"][..., ::2])))
    add("haar_level:converted", lambda: out(z.haar_level(inp["plane4"].astype(np.float64))))
    add("haar_level:error", lambda: refused(z.haar_level, inp["plane4"][0]))
    add("ihaar_level", lambda: out(z.ihaar_level(*inp["bands"])))
    add("ihaar_level:strided", lambda: out(z.ihaar_level(*[b[..., ::2] for b in inp["bands"]])))
    add("ihaar_level:error", lambda: refused(z.ihaar_level, *inp["bands"][:3], inp["bands"][3][0]))
    add("ihaar_level:shape:error", lambda: refused(z.ihaar_level, *inp["bands"][:3], inp["bands"][3][..., :4]))

    add("calculate_checksum", lambda: z.calculate_checksum(inp["u8a"]))
    add("calculate_checksum:strided", lambda: z.calculate_checksum(inp["u8_2d"][:, ::3]))
    add("calculate_checksum:error", lambda: refused(z.calculate_checksum, "x"))
    add("block_xor", lambda: in_place("block_xor", inp["u8a"], inp["u8b"]))
    add("block_xor:error", lambda: refused(z.block_xor, np.array(inp["u8a"]), inp["u8b"][:999]))
    add("block_xor:read-only:error", lambda: refused(z.block_xor, inp["u8a"], inp["u8b"]))
    add("calculate_frame_diff", lambda: in_place("calculate_frame_diff", inp["u8a"], inp["u8b"],
                                                 np.zeros(1000, np.float32)))
    add("calculate_frame_diff:error", lambda: refused(z.calculate_frame_diff, inp["u8a"], inp["u8b"][:10],
                                                      np.zeros(1000, np.float32)))
    add("calculate_frame_diff:read-only:error", lambda: refused(z.calculate_frame_diff, inp["u8a"], inp["u8b"],
                                                                _ro(np.zeros(1000, np.float32))))

    huge = np.broadcast_to(np.zeros(1, np.int16), (1, 2**31))
    add("select_best_filters", lambda: out(z.select_best_filters(*inp["res"])))
    add("select_best_filters:strided", lambda: out(z.select_best_filters(*[r[:, ::2] for r in inp["res"]])))
    add("select_best_filters:overflow:error", lambda: refused(z.select_best_filters, huge, huge, huge, huge))
    add("select_best_filters:axis:error", lambda: refused(z.select_best_filters, *[r[0] for r in inp["res"]]))
    add("select_best_filters:empty:error", lambda: refused(z.select_best_filters, *[r[:0] for r in inp["res"]]))
    add("select_best_filters:shape:error", lambda: refused(z.select_best_filters, *inp["res"][:3],
                                                           inp["res"][3][:, :5]))

    add("parse_header", lambda: z.parse_header(inp["header"]))
    add("parse_header:strided", lambda: z.parse_header(inp["header"][::2]))
    add("parse_header:empty:error", lambda: refused(z.parse_header, inp["header"][:0]))
    add("parse_header:scalar:error", lambda: refused(z.parse_header, np.uint8(3)))
    add("parse_header:short:error", lambda: refused(z.parse_header, inp["header"][:16]))

    stream = inp["stream"]
    image = inp["image"]
    add("c_encode_lossy", lambda: z.c_encode_lossy(image[:, :16, :16], 3, 7, "", {"bit10": None}))
    add("c_encode_lossy:error", lambda: refused(z.c_encode_lossy, image[0], 1, 7, "", {}))
    add("c_encode_lossy:chans:error", lambda: refused(z.c_encode_lossy, image, 4, 7, "", {}))
    add("c_decode_lossy", lambda: out(z.c_decode_lossy(stream, 48, 32, 3, {})))
    add("c_decode_lossy:bit10", lambda: out(z.c_decode_lossy(inp["stream10"], 45, 30, 1, {"bit10": 0})))
    add("c_decode_lossy:truncated:error", lambda: refused(z.c_decode_lossy, stream[:len(stream) // 2],
                                                          48, 32, 3, {}))
    add("c_decode_lossy:short-layer:error", lambda: refused(z.c_decode_lossy, stream, 48, 32, 4, {}))
    add("c_decode_lossy:huge:error", lambda: refused(z.c_decode_lossy, stream, 2**31 - 1, 2**31 - 1, 3, {}))
    corrupt = stream[:5] + bytes(8) + stream[13:]
    add("c_decode_lossy:lzma:error", lambda: refused(z.c_decode_lossy, corrupt, 48, 32, 3, {}))
    add("c_decode_lossy:empty:error", lambda: refused(z.c_decode_lossy, b"", 48, 32, 3, {}))

    data = inp["bytes"]
    add("c_save_file+c_load_file", lambda: (z.c_save_file(path, data), z.c_load_file(path)))
    add("c_load_file:missing:error", lambda: refused(z.c_load_file, missing))
    add("c_load_file:directory:error", lambda: refused(z.c_load_file, folder))
    add("c_save_file:missing:error", lambda: refused(z.c_save_file, missing, data))
    add("c_save_file:null:error", lambda: refused(z.c_save_file, path + "\0x", data))
    add("c_save_file:type:error", lambda: refused(z.c_save_file, path, bytearray(data)))

    p = inp["paeth"]
    add("paeth_filter", lambda: in_place("paeth_filter", *p, np.zeros((9, 33), np.int16)))
    add("paeth_filter:strided", lambda: in_place("paeth_filter", *[a[:, ::2] for a in p],
                                                 np.zeros((9, 17), np.int16)))
    add("paeth_filter:error", lambda: refused(z.paeth_filter, *p, np.zeros(9, np.int16)))
    add("paeth_filter:shape:error", lambda: refused(z.paeth_filter, *p, np.zeros((9, 32), np.int16)))
    add("paeth_filter:read-only:error", lambda: refused(z.paeth_filter, *p, p[0]))

    grid, tile = inp["grid"], inp["tile"]
    add("tile_copy", lambda: in_place("tile_copy", grid, tile, 3, 4, 2, 4, 5))
    add("untile_copy", lambda: in_place("untile_copy", tile, grid, 1, 2, 2, 4, 5))
    add("tile_copy:error", lambda: refused(z.tile_copy, grid[0], np.array(tile), 0, 0, 2, 4, 5))
    add("tile_copy:read-only:error", lambda: refused(z.tile_copy, grid, tile, 0, 0, 2, 4, 5))
    add("tile_copy:bounds:error", lambda: refused(z.tile_copy, grid, np.array(tile), -1, 0, 2, 4, 5))
    add("untile_copy:bounds:error", lambda: refused(z.untile_copy, tile, np.array(grid), 3, 0, 2, 5, 5))

    for f in registry.FUNCTIONS:
        if f.kernel != "fileio":
            add(f.name + ":example", _example(f))
    return C


def main(argv):
    """Run every call ROUNDS times (fewer for the encoder, whose lzma work is slow)."""
    import tempfile
    rounds = int(argv[1]) if len(argv) > 1 else 100
    inp = make_inputs()
    with tempfile.TemporaryDirectory() as folder:
        calls = make_calls(inp, folder)
        for name, call in calls:
            n = max(1, rounds // 50) if name.split(":")[0] == "c_encode_lossy" else rounds
            for _ in range(n):
                call()
        print(f"{len(calls)} calls, {rounds} rounds")


if __name__ == "__main__":
    main(sys.argv)
