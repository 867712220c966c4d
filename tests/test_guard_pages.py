"""Short and odd-sized arguments placed against inaccessible pages.

Every array here ends right before a PROT_NONE page (inputs are also mapped
read-only), so a read or write past an argument crashes the child process that
makes the call, sanitizers or not. A call either gives the result of the same
call on ordinary memory or is refused with an exception; it never touches memory
outside its arguments.
"""
import lzma
import re

import numpy as np
import pytest
import zorv_cpp
from guard import PAGE, child_outcome, guarded, run_in_child
from helpers import rand, same


# --- the helper itself -----------------------------------------------------------

def _peek(addr, n):
    import ctypes
    return ctypes.string_at(addr, n)


def _poke(addr):
    import ctypes
    ctypes.memset(addr, 0, 1)


@pytest.mark.parametrize("n", [1, 7, PAGE - 1, PAGE, PAGE + 3])
def test_guard_page_ends_the_array(n):
    a = guarded(np.arange(n, dtype=np.uint32).astype(np.uint8), readonly=True)
    addr = a.ctypes.data
    assert run_in_child(_peek, addr, n) == a.tobytes()
    assert child_outcome(_peek, addr, n + 1, quiet=True)[0] == "crash"
    assert child_outcome(_poke, addr, quiet=True)[0] == "crash"  # read-only inputs


def test_guard_page_before_the_array():
    a = guarded(np.ones(5, np.uint8), at_start=True)
    assert run_in_child(_peek, a.ctypes.data, 5) == b"\x01" * 5
    assert child_outcome(_peek, a.ctypes.data - 1, 1, quiet=True)[0] == "crash"


def test_empty_array_points_at_the_guard_page():
    a = guarded(np.empty(0, np.float32))
    assert child_outcome(_peek, a.ctypes.data, 1, quiet=True)[0] == "crash"


def test_child_results_and_exceptions_come_back():
    assert run_in_child(lambda: (1, "a", np.arange(3))[1]) == "a"
    with pytest.raises(ValueError, match="^boom$"):
        run_in_child(lambda: (_ for _ in ()).throw(ValueError("boom")))


# --- colour transform ------------------------------------------------------------

def _forward(a):
    zorv_cpp.ycocg_forward(a)
    return a.copy()


@pytest.mark.parametrize("shape", [(0, 4, 3), (4, 0, 3), (1, 1, 3), (3, 5, 3), (7, 1, 3)])
@pytest.mark.parametrize("at_start", [False, True])
def test_ycocg_forward_at_the_edge(rng, shape, at_start):
    x = rand(rng, shape, np.int32)
    want = x.copy()
    zorv_cpp.ycocg_forward(want)
    same(run_in_child(_forward, guarded(x, at_start=at_start)), want)


def test_ycocg_forward_strided_at_the_edge(rng):
    x = rand(rng, (3, 9, 3), np.int32)
    want = x[:, ::2].copy()
    zorv_cpp.ycocg_forward(want)
    same(run_in_child(_forward, guarded(x)[:, ::2]), want)


@pytest.mark.parametrize("shape", [(2, 3, 2), (2, 3, 1), (1, 1, 0), (5, 1, 2)])
def test_ycocg_forward_short_last_axis_refused(rng, shape):
    with pytest.raises(ValueError):
        run_in_child(_forward, guarded(rand(rng, shape, np.int32)))


def test_ycocg_forward_read_only_refused(rng):
    a = guarded(rand(rng, (2, 2, 3), np.int32), readonly=True)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        run_in_child(_forward, a)


def _inverse(b):
    zorv_cpp.ycocg_inverse(b)
    return np.array(b)


@pytest.mark.parametrize("n", range(11))
def test_ycocg_inverse_at_the_edge(rng, n):
    x = rand(rng, n, np.float32)
    want = x.copy()
    zorv_cpp.ycocg_inverse(want)
    same(run_in_child(_inverse, guarded(x)), want)


@pytest.mark.parametrize("make, error", [
    (lambda x: guarded(x, readonly=True), ValueError),
    (lambda x: guarded(np.concatenate([x, x]))[::2], ValueError),
    (lambda x: guarded(x.astype(np.float64)), TypeError),
    (lambda x: guarded(x.view(np.uint8)), TypeError),
    (lambda x: guarded(x.view(np.int32)), TypeError),
], ids=["read-only", "strided", "float64", "bytes", "int32"])
def test_ycocg_inverse_unfit_buffers_refused(rng, make, error):
    with pytest.raises(error):
        run_in_child(_inverse, make(rand(rng, 6, np.float32)))


# --- header fields ---------------------------------------------------------------

@pytest.mark.parametrize("n", range(17))
def test_parse_header_short_refused(rng, n):
    error = IndexError if n == 0 else ValueError
    with pytest.raises(error):
        run_in_child(zorv_cpp.parse_header, guarded(rand(rng, n, np.uint8), readonly=True))


@pytest.mark.parametrize("n", [17, 18, 33])
def test_parse_header_at_the_edge(rng, n):
    x = rand(rng, n, np.uint8)
    same(run_in_child(zorv_cpp.parse_header, guarded(x, readonly=True)), zorv_cpp.parse_header(x))


@pytest.mark.parametrize("view", [lambda a: a[::-1], lambda a: a.reshape(5, 7)[:, ::-2],
                                  lambda a: a.reshape(5, 7).T, lambda a: a.reshape(7, 5)[1:, 1:]],
                         ids=["reversed", "2-D reversed columns", "transposed", "2-D inner"])
def test_parse_header_views_at_the_edge(rng, view):
    x = rand(rng, 35, np.uint8)
    want = zorv_cpp.parse_header(np.ascontiguousarray(view(x)).ravel())
    same(run_in_child(zorv_cpp.parse_header, view(guarded(x, readonly=True))), want)


def test_parse_header_strided_and_converted(rng):
    x = rand(rng, 35, np.uint8)
    want = zorv_cpp.parse_header(x[::2].copy())
    same(run_in_child(zorv_cpp.parse_header, guarded(x, readonly=True)[::2]), want)
    for n in (8, 16):  # int16 input is converted first: still short
        with pytest.raises(ValueError):
            run_in_child(zorv_cpp.parse_header, guarded(rand(rng, n, np.int16), readonly=True))


# --- Haar levels -----------------------------------------------------------------

HAAR_SHAPES = [(1, 1, 1, 1), (1, 1, 2, 2), (1, 1, 3, 5), (2, 3, 5, 7), (1, 1, 0, 4), (1, 2, 4, 1)]


@pytest.mark.parametrize("shape", HAAR_SHAPES)
def test_haar_level_at_the_edge(rng, shape):
    x = rand(rng, shape, np.float32)
    same(run_in_child(zorv_cpp.haar_level, guarded(x, readonly=True)), zorv_cpp.haar_level(x))


def test_haar_level_strided_at_the_edge(rng):
    x = rand(rng, (2, 2, 5, 9), np.float32)
    want = zorv_cpp.haar_level(x[..., ::2].copy())
    same(run_in_child(zorv_cpp.haar_level, guarded(x, readonly=True)[..., ::2]), want)


@pytest.mark.parametrize("shape", [(1, 1, 1, 1), (1, 1, 2, 3), (2, 3, 3, 1), (1, 1, 0, 2)])
def test_ihaar_level_at_the_edge(rng, shape):
    bands = [rand(rng, shape, np.float32) for _ in range(4)]
    want = zorv_cpp.ihaar_level(*bands)
    same(run_in_child(zorv_cpp.ihaar_level, *[guarded(b, readonly=True) for b in bands]), want)


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("small", [(1, 1, 1, 3), (1, 1, 2, 2), (1, 1, 2), (6,), (1, 1, 1, 1)])
def test_ihaar_level_small_band_refused(rng, k, small):
    bands = [guarded(rand(rng, (1, 1, 2, 3), np.float32), readonly=True) for _ in range(4)]
    bands[k] = guarded(rand(rng, small, np.float32), readonly=True)
    with pytest.raises(ValueError):
        run_in_child(zorv_cpp.ihaar_level, *bands)


# --- checksum, XOR, frame difference ---------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 31, 32, 33, 63, 65])
def test_calculate_checksum_at_the_edge(rng, n):
    x = rand(rng, n, np.uint8)
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(x, readonly=True)) == int(x.sum())


def test_calculate_checksum_strided_at_the_edge(rng):
    x = rand(rng, (5, 39), np.uint8)
    v = guarded(x, readonly=True)[:, ::2]
    assert run_in_child(zorv_cpp.calculate_checksum, v) == int(x[:, ::2].sum())


def _xor(t, s):
    zorv_cpp.block_xor(t, s)
    return t.copy()


@pytest.mark.parametrize("n, short", [(n, k) for n in (1, 2, 15, 16, 17, 33) for k in (1, 2, 16) if k <= n])
def test_block_xor_short_source_refused(rng, n, short):
    t = guarded(rand(rng, n, np.uint8))
    s = guarded(rand(rng, n - short, np.uint8), readonly=True)
    before = t.copy()
    with pytest.raises(ValueError):
        run_in_child(_xor, t, s)
    same(t, before)


@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 33, 100])
def test_block_xor_at_the_edge(rng, n):
    t, s = rand(rng, n, np.uint8), rand(rng, n, np.uint8)
    same(run_in_child(_xor, guarded(t), guarded(s, readonly=True)), t ^ s)


def test_block_xor_empty_target_and_longer_source(rng):
    t, s = rand(rng, 5, np.uint8), rand(rng, 40, np.uint8)
    same(run_in_child(_xor, guarded(t), guarded(s, readonly=True)), t ^ s[:5])
    same(run_in_child(_xor, guarded(t[:0]), guarded(s[:0], readonly=True)), t[:0])


def test_block_xor_same_and_strided_at_the_edge(rng):
    t = guarded(rand(rng, 33, np.uint8))
    same(run_in_child(lambda: _xor(t, t)), np.zeros(33, np.uint8))
    x, y = rand(rng, (3, 33), np.uint8), rand(rng, (3, 33), np.uint8)
    want = x[:, ::2] ^ y[:, ::2]
    try:
        got = run_in_child(_xor, guarded(x)[:, ::2], guarded(y, readonly=True)[:, ::2])
    except ValueError:
        return  # refusing a strided argument is fine; misreading it is not
    same(got, want)


def _diff(p, c, d):
    zorv_cpp.calculate_frame_diff(p, c, d)
    return d.copy()


@pytest.mark.parametrize("n", [1, 15, 16, 17, 33])
@pytest.mark.parametrize("which", ["c", "d", "both"])
def test_calculate_frame_diff_short_refused(rng, n, which):
    p = guarded(rand(rng, n, np.uint8), readonly=True)
    c = guarded(rand(rng, n - 1 if which in ("c", "both") else n, np.uint8), readonly=True)
    d = guarded(np.full(n - 1 if which in ("d", "both") else n, 7, np.float32))
    before = d.copy()
    with pytest.raises(ValueError):
        run_in_child(_diff, p, c, d)
    same(d, before)


@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 33, 100])
def test_calculate_frame_diff_at_the_edge(rng, n):
    p, c = rand(rng, n, np.uint8), rand(rng, n, np.uint8)
    want = c.astype(np.float32) - p.astype(np.float32)
    got = run_in_child(_diff, guarded(p, readonly=True), guarded(c, readonly=True),
                       guarded(np.zeros(n, np.float32)))
    same(got, want)


def test_calculate_frame_diff_read_only_output_refused(rng):
    p = guarded(rand(rng, 4, np.uint8), readonly=True)
    d = guarded(np.zeros(4, np.float32), readonly=True)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        run_in_child(_diff, p, p, d)


# --- row filters, Paeth ----------------------------------------------------------

@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("small", [(3, 4), (2, 5), (15,), (1, 1), (5, 3)])
def test_select_best_filters_small_plane_refused(rng, k, small):
    planes = [guarded(rand(rng, (3, 5), np.int16), readonly=True) for _ in range(4)]
    planes[k] = guarded(rand(rng, small, np.int16), readonly=True)
    with pytest.raises((ValueError, IndexError)):
        run_in_child(zorv_cpp.select_best_filters, *planes)


@pytest.mark.parametrize("shape", [(1, 1), (1, 17), (3, 5), (8, 1)])
def test_select_best_filters_at_the_edge(rng, shape):
    planes = [rand(rng, shape, np.int16) for _ in range(4)]
    want = zorv_cpp.select_best_filters(*planes)
    same(run_in_child(zorv_cpp.select_best_filters, *[guarded(p, readonly=True) for p in planes]), want)


def test_select_best_filters_strided_at_the_edge(rng):
    planes = [rand(rng, (4, 9), np.int16) for _ in range(4)]
    want = zorv_cpp.select_best_filters(*[p[:, ::2].copy() for p in planes])
    views = [guarded(p, readonly=True)[:, ::2] for p in planes]
    same(run_in_child(zorv_cpp.select_best_filters, *views), want)


def _paeth(arr, left, above, above_left, out):
    zorv_cpp.paeth_filter(arr, left, above, above_left, out)
    return out.copy()


@pytest.mark.parametrize("k", [1, 2, 3, 4])
@pytest.mark.parametrize("small", [(3, 4), (2, 5), (1, 1), (2, 7)])
def test_paeth_filter_small_plane_refused(rng, k, small):
    planes = [guarded(rand(rng, (3, 5), np.int16), readonly=True) for _ in range(4)]
    planes.append(guarded(np.zeros((3, 5), np.int16)))
    if k == 4:
        planes[4] = guarded(np.zeros(small, np.int16))
    else:
        planes[k] = guarded(rand(rng, small, np.int16), readonly=True)
    before = planes[4].copy()
    with pytest.raises(ValueError):
        run_in_child(_paeth, *planes)
    same(planes[4], before)


@pytest.mark.parametrize("shape", [(1, 1), (1, 17), (3, 5), (8, 1), (0, 3), (3, 0)])
def test_paeth_filter_at_the_edge(rng, shape):
    planes = [rand(rng, shape, np.int16) for _ in range(4)]
    want = np.zeros(shape, np.int16)
    zorv_cpp.paeth_filter(*planes, want)
    got = run_in_child(_paeth, *[guarded(p, readonly=True) for p in planes], guarded(np.zeros(shape, np.int16)))
    same(got, want)


def test_paeth_filter_strided_at_the_edge(rng):
    planes = [rand(rng, (4, 9), np.int16) for _ in range(4)]
    want = np.zeros((4, 5), np.int16)
    zorv_cpp.paeth_filter(*[p[:, ::2].copy() for p in planes], want)
    views = [guarded(p, readonly=True)[:, ::2] for p in planes]
    out = guarded(np.zeros((4, 9), np.int16))[:, ::2]
    same(run_in_child(_paeth, *views, out), want)


# --- tiles -----------------------------------------------------------------------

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


# --- lossy codec -----------------------------------------------------------------

def _stream(rng, shape=(1, 16, 16), chans=1):
    x = rng.uniform(0, 255, shape).astype(np.float32)
    return zorv_cpp.c_encode_lossy(x, chans, 3, "", {})


@pytest.mark.parametrize("shape, chans", [((1, 16, 16), 1), ((3, 16, 16), 3), ((2, 16, 32), 1),
                                          ((1, 5, 7), 1), ((1, 1, 1), 1), ((1, 0, 16), 1), ((0, 16, 16), 0)])
def test_c_encode_lossy_at_the_edge(rng, shape, chans):
    x = rand(rng, shape, np.float32)
    want = zorv_cpp.c_encode_lossy(x, chans, 5, "", {})
    same(run_in_child(zorv_cpp.c_encode_lossy, guarded(x, readonly=True), chans, 5, "", {}), want)


def test_c_encode_lossy_strided_and_too_many_channels(rng):
    x = rand(rng, (2, 16, 31), np.float32)
    want = zorv_cpp.c_encode_lossy(x[..., ::2].copy(), 2, 5, "", {})
    v = guarded(x, readonly=True)[..., ::2]
    same(run_in_child(zorv_cpp.c_encode_lossy, v, 2, 5, "", {}), want)
    with pytest.raises(ValueError):
        run_in_child(zorv_cpp.c_encode_lossy, guarded(x, readonly=True), 3, 5, "", {})


def _truncations(stream):
    """Every strictly shorter prefix: the cuts inside the prefixes and the layers."""
    return [stream[:k] for k in range(len(stream))]


def test_c_decode_lossy_every_truncation_refused(rng):
    stream = _stream(rng)
    want = zorv_cpp.c_decode_lossy(stream, 16, 16, 1, {})
    assert want.shape == (16, 16, 1)

    def decode_all():
        errors = []
        for s in _truncations(stream):
            try:
                zorv_cpp.c_decode_lossy(s, 16, 16, 1, {})
                errors.append(None)
            except (ValueError, lzma.LZMAError) as e:
                errors.append(type(e).__name__)
        return errors

    # every shorter prefix cuts a length prefix or a layer: refused before lzma sees it
    assert run_in_child(decode_all) == ["ValueError"] * len(stream)


@pytest.mark.parametrize("w, h, chans", [(32, 16, 1), (16, 32, 1), (16, 16, 2), (17, 16, 1),
                                         (1 << 30, 16, 1), (16, (1 << 31) - 1, 1), ((1 << 31) - 1, (1 << 31) - 1, 3)])
def test_c_decode_lossy_layers_too_short_refused(rng, w, h, chans):
    stream = _stream(rng)
    with pytest.raises(ValueError, match=re.escape("layer")):
        run_in_child(zorv_cpp.c_decode_lossy, stream, w, h, chans, {})


@pytest.mark.parametrize("prefix", [b"", b"\x39", b"\x39\x00", b"\x39\xff\xff\xff\xff",
                                    b"\x39\x05\x00\x00\x00abcd", b"\x39" + b"\x00" * 12])
def test_c_decode_lossy_short_streams(prefix):
    outcome = child_outcome(zorv_cpp.c_decode_lossy, prefix, 16, 16, 1, {})
    assert outcome[0] == "raise", outcome


# --- views that walk downwards from the guard page --------------------------------
# A reversed view's data pointer is its last element in memory; every other element
# lies below it. A walker that assumed positive strides would step into the guard.

def _rev(a):
    return a[tuple(slice(None, None, -1) for _ in range(a.ndim))]


def _call_and_outputs(name, args, outs):
    r = getattr(zorv_cpp, name)(*args)
    return r, tuple(np.array(args[k]) for k in outs)


REVERSED = [  # name, input shapes and dtypes, indices of the arguments written in place
    ("ycocg_forward", [((4, 5, 3), np.int32)], [0]),
    ("calculate_checksum", [((7, 37), np.uint8)], []),
    ("block_xor", [((5, 33), np.uint8), ((5, 33), np.uint8)], [0]),
    ("calculate_frame_diff", [((3, 17), np.uint8), ((3, 17), np.uint8), ((3, 17), np.float32)], [2]),
    ("select_best_filters", [((4, 9), np.int16)] * 4, []),
    ("paeth_filter", [((4, 9), np.int16)] * 5, [4]),
    ("haar_level", [((2, 3, 5, 7), np.float32)], []),
    ("ihaar_level", [((2, 3, 2, 3), np.float32)] * 4, []),
]


@pytest.mark.parametrize("name, specs, outs", REVERSED, ids=[r[0] for r in REVERSED])
def test_reversed_views_at_the_edge(rng, name, specs, outs):
    values = [rand(rng, shape, dtype) for shape, dtype in specs]
    want = _call_and_outputs(name, [np.ascontiguousarray(_rev(v)) for v in values], outs)
    views = [_rev(guarded(v, readonly=k not in outs)) for k, v in enumerate(values)]
    same(run_in_child(_call_and_outputs, name, views, outs), want)


@pytest.mark.parametrize("name", TILE_FUNCS)
def test_tiles_reversed_views_at_the_edge(rng, name):
    fn = getattr(zorv_cpp, name)
    grid, tile = _grid(rng, 4, 5), _grid(rng, 2, 2)
    source, target = (grid, tile) if name == "tile_copy" else (tile, grid)
    want = np.ascontiguousarray(_rev(target))
    fn(np.ascontiguousarray(_rev(source)), want, 2, 3, 2, 4, 5)
    got = run_in_child(_tile, fn, _rev(guarded(source, readonly=True)), _rev(guarded(target)), 2, 3, 2, 4, 5)
    same(got, want)


def test_calculate_checksum_fortran_order_and_scalar_at_the_edge(rng):
    x = rand(rng, (5, 39), np.uint8)
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(x, readonly=True).T) == int(x.sum())
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(np.uint8(200), readonly=True)) == 200


# --- decoder: layers that end exactly at, just before or just after what is needed ---

def _stream_of(layers, first=0x39):
    s = bytes([first])
    for data in layers:
        c = lzma.compress(data, preset=0)
        s += len(c).to_bytes(4, "little") + c
    return s


NEEDED_BYTES = (32, 96, 384)  # one 16x16 channel: 16, 48 and 192 int16 values


@pytest.mark.parametrize("k", [0, 1, 2])
@pytest.mark.parametrize("delta, ok", [(0, True), (1, True), (2, True), (-1, False), (-2, False)])
def test_c_decode_lossy_layer_ends(rng, k, delta, ok):
    """A layer one byte short of its last value is refused (under the sanitizers, a read
    of that missing byte would be reported); surplus bytes, even an odd one, are ignored."""
    layers = [rand(rng, n, np.uint8).tobytes() for n in NEEDED_BYTES]
    want = zorv_cpp.c_decode_lossy(_stream_of(layers), 16, 16, 1, {})
    layers[k] = layers[k][:NEEDED_BYTES[k] + delta] if delta < 0 else layers[k] + bytes(delta)
    if ok:
        same(run_in_child(zorv_cpp.c_decode_lossy, _stream_of(layers), 16, 16, 1, {}), want)
    else:
        with pytest.raises(ValueError, match=f"layer {k} holds {(NEEDED_BYTES[k] + delta) // 2} values"):
            run_in_child(zorv_cpp.c_decode_lossy, _stream_of(layers), 16, 16, 1, {})
