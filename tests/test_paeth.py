"""paeth_filter: predictor ties, wrap-around, argument checks, strides and shared memory;
then guard pages and sizes beyond the 32-bit limits (the sections at the end)."""
import itertools
import re

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import rand, same


def i16(values):
    return np.array(values, dtype=np.int16)


def run(arr, a, b, c, out=None):
    arr, a, b, c = (np.asarray(x, np.int16) for x in (arr, a, b, c))
    out = np.zeros(arr.shape, np.int16) if out is None else out
    assert zorv_cpp.paeth_filter(arr, a, b, c, out) is None
    return out


@pytest.mark.parametrize("v, a, b, c, residual", [
    (100, 10, 20, 15, 85),  # p = 15; distances 5, 5, 0: c
    (50, 10, 10, 20, 40),  # p = 0; distances 10, 10, 20: a before b
    (50, 0, 30, 10, 20),  # p = 20; distances 20, 10, 10: b before c
    (50, 30, 0, 10, 20),  # p = 20; distances 10, 20, 10: a before c
    (7, 5, 5, 5, 2),  # all three equal
    (0, 32767, 32767, -32768, -32767),  # p = 98302: prediction 32767
    (-32768, 1, 0, 0, 32767),  # prediction 1: wraps
    (32767, -32768, -32768, -32768, -1),  # prediction -32768: wraps
    (0, -32768, -32768, 32767, 32768 - 65536),  # p = -98303: prediction -32768, residual 32768 wraps
    (0, 32767, -32768, 0, 0),  # p = -1; distances 32768, 32767, 1: c
])
def test_worked_values(v, a, b, c, residual):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    pr = a if pa <= pb and pa <= pc else b if pb <= pc else c
    assert ((v - pr + 32768) % 65536) - 32768 == residual  # the table itself
    assert run([[v]], [[a]], [[b]], [[c]]).tolist() == [[residual]]


EDGE = [-32768, -32767, -16385, -256, -129, -2, -1, 0, 1, 2, 3, 127, 128, 255, 16384, 32766, 32767]


def test_every_combination_of_edge_values():
    a, b, c = (i16(x) for x in zip(*itertools.product(EDGE, repeat=3)))
    n = a.size
    v = i16(np.resize(EDGE, n))
    shape = (n // 17, 17)
    arr, a, b, c = (x.reshape(shape) for x in (v, a, b, c))
    assert np.array_equal(run(arr, a, b, c), ref.paeth(arr, a, b, c))


@pytest.mark.parametrize("low, high", [(-32768, 32768), (-3, 4), (0, 2)])
@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (1, 8), (1, 9), (3, 15), (2, 16), (4, 17), (5, 255),
                                   (2, 256), (3, 257), (2, 600), (40, 33)])
def test_random_planes(rng, low, high, shape):
    planes = [rng.integers(low, high, shape, dtype=np.int16) for _ in range(4)]
    assert np.array_equal(run(*planes), ref.paeth(*planes))


def test_out_gets_exactly_the_plane_and_nothing_else(rng):
    planes = [rng.integers(-32768, 32768, (9, 21), dtype=np.int16) for _ in range(4)]
    big = np.full((11, 25), 1234, np.int16)
    out = big[1:10, 2:23]
    run(*planes, out=out)
    assert np.array_equal(out, ref.paeth(*planes))
    big[1:10, 2:23] = 1234
    assert (big == 1234).all()


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_empty_plane_leaves_out_alone(shape):
    out = np.full(shape, 9, np.int16)
    z = np.zeros(shape, np.int16)
    assert zorv_cpp.paeth_filter(z, z, z, z, out) is None
    assert (out == 9).all()


def test_converted_out_leaves_caller_unchanged():
    out = np.full((2, 2), 5, np.int32)
    z = np.ones((2, 2), np.int16)
    assert zorv_cpp.paeth_filter(z, z, z, z, out) is None
    assert (out == 5).all()


def test_inputs_of_other_dtypes_are_cast():
    out = np.zeros((1, 1), np.int16)
    zorv_cpp.paeth_filter([[100]], np.array([[10]], np.int64), [[20.0]], [[15]], out)
    assert out.tolist() == [[85]]


Z2 = np.zeros((2, 3), np.int16)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("args, msg", [
    ((i16([1, 2]), Z2, Z2, Z2, Z2.copy()), "array has incorrect number of dimensions: 1; expected 2"),
    ((Z2, np.zeros((2, 3, 1), np.int16), Z2, Z2, Z2.copy()),
     "array has incorrect number of dimensions: 3; expected 2"),
    ((Z2, Z2, np.int16(4), Z2, Z2.copy()), "array has incorrect number of dimensions: 0; expected 2"),
    ((Z2, Z2, Z2, i16([1]), Z2.copy()), "array has incorrect number of dimensions: 1; expected 2"),
    ((Z2, Z2, Z2, Z2, np.zeros(6, np.int16)), "array has incorrect number of dimensions: 1; expected 2"),
    ((Z2, Z2, Z2, Z2, read_only(Z2)), "array is not writeable"),
    # The inputs' views come first.
    ((Z2, i16([1]), Z2, Z2, read_only(Z2)), "array has incorrect number of dimensions: 1; expected 2"),
    ((i16([1]), np.zeros((1, 1, 1), np.int16), Z2, Z2, Z2.copy()),
     "array has incorrect number of dimensions: 1; expected 2"),
    ((Z2, Z2, Z2, Z2, read_only(np.zeros((3,), np.int16))), "array has incorrect number of dimensions: 1; expected 2"),
    # Shapes must match arr's.
    ((Z2, np.zeros((2, 4), np.int16), Z2, Z2, Z2.copy()), "paeth_filter: left has shape (2, 4) but arr has shape (2, 3)"),
    ((Z2, Z2, np.zeros((3, 3), np.int16), Z2, Z2.copy()), "paeth_filter: above has shape (3, 3) but arr has shape (2, 3)"),
    ((Z2, Z2, Z2, np.zeros((0, 3), np.int16), Z2.copy()),
     "paeth_filter: above_left has shape (0, 3) but arr has shape (2, 3)"),
    ((Z2, Z2, Z2, Z2, np.zeros((2, 2), np.int16)), "paeth_filter: out has shape (2, 2) but arr has shape (2, 3)"),
    ((np.zeros((0, 3), np.int16), Z2, Z2, Z2, Z2.copy()), "paeth_filter: left has shape (2, 3) but arr has shape (0, 3)"),
    ((Z2, Z2, Z2, Z2, read_only(np.zeros((2, 2), np.int16))), "array is not writeable"),
])
def test_argument_errors_leave_out_untouched(args, msg):
    out = args[4]
    before = out.copy()
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        zorv_cpp.paeth_filter(*args)
    assert np.array_equal(out, before)


STRIDED = [
    lambda a: a[:, ::2],
    lambda a: a[::3, :],
    lambda a: a[::-1, ::-2],
    lambda a: a.T,
    lambda a: np.asfortranarray(a),
    lambda a: a[5:, 3:-3],
]


@pytest.mark.parametrize("view", STRIDED)
@pytest.mark.parametrize("which", range(5))
def test_strided_planes_match_contiguous_copies(rng, view, which):
    bases = [rng.integers(-32768, 32768, (48, 40), dtype=np.int16) for _ in range(5)]
    planes = [view(b) if i == which else np.ascontiguousarray(view(b)) for i, b in enumerate(bases)]
    expected = ref.paeth(*[np.ascontiguousarray(p) for p in planes[:4]])
    out_base = bases[4]
    before = out_base.copy()
    zorv_cpp.paeth_filter(*planes)
    assert np.array_equal(planes[4], expected)
    if which == 4:  # the base outside the view is untouched
        mask = np.ones(out_base.shape, bool)
        view(mask)[...] = False
        assert np.array_equal(out_base[mask], before[mask])


@pytest.mark.parametrize("first", [0, 1])  # with 1, each plane's last sample ends its allocation
@pytest.mark.parametrize("w", [1, 7, 8, 9, 16, 300])
def test_all_planes_strided(rng, first, w):
    wide = [rng.integers(-32768, 32768, (33, 2 * w), dtype=np.int16) for _ in range(5)]
    views = [x[:, first::2] for x in wide]
    expected = ref.paeth(*views[:4])
    zorv_cpp.paeth_filter(*views)
    assert np.array_equal(views[4], expected)


def test_unaligned_planes(rng):
    planes = []
    for _ in range(5):
        p = np.frombuffer(bytearray(2 * 7 * 45 + 1), np.int16, offset=1).reshape(7, 45)
        p[...] = rng.integers(-32768, 32768, (7, 45))
        planes.append(p)
    assert not planes[4].flags.aligned
    expected = ref.paeth(*planes[:4])
    zorv_cpp.paeth_filter(*planes)
    assert np.array_equal(planes[4], expected)


@pytest.mark.parametrize("which", range(4))
@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[:, ::2], lambda a: a[::-1, ::-3], lambda a: a.T])
def test_in_place_over_an_input(rng, which, view):
    planes = [view(rng.integers(-32768, 32768, (20, 270), dtype=np.int16)) for _ in range(4)]
    expected = ref.paeth(*planes)
    zorv_cpp.paeth_filter(*planes, planes[which])
    assert np.array_equal(planes[which], expected)


def test_in_place_with_aliased_columns_is_sequential(rng):
    # Every column of a row is the same int16: each residual is the next sample.
    def planes(buf):
        arr = as_strided(buf[:3], shape=(3, 20), strides=(2, 0))
        return arr, buf[3:63].reshape(3, 20), buf[63:123].reshape(3, 20), buf[123:183].reshape(3, 20), arr

    buf = rng.integers(-32768, 32768, 183, dtype=np.int16)
    model = buf.copy()
    ref.paeth_sequential(*planes(model))
    zorv_cpp.paeth_filter(*planes(buf))
    assert np.array_equal(buf, model)


@pytest.mark.parametrize("make", [
    # left(y, x) is out(y, x - 1): each residual feeds the next prediction.
    lambda x: (x[1:, 1:], x[1:, :-1], x[:-1, 1:], x[:-1, :-1], x[1:, 1:]),
    lambda x: (x[:-1, :-1].copy(), x[1:, :-1], x[:-1, 1:], x[:-1, :-1], x[1:, 1:]),
    # out runs backwards over above.
    lambda x: (x[:8, :12].copy(), x[:8, :12].copy(), x[:8, :12], x[8:, :12].copy(), x[:8, 11::-1]),
])
def test_out_sharing_memory_with_inputs_is_sequential(rng, make):
    x = rng.integers(-32768, 32768, (16, 24), dtype=np.int16)
    model = x.copy()
    margs = make(model)
    ref.paeth_sequential(*margs)
    zorv_cpp.paeth_filter(*make(x))
    assert np.array_equal(x, model)


def test_paeth_issue_reproducer():
    """int16 elements one byte apart, out the input itself: each residual lands on
    the next element's low byte before that element is read."""
    buf = np.arange(1, 41, dtype=np.uint8)
    v = as_strided(buf.view(np.int16), (1, 8), (40, 1))
    one = np.full((1, 8), 257, np.int16)
    zorv_cpp.paeth_filter(v, one, one, one, v)
    assert buf[:10].tolist() == [0, 0, 1, 2, 3, 4, 5, 6, 8, 10]


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

def test_paeth_filter_huge_neighbour_plane_refused():
    arr = np.zeros((3, 5), np.int16)
    out = np.zeros((3, 5), np.int16)
    kind, _ = answer(zorv_cpp.paeth_filter, arr, huge((2**31, 2**30), np.int16), arr, arr, out)
    assert kind == "ValueError"
