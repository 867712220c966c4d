"""Every array argument of every function of the registry (tests/registry.py) as a
view that is not aligned to its item.

Each argument in turn (and then, for a function of several, all of them at once) is copied into a bytearray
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
    """(name, the example call's arguments, the indices of its array arguments, the
    indices of the arrays written in place) of the registry's valid call."""
    return f.name, f.example(np.random.default_rng(0), None), f.arrays, list(f.written)


# Every function with an array argument (the file functions' examples make no file here,
# the folder is None); the others take bytes, str, int and dict only.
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


def outcome(name, args, written):
    """What the call gives: its result and the bytes of the arrays it writes, or
    the type and text of its exception."""
    try:
        r = getattr(zorv_cpp, name)(*args)
    except Exception as e:
        return "raise", type(e).__name__, str(e)
    if isinstance(r, tuple):
        r = tuple(map(plain, r))
    r = plain(r)
    return "ok", r, [np.ascontiguousarray(args[k]).tobytes() for k in written]


# Each array argument alone, then (for functions of several) all of them at once.
CASES = [(name, k) for name, _, arrays, _ in BINDINGS for k in [*arrays, *(["all"] if len(arrays) > 1 else [])]]


@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
@pytest.mark.parametrize("name, which", CASES, ids=[f"{n}-{k}" for n, k in CASES])
def test_misaligned_argument_gives_the_aligned_result(rng, name, which, strided):
    _, example, arrays, written = next(b for b in BINDINGS if b[0] == name)
    data = {k: values(rng, example[k].shape, example[k].dtype) for k in arrays}
    moved = set(arrays) if which == "all" else {which}

    def args(make):
        return [make(data[k], k in moved) if k in data else a for k, a in enumerate(example)]

    want = outcome(name, args(lambda a, m: aligned(a, strided and m)), written)
    got = run_in_child(outcome, name, args(lambda a, m: misaligned(a, strided) if m else a.copy()), written)
    assert got == want
    if not strided:  # C-contiguous views of exact dtype are worked on in place, never refused
        assert got[0] == "ok"

