"""Checksum, block XOR and frame difference: module functions and exported kernels."""
import ctypes
import re

import numpy as np
import pytest

import reference_lossless as ref
import zorv_cpp
from helpers import bits

LIB = ctypes.CDLL(zorv_cpp.__file__)
LIB.calculate_checksum_raw.restype = ctypes.c_uint32
LIB.calculate_checksum_raw.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
LIB.block_xor_raw.restype = None
LIB.block_xor_raw.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
# calculate_frame_diff_raw(unsigned char const*, unsigned char const*, float*, unsigned long)
FRAME_DIFF_RAW = getattr(LIB, "_Z24calculate_frame_diff_rawPKhS0_Pfm")
FRAME_DIFF_RAW.restype = None
FRAME_DIFF_RAW.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]

# Around the 16- and 64-byte steps of the vector loops.
SIZES = [0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099, 65537]


def u8(values):
    return np.array(values, dtype=np.uint8)


# ---------------------------------------------------------------- checksum


@pytest.mark.parametrize("data, expected", [
    (b"", 0),
    (b"abc", 294),
    (bytes(range(256)), 32640),
    (b"\xff", 255),
])
def test_checksum_worked_values(data, expected):
    assert zorv_cpp.calculate_checksum(np.frombuffer(data, np.uint8)) == expected


@pytest.mark.parametrize("count, expected", [
    (16843008, 4294967040),  # 255 * count, below the modulus
    (16843009, 0),  # 255 * 16843009 = 2^32 - 1
    (16843010, 255),
])
def test_checksum_reduction(count, expected):
    d = np.full(count, 255, np.uint8)
    assert zorv_cpp.calculate_checksum(d) == expected
    # The same bytes walked through a zero stride.
    assert zorv_cpp.calculate_checksum(np.broadcast_to(np.uint8(255), (count,))) == expected


def test_checksum_shape_and_order_do_not_matter(rng):
    flat = rng.integers(0, 256, 6, dtype=np.uint8)
    expected = int(flat.astype(np.int64).sum())
    assert zorv_cpp.calculate_checksum(flat.reshape(2, 3)) == expected
    assert zorv_cpp.calculate_checksum(flat) == expected
    assert zorv_cpp.calculate_checksum(rng.permutation(flat)) == expected


def test_checksum_zero_dimensional():
    assert zorv_cpp.calculate_checksum(np.array(200, np.uint8)) == 200


def test_checksum_returns_int():
    r = zorv_cpp.calculate_checksum(u8([1, 2]))
    assert type(r) is int and r == 3


@pytest.mark.parametrize("size", SIZES)
def test_checksum_random(rng, size):
    d = rng.integers(0, 256, size, dtype=np.uint8)
    assert zorv_cpp.calculate_checksum(d) == ref.checksum(d)
    # Unaligned start.
    buf = rng.integers(0, 256, size + 1, dtype=np.uint8)
    assert zorv_cpp.calculate_checksum(buf[1:]) == ref.checksum(buf[1:])


@pytest.mark.parametrize("view", [
    lambda a: a[::3],
    lambda a: a[::-1],
    lambda a: a.reshape(30, 40)[:, ::2],
    lambda a: a.reshape(30, 40).T,  # Fortran order
    lambda a: a.reshape(30, 40)[::-2, 5:],
    lambda a: a.reshape(2, 3, 4, 50)[:, ::2, 1:, ::7],
    lambda a: a.reshape(30, 40)[:, :0],
])
def test_checksum_strided_views(rng, view):
    v = view(rng.integers(0, 256, 1200, dtype=np.uint8))
    assert zorv_cpp.calculate_checksum(v) == ref.checksum(np.ascontiguousarray(v))


def test_checksum_converts_other_dtypes():
    assert zorv_cpp.calculate_checksum([1, 2, 3]) == 6
    assert zorv_cpp.calculate_checksum(np.array([300, -1], np.int64)) == 44 + 255  # cast modulo 256


@pytest.mark.parametrize("size", SIZES)
def test_checksum_raw_through_ctypes(rng, size):
    d = rng.integers(0, 256, size, dtype=np.uint8)
    assert LIB.calculate_checksum_raw(d.ctypes.data, size) == zorv_cpp.calculate_checksum(d)


def test_checksum_raw_size_zero_reads_nothing():
    assert LIB.calculate_checksum_raw(None, 0) == 0


# ---------------------------------------------------------------- block XOR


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


# ---------------------------------------------------------------- frame difference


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


@pytest.mark.parametrize("name", [
    "calculate_checksum_scalar", "block_xor_scalar", "calculate_frame_diff_raw", "calculate_checksum_strided",
    "select_best_filters_raw", "paeth_filter_raw", "tile_copy_raw", "untile_copy_raw",
    "_Z23select_best_filters_rawPKsS0_S0_S0_iiPh",
])
def test_internal_kernels_are_not_exported(name):
    # Only the C kernels and the one mangled frame-difference symbol are visible.
    assert not hasattr(LIB, name)
