"""ycocg_forward and ycocg_inverse: worked values, the NumPy references bit for bit,
vector-path edge values, argument checks and strided views, the exported kernels
ycocg_forward_raw and ycocg_inverse_raw through ctypes, misaligned buffers and
guard pages (the sections at the end)."""
import ctypes
import re

import numpy as np
import pytest

import zorv_cpp
from guard import guarded, run_in_child
from helpers import misaligned, rand, same, same_floats
from zorv_dev.reference import ycocg_forward, ycocg_inverse

I32 = np.iinfo(np.int32)

WORKED = [
    ((255, 0, 0), (63, 255, -127)),
    ((0, 255, 0), (127, 0, 255)),
    ((0, 0, 255), (63, -255, -127)),
    ((10, 20, 30), (20, -20, 0)),
    ((255, 255, 255), (255, 0, 0)),
    ((I32.max, 0, I32.min), (1073741823, -1, -2147483647)),
]


@pytest.mark.parametrize("rgb, ycc", WORKED)
def test_forward_worked_values(rgb, ycc):
    a = np.array([[rgb]], np.int32)
    assert zorv_cpp.ycocg_forward(a) is None
    assert a.tolist() == [[list(ycc)]]


@pytest.mark.parametrize("ycc, rgb", [
    ((63, 255, -127), (255, 0, 0)),
    ((20, -20, 0), (10, 20, 30)),
    ((0.5, 0, 0), (0.5, 0.5, 0.5)),
    ((1, 3, -1), (4, 1, 1)),
    ((0, -1, 0), (0, 0, 1)),
])
def test_inverse_worked_values(ycc, rgb):
    f = np.array([[ycc]], np.float32)
    assert zorv_cpp.ycocg_inverse(f) is None
    assert f.tolist() == [[list(rgb)]]


EXTREMES = np.array([I32.min, I32.min + 1, -2, -1, 0, 1, 2, I32.max - 1, I32.max], np.int32)


@pytest.mark.parametrize("h, w", [(1, 1), (1, 3), (3, 5), (7, 13), (64, 63)])
def test_forward_matches_reference(rng, h, w):
    a = rng.integers(I32.min, I32.max, (h, w, 3), dtype=np.int32, endpoint=True)
    a.flat[: min(a.size, 3 * EXTREMES.size)] = np.resize(EXTREMES, min(a.size, 3 * EXTREMES.size))
    expect = ycocg_forward(a)
    zorv_cpp.ycocg_forward(a)
    assert np.array_equal(a, expect)


def _special_floats(rng, n):
    pool = np.array([0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2**23, -(2**23), 2**23 + 2, 2**24, -(2**31),
                     3.4e38, -3.4e38, 1e-45, -1e-45, np.inf, -np.inf, np.nan], np.float32)
    v = rng.standard_normal(n).astype(np.float32) * np.float32(1000)
    m = rng.random(n) < 0.3
    v[m] = rng.choice(pool, int(m.sum()))
    return v


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 9, 31, 1000])
def test_inverse_matches_reference_bit_for_bit(rng, n):
    f = _special_floats(rng, 3 * n).reshape(n, 3)
    expect = ycocg_inverse(f)
    zorv_cpp.ycocg_inverse(f)
    assert same_floats(f, expect)


# Values at the edges of the vector floor: where the 32-bit conversion ends
# (2^31), where floats stop having fractions (2^23, 2^24), halves, signed
# zeros, subnormals, infinities and NaN; each also doubled, since the floor is
# taken of half the value.
_EDGES = np.array([0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 1.0, -1.0, 3.0, -3.0,
                   2**22 + 0.5, -(2**22 + 0.5), 2**23 - 0.5, -(2**23 - 0.5), 2**23 - 1, -(2**23 - 1),
                   2**23, -(2**23), 2**23 + 1, -(2**23 + 1), 2**24 - 1, -(2**24 - 1), 2**24, -(2**24),
                   2**24 + 2, -(2**24 + 2), 2**31 - 128, -(2**31 - 128), 2**31, -(2**31), 2**31 + 256,
                   -(2**31 + 256), 2**32, -(2**32), 3.4e38, -3.4e38, 1e-45, -1e-45, 1e-40, -1e-40,
                   np.inf, -np.inf, np.nan], np.float32)
with np.errstate(over="ignore"):
    EDGES = np.concatenate([_EDGES, _EDGES * np.float32(2)])


@pytest.mark.parametrize("top", [2**8, 2**24, 2**31])
def test_inverse_of_integer_samples_with_edge_values_matches_reference(rng, top):
    # Integer-valued samples (the forward transform's outputs as floats) with an
    # edge value now and then: most groups of four pixels hold integers only,
    # others mix them with an edge value in any of the three channels.
    n = 4000
    f = rng.integers(-top, top, 3 * n).astype(np.float32)
    k = rng.random(3 * n) < 0.02
    f[k] = rng.choice(EDGES, int(k.sum()))
    f[3 * 16:3 * 16 + EDGES.size] = EDGES  # every edge value once, in order
    f = f.reshape(n, 3)
    expect = ycocg_inverse(f)
    zorv_cpp.ycocg_inverse(f)
    assert same_floats(f, expect)


@pytest.mark.parametrize("value", EDGES.tolist())
@pytest.mark.parametrize("channel", [0, 1, 2])
def test_inverse_of_one_edge_value_among_integers(value, channel):
    # Eight pixels of small integers, one sample replaced: the four pixels
    # around it leave the integer shortcut, the other four keep it.
    f = np.arange(24, dtype=np.float32).reshape(8, 3) - np.float32(11)
    f[5, channel] = value
    expect = ycocg_inverse(f)
    zorv_cpp.ycocg_inverse(f)
    assert same_floats(f, expect)


def test_inverse_keeps_signed_zeros():
    # Every triple of -0, +0, +-1 and 2: the sign of a zero result depends on
    # floor(-0 * 0.5) being -0, which an integer shortcut must not lose.
    vals = np.array([-0.0, 0.0, 1.0, -1.0, 2.0], np.float32)
    f = np.stack(np.meshgrid(vals, vals, vals, indexing="ij"), axis=-1).reshape(-1, 3).copy()
    expect = ycocg_inverse(f)
    zorv_cpp.ycocg_inverse(f)
    assert same_floats(f, expect)


@pytest.mark.parametrize("dtype, top", [(np.uint8, 255), (np.uint16, 65535)])
def test_round_trip_restores_8_and_16_bit_images(rng, dtype, top):
    rgb = rng.integers(0, top, (37, 41, 3), endpoint=True).astype(np.int32)
    rgb[0, :3] = [[0, 0, 0], [top, top, top], [top, 0, top]]
    a = rgb.copy()
    zorv_cpp.ycocg_forward(a)
    f = a.astype(np.float32)
    zorv_cpp.ycocg_inverse(f)
    assert np.array_equal(f, rgb.astype(np.float32))


@pytest.mark.parametrize("shape", [(0, 4, 3), (4, 0, 3), (0, 0, 3)])
def test_forward_empty(shape):
    a = np.zeros(shape, np.int32)
    assert zorv_cpp.ycocg_forward(a) is None


@pytest.mark.parametrize("shape, ndim", [((4, 3), 2), ((3,), 1), ((1, 1, 1, 3), 4)])
def test_forward_dimension_error(shape, ndim):
    with pytest.raises(ValueError, match=f"^array has incorrect number of dimensions: {ndim}; expected 3$"):
        zorv_cpp.ycocg_forward(np.zeros(shape, np.int32))


def test_forward_read_only_int32_is_refused():
    a = np.ones((2, 2, 3), np.int32)
    a.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.ycocg_forward(a)


@pytest.mark.parametrize("make", [
    lambda: [[[255, 0, 0], [0, 255, 0]]],
    lambda: np.array([[[255, 0, 0], [0, 255, 0]]], np.int64),
    lambda: _readonly_int64(),
])
def test_forward_converted_argument_leaves_caller_unchanged(make):
    obj = make()
    before = np.array(obj).copy()
    assert zorv_cpp.ycocg_forward(obj) is None
    assert np.array_equal(np.array(obj), before)


def _readonly_int64():
    a = np.array([[[255, 0, 0]]], np.int64)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("shape", [(2, 2, 2), (2, 2, 4), (1, 1, 1), (1, 5, 0)])
def test_forward_last_extent_must_be_three(shape):
    a = np.arange(np.prod(shape), dtype=np.int32).reshape(shape)
    before = a.copy()
    msg = f"ycocg_forward: expected an array of shape (h, w, 3), got shape {shape}"
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        zorv_cpp.ycocg_forward(a)
    assert np.array_equal(a, before)


@pytest.mark.parametrize("view", [
    lambda b: b[:, ::2],                 # every second pixel
    lambda b: b[::-1],                   # reversed rows
    lambda b: b.transpose(1, 0, 2),      # transposed image
    lambda b: b[:, :, ::-1][:, :, ::-1][1:, 1:],
])
def test_forward_strided_view_is_transformed_in_place(rng, view):
    base = rng.integers(-1000, 1000, (9, 10, 3), dtype=np.int32)
    v = view(base)
    expect_view = ycocg_forward(v)
    outside = base.copy()
    mask = np.ones(base.shape, bool)
    view(mask)[...] = False
    zorv_cpp.ycocg_forward(v)
    assert np.array_equal(v, expect_view)
    assert np.array_equal(base[mask], outside[mask])


def test_forward_transforms_callers_array():
    a = np.array([[[10, 20, 30]]], np.int32)
    zorv_cpp.ycocg_forward(a)
    assert a.tolist() == [[[20, -20, 0]]]


def test_inverse_leaves_incomplete_triple_untouched():
    f = np.array([63, 255, -127, 20, -20, 0, 7.25], np.float32)
    zorv_cpp.ycocg_inverse(f)
    assert f.tolist() == [255, 0, 0, 10, 20, 30, 7.25]


def test_inverse_transforms_callers_array():
    f = np.array([[[63, 255, -127]]], np.float32)
    zorv_cpp.ycocg_inverse(f)
    assert f.tolist() == [[[255, 0, 0]]]


@pytest.mark.parametrize("make, exc, msg", [
    (lambda: b"\0" * 12, TypeError,
     "ycocg_inverse: expected a buffer of float32 items, got format 'B' with item size 1"),
    (lambda: bytearray(12), TypeError,
     "ycocg_inverse: expected a buffer of float32 items, got format 'B' with item size 1"),
    (lambda: np.zeros(6, np.float64), TypeError,
     "ycocg_inverse: expected a buffer of float32 items, got format 'd' with item size 8"),
    (lambda: np.zeros(6, np.int32), TypeError,
     "ycocg_inverse: expected a buffer of float32 items, got format 'i' with item size 4"),
    (lambda: np.zeros(6, ">f4"), TypeError,
     "ycocg_inverse: expected a buffer of float32 items, got format '>f' with item size 4"),
    (lambda: _readonly(np.zeros(6, np.float32)), ValueError, "ycocg_inverse: buffer is not writable"),
    (lambda: np.zeros(12, np.float32)[::2], ValueError, "ycocg_inverse: buffer is not C-contiguous"),
    (lambda: np.zeros((3, 6), np.float32).T, ValueError, "ycocg_inverse: buffer is not C-contiguous"),
    (lambda: np.zeros((4, 6), np.float32)[:, ::2], ValueError, "ycocg_inverse: buffer is not C-contiguous"),
])
def test_inverse_refuses_unusable_buffers(make, exc, msg):
    obj = make()
    before = bytes(memoryview(obj).tobytes())
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        zorv_cpp.ycocg_inverse(obj)
    assert memoryview(obj).tobytes() == before


def _readonly(a):
    a.flags.writeable = False
    return a


def test_inverse_without_buffer_protocol_is_type_error():
    with pytest.raises(TypeError):
        zorv_cpp.ycocg_inverse([1.0, 2.0, 3.0])


@pytest.mark.parametrize("make", [
    lambda: np.zeros(6, np.float32).reshape(2, 1, 3)[:, :, :],
    lambda: np.zeros((2, 3), np.float32)[:1],          # row slice: still contiguous
    lambda: memoryview(bytearray(24)).cast("f"),        # float32 memoryview over a bytearray
    lambda: np.zeros((), np.float32),
])
def test_inverse_accepts_contiguous_float32_buffers(make):
    obj = make()
    assert zorv_cpp.ycocg_inverse(obj) is None


# ---- the exported kernels ycocg_forward_raw and ycocg_inverse_raw through ctypes ----

@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(zorv_cpp.__file__)


def test_colour_kernels_through_ctypes(lib, rng):
    f = lib.ycocg_forward_raw
    f.argtypes, f.restype = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t], None
    i = lib.ycocg_inverse_raw
    i.argtypes, i.restype = [ctypes.c_void_p, ctypes.c_size_t], None
    rgb = rng.integers(-2**31, 2**31, (5, 7, 3), dtype=np.int64).astype(np.int32)
    a, b = rgb.copy(), rgb.copy()
    f(a.ctypes.data, 7, 5)
    zorv_cpp.ycocg_forward(b)
    assert np.array_equal(a, b)
    y = rng.integers(-1000, 1000, 3 * 11 + 2).astype(np.float32)
    c, d = y.copy(), y.copy()
    i(c.ctypes.data, 11)
    zorv_cpp.ycocg_inverse(d)
    assert np.array_equal(c.view(np.uint32), d.view(np.uint32))
    f(None, 0, 0)  # an empty run never touches the pointer
    i(None, 0)


# ---- misaligned buffers ----

@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 9])
def test_issue_reproducers_misaligned_colour(rng, n):
    """Pixel counts that leave 0 to 3 pixels for the leftover loop after the vector steps."""
    x = rand(rng, (1, n, 3), np.int32)
    want = x.copy()
    zorv_cpp.ycocg_forward(want)
    assert run_in_child(lambda v: (zorv_cpp.ycocg_forward(v), v.tobytes())[1], misaligned(x, False)) == want.tobytes()
    f = rng.normal(0, 300, 3 * n + 1).astype(np.float32)
    want = f.copy()
    zorv_cpp.ycocg_inverse(want)
    assert run_in_child(lambda v: (zorv_cpp.ycocg_inverse(v), v.tobytes())[1], misaligned(f, False)) == want.tobytes()


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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
