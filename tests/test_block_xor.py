"""block_xor: the module function and its exported kernel block_xor_raw through ctypes;
then guard pages and sizes beyond the 32-bit limits (the sections at the end)."""
import ctypes
import re

import numpy as np
import pytest

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import rand, same

LIB = ctypes.CDLL(zorv_cpp.__file__)
LIB.block_xor_raw.restype = None
LIB.block_xor_raw.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]

# Around the 16- and 64-byte steps of the vector loops.
SIZES = [0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099, 65537]


def u8(values):
    return np.array(values, dtype=np.uint8)


def test_xor_worked_example_and_restore():
    t, s = u8([0x0F, 0xF0, 0xFF]), u8([0xFF, 0xFF, 0x0F])
    assert zorv_cpp.block_xor(t, s) is None
    assert t.tolist() == [0xF0, 0x0F, 0xF0]
    zorv_cpp.block_xor(t, s)
    assert t.tolist() == [0x0F, 0xF0, 0xFF]
    assert s.tolist() == [0xFF, 0xFF, 0x0F]


@pytest.mark.parametrize("size", SIZES)
def test_xor_twice_restores_and_same_array_zeroes(rng, size):
    t0 = rng.integers(0, 256, size, dtype=np.uint8)
    s = rng.integers(0, 256, size, dtype=np.uint8)
    t = t0.copy()
    zorv_cpp.block_xor(t, s)
    assert np.array_equal(t, t0 ^ s)
    zorv_cpp.block_xor(t, s)
    assert np.array_equal(t, t0)
    zorv_cpp.block_xor(t, t)
    assert not t.any()


def test_xor_longer_source_uses_its_first_bytes():
    t, s = u8([1, 2, 3]), u8([7, 7, 7, 9, 9])
    zorv_cpp.block_xor(t, s)
    assert t.tolist() == [6, 5, 4]
    assert s.tolist() == [7, 7, 7, 9, 9]


@pytest.mark.parametrize("s", [u8([]), u8([1, 2, 3]), np.zeros((2, 0), np.uint8)])
def test_xor_empty_target_changes_nothing(s):
    t = u8([])
    before = s.copy()
    zorv_cpp.block_xor(t, s)
    assert t.size == 0 and np.array_equal(s, before)


def test_xor_pairs_flat_positions():
    t = np.arange(6, dtype=np.uint8).reshape(2, 3)
    s = u8([1, 2, 4, 8, 16, 32])
    zorv_cpp.block_xor(t, s)
    assert t.tolist() == [[0 ^ 1, 1 ^ 2, 2 ^ 4], [3 ^ 8, 4 ^ 16, 5 ^ 32]]


def test_xor_read_only_target():
    t, s = u8([1, 2, 3]), u8([1, 1, 1])
    t.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.block_xor(t, s)
    assert t.tolist() == [1, 2, 3]


def test_xor_converted_target_leaves_caller_unchanged():
    t = np.array([1, 2, 3], np.int32)
    zorv_cpp.block_xor(t, u8([255, 255, 255]))
    assert t.tolist() == [1, 2, 3]
    lst = [1, 2, 3]
    zorv_cpp.block_xor(lst, u8([1, 1, 1]))
    assert lst == [1, 2, 3]


@pytest.mark.parametrize("t_shape, s_shape", [((3,), (2,)), ((2, 3), (5,)), ((4,), (0,)), ((), (0,))])
def test_xor_short_source_is_refused(t_shape, s_shape):
    t = np.full(t_shape, 5, np.uint8)
    s = np.ones(s_shape, np.uint8)
    msg = f"block_xor: s holds {s.size} elements, fewer than the {t.size} of t"
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        zorv_cpp.block_xor(t, s)
    assert (t == 5).all()


def test_xor_read_only_checked_before_source_length():
    t = u8([1, 2, 3])
    t.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        zorv_cpp.block_xor(t, u8([1]))


@pytest.mark.parametrize("offset", [1, 2, 3, 15, 16, 17, 31, 40, 99])
@pytest.mark.parametrize("target_first", [True, False])
def test_xor_overlapping_blocks_are_sequential(rng, offset, target_first):
    buf = rng.integers(0, 256, 160, dtype=np.uint8)
    n = 160 - offset
    lo, hi = buf[:n], buf[offset:offset + n]
    t, s = (lo, hi) if target_first else (hi, lo)
    model = buf.copy()
    mt, ms = (model[:n], model[offset:]) if target_first else (model[offset:], model[:n])
    ref.xor_sequential(mt, ms)
    zorv_cpp.block_xor(t, s)
    assert np.array_equal(buf, model)


@pytest.mark.parametrize("view_t, view_s", [
    (lambda a: a[::2], lambda a: a[: a.size // 2]),
    (lambda a: a[: a.size // 2], lambda a: a[::-2]),
    (lambda a: a.reshape(20, 30).T, lambda a: a.reshape(20, 30).T),  # both Fortran order
    (lambda a: a.reshape(20, 30)[:, ::3], lambda a: a.reshape(20, 30)[::2, :]),
    (lambda a: a.reshape(20, 30)[::-1, 1::2], lambda a: a[:300]),
])
def test_xor_strided_views(rng, view_t, view_s):
    base_t = rng.integers(0, 256, 600, dtype=np.uint8)
    base_s = rng.integers(0, 256, 600, dtype=np.uint8)
    before = base_t.copy()
    t, s = view_t(base_t), view_s(base_s)
    expected = ref.block_xor(np.ascontiguousarray(t), np.ascontiguousarray(s))
    zorv_cpp.block_xor(t, s)
    assert np.array_equal(t, expected)
    outside = np.ones(600, bool)
    view_t(outside)[...] = False
    assert np.array_equal(base_t[outside], before[outside])


def test_xor_strided_views_sharing_memory_are_sequential(rng):
    buf = rng.integers(0, 256, 101, dtype=np.uint8)
    model = buf.copy()
    # s_i is t_(i-1): each step reads the byte that the step before wrote.
    ref.xor_sequential(model[2::2], model[0::2])
    zorv_cpp.block_xor(buf[2::2], buf[0::2])
    assert np.array_equal(buf, model)
    # The same strided view as both: zeros.
    zorv_cpp.block_xor(buf[::3], buf[::3])
    assert not buf[::3].any()


@pytest.mark.parametrize("size", SIZES)
def test_xor_raw_through_ctypes(rng, size):
    t = rng.integers(0, 256, size, dtype=np.uint8)
    s = rng.integers(0, 256, size, dtype=np.uint8)
    t2 = t.copy()
    LIB.block_xor_raw(t.ctypes.data, s.ctypes.data, size)
    zorv_cpp.block_xor(t2, s)
    assert np.array_equal(t, t2)


@pytest.mark.parametrize("offset", [-17, -16, -1, 0, 1, 5, 16, 33])
def test_xor_raw_overlap_through_ctypes(rng, offset):
    buf = rng.integers(0, 256, 200, dtype=np.uint8)
    model = buf.copy()
    t0, s0, n = (50 + offset, 50, 100)
    ref.xor_sequential(model[t0:t0 + n], model[s0:s0 + n])
    LIB.block_xor_raw(buf.ctypes.data + t0, buf.ctypes.data + s0, n)
    assert np.array_equal(buf, model)


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

def test_block_xor_huge_source_reads_only_what_the_target_needs():
    """Only the first t.size bytes of s take part: a zero-copy source of 2^40 bytes gives
    the XOR (or a clear refusal of its strides), never a copy of the whole source."""
    def xor():
        t = np.arange(16, dtype=np.uint8)
        zorv_cpp.block_xor(t, huge((2**40,), np.uint8, 0xFF))
        return t
    outcome = answer(xor)
    if outcome[0] == "ok":
        assert outcome[1].tolist() == [255 - k for k in range(16)]
    else:
        assert outcome[0] == "ValueError"
