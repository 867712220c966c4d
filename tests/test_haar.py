"""haar_level and ihaar_level: worked values, shapes, the NumPy reference bit for bit,
strided input, the refusals, and the exported C kernels haar_2d_raw and ihaar_2d_raw
through ctypes; then guard pages and sizes beyond the 32-bit limits (the sections at
the end). Misaligned arguments are test_misaligned.py's."""
import ctypes
import re

import numpy as np
import pytest

from zorv_dev import reference_codec as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import bits, rand, same

F = np.float32


def assert_same(got, want):
    got, want = np.asarray(got), np.asarray(want, F)
    assert got.dtype == F and got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize("block, want", [
    ([[1, 2], [3, 4]], (2.5, -0.5, -1, 0)),
    ([[1e8, 1], [-1e8, 1]], (0.25, -0.25, 5e7, 5e7)),  # sums rounded in bracket order
    ([[10, 20], [50, 60]], (35, -5, -20, 0)),
])
def test_haar_worked_blocks(block, want):
    got = zorv_cpp.haar_level(np.array(block, F)[None, None])
    for g, v in zip(got, want):
        assert_same(g, [[[[v]]]])


@pytest.mark.parametrize("bands, want", [
    ((2.5, -0.5, -1, 0), [[1, 2], [3, 4]]),
    ((1e8, 1, -1e8, 1), [[1, -1], [2e8, 2e8]]),
])
def test_ihaar_worked_blocks(bands, want):
    got = zorv_cpp.ihaar_level(*(np.full((1, 1, 1, 1), v, F) for v in bands))
    assert_same(got, np.array(want, F)[None, None])


@pytest.mark.parametrize("shape, band", [
    ((1, 3, 5, 7), (1, 3, 2, 3)),
    ((2, 1, 1, 8), (2, 1, 0, 4)),
    ((0, 3, 8, 8), (0, 3, 4, 4)),
    ((1, 1, 8, 1), (1, 1, 4, 0)),
    ((1, 1, 0, 0), (1, 1, 0, 0)),
    ((2, 2, 2, 2), (2, 2, 1, 1)),
])
def test_haar_shapes(shape, band, rng):
    b = rng.standard_normal(shape).astype(F)
    out = zorv_cpp.haar_level(b)
    assert isinstance(out, tuple) and len(out) == 4
    for o, r in zip(out, ref.haar(b)):
        assert o.shape == band and o.flags.c_contiguous
        assert_same(o, r)
    assert zorv_cpp.ihaar_level(*out).shape == band[:2] + (2 * band[2], 2 * band[3])


def test_odd_row_and_column_have_no_influence(rng):
    b = rng.standard_normal((1, 3, 5, 7)).astype(F)
    c = b.copy()
    c[:, :, 4, :] = np.nan
    c[:, :, :, 6] = 1e30
    for x, y in zip(zorv_cpp.haar_level(b), zorv_cpp.haar_level(c)):
        assert_same(x, y)


def test_ihaar_shape():
    bands = [np.zeros((2, 1, 2, 3), F)] * 4
    assert zorv_cpp.ihaar_level(*bands).shape == (2, 1, 4, 6)


def special_plane(rng, shape):
    """Random values with extremes, infinities, NaN and signed zeros mixed in."""
    b = (rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 9, shape)).astype(F)
    pick = rng.random(shape)
    b[pick < 0.02] = np.nan
    b[(pick >= 0.02) & (pick < 0.03)] = np.inf
    b[(pick >= 0.03) & (pick < 0.04)] = -0.0
    b[(pick >= 0.04) & (pick < 0.05)] = np.finfo(F).max
    b[(pick >= 0.05) & (pick < 0.06)] = np.finfo(F).tiny / 4  # subnormal
    return b


@pytest.mark.parametrize("shape", [(1, 1, 2, 2), (1, 1, 3, 3), (2, 3, 9, 17), (1, 1, 33, 66), (1, 2, 64, 8),
                                   (3, 1, 1, 9), (1, 1, 20, 2)])
def test_haar_matches_reference(shape, rng):
    b = special_plane(rng, shape)
    for got, want in zip(zorv_cpp.haar_level(b), ref.haar(b)):
        assert_same(got, want)


@pytest.mark.parametrize("shape", [(1, 1, 1, 1), (2, 3, 4, 9), (1, 1, 17, 33), (1, 2, 5, 3), (1, 1, 0, 4)])
def test_ihaar_matches_reference(shape, rng):
    bands = [special_plane(rng, shape) for _ in range(4)]
    assert_same(zorv_cpp.ihaar_level(*bands), ref.ihaar(*bands))


def test_round_trip_is_exact_for_integers_below_2_20(rng):
    b = rng.integers(-(2**20) + 1, 2**20, (2, 3, 18, 34)).astype(F)
    assert_same(zorv_cpp.ihaar_level(*zorv_cpp.haar_level(b)), b)


def test_float64_and_list_input_are_converted(rng):
    b = rng.standard_normal((1, 2, 6, 6))
    for got, want in zip(zorv_cpp.haar_level(b), ref.haar(b.astype(F))):
        assert_same(got, want)
    for got, want in zip(zorv_cpp.haar_level(b.astype(F).tolist()), ref.haar(b.astype(F))):
        assert_same(got, want)


def strided_views(rng):
    base = rng.standard_normal((3, 4, 20, 24)).astype(F)
    return [
        base[::2, 1:3],                               # outer axes strided, planes contiguous
        base[:, :, ::2, :],                           # rows apart
        base[:, :, :, ::2],                           # samples apart
        base.transpose(0, 1, 3, 2),                   # Fortran-ordered planes
        base[::-1, :, ::-1, ::-1],                    # negative strides
        np.broadcast_to(base[:1, :1, :1, :], (2, 2, 6, 24)),  # zero strides, read-only
    ]


def test_haar_strided_input_equals_contiguous_copy(rng):
    for v in strided_views(rng):
        for got, want in zip(zorv_cpp.haar_level(v), zorv_cpp.haar_level(np.ascontiguousarray(v))):
            assert_same(got, want)


def test_ihaar_strided_input_equals_contiguous_copy(rng):
    for v in strided_views(rng):
        n, c, h, w = v.shape
        others = [rng.standard_normal(v.shape).astype(F) for _ in range(3)]
        for k in range(4):
            args = others[:k] + [v] + others[k:]
            assert_same(zorv_cpp.ihaar_level(*args),
                        zorv_cpp.ihaar_level(*(np.ascontiguousarray(a) for a in args)))


def test_input_is_not_modified_and_results_are_new(rng):
    b = rng.standard_normal((1, 1, 4, 4)).astype(F)
    keep = b.copy()
    out = zorv_cpp.haar_level(b)
    assert_same(b, keep)
    assert not any(np.shares_memory(o, b) for o in out)
    back = zorv_cpp.ihaar_level(*out)
    assert not any(np.shares_memory(back, o) for o in out)


@pytest.mark.parametrize("ndim", [0, 1, 2, 3, 5])
def test_haar_dimension_error(ndim):
    with pytest.raises(ValueError, match=re.escape(f"array has incorrect number of dimensions: {ndim}; expected 4")):
        zorv_cpp.haar_level(np.zeros((2,) * ndim, F))


@pytest.mark.parametrize("bad", range(4))
def test_ihaar_dimension_error_names_first_bad_argument(bad):
    args = [np.zeros((1, 1, 2, 2), F) for _ in range(4)]
    args[bad] = np.zeros((2, 2), F)
    if bad < 3:
        args[3] = np.zeros((2, 2, 2), F)  # a later bad argument is not the one reported
    with pytest.raises(ValueError, match=re.escape("array has incorrect number of dimensions: 2; expected 4")):
        zorv_cpp.ihaar_level(*args)


@pytest.mark.parametrize("k, name", [(1, "HL"), (2, "LH"), (3, "HH")])
def test_ihaar_refuses_bands_of_another_shape(k, name):
    args = [np.zeros((1, 3, 2, 4), F) for _ in range(4)]
    args[k] = np.zeros((1, 3, 2, 3), F)
    with pytest.raises(ValueError) as e:
        zorv_cpp.ihaar_level(*args)
    assert str(e.value) == f"ihaar_level: {name} has shape (1, 3, 2, 3), but LL has shape (1, 3, 2, 4)"


def test_haar_refuses_planes_of_2_31_samples():
    b = np.broadcast_to(F(0), (1, 1, 65536, 32768))  # no memory behind it
    with pytest.raises(ValueError) as e:
        zorv_cpp.haar_level(b)
    assert str(e.value) == ("haar_level: planes of 65536x32768 samples are too large: "
                            "height, width and sample count must be below 2^31")
    zorv_cpp.haar_level(np.broadcast_to(F(0), (1, 1, 1, 2**31 - 1)))  # the largest plane passes


def test_ihaar_refuses_output_planes_of_2_31_samples():
    bands = [np.broadcast_to(F(0), (1, 1, 32768, 16384))] * 4
    with pytest.raises(ValueError) as e:
        zorv_cpp.ihaar_level(*bands)
    assert str(e.value) == ("ihaar_level: output planes of 65536x32768 samples are too large: "
                            "height, width and sample count must be below 2^31")


# ---- the exported kernels through ctypes ----

@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(zorv_cpp.__file__)


def ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


@pytest.mark.parametrize("h, w", [(2, 2), (7, 9), (16, 40), (1, 5), (33, 2)])
def test_exported_kernels_match_haar_level(lib, h, w, rng):
    b = special_plane(rng, (h, w))
    bands = [np.full((h // 2, w // 2), 7, F) for _ in range(4)]
    lib.haar_2d_raw(ptr(b), *(ptr(x) for x in bands), ctypes.c_int(h), ctypes.c_int(w))
    for got, want in zip(bands, zorv_cpp.haar_level(b[None, None])):
        assert_same(got[None, None], want)
    out = np.full((2 * (h // 2), 2 * (w // 2)), 7, F)
    lib.ihaar_2d_raw(*(ptr(x) for x in bands), ptr(out), ctypes.c_int(h // 2), ctypes.c_int(w // 2))
    assert_same(out[None, None], zorv_cpp.ihaar_level(*(x[None, None] for x in bands)))


@pytest.mark.parametrize("h, w", [(1, 8), (8, 1), (0, 0), (-4, 4)])
def test_exported_kernels_write_nothing_for_small_sizes(lib, h, w):
    bands = [np.full(8, 7, F) for _ in range(4)]
    lib.haar_2d_raw(ptr(np.zeros(64, F)), *(ptr(x) for x in bands), ctypes.c_int(h), ctypes.c_int(w))
    lib.ihaar_2d_raw(*(ptr(x) for x in bands), ptr(bands[0]), ctypes.c_int(h // 2), ctypes.c_int(w // 2))
    assert all((x == 7).all() for x in bands)


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

HAAR_TOO_LARGE = [(1, 1, 2**16, 2**15), (1, 1, 2**31, 2), (1, 1, 2, 2**31), (3, 2, 2**20, 2**20),
                  (1, 1, 2**32 + 2, 2)]


@pytest.mark.parametrize("shape", HAAR_TOO_LARGE)
def test_haar_level_planes_of_2_31_samples_refused(shape):
    kind, _ = answer(zorv_cpp.haar_level, huge(shape, np.float32))
    assert kind in ("ValueError", "OverflowError")


@pytest.mark.parametrize("shape", [(1, 1, 2**15, 2**14), (1, 1, 2**30, 1), (1, 1, 1, 2**30), (2, 1, 2**16, 2**16)])
def test_ihaar_level_output_planes_of_2_31_samples_refused(shape):
    b = huge(shape, np.float32)
    kind, _ = answer(zorv_cpp.ihaar_level, b, b, b, b)
    assert kind in ("ValueError", "OverflowError")
