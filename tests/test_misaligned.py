"""Every array argument of every binding as a view that is not aligned to its item.

Each argument in turn (and then all of them at once) is copied into a bytearray
at offset 1 and viewed there, C-contiguous or strided. The call must give
bit for bit what the same call gives on aligned copies: its result, the arrays
it writes, or the same exception. The calls run in a forked child, so that under
the sanitizer build a misaligned load or store (an UndefinedBehaviorSanitizer
report, which ends the process) fails the one case that made it. The test ids
name the function and the argument ("paeth_filter-4", "block_xor-all").
"""
import numpy as np
import pytest
from zorv_dev import registry
import zorv_cpp
from guard import run_in_child
from helpers import misaligned


def _binding(f):
    """(name, the array arguments (shape, dtype), the other arguments after them, the
    indices of the arrays written in place) of the registry's valid call."""
    args = f.example(np.random.default_rng(0), None)
    assert f.arrays == tuple(range(len(f.arrays))), "the arrays come first"
    return f.name, [(args[k].shape, args[k].dtype) for k in f.arrays], tuple(args[len(f.arrays):]), list(f.written)


BINDINGS = [_binding(f) for f in registry.FUNCTIONS if f.arrays]


def values(rng, shape, dtype):
    if np.dtype(dtype).kind == "f":
        return rng.normal(0, 300, shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def aligned(a, strided):
    """The same layout on aligned memory."""
    if not strided:
        return a.copy()
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)[..., ::2]
    wide[...] = a
    return wide


def plain(x):
    return (x.dtype.str, x.shape, x.tobytes()) if isinstance(x, np.ndarray) else x


def outcome(name, arrays, rest, written):
    """What the call gives: its result and the bytes of the arrays it writes, or
    the type and text of its exception."""
    try:
        r = getattr(zorv_cpp, name)(*arrays, *rest)
    except Exception as e:
        return "raise", type(e).__name__, str(e)
    if isinstance(r, tuple):
        r = tuple(map(plain, r))
    r = plain(r)
    return "ok", r, [np.ascontiguousarray(arrays[k]).tobytes() for k in written]


CASES = [(name, k) for name, specs, _, _ in BINDINGS for k in [*range(len(specs)), "all"]]


@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
@pytest.mark.parametrize("name, which", CASES, ids=[f"{n}-{k}" for n, k in CASES])
def test_misaligned_argument_gives_the_aligned_result(rng, name, which, strided):
    _, specs, rest, written = next(b for b in BINDINGS if b[0] == name)
    data = [values(rng, shape, dtype) for shape, dtype in specs]
    want = outcome(name, [aligned(a, strided and (which == "all" or k == which)) for k, a in enumerate(data)],
                   rest, written)
    args = [misaligned(a, strided) if which == "all" or k == which else a.copy() for k, a in enumerate(data)]
    got = run_in_child(outcome, name, args, rest, written)
    assert got == want
    if not strided:  # C-contiguous views of exact dtype are worked on in place, never refused
        assert got[0] == "ok"


def test_table_covers_every_binding_with_array_arguments():
    # the other three take bytes, str, int and dict only
    assert [f.name for f in registry.FUNCTIONS if not f.arrays] == ["c_decode_lossy", "c_save_file", "c_load_file"]
    assert {n for n in dir(zorv_cpp) if not n.startswith("_")} == set(registry.NAMES)
