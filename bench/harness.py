"""Side-by-side timing of a module function and its peer on the same data.

Each row runs both callables once to check that they agree, then times each
`repeats` times after a dropped warm-up run and keeps the median. The memcpy
yardstick is `np.copyto` of the bytes the function moves (read plus written),
so "x memcpy" tells how close a function comes to the memory bandwidth.
"""
import statistics
import time

import numpy as np


def median_time(fn, setup=None, repeats=7):
    """Median wall time of fn(*setup()) over `repeats` runs, warm-up dropped."""
    times = []
    for k in range(repeats + 1):
        args = setup() if setup else ()
        t0 = time.perf_counter()
        fn(*args)
        t1 = time.perf_counter()
        if k:
            times.append(t1 - t0)
    return statistics.median(times)


def memcpy_time(nbytes, repeats=7):
    """Time of copying nbytes/2 bytes: nbytes moved in all (read plus written)."""
    n = max(1, nbytes // 2)
    src = np.ones(n, np.uint8)
    dst = np.empty_like(src)
    return median_time(lambda: np.copyto(dst, src), repeats=repeats)


class Table:
    HEAD = ("function", "size", "peer", "zorv ms", "peer ms", "speed-up", "GB/s", "x memcpy")

    def __init__(self, repeats=7):
        self.repeats = repeats
        self.rows = []

    def add(self, function, size, zorv, peer, nbytes, peer_name="numpy", setup=None, check=None):
        """Time `zorv` against `peer`, both called as f(*setup()).

        `check(zorv_result, peer_result, zorv_args, peer_args)` must return True
        when the two agree; by default results are compared with np.array_equal.
        `nbytes` is what the function reads plus writes.
        """
        za = setup() if setup else ()
        pa = setup() if setup else ()
        zr, pr = zorv(*za), peer(*pa)
        ok = check(zr, pr, za, pa) if check else _equal(zr, pr)
        if not ok:
            raise AssertionError(f"{function} {size}: module and {peer_name} disagree")
        tz = median_time(zorv, setup, self.repeats)
        tp = median_time(peer, setup, self.repeats)
        tm = memcpy_time(nbytes, self.repeats) if nbytes else float("nan")
        self.rows.append((function, size, peer_name, f"{tz * 1e3:.3f}", f"{tp * 1e3:.3f}",
                          f"{tp / tz:.2f}x", f"{nbytes / tz / 1e9:.2f}" if nbytes else "-",
                          f"{tz / tm:.2f}" if nbytes else "-"))

    def render(self):
        rows = [self.HEAD] + self.rows
        widths = [max(len(str(r[i])) for r in rows) for i in range(len(self.HEAD))]
        fmt = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
        return "\n".join([fmt(self.HEAD), sep] + [fmt(r) for r in self.rows])


def _equal(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        if a.dtype.kind == "f":
            return a.shape == b.shape and np.array_equal(a.view(np.uint32 if a.itemsize == 4 else np.uint64),
                                                         np.asarray(b, a.dtype).view(a.view(np.uint32 if a.itemsize == 4 else np.uint64).dtype))
        return np.array_equal(a, b)
    return a == b
