"""calculate_frame_diff: the module function and its exported kernel calculate_frame_diff_raw through ctypes;
then guard pages and sizes beyond the 32-bit limits (the sections at the end)."""
import ctypes
import re

import numpy as np
import pytest

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import bits, rand, same

LIB = ctypes.CDLL(zorv_cpp.__file__)
# calculate_frame_diff_raw(unsigned char const*, unsigned char const*, float*, unsigned long)
FRAME_DIFF_RAW = getattr(LIB, "_Z24calculate_frame_diff_rawPKhS0_Pfm")
FRAME_DIFF_RAW.restype = None
FRAME_DIFF_RAW.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]

# Around the 16- and 64-byte steps of the vector loops.
SIZES = [0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099, 65537]


def u8(values):
    return np.array(values, dtype=np.uint8)


def test_frame_diff_worked_example():
    d = np.full(4, 7.0, np.float32)
    assert zorv_cpp.calculate_frame_diff(u8([10, 200, 0, 255]), u8([20, 100, 255, 0]), d) is None
    assert d.tolist() == [10.0, -100.0, 255.0, -255.0]


def test_frame_diff_equal_frames_give_positive_zero(rng):
    p = rng.integers(0, 256, 1000, dtype=np.uint8)
    d = np.full(1000, -1.0, np.float32)
    zorv_cpp.calculate_frame_diff(p, p.copy(), d)
    assert not bits(d).any()  # +0.0 everywhere, no -0.0
    zorv_cpp.calculate_frame_diff(p, p, d)
    assert not bits(d).any()


def test_frame_diff_every_difference():
    p, c = (x.ravel().astype(np.uint8) for x in np.meshgrid(np.arange(256), np.arange(256)))
    d = np.empty(p.size, np.float32)
    zorv_cpp.calculate_frame_diff(p, c, d)
    assert np.array_equal(bits(d), bits(ref.frame_diff(p, c)))
    assert set(d.astype(np.int64).tolist()) == set(range(-255, 256))


def test_frame_diff_longer_output_keeps_the_rest():
    d = np.full(6, 9.5, np.float32)
    zorv_cpp.calculate_frame_diff(u8([1, 2, 3]), u8([4, 4, 4]), d)
    assert d.tolist() == [3.0, 2.0, 1.0, 9.5, 9.5, 9.5]


def test_frame_diff_pairs_flat_positions(rng):
    p = rng.integers(0, 256, (2, 3), dtype=np.uint8)
    c = rng.integers(0, 256, 6, dtype=np.uint8)
    d = np.zeros(6, np.float32)
    zorv_cpp.calculate_frame_diff(p, c, d)
    for r in range(2):
        for k in range(3):
            assert d[3 * r + k] == float(c[3 * r + k]) - float(p[r, k])


def test_frame_diff_converted_output_leaves_caller_unchanged():
    d = np.full(3, 5.0, np.float64)
    zorv_cpp.calculate_frame_diff(u8([1, 2, 3]), u8([3, 2, 1]), d)
    assert d.tolist() == [5.0, 5.0, 5.0]


def test_frame_diff_read_only_output():
    d = np.full(3, 5.0, np.float32)
    d.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.calculate_frame_diff(u8([1, 2, 3]), u8([3, 2, 1]), d)
    assert d.tolist() == [5.0, 5.0, 5.0]


@pytest.mark.parametrize("n_c, n_d, msg", [
    (2, 3, "calculate_frame_diff: c holds 2 elements, fewer than the 3 of p"),
    (3, 2, "calculate_frame_diff: d holds 2 elements, fewer than the 3 of p"),
    (0, 0, "calculate_frame_diff: c holds 0 elements, fewer than the 3 of p"),  # c is checked first
])
def test_frame_diff_short_arguments_are_refused(n_c, n_d, msg):
    d = np.full(n_d, 5.0, np.float32)
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        zorv_cpp.calculate_frame_diff(u8([1, 2, 3]), np.ones(n_c, np.uint8), d)
    assert (d == 5.0).all()


def test_frame_diff_read_only_checked_before_lengths():
    d = np.zeros(1, np.float32)
    d.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.calculate_frame_diff(u8([1, 2, 3]), u8([1]), d)


@pytest.mark.parametrize("size", SIZES)
def test_frame_diff_random(rng, size):
    p = rng.integers(0, 256, size, dtype=np.uint8)
    c = rng.integers(0, 256, size, dtype=np.uint8)
    buf = np.zeros(4 * size + 4, np.uint8)
    for d in (np.empty(size, np.float32), buf[1:1 + 4 * size].view(np.float32)):  # aligned, then not
        zorv_cpp.calculate_frame_diff(p, c, d)
        assert np.array_equal(bits(d), bits(ref.frame_diff(p, c)))


@pytest.mark.parametrize("vp, vc, vd", [
    (lambda a: a[::2], lambda a: a[1::2], lambda a: a[::2]),
    (lambda a: a.reshape(20, 30).T, lambda a: a.reshape(20, 30).T, lambda a: a.reshape(20, 30).T),
    (lambda a: a.reshape(20, 30)[:, ::3], lambda a: a[:200], lambda a: a[::-3]),
    (lambda a: a[:300], lambda a: a[:300], lambda a: a.reshape(20, 30)[::-1, ::2]),
])
def test_frame_diff_strided_views(rng, vp, vc, vd):
    p = vp(rng.integers(0, 256, 600, dtype=np.uint8))
    c = vc(rng.integers(0, 256, 600, dtype=np.uint8))
    base_d = rng.standard_normal(600).astype(np.float32)
    before = base_d.copy()
    d = vd(base_d)
    zorv_cpp.calculate_frame_diff(p, c, d)
    expected = ref.frame_diff(np.ascontiguousarray(p), np.ascontiguousarray(c))
    # Base positions of d's first p.size elements in row-major order.
    written = np.ascontiguousarray(vd(np.arange(600))).reshape(-1)[: p.size]
    assert np.array_equal(bits(base_d[written]), bits(expected))
    rest = np.ones(600, bool)
    rest[written] = False
    assert np.array_equal(bits(base_d[rest]), bits(before[rest]))


@pytest.mark.parametrize("d_offset", [0, 1, 3, 4, 8, 13, 16, 40])
def test_frame_diff_output_sharing_input_memory_is_sequential(rng, d_offset):
    # One byte buffer: p and c as windows of it, d as float32 over a window that overlaps them.
    buf = rng.integers(0, 256, 160, dtype=np.uint8)
    n = 24
    model = buf.copy()

    def args(b):
        return b[8:8 + n], b[20:20 + n], b[d_offset:d_offset + 4 * n].view(np.float32)

    ref.frame_diff_sequential(*args(model))
    zorv_cpp.calculate_frame_diff(*args(buf))
    assert np.array_equal(buf, model)


@pytest.mark.parametrize("size", SIZES)
def test_frame_diff_raw_through_ctypes(rng, size):
    p = rng.integers(0, 256, size, dtype=np.uint8)
    c = rng.integers(0, 256, size, dtype=np.uint8)
    d1, d2 = np.full(size + 1, 3.0, np.float32), np.full(size + 1, 3.0, np.float32)
    FRAME_DIFF_RAW(p.ctypes.data, c.ctypes.data, d1.ctypes.data, size)
    zorv_cpp.calculate_frame_diff(p, c, d2)
    assert np.array_equal(bits(d1), bits(d2)) and d1[-1] == 3.0


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

def test_calculate_frame_diff_huge_current_frame_reads_only_what_is_needed():
    def diff():
        d = np.zeros(16, np.float32)
        zorv_cpp.calculate_frame_diff(np.arange(16, dtype=np.uint8), huge((2**40,), np.uint8, 20), d)
        return d
    outcome = answer(diff)
    if outcome[0] == "ok":
        assert outcome[1].tolist() == [20.0 - k for k in range(16)]
    else:
        assert outcome[0] == "ValueError"
