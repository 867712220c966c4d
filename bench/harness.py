"""Side-by-side timing of a module function, its peer and a memory yardstick.

Each row first runs the module function and its peer once on their own copies
of the data and checks that they agree; a row whose peer disagrees is reported
and left out of the table. Then the module function, the peer and the yardstick
run in turn, round after round (the order reversed every other round, so that
neither side always runs in the other's wake), each one's warm-up run dropped,
and each keeps the median of its rounds: the load of a busy machine falls on
all sides alike.

The yardstick moves the bytes the function moves (`nbytes`, read plus written):
"copy" is `np.copyto` of nbytes/2 bytes into a second buffer, "in place" is a
pass of libc's memmove over nbytes/2 bytes that reads and writes back the same
lines, the fair limit for a function that changes its argument in place.
"""
import ctypes
import statistics
import sys
import time

import numpy as np

try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim  # glibc
except AttributeError:
    _malloc_trim = lambda pad: 0  # noqa: E731

LONG_RUN = 2.0  # seconds; a side slower than this gets three rounds, not `rounds`
SHORT_RUN = 1e-3  # seconds; when every side is faster, five times `rounds`


def fmt_time(t):
    """Seconds as a short figure with its unit."""
    if t < 1e-3:
        return f"{t * 1e6:.2f} us"
    if t < 1:
        return f"{t * 1e3:.3f} ms"
    return f"{t:.3f} s"


def alternate(sides, rounds):
    """Median wall time of every side, the sides run in turn round by round.

    `sides` is a list of (fn, setup); each run calls fn(*setup()), setup
    untimed. The warm-up run of every side is dropped; when it shows a side
    slower than LONG_RUN there are three rounds at most, when every side is
    faster than SHORT_RUN five times `rounds`."""
    times = [[] for _ in sides]
    k = 0
    while True:
        order = list(enumerate(sides))
        if k % 2:
            order.reverse()
        for i, (fn, setup) in order:
            args = setup() if setup else ()
            t0 = time.perf_counter()
            fn(*args)
            times[i].append(time.perf_counter() - t0)
        if k == 0:
            slowest = max(t[0] for t in times)
            if slowest > LONG_RUN:
                rounds = min(rounds, 3)
            elif slowest < SHORT_RUN:  # microseconds: more rounds, for a steadier median
                rounds *= 5
        if k == rounds:
            break
        k += 1
    return [statistics.median(t[1:]) for t in times]


class Yardstick:
    """The memory yardstick of `nbytes` moved bytes, buffers touched up front."""

    def __init__(self, kind, nbytes):
        n = max(64 + 1, nbytes // 2)
        self.kind = kind
        if kind == "copy":
            src, dst = np.ones(n, np.uint8), np.zeros(n, np.uint8)
            self.run = lambda: np.copyto(dst, src)
        elif kind == "in place":
            buf = np.ones(n + 64, np.uint8)
            p = buf.ctypes.data
            # Every line is read and then written back: the shift by one line
            # keeps libc from taking the copy for a no-op.
            self.run = lambda: (buf, ctypes.memmove(p, p + 64, n))
        else:
            raise ValueError(f"unknown yardstick {kind!r}")


class Table:
    HEAD = ("function", "size", "peer", "zorv", "peer", "speed-up", "GB/s", "memcpy", "x memcpy")

    def __init__(self, rounds=7, only=None):
        self.rounds = rounds
        self.only = only  # names of the functions to time; None: all
        self.rows = []
        self.notes = []
        self.failures = []

    def wants(self, *functions):
        """True when a row of any of these functions is to be timed."""
        return self.only is None or any(f in self.only for f in functions)

    def add(self, function, size, zorv, peer, nbytes=0, peer_name="numpy", setup=None, check=None,
            yardstick="copy", calls=1):
        """Time `zorv` against `peer`, both called as f(*setup()).

        `check(zorv_result, peer_result, zorv_args, peer_args)` must return True
        when the two agree; by default results are compared bit for bit.
        `nbytes` is what one call reads plus writes (0: no yardstick). When each
        side makes `calls` calls of the function, the times shown are per call.
        """
        if not self.wants(function.split(",")[0]):  # "f, variant" is a row of f
            return
        _malloc_trim(0)  # what earlier rows freed goes back to the system before this row allocates
        if not self.agree(function, size, peer_name, zorv, peer, setup, check):
            return
        sides = [(zorv, setup), (peer, setup)]
        yard = Yardstick(yardstick, nbytes * calls) if nbytes and yardstick else None
        if yard:
            sides.append((yard.run, None))
        times = alternate(sides, self.rounds)
        tz, tp = times[0] / calls, times[1] / calls
        ty = times[2] / calls if yard else None
        self.rows.append((function, size, peer_name, fmt_time(tz), fmt_time(tp), f"{tp / tz:.2f}x",
                          f"{nbytes / tz / 1e9:.2f}" if nbytes else "-",
                          yard.kind if yard else "-", f"{tz / ty:.2f}" if yard else "-"))
        return tz, tp

    def agree(self, function, size, peer_name, zorv, peer, setup, check):
        za = setup() if setup else ()
        pa = setup() if setup else ()
        zr, pr = zorv(*za), peer(*pa)
        ok = check(zr, pr, za, pa) if check else equal(zr, pr)
        if not ok:
            msg = f"{function} {size}: module and {peer_name} disagree"
            print(msg, file=sys.stderr)
            self.failures.append(msg)
        return ok

    def note(self, text):
        """A line printed under the table."""
        self.notes.append(text)

    def render(self):
        return render(self.HEAD, self.rows) + "".join("\n" + n for n in self.notes)


def render(head, rows):
    """A Markdown table of the rows under `head`."""
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([line(head), sep] + [line(r) for r in rows])


def bits(a):
    """The array with float items seen as unsigned integers of their size."""
    a = np.asarray(a)
    if a.dtype.kind == "f":
        return a.view({2: np.uint16, 4: np.uint32, 8: np.uint64}[a.itemsize])
    return a


def equal(a, b):
    """Tuples, arrays (floats bit for bit, dtype included) and plain values."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        b = np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(bits(a), bits(b))
    return a == b
