"""Small helpers shared by the test files: exact comparisons and random values.

`bits` gives the bit patterns of float32 values, so that NaN payloads and signed
zeros compare exactly; `same_floats` compares float32 results bit for bit with
any NaN matching any NaN; `same` asserts that two results (arrays, tuples of
them, or plain values) are identical; `rand` draws values over a dtype's range;
`too_few_values` is the decoder's message for a layer that falls short.
"""
import numpy as np


def bits(a):
    """The bit patterns of float32 values (a C-contiguous uint32 array), for exact
    comparisons (NaN payloads, -0)."""
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def same_floats(a, b):
    """Bit-identical float32 results; a NaN matches any NaN (which operand's
    payload an operation keeps is the compiler's and the CPU's choice)."""
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    if a.shape != b.shape:
        return False
    na, nb = np.isnan(a), np.isnan(b)
    return bool(np.array_equal(na, nb) and np.array_equal(bits(a)[~na], bits(b)[~nb]))


def same(x, y):
    """Bit-identical results: arrays by dtype, shape and bytes; tuples item by item."""
    if isinstance(x, tuple):
        assert isinstance(y, tuple) and len(x) == len(y)
        for a, b in zip(x, y):
            same(a, b)
    elif isinstance(x, np.ndarray):
        assert isinstance(y, np.ndarray)
        assert (x.dtype, x.shape) == (y.dtype, y.shape)
        assert x.tobytes() == y.tobytes()
    else:
        assert type(x) is type(y) and x == y


def rand(rng, shape, dtype):
    """Random values of `dtype`: normal(0, 1000) floats, integers over the whole range."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.normal(0, 1000, shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def reversed_view(a):
    """`a` with every axis reversed: the data pointer is its last element in memory."""
    return a[tuple(slice(None, None, -1) for _ in range(a.ndim))]


def misaligned(a, strided):
    """A copy of `a` in a bytearray at byte offset 1: C-contiguous, or every
    second element of its last axis."""
    wide = a.shape[:-1] + (2 * a.shape[-1],) if strided else a.shape
    n = int(np.prod(wide))
    buf = bytearray(n * a.itemsize + 1)
    v = np.frombuffer(buf, a.dtype, count=n, offset=1).reshape(wide)
    if strided:
        v = v[..., ::2]
    v[...] = a
    assert a.itemsize == 1 or not v.flags.aligned
    return v


def too_few_values(k, have, need, h, w, chans):
    """c_decode_lossy's message (up to any hint) when layer k holds `have` values
    and chans channels of h x w need `need`."""
    plural = "channel of" if chans == 1 else "channels of"
    return (f"c_decode_lossy: layer {k} holds {have} values, but {chans} {plural} {h}x{w} "
            f"need{'s' if chans == 1 else ''} {need}")
