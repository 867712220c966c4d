"""The guard-page, child-process and capped-memory helpers of guard.py, and one table that runs every
binding with array arguments on reversed views placed against a guard page.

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


REVERSED = [  # name, input shapes and dtypes; the arguments written in place are the registry's
    ("ycocg_forward", [((4, 5, 3), np.int32)]),
    ("calculate_checksum", [((7, 37), np.uint8)]),
    ("block_xor", [((5, 33), np.uint8), ((5, 33), np.uint8)]),
    ("calculate_frame_diff", [((3, 17), np.uint8), ((3, 17), np.uint8), ((3, 17), np.float32)]),
    ("select_best_filters", [((4, 9), np.int16)] * 4),
    ("paeth_filter", [((4, 9), np.int16)] * 5),
    ("haar_level", [((2, 3, 5, 7), np.float32)]),
    ("ihaar_level", [((2, 3, 2, 3), np.float32)] * 4),
]


@pytest.mark.parametrize("name, specs", REVERSED, ids=[r[0] for r in REVERSED])
def test_reversed_views_at_the_edge(rng, name, specs):
    outs = registry.BY_NAME[name].written
    values = [rand(rng, shape, dtype) for shape, dtype in specs]
    want = _call_and_outputs(name, [np.ascontiguousarray(reversed_view(v)) for v in values], outs)
    views = [reversed_view(guarded(v, readonly=k not in outs)) for k, v in enumerate(values)]
    same(run_in_child(_call_and_outputs, name, views, outs), want)
