"""The guard-page, child-process and capped-memory helpers of guard.py, and one table, built from the
registry, that runs every binding with array arguments on reversed views placed against a guard page.

Every array here ends right before a PROT_NONE page (inputs are also mapped
read-only), so a read or write past an argument crashes the child process that
makes the call, sanitizers or not. The table's ids name the function; each
function's other guard-page tests are in its own file, in the section "against
guard pages".
"""
import numpy as np
import pytest
from zorv_dev import registry
import zorv_cpp
from guard import PAGE, capped, child_outcome, guarded, run_in_child
from helpers import rand, reversed_view, same


# --- the helper itself -----------------------------------------------------------

def _peek(addr, n):
    import ctypes
    return ctypes.string_at(addr, n)


def _poke(addr):
    import ctypes
    ctypes.memset(addr, 0, 1)


@pytest.mark.parametrize("n", [1, 7, PAGE - 1, PAGE, PAGE + 3])
def test_guard_page_ends_the_array(n):
    a = guarded(np.arange(n, dtype=np.uint32).astype(np.uint8), readonly=True)
    addr = a.ctypes.data
    assert run_in_child(_peek, addr, n) == a.tobytes()
    assert child_outcome(_peek, addr, n + 1, quiet=True)[0] == "crash"
    assert child_outcome(_poke, addr, quiet=True)[0] == "crash"  # read-only inputs


def test_guard_page_before_the_array():
    a = guarded(np.ones(5, np.uint8), at_start=True)
    assert run_in_child(_peek, a.ctypes.data, 5) == b"\x01" * 5
    assert child_outcome(_peek, a.ctypes.data - 1, 1, quiet=True)[0] == "crash"


def test_empty_array_points_at_the_guard_page():
    a = guarded(np.empty(0, np.float32))
    assert child_outcome(_peek, a.ctypes.data, 1, quiet=True)[0] == "crash"


def test_child_results_and_exceptions_come_back():
    assert run_in_child(lambda: (1, "a", np.arange(3))[1]) == "a"
    with pytest.raises(ValueError, match="^boom$"):
        run_in_child(lambda: (_ for _ in ()).throw(ValueError("boom")))


def test_the_cap_stops_a_large_allocation():
    outcome = run_in_child(capped, np.ones, ((1 << 30),))[0]
    assert outcome[0] == "MemoryError"


# --- views that walk downwards from the guard page --------------------------------
# A reversed view's data pointer is its last element in memory; every other element
# lies below it. A walker that assumed positive strides would step into the guard.

def _call_and_outputs(name, args, outs):
    r = getattr(zorv_cpp, name)(*args)
    return r, tuple(np.array(args[k]) for k in outs)


# The functions with array arguments that this table leaves out, and why.
NOT_REVERSED = {
    "ycocg_inverse": "refuses a strided buffer, so a reversed view never reaches its kernel",
    "parse_header": "reversed views at the guard page in test_header.py (test_parse_header_views_at_the_edge)",
    "c_encode_lossy": "strided views at the guard page in test_lossy.py "
                      "(test_strided_input_equals_contiguous_copy, test_encoder_refuses_more_channels_than_planes)",
    "tile_copy": "reversed views at the guard page in test_tiles.py (test_tiles_reversed_views_at_the_edge)",
    "untile_copy": "reversed views at the guard page in test_tiles.py (test_tiles_reversed_views_at_the_edge)",
}


def _specs(f):
    """(shape, dtype) of each argument of f's valid call, all of them arrays: one-dimensional
    ones get a leading axis of 3, so that the rows walk downwards too."""
    args = f.example(np.random.default_rng(0), None)
    return [((3,) + a.shape if a.ndim == 1 else a.shape, a.dtype) for a in args]


REVERSED = [(f.name, _specs(f)) for f in registry.FUNCTIONS if f.arrays and f.name not in NOT_REVERSED]


def test_the_functions_left_out_have_arrays():
    assert set(NOT_REVERSED) <= {f.name for f in registry.FUNCTIONS if f.arrays}


@pytest.mark.parametrize("name, specs", REVERSED, ids=[r[0] for r in REVERSED])
def test_reversed_views_at_the_edge(rng, name, specs):
    outs = registry.BY_NAME[name].written
    values = [rand(rng, shape, dtype) for shape, dtype in specs]
    want = _call_and_outputs(name, [np.ascontiguousarray(reversed_view(v)) for v in values], outs)
    views = [reversed_view(guarded(v, readonly=k not in outs)) for k, v in enumerate(values)]
    same(run_in_child(_call_and_outputs, name, views, outs), want)
