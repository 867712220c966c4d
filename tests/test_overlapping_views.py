"""Views whose elements share memory with each other or with another argument.

Every binding that writes into an argument is called on views cut out of one
byte buffer with strides that make elements overlap (a 1-byte step for 2- or
4-byte items, broadcast axes, rows closer than their length, the output being
an input itself). The buffer must end up exactly as an element-by-element loop
in the documented order leaves a copy of it: each step reads memory as the
steps before it left it (the registry's element-by-element reference of the
function). The calls run in a forked child, so that a sanitizer report fails
the one case that made it. The test ids name the function ("paeth_filter: arr
is out, 1-byte columns").

The cases built from the registry give every function that writes in place its
written argument as each input of the same dtype and shape, and with elements
that overlap each other; the cases written out below add the layouts that a
kernel's own walk makes worth trying.
"""
import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import zorv_cpp
from guard import run_in_child
from zorv_dev import reference_lossless as ref
from zorv_dev import registry
from zorv_dev.reference import ycocg_forward_sequential

U8, I16, I32, F32 = np.uint8, np.int16, np.int32, np.float32
REGION = 4096  # r(k): the k-th disjoint 4 KiB region of the buffer
SIZE = 8 * REGION


def over(buf, dtype, offset, shape, strides):
    """A view of `dtype` elements of the byte array `buf`, element 0 at `offset`,
    with any byte strides; it must stay inside the buffer."""
    item = np.dtype(dtype).itemsize
    lo = offset + sum(min(0, (n - 1) * s) for n, s in zip(shape, strides))
    hi = offset + sum(max(0, (n - 1) * s) for n, s in zip(shape, strides)) + item
    assert 0 <= lo and hi <= buf.size
    return as_strided(buf[offset:offset + item].view(dtype), shape, strides)


def c_view(buf, dtype, k, shape):
    """A C-contiguous array in region k."""
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    assert n <= REGION
    return buf[k * REGION:k * REGION + n].view(dtype).reshape(shape)


def paeth_planes(out_like):
    """Paeth arguments: (arr, left, above, above_left, out) with the named ones the
    1-byte-column view v of region 0 and the rest C-contiguous in regions 1 to 5."""
    def make(buf):
        v = over(buf, I16, 0, (3, 300), (301, 1))
        return tuple(v if name in out_like else c_view(buf, I16, k + 1, (3, 300))
                     for k, name in enumerate(("arr", "left", "above", "above_left", "out")))
    return make


def paeth_with(view):
    """arr is out: the one view `view(buf)`; the three neighbours in regions 1 to 3."""
    def make(buf):
        v = view(buf)
        return (v, *(c_view(buf, I16, k, v.shape) for k in (1, 2, 3)), v)
    return make


def tiles(name, grid, tile, *ints):
    """(function, source, target, ints) with the grid and tile views of the buffer."""
    def make(buf):
        g, t = grid(buf), tile(buf)
        return (g, t, *ints) if name == "tile_copy" else (t, g, *ints)
    return make


def tile_ref(name):
    return lambda s, t, *ints: ref.tile_sequential(s, t, *ints, untile=name == "untile_copy")


GRID = lambda buf: c_view(buf, F32, 4, (2, 16, 2, 16))  # noqa: E731  a 2x2 grid of its own
ROW_APART = lambda buf: over(buf, F32, 0, (2, 16, 2, 16), (2048, 64, 64, 4))  # noqa: E731  2x2 blocks in region 0

# The functions that write in place that the built cases leave out, and why.
NOT_OVERLAPPED = {
    "ycocg_inverse": "its one argument is a C-contiguous buffer (a strided one is refused): no two of its "
                     "elements can share memory",
}


def built(f, k, alias=None):
    """make(buf) for f's valid call with its arrays laid one after the other in the buffer,
    C-contiguous, but for argument k, which it writes: the same view as argument `alias`,
    or (alias None) a view whose elements overlap (1-byte steps; 0 for 1-byte items)."""
    example = f.example(np.random.default_rng(0), None)

    def make(buf):
        args, at = list(example), 0
        for i in f.arrays:
            a = example[i]
            if i == k:
                args[i] = over(buf, a.dtype, at, a.shape, (1 if a.itemsize > 1 else 0,) * a.ndim)
            else:
                args[i] = buf[at:at + a.nbytes].view(a.dtype).reshape(a.shape)
            at += -(-a.nbytes // 64) * 64
        if alias is not None:
            args[k] = args[alias]
        return tuple(args)
    return make


def built_cases():
    cases = []
    for f in registry.FUNCTIONS:
        if not f.written or f.name in NOT_OVERLAPPED:
            continue
        example = f.example(np.random.default_rng(0), None)
        for k in f.written:
            cases.append((f"argument {k} with overlapping elements", f.name, built(f, k), f.sequential))
            cases += [(f"argument {k} is argument {j}", f.name, built(f, k, j), f.sequential) for j in f.arrays
                      if j != k and (example[j].dtype, example[j].shape) == (example[k].dtype, example[k].shape)]
    return cases


def test_every_function_that_writes_in_place_has_built_cases():
    assert set(NOT_OVERLAPPED) <= {f.name for f in registry.FUNCTIONS if f.written}
    missing = [f.name for f in registry.FUNCTIONS if f.written and f.name not in NOT_OVERLAPPED and not f.sequential]
    assert not missing, f"zorv_dev/registry.py: no element-by-element reference (sequential) for {missing}"


# case, module function, make(buf) -> arguments, element-by-element reference on those
# arguments; the test ids are "function: case"
CASES = built_cases() + [
    # --- paeth_filter: out written element by element, row by row, left to right
    ("arr is out, 1-byte columns", "paeth_filter", paeth_planes({"arr", "out"}), ref.paeth_sequential),
    ("left is out, 1-byte columns", "paeth_filter", paeth_planes({"left", "out"}), ref.paeth_sequential),
    ("all five one view", "paeth_filter",
     paeth_planes({"arr", "left", "above", "above_left", "out"}), ref.paeth_sequential),
    ("out alone has 1-byte columns", "paeth_filter", paeth_planes({"out"}), ref.paeth_sequential),
    ("arr is out, -1-byte columns", "paeth_filter",
     paeth_with(lambda b: over(b, I16, 400, (3, 300), (301, -1))), ref.paeth_sequential),
    ("arr is out, rows 1 byte apart", "paeth_filter",
     paeth_with(lambda b: over(b, I16, 0, (3, 300), (1, 2))), ref.paeth_sequential),
    ("arr is out, odd 3-byte columns", "paeth_filter",
     paeth_with(lambda b: over(b, I16, 0, (3, 300), (901, 3))), ref.paeth_sequential),
    ("arr is out, 0-byte columns", "paeth_filter",
     paeth_with(lambda b: over(b, I16, 0, (3, 40), (2, 0))), ref.paeth_sequential),
    # --- block_xor: t_i ^= s_i in row-major order
    ("t is s, rows 1 byte apart", "block_xor",
     lambda b: (over(b, U8, 0, (20, 30), (1, 1)),) * 2, ref.xor_sequential),
    ("broadcast target", "block_xor",
     lambda b: (over(b, U8, 7, (40,), (0,)), c_view(b, U8, 1, (40,))), ref.xor_sequential),
    ("overlapping rows, source shifted", "block_xor",
     lambda b: (over(b, U8, 0, (10, 30), (3, 1)), over(b, U8, 5, (10, 30), (3, 1))), ref.xor_sequential),
    ("source overlaps itself and t", "block_xor",
     lambda b: (c_view(b, U8, 0, (300,)), over(b, U8, 100, (10, 30), (2, 1))), ref.xor_sequential),
    ("reversed target over the source", "block_xor",
     lambda b: (over(b, U8, 300, (300,), (-1,)), b[1:301]), ref.xor_sequential),
    # --- calculate_frame_diff: d_i = c_i - p_i in row-major order
    ("d 1 byte apart", "calculate_frame_diff",
     lambda b: (c_view(b, U8, 1, (100,)), c_view(b, U8, 2, (100,)), over(b, F32, 0, (100,), (1,))),
     ref.frame_diff_sequential),
    ("d 1 byte apart over p and c", "calculate_frame_diff",
     lambda b: (b[0:100], b[50:150], over(b, F32, 20, (100,), (1,))), ref.frame_diff_sequential),
    ("d 2-D, 2 bytes apart over p", "calculate_frame_diff",
     lambda b: (b[10:110].reshape(10, 10), c_view(b, U8, 1, (10, 10)), over(b, F32, 0, (10, 10), (20, 2))),
     ref.frame_diff_sequential),
    ("broadcast d", "calculate_frame_diff",
     lambda b: (b[0:50], b[3:53], over(b, F32, 8, (50,), (0,))), ref.frame_diff_sequential),
    # d's 4n bytes reach p beyond its first n: the contiguous kernel must see the overlap
    ("contiguous d over p, past its first n bytes", "calculate_frame_diff",
     lambda b: (b[150:250], c_view(b, U8, 1, (100,)), c_view(b, F32, 0, (100,))), ref.frame_diff_sequential),
    # --- tile copies: sample by sample in the order y, x, sy, sx
    *[("target samples 1 byte apart", name,
       tiles(name, GRID, lambda b: over(b, F32, 0, (2, 16, 2, 16), (640, 40, 16, 1)), 0, 0, 2, 2, 2),
       tile_ref(name)) for name in ("tile_copy", "untile_copy")],
    ("target rows 4 bytes apart", "tile_copy",
     tiles("tile_copy", GRID, lambda b: over(b, F32, 0, (2, 16, 2, 16), (256, 4, 64, 4)), 0, 0, 2, 2, 2),
     tile_ref("tile_copy")),
    ("target block rows 64 bytes apart", "tile_copy",
     tiles("tile_copy", GRID, lambda b: over(b, F32, 0, (2, 16, 2, 16), (64, 128, 64, 4)), 0, 0, 2, 2, 2),
     tile_ref("tile_copy")),
    # one block row apart: row sy of block column 1 is row sy + 1 of column 0, so whole
    # target rows cannot be moved at once
    ("target block rows overlap the next block column", "tile_copy",
     tiles("tile_copy", GRID, ROW_APART, 0, 0, 2, 2, 2), tile_ref("tile_copy")),
    ("target block rows overlap the next block column", "untile_copy",
     tiles("untile_copy", ROW_APART, GRID, 0, 0, 2, 2, 2), tile_ref("untile_copy")),
    ("grid samples 2 bytes apart", "untile_copy",
     tiles("untile_copy", lambda b: over(b, F32, 0, (2, 16, 2, 16), (1024, 64, 32, 2)),
           lambda b: c_view(b, F32, 4, (2, 16, 2, 16)), 0, 0, 2, 2, 2),
     tile_ref("untile_copy")),
    *[("target 1 byte past the source", name,
       tiles(name, lambda b: over(b, F32, 0, (2, 16, 2, 16), (2048, 128, 64, 4)),
             lambda b: over(b, F32, 1, (2, 16, 2, 16), (2048, 128, 64, 4)), 0, 0, 2, 2, 2),
       tile_ref(name)) for name in ("tile_copy", "untile_copy")],
    # --- ycocg_forward: pixel by pixel, each reads its triple then writes Y, Co, Cg
    ("pixels 4 bytes apart", "ycocg_forward",
     lambda b: (over(b, I32, 0, (2, 10, 3), (40, 4, 4)),), ycocg_forward_sequential),
    ("components 1 byte apart", "ycocg_forward",
     lambda b: (over(b, I32, 0, (2, 10, 3), (200, 12, 1)),), ycocg_forward_sequential),
    ("one broadcast pixel", "ycocg_forward",
     lambda b: (over(b, I32, 4, (1, 5, 3), (0, 0, 4)),), ycocg_forward_sequential),
    ("reversed overlapping pixels", "ycocg_forward",
     lambda b: (over(b, I32, 100, (2, 10, 3), (40, -4, 4)),), ycocg_forward_sequential),
    ("rows 4 bytes apart", "ycocg_forward",
     lambda b: (over(b, I32, 0, (5, 4, 3), (4, 12, 4)),), ycocg_forward_sequential),
]


@pytest.mark.parametrize("name, make, model", [c[1:] for c in CASES], ids=[f"{c[1]}: {c[0]}" for c in CASES])
def test_overlapping_views_follow_the_element_order(rng, name, make, model):
    buf = rng.integers(0, 256, SIZE, dtype=U8)
    expected = buf.copy()
    model(*make(expected))

    def call():
        return getattr(zorv_cpp, name)(*make(buf)), buf

    result, got = run_in_child(call)
    assert result is None
    assert np.array_equal(got, expected)
