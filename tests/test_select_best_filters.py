"""select_best_filters: costs, ties, argument checks, strided and random planes; then
guard pages and sizes beyond the 32-bit limits (the sections at the end)."""
import re

import numpy as np
import pytest

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import rand, same

sbf = zorv_cpp.select_best_filters


def i16(values):
    return np.array(values, dtype=np.int16)


def test_worked_example():
    best = sbf(i16([[300, -1]]), i16([[0, 128]]), i16([[255, 255]]), i16([[-256, 1]]))  # costs 45, 128, 2, 1
    assert best.dtype == np.uint8 and best.tolist() == [3]


@pytest.mark.parametrize("v, cost", [
    (0, 0), (1, 1), (-1, 1), (127, 127), (128, 128), (-128, 128), (129, 127), (200, 56), (255, 1),
    (256, 0), (-256, 0), (257, 1), (300, 44), (-300, 44), (384, 128), (32767, 1), (-32768, 0), (-32767, 1),
])
def test_cost_of_one_residual(v, cost):
    # r0 = [v] against r1 = [cost]: a tie, so 0; against r1 = [cost - 1]: r1 is cheaper.
    high = i16([[128]])
    assert sbf(i16([[v]]), i16([[cost]]), high, high).tolist() == [0]
    if cost:
        assert sbf(i16([[v]]), i16([[cost - 1]]), high, high).tolist() == [1]
    else:
        assert sbf(i16([[1]]), i16([[v]]), high, high).tolist() == [1]


@pytest.mark.parametrize("costs, best", [
    ((1, 1, 2, 1), 0), ((5, 3, 3, 4), 1), ((7, 7, 7, 7), 0), ((0, 0, 0, 0), 0), ((4, 4, 3, 3), 2),
    ((9, 8, 7, 6), 3), ((2, 1, 2, 1), 1), ((128, 128, 128, 127), 3),
])
def test_ties_go_to_the_lowest_index(costs, best):
    # Each row cost built from two residuals whose costs add up to it.
    planes = [i16([[c // 2, -(c - c // 2)]]) for c in costs]
    assert sbf(*planes).tolist() == [best]


def test_multiples_of_256_cost_nothing():
    assert sbf(i16([[256, -256, 512, -32768]]), i16([[0, 0, 0, 0]]), i16([[1, 0, 0, 0]]),
               i16([[0, 0, 0, 1]])).tolist() == [0]
    assert sbf(i16([[1, 0]]), i16([[256, -256]]), i16([[1, 0]]), i16([[0, 1]])).tolist() == [1]


def test_rows_are_independent():
    r0 = i16([[5, 5], [0, 0], [9, 9]])
    r1 = i16([[1, 1], [1, 1], [9, 9]])
    r2 = i16([[9, 9], [9, 9], [0, 1]])
    r3 = i16([[1, 1], [2, 2], [9, 9]])
    assert sbf(r0, r1, r2, r3).tolist() == [1, 0, 2]


def test_result_type_and_length():
    planes = [np.zeros((5, 7), np.int64) for _ in range(4)]  # cast to int16
    best = sbf(*planes)
    assert isinstance(best, np.ndarray) and best.dtype == np.uint8 and best.shape == (5,)
    assert best.flags.c_contiguous and best.flags.writeable


Z = np.zeros((2, 3), np.int16)


@pytest.mark.parametrize("args, exc, msg", [
    ((np.int16(1), Z, Z, Z), IndexError, "invalid axis: 0 (ndim = 0)"),
    ((i16([1, 2]), Z, Z, Z), IndexError, "invalid axis: 1 (ndim = 1)"),
    ((i16([1, 2]), np.int16(3), Z, Z), IndexError, "invalid axis: 1 (ndim = 1)"),  # r0 first
    ((Z, i16([1, 2]), Z, Z), IndexError, "too many indices for an array: 2 (ndim = 1)"),
    ((Z, Z, np.int16(3), Z), IndexError, "too many indices for an array: 2 (ndim = 0)"),
    ((Z, Z, Z, i16([1])), IndexError, "too many indices for an array: 2 (ndim = 1)"),
    ((np.zeros((0, 3), np.int16),) * 4, IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ((np.zeros((3, 0), np.int16),) * 4, IndexError, "index 0 is out of bounds for axis 1 with size 0"),
    ((Z, Z, Z, np.zeros((0, 3), np.int16)), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ((Z, np.zeros((2, 0), np.int16), Z, Z), IndexError, "index 0 is out of bounds for axis 1 with size 0"),
    ((np.zeros((0, 0), np.int16), i16([1]), Z, Z), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    # Shapes must match r0's.
    ((Z, np.zeros((2, 4), np.int16), Z, Z), ValueError,
     "select_best_filters: r1 has shape (2, 4) but r0 has shape (2, 3)"),
    ((Z, Z, np.zeros((3, 3), np.int16), Z), ValueError,
     "select_best_filters: r2 has shape (3, 3) but r0 has shape (2, 3)"),
    ((Z, Z, Z, np.zeros((2, 3, 1), np.int16)), ValueError,
     "select_best_filters: r3 has shape (2, 3, 1) but r0 has shape (2, 3)"),
    ((np.zeros((2, 3, 0), np.int16),) * 4, ValueError,
     "select_best_filters: r0 of shape (2, 3, 0) holds 0 residuals, fewer than the 6 of its first two axes"),
])
def test_argument_errors(args, exc, msg):
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        sbf(*args)


@pytest.mark.parametrize("shape", [(2**31, 1), (1, 2**31), (2**40, 3), (3, 2**40)])
def test_extents_beyond_32_bits_overflow(shape):
    with pytest.raises(OverflowError, match="^filter input is too large$"):
        sbf(huge(shape, np.int16), Z, Z, Z)
    # Before the checks of the other arrays.
    with pytest.raises(OverflowError, match="^filter input is too large$"):
        sbf(huge(shape, np.int16), i16([1]), np.int16(0), Z)


def test_h_overflow_comes_before_the_axis_1_check():
    with pytest.raises(OverflowError, match="^filter input is too large$"):
        sbf(huge((2**31,), np.int16), Z, Z, Z)


@pytest.mark.parametrize("shape", [(1, 1), (1, 15), (1, 16), (1, 17), (3, 17), (7, 15), (5, 16), (4, 33),
                                   (2, 31), (9, 64), (64, 100), (2, 1000), (300, 3)])
@pytest.mark.parametrize("kind", ["laplace", "full", "ties"])
def test_random_planes(rng, shape, kind):
    if kind == "laplace":
        planes = [np.clip(rng.laplace(0, s, shape), -32768, 32767).astype(np.int16) for s in (3, 6, 12, 40)]
    elif kind == "full":
        planes = [rng.integers(-32768, 32768, shape, dtype=np.int16) for _ in range(4)]
    else:  # few distinct costs: many equal row sums
        planes = [rng.choice(i16([0, 1, 255, 256, -1, -256, 128]), shape) for _ in range(4)]
    assert np.array_equal(sbf(*planes), ref.select_best_filters(*planes))


def test_equal_planes_choose_zero(rng):
    r = rng.integers(-32768, 32768, (50, 37), dtype=np.int16)
    assert not sbf(r, r, r.copy(), r).any()


@pytest.mark.parametrize("view", [
    lambda a: a.T,
    lambda a: a[::2, ::3],
    lambda a: a[::-1, :],
    lambda a: a[:, ::-1],
    lambda a: a[3:40, 5:],
    lambda a: np.asfortranarray(a),
])
def test_strided_planes_read_as_their_contiguous_copies(rng, view):
    planes = [view(rng.integers(-300, 300, (60, 60), dtype=np.int16)) for _ in range(4)]
    copies = [np.ascontiguousarray(p) for p in planes]
    assert np.array_equal(sbf(*planes), sbf(*copies))
    assert np.array_equal(sbf(*planes), ref.select_best_filters(*copies))


def test_mixed_contiguous_and_strided(rng):
    planes = [rng.integers(-300, 300, (33, 47), dtype=np.int16) for _ in range(4)]
    wide = np.zeros((33, 94), np.int16)
    wide[:, ::2] = planes[3]
    mixed = [planes[0], np.asfortranarray(planes[1]), planes[2][::-1].copy()[::-1], wide[:, ::2]]
    assert np.array_equal(sbf(*mixed), ref.select_best_filters(*planes))


def test_unaligned_planes(rng):
    planes = []
    for _ in range(4):
        buf = bytearray(2 * 23 * 41 + 1)
        p = np.frombuffer(buf, np.int16, offset=1).reshape(23, 41)
        p[...] = rng.integers(-32768, 32768, (23, 41))
        planes.append(p)
    assert not planes[0].flags.aligned
    assert np.array_equal(sbf(*planes), ref.select_best_filters(*planes))


def test_extra_axes_read_as_flat_runs(rng):
    # Three-axis planes of one shape: h, w from the first two axes, the first h*w values in row-major order.
    planes = [rng.integers(-300, 300, (4, 5, 3), dtype=np.int16) for _ in range(4)]
    assert np.array_equal(sbf(*planes), ref.select_best_filters(*planes))
    transposed = [np.ascontiguousarray(p.transpose(2, 0, 1)).transpose(1, 2, 0) for p in planes]
    assert np.array_equal(sbf(*transposed), ref.select_best_filters(*planes))


def test_inputs_are_not_written(rng):
    planes = [rng.integers(-32768, 32768, (8, 19), dtype=np.int16) for _ in range(4)]
    before = [p.copy() for p in planes]
    sbf(*planes)
    assert all(np.array_equal(p, b) for p, b in zip(planes, before))


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

@pytest.mark.parametrize("shape", [(2**31, 1), (1, 2**31), (2**32 + 5, 3), (3, 2**40), (2**31, 2**30)])
def test_select_best_filters_too_large(shape):
    r = huge(shape, np.int16)
    assert answer(zorv_cpp.select_best_filters, r, r, r, r) == ("OverflowError", "filter input is too large")


def test_select_best_filters_too_large_before_other_planes_are_looked_at():
    r0 = huge((2**31, 2), np.int16)
    small = np.zeros((1, 1), np.int16)
    assert answer(zorv_cpp.select_best_filters, r0, small, small[0], small) == \
        ("OverflowError", "filter input is too large")
