"""tile_copy and untile_copy: clipping at the grid edge, bit-exact samples, argument
checks, strides; then guard pages and sizes beyond the 32-bit limits (the sections at
the end)."""
import re

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import bits, rand, reversed_view, same

FUNCS = {"tile_copy": zorv_cpp.tile_copy, "untile_copy": zorv_cpp.untile_copy}


def random_blocks(rng, gh, gw):
    """Random float32 bits, NaN payloads, infinities and negative zeros included."""
    a = rng.integers(0, 2**32, (gh, 16, gw, 16), dtype=np.uint32)
    a.reshape(-1)[::7] = 0x80000000  # -0.0
    a.reshape(-1)[3::11] = 0x7FC00001  # quiet NaN with a payload
    a.reshape(-1)[5::13] = 0xFF800001  # signalling NaN pattern
    a.reshape(-1)[6::17] = 0x7F800000  # +inf
    return a.view(np.float32)


def block(a, by, bx):
    return bits(a)[by, :, bx, :]


@pytest.fixture
def grid45(rng):
    """A 4x5 grid of blocks: a 64x80 plane viewed as (4, 16, 5, 16)."""
    plane = random_blocks(rng, 4, 5).reshape(64, 80)
    return plane.reshape(4, 16, 5, 16)


def test_tile_inside_the_grid(grid45, rng):
    tile = random_blocks(rng, 2, 2)
    assert zorv_cpp.tile_copy(grid45, tile, 2, 3, 2, 4, 5) is None
    for y in range(2):
        for x in range(2):
            assert np.array_equal(block(tile, y, x), block(grid45, 2 + y, 3 + x))
    # And back into a second grid: those blocks arrive, the others stay.
    second = random_blocks(rng, 4, 5)
    before = second.copy()
    assert zorv_cpp.untile_copy(tile, second, 2, 3, 2, 4, 5) is None
    for by in range(4):
        for bx in range(5):
            inside = 2 <= by < 4 and 3 <= bx < 5
            assert np.array_equal(block(second, by, bx), block(grid45 if inside else before, by, bx))


def test_tile_clipped_at_the_corner(grid45, rng):
    tile = random_blocks(rng, 2, 2)
    before = tile.copy()
    zorv_cpp.tile_copy(grid45, tile, 3, 4, 2, 4, 5)
    assert np.array_equal(block(tile, 0, 0), block(grid45, 3, 4))
    for y, x in [(0, 1), (1, 0), (1, 1)]:
        assert np.array_equal(block(tile, y, x), block(before, y, x))
    second = random_blocks(rng, 4, 5)
    expected = bits(second).copy()
    expected[3, :, 4, :] = block(tile, 0, 0)
    zorv_cpp.untile_copy(tile, second, 3, 4, 2, 4, 5)
    assert np.array_equal(bits(second), expected)


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("ty, tx, tile_size", [(4, 0, 2), (0, 5, 2), (4, 5, 1), (9, 9, 3), (0, 0, 0), (1, 1, -1),
                                               (0, 0, -2147483648)])
def test_nothing_copied(grid45, rng, name, ty, tx, tile_size):
    tile = random_blocks(rng, 2, 2)
    g0, t0 = grid45.copy(), tile.copy()
    src, dst = (grid45, tile) if name == "tile_copy" else (tile, grid45)
    assert FUNCS[name](src, dst, ty, tx, tile_size, 4, 5) is None
    assert np.array_equal(bits(grid45), bits(g0)) and np.array_equal(bits(tile), bits(t0))


@pytest.mark.parametrize("gh, gw", [(1, 1), (2, 3), (3, 1), (4, 4), (6, 5)])
def test_random_positions_against_reference(rng, gh, gw):
    grid = random_blocks(rng, gh, gw)
    for _ in range(12):
        ts = int(rng.integers(-1, 5))
        ty, tx = int(rng.integers(0, gh + 2)), int(rng.integers(0, gw + 2))
        ny, nx = ref.clipped(ts, ty, gh), ref.clipped(ts, tx, gw)
        tile = random_blocks(rng, max(ts, 1), max(ts, 1))
        expected = ref.tile_copy(grid, tile, ty, tx, ts, gh, gw)
        zorv_cpp.tile_copy(grid, tile, ty, tx, ts, gh, gw)
        assert np.array_equal(bits(tile), expected)
        target = random_blocks(rng, gh, gw)
        expected = ref.untile_copy(tile, target, ty, tx, ts, gh, gw)
        zorv_cpp.untile_copy(tile, target, ty, tx, ts, gh, gw)
        assert np.array_equal(bits(target), expected)
        assert ny * nx == 0 or np.array_equal(bits(target)[ty:ty + ny, :, tx:tx + nx, :],
                                              bits(grid)[ty:ty + ny, :, tx:tx + nx, :])


def test_grid_smaller_than_the_array(rng):
    # gh, gw below the grid array's extents: the blocks beyond them count as outside.
    grid = random_blocks(rng, 5, 6)
    tile = random_blocks(rng, 3, 3)
    expected = ref.tile_copy(grid, tile, 2, 2, 3, 3, 4)
    zorv_cpp.tile_copy(grid, tile, 2, 2, 3, 3, 4)
    assert np.array_equal(bits(tile), expected)


def test_tile_array_larger_than_tile_size(rng):
    grid = random_blocks(rng, 4, 4)
    tile = random_blocks(rng, 5, 6)
    expected = ref.tile_copy(grid, tile, 1, 1, 2, 4, 4)
    zorv_cpp.tile_copy(grid, tile, 1, 1, 2, 4, 4)
    assert np.array_equal(bits(tile), expected)


def test_converted_target_leaves_caller_unchanged(grid45):
    tile = np.zeros((2, 16, 2, 16), np.float64)
    assert zorv_cpp.tile_copy(grid45, tile, 0, 0, 2, 4, 5) is None
    assert not tile.any()
    g = np.full((4, 16, 5, 16), 2.0)
    assert zorv_cpp.untile_copy(np.ones((2, 16, 2, 16), np.float32), g, 0, 0, 2, 4, 5) is None
    assert (g == 2.0).all()


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


G = np.zeros((4, 16, 5, 16), np.float32)
T = np.zeros((2, 16, 2, 16), np.float32)


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("source, target, msg", [
    (np.zeros((4, 16, 80), np.float32), T, "array has incorrect number of dimensions: 3; expected 4"),
    (G, np.zeros((2, 16, 2, 16, 1), np.float32), "array has incorrect number of dimensions: 5; expected 4"),
    (G, read_only(T), "array is not writeable"),
    (np.zeros(3, np.float32), read_only(T), "array has incorrect number of dimensions: 1; expected 4"),
    (G, read_only(np.zeros((2, 2), np.float32)), "array has incorrect number of dimensions: 2; expected 4"),
])
def test_view_errors(name, source, target, msg):
    before = target.copy()
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        FUNCS[name](source, target, 0, 0, 2, 4, 5)
    assert np.array_equal(target, before)


def test_view_checks_come_first_even_when_nothing_is_copied():
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.tile_copy(G, read_only(T), 0, 0, 0, 4, 5)
    with pytest.raises(ValueError, match=re.escape("array has incorrect number of dimensions: 3; expected 4")):
        zorv_cpp.untile_copy(np.zeros((1, 1, 1), np.float32), G.copy(), 9, 9, -1, 4, 5)


def z(*shape):
    return np.zeros(shape, np.float32)


# (function, source, target, ty, tx, tile_size, gh, gw, message): a block to copy lies outside an array
SAFE_FORMS = [
    ("tile_copy", z(4, 15, 5, 16), z(2, 16, 2, 16), 0, 0, 2, 4, 5,
     "tile_copy: source has shape (4, 15, 5, 16); axes 1 and 3 must be at least 16"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 2, 8), 0, 0, 2, 4, 5,
     "tile_copy: target has shape (2, 16, 2, 8); axes 1 and 3 must be at least 16"),
    ("untile_copy", z(2, 15, 2, 17), z(4, 16, 5, 16), 0, 0, 2, 4, 5,
     "untile_copy: source has shape (2, 15, 2, 17); axes 1 and 3 must be at least 16"),
    ("untile_copy", z(2, 16, 2, 16), z(4, 16, 5, 0), 3, 4, 9, 4, 5,
     "untile_copy: target has shape (4, 16, 5, 0); axes 1 and 3 must be at least 16"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 2, 16), -1, 0, 2, 4, 5,
     "tile_copy: ty is -1; the tile position must not be negative"),
    ("untile_copy", z(2, 16, 2, 16), z(4, 16, 5, 16), 0, -3, 2, 4, 5,
     "untile_copy: tx is -3; the tile position must not be negative"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 2, 16), -2147483648, 0, 1, -2147483647, 5,
     "tile_copy: ty is -2147483648; the tile position must not be negative"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 2, 16), 3, 0, 2, 5, 5,
     "tile_copy: block rows 3 to 4 are copied, but source has 4 block rows"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 2, 16), 0, 4, 2, 4, 6,
     "tile_copy: block columns 4 to 5 are copied, but source has 5 block columns"),
    ("untile_copy", z(2, 16, 2, 16), z(4, 16, 5, 16), 3, 0, 2, 2147483647, 5,
     "untile_copy: block rows 3 to 4 are copied, but target has 4 block rows"),
    ("untile_copy", z(1, 16, 1, 16), z(4, 16, 5, 16), 0, 5, 1, 4, 6,
     "untile_copy: block columns 5 to 5 are copied, but target has 5 block columns"),
    ("untile_copy", z(2, 16, 2, 16), z(0, 16, 0, 16), 0, 0, 2147483647, 2147483647, 2147483647,
     "untile_copy: block rows 0 to 2147483646 are copied, but target has 0 block rows"),
    ("tile_copy", z(4, 16, 5, 16), z(1, 16, 2, 16), 0, 0, 2, 4, 5,
     "tile_copy: 2 x 2 blocks are copied, but target has shape (1, 16, 2, 16)"),
    ("tile_copy", z(4, 16, 5, 16), z(2, 16, 1, 16), 3, 3, 2, 4, 5,
     "tile_copy: 1 x 2 blocks are copied, but target has shape (2, 16, 1, 16)"),
    ("untile_copy", z(0, 16, 0, 16), z(4, 16, 5, 16), 3, 4, 3, 4, 5,
     "untile_copy: 1 x 1 blocks are copied, but source has shape (0, 16, 0, 16)"),
    ("untile_copy", z(3, 16, 2, 16), z(4, 16, 5, 16), 0, 0, 3, 4, 5,
     "untile_copy: 3 x 3 blocks are copied, but source has shape (3, 16, 2, 16)"),
]


@pytest.mark.parametrize("name, source, target, ty, tx, ts, gh, gw, msg", SAFE_FORMS)
def test_arguments_outside_the_arrays_are_refused(name, source, target, ty, tx, ts, gh, gw, msg):
    target[...] = 3.0
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        FUNCS[name](source, target, ty, tx, ts, gh, gw)
    assert (target == 3.0).all()


# (function, source shape, target shape, ty, tx, tile_size, gh, gw): every block the
# loops copy lies inside both arrays, so the call does what the loops do
INSIDE = [
    # nothing to copy: neither array is looked at beyond its four axes
    ("tile_copy", (4, 15, 5, 16), (2, 16, 2, 8), 0, 0, 0, 4, 5),
    ("untile_copy", (2, 3, 2, 1), (4, 16, 5, 0), 1, 1, -1, 4, 5),
    ("tile_copy", (4, 16, 5, 16), (2, 16, 2, 16), -1, 0, 0, 4, 5),
    ("untile_copy", (2, 16, 2, 16), (4, 16, 5, 16), -5, -5, -2147483648, 4, 5),
    ("tile_copy", (4, 16, 5, 16), (2, 16, 2, 16), -1, 5, 2, 4, 5),  # negative ty, tx at the edge
    ("tile_copy", (4, 16, 5, 16), (2, 16, 2, 16), -3, 0, 2, -3, 5),  # negative ty, no row before gh
    ("untile_copy", (2, 16, 2, 16), (1, 16, 1, 16), 4, 0, 2, 4, 5),  # at the edge of a grid the array lacks
    ("untile_copy", (2, 16, 2, 16), (4, 15, 5, 16), 0, 9, 2, 4, 5),
    # a logical grid larger than the array; the copied blocks lie inside it
    ("tile_copy", (4, 16, 5, 16), (2, 16, 2, 16), 0, 0, 2, 5, 5),
    ("tile_copy", (4, 16, 5, 16), (2, 16, 2, 16), 2, 3, 2, 2147483647, 2147483647),
    ("untile_copy", (2, 16, 2, 16), (4, 16, 5, 16), 2, 3, 2, 9, 9),
    ("untile_copy", (1, 16, 1, 16), (4, 16, 5, 16), 3, 4, 1, 2147483647, 2147483647),
    ("untile_copy", (1, 16, 1, 16), (4, 16, 5, 16), 3, 4, 5, 4, 5),  # tile_size beyond the tile array, clipped
    # blocks stored with more than 16 rows or columns: the first 16 of each are copied
    ("tile_copy", (4, 17, 5, 20), (2, 16, 2, 16), 1, 1, 2, 4, 5),
    ("tile_copy", (4, 16, 5, 16), (2, 18, 2, 16), 1, 1, 2, 4, 5),
    ("untile_copy", (2, 16, 2, 31), (4, 20, 5, 17), 2, 3, 2, 4, 5),
    ("untile_copy", (3, 32, 3, 32), (4, 16, 5, 16), 0, 0, 3, 3, 3),
]


@pytest.mark.parametrize("name, sshape, tshape, ty, tx, ts, gh, gw", INSIDE)
def test_blocks_inside_the_arrays_are_copied_as_the_loops_do(rng, name, sshape, tshape, ty, tx, ts, gh, gw):
    source = rng.integers(0, 2**32, sshape, dtype=np.uint32).view(np.float32)
    target = rng.integers(0, 2**32, tshape, dtype=np.uint32).view(np.float32)
    expected = ref.tile_loops(source, target, ty, tx, ts, gh, gw, untile=name == "untile_copy")
    assert FUNCS[name](source, target, ty, tx, ts, gh, gw) is None
    assert np.array_equal(bits(target), expected)


@pytest.mark.parametrize("name", FUNCS)
def test_refused_exactly_when_a_block_lies_outside(rng, name):
    """Random extents (axes 1 and 3 around 16), positions, sizes and grids, negatives
    included: refused exactly when the loops would reach outside an array, and
    otherwise the loops' result bit for bit."""
    edges, counts = (16, 16, 16, 15, 17, 20), (0, 1, 2, 3, 4, 5)
    refused = copied = 0
    for _ in range(600):
        shapes = [(rng.choice(counts), rng.choice(edges), rng.choice(counts), rng.choice(edges)) for _ in range(2)]
        source, target = (rng.integers(0, 2**32, s, dtype=np.uint32).view(np.float32) for s in shapes)
        ints = [int(v) for v in rng.integers([-1, -1, -1, -1, -1], [4, 4, 4, 7, 7])]  # ty, tx, size, gh, gw
        try:
            expected = ref.tile_loops(source, target, *ints, untile=name == "untile_copy")
        except IndexError:
            before = target.copy()
            with pytest.raises(ValueError, match=f"^{name}: "):
                FUNCS[name](source, target, *ints)
            assert np.array_equal(bits(target), bits(before))
            refused += 1
            continue
        copied += not np.array_equal(expected, bits(target))
        FUNCS[name](source, target, *ints)
        assert np.array_equal(bits(target), expected)
    assert refused and copied  # both outcomes were drawn


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("ty, tx, ts, gh, gw", [
    (0, 0, 0, 4, 5),  # tile_size 0: the tile array may be anything
    (4, 0, 3, 4, 5),  # at the bottom edge
    (0, 5, 3, 4, 5),  # at the right edge
    (2, 2, 2, 0, 5),  # gh 0
    (2, 2, 2, -7, -7),  # negative grid extents copy nothing
])
def test_empty_copies_accept_any_tile_array(name, ty, tx, ts, gh, gw):
    grid, tile = z(4, 16, 5, 16), z(0, 16, 0, 16)
    src, dst = (grid, tile) if name == "tile_copy" else (tile, grid)
    assert FUNCS[name](src, dst, ty, tx, ts, gh, gw) is None


def test_empty_arrays_with_nothing_to_copy():
    assert zorv_cpp.tile_copy(z(0, 16, 0, 16), z(0, 16, 0, 16), 0, 0, 4, 0, 0) is None


STRIDED = [
    lambda a: a[:, :, ::2, :],  # every second block column of a wider grid
    lambda a: a[::-1, :, ::-1, :],
    lambda a: a[:, ::-1, :, ::-1],  # rows and columns within blocks reversed
    lambda a: np.ascontiguousarray(a.transpose(1, 3, 0, 2)).transpose(2, 0, 3, 1),
    lambda a: np.asfortranarray(a),
    lambda a: a[1:, :, 1:, :],
]


@pytest.mark.parametrize("view", STRIDED)
@pytest.mark.parametrize("which", ["source", "target", "both"])
@pytest.mark.parametrize("name", FUNCS)
def test_strided_arrays_match_contiguous(rng, view, which, name):
    big_grid, big_tile = random_blocks(rng, 6, 10), random_blocks(rng, 4, 8)
    grid, tile = view(big_grid), view(big_tile)
    gh, gw = grid.shape[0], grid.shape[2]
    ty, tx, ts = 1, 1, min(tile.shape[0], tile.shape[2])
    if name == "tile_copy":
        src, dst = grid, tile
        ref_fn = ref.tile_copy
    else:
        src, dst = tile, grid
        ref_fn = ref.untile_copy
    if which == "source":
        dst = np.ascontiguousarray(dst)
    elif which == "target":
        src = np.ascontiguousarray(src)
    expected = ref_fn(np.ascontiguousarray(src), np.ascontiguousarray(dst), ty, tx, ts, gh, gw)
    FUNCS[name](src, dst, ty, tx, ts, gh, gw)
    assert np.array_equal(bits(dst), expected)


def test_strided_target_writes_only_its_own_samples(rng):
    big = random_blocks(rng, 2, 4)
    before = big.copy()
    tile = big[:, :, ::2, :]
    grid = random_blocks(rng, 3, 3)
    zorv_cpp.tile_copy(grid, tile, 0, 0, 2, 3, 3)
    assert np.array_equal(bits(big)[:, :, 1::2, :], bits(before)[:, :, 1::2, :])
    assert np.array_equal(bits(tile), bits(grid)[:2, :, :2, :])


def test_unaligned_arrays(rng):
    def unaligned(gh, gw):
        n = gh * gw * 256
        a = np.frombuffer(bytearray(4 * n + 2), np.float32, count=n, offset=2).reshape(gh, 16, gw, 16)
        a[...] = random_blocks(rng, gh, gw)
        return a

    grid, tile = unaligned(3, 4), unaligned(2, 2)
    assert not grid.flags.aligned
    expected = ref.tile_copy(grid, tile, 1, 2, 2, 3, 4)
    zorv_cpp.tile_copy(grid, tile, 1, 2, 2, 3, 4)
    assert np.array_equal(bits(tile), expected)
    grid2 = unaligned(3, 4)
    expected = ref.untile_copy(tile, grid2, 1, 2, 2, 3, 4)
    zorv_cpp.untile_copy(tile, grid2, 1, 2, 2, 3, 4)
    assert np.array_equal(bits(grid2), expected)


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("make", [
    # The tile is a window of the grid itself, one block away from the copied region.
    lambda g: (g, g[0:2, :, 0:2, :], 1, 1, 2, 3, 3),
    lambda g: (g, g[1:3, :, 1:3, :], 0, 0, 2, 3, 3),
    # Same blocks, rows within the blocks shifted by one sample.
    lambda g: (g, as_strided(g.reshape(-1)[1:], shape=(2, 16, 2, 16), strides=g.strides), 0, 1, 2, 2, 3),
])
def test_arrays_sharing_memory_copy_in_loop_order(rng, name, make):
    storage = random_blocks(rng, 3, 3)
    model = storage.copy()
    src, dst, *rest = make(storage)
    msrc, mdst, *_ = make(model)
    if name == "untile_copy":
        src, dst, msrc, mdst = dst, src, mdst, msrc
    ref.tile_sequential(msrc, mdst, *rest, untile=name == "untile_copy")
    FUNCS[name](src, dst, *rest)
    assert np.array_equal(bits(storage), bits(model))


def test_int_arguments_are_32_bit():
    with pytest.raises(TypeError):
        zorv_cpp.tile_copy(G, T.copy(), 0, 0, 2**31, 4, 5)
    with pytest.raises(TypeError):
        zorv_cpp.tile_copy(G, T.copy(), 0, 0, 2.0, 4, 5)


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

def _tile(fn, source, target, *ints):
    fn(source, target, *ints)
    return target.copy()


def _grid(rng, gh, gw, edge=16):
    return rand(rng, (gh, edge, gw, edge), np.float32)


TILE_FUNCS = ["tile_copy", "untile_copy"]


@pytest.mark.parametrize("name", TILE_FUNCS)
@pytest.mark.parametrize("ty, tx, size", [(0, 0, 2), (2, 3, 2), (3, 4, 2), (3, 4, 1), (4, 0, 3), (0, 5, 1),
                                          (1, 1, 0), (1, 1, -1), (0, 0, 5)])
def test_tiles_at_the_edge(rng, name, ty, tx, size):
    fn = getattr(zorv_cpp, name)
    gh, gw = 4, 5
    # the tile array holds exactly the blocks that are copied (at least one each way)
    th = max(1, min(size, gh - ty)) if size > 0 else 1
    tw = max(1, min(size, gw - tx)) if size > 0 else 1
    grid, tile = _grid(rng, gh, gw), _grid(rng, th, tw)
    source, target = (grid, tile) if name == "tile_copy" else (tile, grid)
    want = target.copy()
    fn(source, want, ty, tx, size, gh, gw)
    got = run_in_child(_tile, fn, guarded(source, readonly=True), guarded(target), ty, tx, size, gh, gw)
    same(got, want)


@pytest.mark.parametrize("name", TILE_FUNCS)
@pytest.mark.parametrize("case", ["small tile", "rows beyond the grid", "columns beyond the grid", "negative ty",
                                  "negative tx", "short block rows", "short block columns"])
def test_tiles_outside_the_arrays_refused(rng, name, case):
    fn = getattr(zorv_cpp, name)
    gh, gw, ty, tx, size = 4, 5, 1, 1, 2
    grid, tile = _grid(rng, gh, gw), _grid(rng, 2, 2)
    if case == "small tile":
        tile = _grid(rng, 1, 2)
    elif case == "rows beyond the grid":  # block rows 3 and 4 of a grid array of 4
        gh, ty = gh + 1, 3
    elif case == "columns beyond the grid":
        gw, tx = gw + 1, 4
    elif case == "negative ty":
        ty = -1
    elif case == "negative tx":
        tx = -1
    elif case == "short block rows":
        grid = rand(rng, (4, 15, 5, 16), np.float32)
    else:
        tile = rand(rng, (2, 16, 2, 15), np.float32)
    source, target = (grid, tile) if name == "tile_copy" else (tile, grid)
    target = guarded(target)
    before = target.copy()
    with pytest.raises(ValueError):
        run_in_child(_tile, fn, guarded(source, readonly=True), target, ty, tx, size, gh, gw)
    same(target, before)


@pytest.mark.parametrize("name", TILE_FUNCS)
@pytest.mark.parametrize("grid_shape, tile_shape, ints", [
    ((4, 16, 5, 16), (2, 16, 2, 16), (2, 3, 2, 2147483647, 2147483647)),  # grid beyond the array, blocks inside
    ((4, 16, 5, 16), (1, 16, 1, 16), (3, 4, 5, 4, 5)),  # tile_size beyond the tile array, clipped
    ((4, 17, 5, 20), (2, 18, 2, 31), (1, 1, 2, 4, 5)),  # longer blocks: their first 16 rows and columns
    ((4, 15, 5, 1), (0, 16, 0, 16), (-1, -1, 0, 4, 5)),  # nothing to copy: any arrays
    ((1, 16, 1, 16), (2, 16, 2, 16), (-1, 5, 2, 4, 5)),  # negative ty, tx at the grid edge: nothing
    ((1, 16, 1, 16), (2, 16, 2, 16), (4, 0, 2, 4, 5)),  # at the edge of a grid the array lacks
])
def test_tiles_inside_the_arrays_at_the_edge(rng, name, grid_shape, tile_shape, ints):
    fn = getattr(zorv_cpp, name)
    grid, tile = rand(rng, grid_shape, np.float32), rand(rng, tile_shape, np.float32)
    source, target = (grid, tile) if name == "tile_copy" else (tile, grid)
    want = target.copy()
    fn(source, want, *ints)
    for at_start in (False, True):
        got = run_in_child(_tile, fn, guarded(source, readonly=True, at_start=at_start),
                           guarded(target, at_start=at_start), *ints)
        same(got, want)


@pytest.mark.parametrize("name", TILE_FUNCS)
def test_tiles_reversed_views_at_the_edge(rng, name):
    fn = getattr(zorv_cpp, name)
    grid, tile = _grid(rng, 4, 5), _grid(rng, 2, 2)
    source, target = (grid, tile) if name == "tile_copy" else (tile, grid)
    want = np.ascontiguousarray(reversed_view(target))
    fn(np.ascontiguousarray(reversed_view(source)), want, 2, 3, 2, 4, 5)
    got = run_in_child(_tile, fn, reversed_view(guarded(source, readonly=True)), reversed_view(guarded(target)),
                       2, 3, 2, 4, 5)
    same(got, want)


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

@pytest.mark.parametrize("gh, gw", [(2**31 - 1, 5), (4, 2**31 - 1)])
def test_tiles_grid_sizes_beyond_the_grid_refused(gh, gw):
    grid = huge((4, 16, 5, 16), np.float32)
    tile = np.zeros((2, 16, 2, 16), np.float32)
    kind, _ = answer(zorv_cpp.tile_copy, grid, tile, 0, 0, 2**31 - 1, gh, gw)
    assert kind == "ValueError"


def test_tile_copy_from_a_huge_grid_copies_one_block():
    """A zero-copy grid of 2^40 blocks: the corner tile is clipped to one block."""
    def corner():
        grid = huge((2**20, 16, 2**20, 16), np.float32, 1.5)
        tile = np.zeros((1, 16, 1, 16), np.float32)
        zorv_cpp.tile_copy(grid, tile, 2**20 - 1, 2**20 - 1, 2**31 - 1, 2**20, 2**20)
        return tile
    outcome = answer(corner)
    assert outcome[0] == "ok" and (outcome[1] == 1.5).all()
