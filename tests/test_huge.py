"""Sizes beyond the kernels' 32-bit limits, given without the memory behind them.

np.broadcast_to makes arrays of 2^31 and more elements that take no memory (every
element is the same one). The functions that must refuse such sizes do so up front:
in a child process whose address space is capped a little above what it already
uses (so any large allocation fails there), with a small tracemalloc peak, and
with the exception each function documents. Times are printed, not asserted.
"""
import os
import re
import resource
import time
import tracemalloc

import numpy as np
import pytest
import zorv_cpp
from guard import run_in_child

SANITIZED = bool(os.environ.get("ZORV_SANITIZED_BUILD"))
HEADROOM = 512 << 20  # bytes of address space the call may add
PEAK = 16 << 20  # bytes of traced memory the call may reach


def huge(shape, dtype, value=0):
    return np.broadcast_to(np.array(value, dtype), shape)


def _vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def _capped(fn, args):
    """fn(*args) under an address-space cap; returns (outcome, seconds, traced peak).
    The sanitizer reserves terabytes of shadow memory up front, so under it the cap is
    its own limit on a single allocation (max_allocation_size_mb, set by the run)."""
    if not SANITIZED:
        cap = _vm_size() + HEADROOM
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    tracemalloc.start()
    t0 = time.perf_counter()
    try:
        outcome = ("ok", fn(*args))
    except Exception as e:  # the refusal is the outcome
        outcome = (type(e).__name__, str(e))
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return outcome, seconds, peak


def answer(fn, *args):
    outcome, seconds, peak = run_in_child(_capped, fn, args)
    print(f"{getattr(fn, '__name__', fn)}: {outcome[0]} in {seconds * 1e3:.2f} ms, traced peak {peak} bytes")
    assert peak < PEAK
    return outcome


def test_the_cap_stops_a_large_allocation():
    outcome = run_in_child(_capped, np.ones, ((1 << 30),))[0]
    assert outcome[0] == "MemoryError"


# --- row filter selection ----------------------------------------------------------

@pytest.mark.parametrize("shape", [(2**31, 1), (1, 2**31), (2**32 + 5, 3), (3, 2**40), (2**31, 2**30)])
def test_select_best_filters_too_large(shape):
    r = huge(shape, np.int16)
    assert answer(zorv_cpp.select_best_filters, r, r, r, r) == ("OverflowError", "filter input is too large")


def test_select_best_filters_too_large_before_other_planes_are_looked_at():
    r0 = huge((2**31, 2), np.int16)
    small = np.zeros((1, 1), np.int16)
    assert answer(zorv_cpp.select_best_filters, r0, small, small[0], small) == \
        ("OverflowError", "filter input is too large")


# --- Haar levels -------------------------------------------------------------------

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


# --- lossy codec -------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(1, 2**31, 2), (1, 2, 2**31), (3, 2**32, 3)])
def test_c_encode_lossy_extents_beyond_32_bits_refused(shape):
    """The plane height and width are 32-bit: larger extents are refused before any
    copy or working plane is made."""
    kind, _ = answer(zorv_cpp.c_encode_lossy, huge(shape, np.float32), 1, 5, "", {})
    assert kind in ("ValueError", "OverflowError")


@pytest.mark.parametrize("w, h, chans", [(2**30, 16, 1), (16, 2**30, 1), (2**31 - 1, 2**31 - 1, 1),
                                         (2**31 - 1, 2**31 - 1, 2**31 - 1), (16, 16, 2**31 - 1),
                                         (46341, 46341, 3)])
def test_c_decode_lossy_huge_request_refused_before_allocation(w, h, chans):
    x = np.zeros((1, 16, 16), np.float32)
    stream = zorv_cpp.c_encode_lossy(x, 1, 5, "", {})
    kind, message = answer(zorv_cpp.c_decode_lossy, stream, w, h, chans, {})
    assert kind == "ValueError" and re.search("layer", message)


# --- XOR, frame difference, Paeth, tiles: a huge second argument ----------------------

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


def test_paeth_filter_huge_neighbour_plane_refused():
    arr = np.zeros((3, 5), np.int16)
    out = np.zeros((3, 5), np.int16)
    kind, _ = answer(zorv_cpp.paeth_filter, arr, huge((2**31, 2**30), np.int16), arr, arr, out)
    assert kind == "ValueError"


@pytest.mark.parametrize("gh, gw", [(2**31 - 1, 5), (4, 2**31 - 1)])
def test_tiles_grid_sizes_beyond_the_grid_refused(gh, gw):
    grid = huge((4, 16, 5, 16), np.float32)
    tile = np.zeros((2, 16, 2, 16), np.float32)
    kind, _ = answer(zorv_cpp.tile_copy, grid, tile, 0, 0, 2**31 - 1, gh, gw)
    assert kind == "ValueError"


def test_tile_copy_from_a_huge_grid_copies_one_block():
    """A zero-copy grid of 2^40 blocks: the corner tile is clipped to one block."""
    def corner():
        grid = huge((2**20, 16, 2**20, 16), np.float32, 1.5)
        tile = np.zeros((1, 16, 1, 16), np.float32)
        zorv_cpp.tile_copy(grid, tile, 2**20 - 1, 2**20 - 1, 2**31 - 1, 2**20, 2**20)
        return tile
    outcome = answer(corner)
    assert outcome[0] == "ok" and (outcome[1] == 1.5).all()


# --- header fields -------------------------------------------------------------------

def test_parse_header_huge_strided_array_reads_only_the_header():
    d = huge((2**40,), np.uint8, 7)
    assert answer(zorv_cpp.parse_header, d) == ("ok", (0x07070707, 0x07070707, 7, 0x07070707))
