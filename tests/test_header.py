"""parse_header: the fields, the NumPy reference, conversions, refusals and strided
arrays; then guard pages and a huge strided array (the sections at the end)."""
import numpy as np
import pytest

import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import rand, same

SAMPLE = [0, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 3, 120, 86, 52, 18]


def header(values):
    return np.array(values, np.uint8)


def reference_fields(b):
    b = bytes(np.asarray(b, np.uint8).ravel()[:17])
    u32 = lambda o: int.from_bytes(b[o:o + 4], "little")
    return (u32(4), u32(8), b[12], u32(13))


@pytest.mark.parametrize("values, expect", [
    (SAMPLE, (16, 32, 3, 305419896)),
    ([0] * 4 + [255] * 4 + [0] * 9, (4294967295, 0, 0, 0)),
    ([0] * 8 + [255] * 4 + [0] * 5, (0, 4294967295, 0, 0)),
    ([0] * 12 + [255] * 5, (0, 0, 255, 4294967295)),
    ([9, 9, 9, 9] + SAMPLE[4:] + [1, 2, 3], (16, 32, 3, 305419896)),
])
def test_fields(values, expect):
    got = zorv_cpp.parse_header(header(values))
    assert got == expect
    assert type(got) is tuple and all(type(v) is int for v in got)


def test_random_headers_match_reference(rng):
    for n in (17, 18, 64):
        d = rng.integers(0, 256, n, dtype=np.uint8)
        assert zorv_cpp.parse_header(d) == reference_fields(d)


def test_bytes_outside_the_fields_do_not_matter(rng):
    base = zorv_cpp.parse_header(header(SAMPLE + [0] * 8))
    for k in list(range(4)) + list(range(17, 25)):
        v = header(SAMPLE + [0] * 8)
        v[k] = 0xA5
        assert zorv_cpp.parse_header(v) == base


def test_other_dtype_is_converted_to_low_bytes():
    d = np.array(SAMPLE, np.int16) + 256 * 3  # every value keeps its low byte
    assert zorv_cpp.parse_header(d) == (16, 32, 3, 305419896)


@pytest.mark.parametrize("arg, msg", [
    (np.zeros(0, np.uint8), "index 0 is out of bounds for axis 0 with size 0"),
    (np.zeros((0, 17), np.uint8), "index 0 is out of bounds for axis 0 with size 0"),
    (np.uint8(7), "too many indices for an array: 1 (ndim = 0)"),
    (np.array(7, np.uint8), "too many indices for an array: 1 (ndim = 0)"),
])
def test_index_errors(arg, msg):
    with pytest.raises(IndexError) as e:
        zorv_cpp.parse_header(arg)
    assert str(e.value) == msg


@pytest.mark.parametrize("n", [1, 4, 12, 16])
def test_short_header_is_refused(n):
    with pytest.raises(ValueError) as e:
        zorv_cpp.parse_header(header(SAMPLE[:n]))
    assert str(e.value) == f"parse_header: the header fields end at byte 17, but the array holds {n} bytes"


@pytest.mark.parametrize("view", [
    lambda a: a[::2],
    lambda a: a[::-1],
    lambda a: a[:34].reshape(17, 2)[:, 0],
    lambda a: a[:34].reshape(2, 17).T,
])
def test_strided_arrays_read_their_elements(rng, view):
    base = rng.integers(0, 256, 40, dtype=np.uint8)
    v = view(base)
    assert zorv_cpp.parse_header(v) == reference_fields(np.ascontiguousarray(v))


def test_short_strided_array_is_refused():
    v = np.arange(30, dtype=np.uint8)[::2]  # 15 elements spread over 29 bytes
    with pytest.raises(ValueError, match="holds 15 bytes"):
        zorv_cpp.parse_header(v)


def test_non_array_argument():
    assert zorv_cpp.parse_header(SAMPLE) == (16, 32, 3, 305419896)
    assert zorv_cpp.parse_header(bytearray(SAMPLE)) == (16, 32, 3, 305419896)
    with pytest.raises(TypeError):
        zorv_cpp.parse_header(object())


# ---- against guard pages ----
# Each array ends right before a PROT_NONE page (inputs are mapped read-only too), so a
# read or write past an argument crashes the child process that makes the call
# (guard.py): the call gives what it gives on ordinary memory, or refuses.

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


# ---- sizes beyond the 32-bit limits, without the memory behind them ----
# Broadcast arrays of 2^31 and more elements take no memory. `answer` (guard.py) makes the
# call in a child process whose address space is capped, so it must refuse such sizes up
# front, or read only what it needs, with a small traced peak.

def test_parse_header_huge_strided_array_reads_only_the_header():
    d = huge((2**40,), np.uint8, 7)
    assert answer(zorv_cpp.parse_header, d) == ("ok", (0x07070707, 0x07070707, 7, 0x07070707))
