"""calculate_checksum: the module function and its exported kernel calculate_checksum_raw through ctypes;
then guard pages (the section at the end)."""
import ctypes

import numpy as np
import pytest

from zorv_dev import reference_lossless as ref
import zorv_cpp
from guard import guarded, run_in_child
from helpers import rand

LIB = ctypes.CDLL(zorv_cpp.__file__)
LIB.calculate_checksum_raw.restype = ctypes.c_uint32
LIB.calculate_checksum_raw.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

# Around the 16- and 64-byte steps of the vector loops.
SIZES = [0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099, 65537]


def u8(values):
    return np.array(values, dtype=np.uint8)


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


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 31, 32, 33, 63, 65])
def test_calculate_checksum_at_the_edge(rng, n):
    x = rand(rng, n, np.uint8)
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(x, readonly=True)) == int(x.sum())


def test_calculate_checksum_strided_at_the_edge(rng):
    x = rand(rng, (5, 39), np.uint8)
    v = guarded(x, readonly=True)[:, ::2]
    assert run_in_child(zorv_cpp.calculate_checksum, v) == int(x[:, ::2].sum())


def test_calculate_checksum_fortran_order_and_scalar_at_the_edge(rng):
    x = rand(rng, (5, 39), np.uint8)
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(x, readonly=True).T) == int(x.sum())
    assert run_in_child(zorv_cpp.calculate_checksum, guarded(np.uint8(200), readonly=True)) == 200
