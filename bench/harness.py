"""Side-by-side timing of a module function, its peer and a memory yardstick.

Each row first runs the module function and its peer once on their own copies
of the data and checks that they agree; a row whose peer disagrees is reported
and left out of the table. Then the module function, the peer and the yardstick
run in turn, round after round (the order reversed every other round, so that
neither side always runs in the other's wake), each one's warm-up run dropped,
and each keeps the median of its rounds: the load of a busy machine falls on
all sides alike. Around every timed call (outside the timed span) the process's
minor page faults are read too; the table gives their median per call.

The yardstick moves the bytes the function moves (`nbytes`, read plus written):
"copy" is `np.copyto` of nbytes/2 bytes into a second buffer (half a page off
its source), "in place" is a pass of libc's memmove over nbytes/2 bytes that
reads and writes back the same lines, the fair limit for a function that
changes its argument in place.

Rows are printed as they are measured, in columns of widths fixed up front (a
longer cell widens its own line only, which Markdown does not mind); while a
long row runs, a progress line on a terminal's stderr says how far it is, and
is cleared before the row is printed, so that nothing of it reaches stdout.

Rows whose time depends on a fresh process (first touch of pages, malloc
settings in the environment, peak memory) run in a child interpreter: see
`in_child` and `Table.add_child`.

Two memory states. On a machine that reports free pages to its host (a
virtio balloon with free page reporting), memory freed for a couple of
seconds goes back to the host, and touching it again costs many times what
the kernel's zeroing of a page costs. So a row whose calls take fresh pages
from the kernel (page faults in its warm-up round, or a row that asks for it)
is measured twice, in the column `memory`: "warm", every timed call right
after an untimed call of the same side (calls back to back: the pages just
freed are taken again), and "returned", every timed call after a pause long
enough for the memory to go back (`returned_pause` measures how long that is
on this machine). Other rows give "-" there.
"""
import ctypes
import json
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim  # glibc
except AttributeError:
    _malloc_trim = lambda pad: 0  # noqa: E731

PAGE = 4096
LONG_RUN = 2.0  # seconds; a side slower than this gets three rounds, not `rounds`
SHORT_RUN = 1e-3  # seconds; when every side is faster, five times `rounds`
PROGRESS_AFTER = 1.0  # seconds; a row that has run this long shows its progress


def fmt_time(t):
    """Seconds as a short figure with its unit."""
    if t < 1e-3:
        return f"{t * 1e6:.2f} us"
    if t < 1:
        return f"{t * 1e3:.3f} ms"
    return f"{t:.3f} s"


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Progress:
    """One overwritten line on stderr, only when stderr is a terminal."""

    def __init__(self, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.live = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.shown = False
        self.label, self.since = "", 0.0

    def start(self, label):
        self.label, self.since = label, time.perf_counter()

    def update(self, text, now=False):
        """Shows text, once the row has run PROGRESS_AFTER seconds (at once with now)."""
        if self.live and (now or time.perf_counter() - self.since >= PROGRESS_AFTER):
            self.stream.write(f"\r\033[K{self.label}: {text}")
            self.stream.flush()
            self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


PROGRESS = Progress()


RETURNED_ROUNDS = 3  # timed calls per side in the returned state, each after a pause
FRESH_FAULTS = 32  # page faults in a row's warm-up round from which the row takes fresh memory


def _timed(fn, setup):
    args = setup() if setup else ()
    f0 = minor_faults()
    t0 = time.perf_counter()
    fn(*args)
    t1 = time.perf_counter()
    return t1 - t0, minor_faults() - f0


def alternate(sides, rounds, progress=None, faults_out=None, warm=None):
    """Median wall time of every side, the sides run in turn round by round.

    `sides` is a list of (fn, setup); each run calls fn(*setup()), setup
    untimed. The warm-up run of every side is dropped; when it shows a side
    slower than LONG_RUN there are three rounds at most, when every side is
    faster than SHORT_RUN five times `rounds`. A list given as `faults_out`
    receives the median minor page faults of every side per run.

    warm: True, every timed call comes right after an untimed call of the
    same side (the warm memory state); None, so when the warm-up round
    faults FRESH_FAULTS pages or more and the timed calls still fault; False,
    never. With the untimed calls,
    a row whose warm-up shows a side slower than LONG_RUN runs each side's
    calls back to back instead (one untimed, then the timed ones). Returns
    the times, and in `faults_out`, when given, the faults and then whether
    the warm state was used."""
    times = [[] for _ in sides]
    faults = [[] for _ in sides]
    k = 0
    blocks = False
    asked = warm
    while True:
        order = list(enumerate(sides))
        if k % 2:
            order.reverse()
        for i, (fn, setup) in order:
            if warm and k > 0:
                fn(*(setup() if setup else ()))
            t, f = _timed(fn, setup)
            faults[i].append(f)
            times[i].append(t)
        if k == 0:
            slowest = max(t[0] for t in times)
            if warm is None:
                warm = sum(f[0] for f in faults) >= FRESH_FAULTS
            if slowest > LONG_RUN:
                rounds = min(rounds, 3)
                blocks = bool(warm)
            elif slowest < SHORT_RUN:  # microseconds: more rounds, for a steadier median
                rounds *= 5
        if blocks:  # each side's calls back to back, after an untimed one
            for i, (fn, setup) in enumerate(sides):
                fn(*(setup() if setup else ()))
                for r in range(rounds):
                    t, f = _timed(fn, setup)
                    faults[i].append(f)
                    times[i].append(t)
                    if progress:
                        progress.update(f"side {i + 1}/{len(sides)}, call {r + 1}/{rounds}")
            break
        if progress:
            progress.update(f"round {k}/{rounds}")
        if k == rounds:
            break
        k += 1
    medians = [statistics.median(f[1:]) for f in faults]
    if asked is None and warm and not any(medians):  # the warm-up's faults were its own: no fresh memory
        warm = False
    if faults_out is not None:
        faults_out[:] = medians + [bool(warm)]
    return [statistics.median(t[1:]) for t in times]


def after_pause(sides, pause, rounds=RETURNED_ROUNDS, progress=None, faults_out=None):
    """The returned state: median wall time of every side over `rounds` calls,
    the sides in turn (the order reversed every other round), each call's
    setup made and then `pause` seconds slept before it is timed. No warm-up
    run: every call is to find its memory given back. `faults_out` as for
    `alternate` (without the last item)."""
    times = [[] for _ in sides]
    faults = [[] for _ in sides]
    for k in range(rounds):
        order = list(enumerate(sides))
        if k % 2:
            order.reverse()
        for i, (fn, setup) in order:
            args = setup() if setup else ()
            time.sleep(pause)
            t, f = _timed(fn, lambda: args)
            faults[i].append(f)
            times[i].append(t)
            if progress:
                progress.update(f"returned state, round {k + 1}/{rounds}")
    if faults_out is not None:
        faults_out[:] = [statistics.median(f) for f in faults]
    return [statistics.median(t) for t in times]


def _reported_kib():
    try:
        return int(pathlib.Path("/sys/module/page_reporting/parameters/reported_kib").read_text())
    except (OSError, ValueError):
        return None


PAUSES = (0, 1, 2, 3, 4)  # seconds tried by returned_pause
PROBE_MIB = 128


def returned_pause(pauses=PAUSES, trials=3, mib=PROBE_MIB):
    """(pause, lines): how long memory must stay freed before touching it
    again costs what memory given back to the host costs, measured here.

    For every pause, `trials` times: PROBE_MIB MiB are touched and freed, the
    pause is slept, and touching as much anew is timed (ms per 100 MiB; the
    kernel's count of reported memory, where it has one, is read around the
    pause). The pause taken is the shortest whose every trial costs at least
    half of what the longest pause costs at its median, when that is at
    least twice what no pause costs; else there is one state only, and the
    longest pause is taken all the same."""
    cost, reported = {}, {}
    n = mib << 20
    for p in pauses:
        for _ in range(trials):
            a = np.ones(n, np.uint8)
            del a
            _malloc_trim(0)
            r0 = _reported_kib()
            time.sleep(p)
            r1 = _reported_kib()
            t0 = time.perf_counter()
            a = np.ones(n, np.uint8)
            t = time.perf_counter() - t0
            del a
            cost.setdefault(p, []).append(t * 1e3 * 100 / mib)
            if r0 is not None and r1 is not None:
                reported.setdefault(p, []).append((r1 - r0) / 1024)
    top = statistics.median(cost[pauses[-1]])
    two_states = top >= 2 * statistics.median(cost[pauses[0]])
    pause = next((p for p in pauses if min(cost[p]) >= top / 2), pauses[-1]) if two_states else pauses[-1]
    span = lambda v, f: f.format(min(v)) if f.format(min(v)) == f.format(max(v)) else \
        f"{f.format(min(v))}-{f.format(max(v))}"  # noqa: E731
    lines = [f"fresh memory touched after {mib} MiB were freed and a pause of "
             + ", ".join(f"{p} s: {span(cost[p], '{:.1f}')} ms per 100 MiB" for p in pauses)
             + f" ({trials} trials each)"]
    if reported:
        lines.append("memory the kernel reported free to the host during the pause: "
                     + ", ".join(f"{p} s: {span(reported[p], '{:.0f}')} MiB" for p in pauses))
    lines.append(f"memory states: warm (calls back to back) and returned (each call after a {pause} s pause, "
                 f"the shortest whose every trial cost at least half of the {pauses[-1]} s pause's median)"
                 if two_states else
                 f"memory states: no pause made fresh memory dearer; the returned rows pause {pause} s all the same")
    return pause, lines


def copy_pair(n):
    """Source (ones) and target (zeros) of n bytes for a copy, in one buffer with
    the target half a page off the source: a target a whole number of pages
    from its source (4 KiB aliasing) slows a copy of a few hundred KiB down by
    several times."""
    buf = np.zeros(2 * n + 2 * PAGE, np.uint8)
    o = n + PAGE + PAGE // 2
    buf[:n] = 1
    return buf[:n], buf[o:o + n]


class Yardstick:
    """The memory yardstick of `nbytes` moved bytes, buffers touched up front."""

    def __init__(self, kind, nbytes):
        n = max(64 + 1, nbytes // 2)
        self.kind = kind
        if kind == "copy":
            src, dst = copy_pair(n)
            self.run = lambda: np.copyto(dst, src)
        elif kind == "in place":
            buf = np.ones(n + 64, np.uint8)
            p = buf.ctypes.data
            # Every line is read and then written back: the shift by one line
            # keeps libc from taking the copy for a no-op.
            self.run = lambda: (buf, ctypes.memmove(p, p + 64, n))
        else:
            raise ValueError(f"unknown yardstick {kind!r}")


def line(cells, widths):
    """One Markdown table line, each cell padded to its width."""
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"


def separator(widths):
    return "|" + "|".join("-" * (w + 2) for w in widths) + "|"


class LiveTable:
    """A Markdown table printed line by line: the head at once, each row when it
    comes, in the column widths given up front."""

    def __init__(self, head, widths, out=None, progress=None):
        self.head, self.widths = tuple(head), tuple(max(w, len(h)) for h, w in zip(head, widths))
        self.out = out
        self.progress = progress or PROGRESS
        self.started = False

    def emit(self, text):
        self.progress.clear()
        print(text, file=self.out or sys.stdout, flush=True)

    def start(self):
        if not self.started:
            self.emit(line(self.head, self.widths) + "\n" + separator(self.widths))
            self.started = True

    def row(self, cells):
        self.start()
        cells = tuple(cells) + ("-",) * (len(self.head) - len(cells))
        self.emit(line(cells, self.widths))


class Table:
    HEAD = ("function", "size", "peer", "memory", "zorv", "peer", "speed-up", "GB/s", "memcpy", "x memcpy",
            "faults/call", "peak MiB")
    # Wide enough for most labels: a longer cell widens its own line only.
    WIDTHS = (28, 26, 26, 8, 10, 10, 8, 6, 8, 8, 11, 11)

    def __init__(self, rounds=7, only=None, out=None, progress=None, pause=PAUSES[-1]):
        self.rounds = rounds
        self.pause = pause  # seconds before each call of the returned state
        self.only = only  # names of the functions to time; None: all
        self.out = out
        self.progress = progress or PROGRESS
        self.rows = []  # rows of the current run, as tuples of cells
        self.notes = []
        self.failures = []
        self.live = None
        self.printed = 0

    def wants(self, *functions):
        """True when a row of any of these functions is to be timed."""
        return self.only is None or any(f in self.only for f in functions)

    def start_run(self):
        """A new table (a second run of the same rows, for instance)."""
        self.rows, self.notes, self.printed = [], [], 0
        self.live = LiveTable(self.HEAD, self.WIDTHS, self.out, self.progress)

    def flush(self):
        """Prints the rows not printed yet (rows appended to `rows` directly
        are printed with the next row that goes through `put` or `add`)."""
        if self.live is None:
            self.start_run()
        for r in self.rows[self.printed:]:
            self.live.row(r)
        self.printed = len(self.rows)

    def put(self, cells):
        """A ready row of cells, printed at once."""
        self.rows.append(tuple(cells))
        self.flush()

    def add(self, function, size, zorv, peer, nbytes=0, peer_name="numpy", setup=None, check=None,
            yardstick="copy", calls=1, fresh=None):
        """Time `zorv` against `peer`, both called as f(*setup()).

        `check(zorv_result, peer_result, zorv_args, peer_args)` must return True
        when the two agree; by default results are compared bit for bit.
        `nbytes` is what one call reads plus writes (0: no yardstick). When each
        side makes `calls` calls of the function, the times shown are per call.
        fresh: True, the row is given in both memory states (warm, returned);
        None, so when its warm-up round faults (see `alternate`); False, once.
        Returns (zorv seconds, peer seconds) per call, None when left out; for a
        row in both states, {"warm": (...), "returned": (...)}.
        """
        if not self.wants(function.split(",")[0]):  # "f, variant" is a row of f
            return None
        self.flush()
        _malloc_trim(0)  # what earlier rows freed goes back to the system before this row allocates
        self.progress.start(f"{function} {size}")
        self.progress.update("checking")
        if not self.agree(function, size, peer_name, zorv, peer, setup, check):
            self.progress.clear()
            return None
        sides = [(zorv, setup), (peer, setup)]
        yard = Yardstick(yardstick, nbytes * calls) if nbytes and yardstick else None
        if yard:
            sides.append((yard.run, None))
        faults = []
        times = alternate(sides, self.rounds, self.progress, faults, warm=fresh)
        warm = faults.pop()
        first = self._row(function, size, peer_name, "warm" if warm else "-", times, faults, calls, nbytes, yard)
        if not warm:
            return first
        self.progress.update("returned state", now=True)
        times = after_pause(sides[:2], self.pause, progress=self.progress, faults_out=faults)
        if yard:  # the yardstick's buffers are its own, touched up front: no pause for it
            times.append(alternate([sides[2]], self.rounds)[0])
            faults.append(0)
        return {"warm": first,
                "returned": self._row(function, size, peer_name, "returned", times, faults, calls, nbytes, yard)}

    def _row(self, function, size, peer_name, memory, times, faults, calls, nbytes, yard):
        tz, tp = times[0] / calls, times[1] / calls
        fz, fp = faults[0] / calls, faults[1] / calls
        ty = times[2] / calls if yard else None
        self.put((function, size, peer_name, memory, fmt_time(tz), fmt_time(tp), f"{tp / tz:.2f}x",
                  f"{nbytes / tz / 1e9:.2f}" if nbytes else "-",
                  yard.kind if yard else "-", f"{tz / ty:.2f}" if yard else "-", f"{fz:g} / {fp:g}", "-"))
        return tz, tp

    def add_child(self, function, size, zorv, peer, peer_name, nbytes=0, memory="-"):
        """A row of two runs of `in_child`, `zorv` and `peer` each a dict of its
        arguments (target, args, env, calls, pause): the same call in two
        settings of a fresh process, say. Times and faults are medians per call
        after the first, peak memory what the calls add to the child's resident
        set at its peak; `memory` names the state (a pause before every call:
        "returned"). Returns the two results (None for a child that timed
        out), None when the row is left out."""
        if not self.wants(function.split(",")[0]):
            return None
        self.flush()
        self.progress.start(f"{function} {size}")
        self.progress.update("in a child process", now=True)
        z = in_child(**zorv)
        self.progress.update("the peer in a child process", now=True)
        p = in_child(**peer)
        both = z and p
        cell = lambda r, f: f(r) if r else "timed out"  # noqa: E731
        pair = lambda f: " / ".join(cell(r, f) for r in (z, p))  # noqa: E731
        self.put((function, size, peer_name, memory, cell(z, lambda r: fmt_time(r["seconds"])),
                  cell(p, lambda r: fmt_time(r["seconds"])), f"{p['seconds'] / z['seconds']:.2f}x" if both else "-",
                  f"{nbytes / z['seconds'] / 1e9:.2f}" if nbytes and z else "-", "-", "-",
                  pair(lambda r: f"{r['faults']:g}"), pair(lambda r: f"{r['peak_kib'] / 1024:.1f}")))
        return z, p

    def agree(self, function, size, peer_name, zorv, peer, setup, check):
        za = setup() if setup else ()
        pa = setup() if setup else ()
        zr, pr = zorv(*za), peer(*pa)
        ok = check(zr, pr, za, pa) if check else equal(zr, pr)
        if not ok:
            msg = f"{function} {size}: module and {peer_name} disagree"
            self.progress.clear()
            print(msg, file=sys.stderr)
            self.failures.append(msg)
        return ok

    def note(self, text):
        """A line printed under the table."""
        self.notes.append(text)

    def finish_run(self):
        """Prints what is left of the current table and its notes; returns the
        table as text."""
        self.flush()
        self.live.start()  # the head, even for an empty table
        for n in self.notes:
            self.live.emit(n)
        return self.render()

    def render(self):
        return render(self.HEAD, self.rows) + "".join("\n" + n for n in self.notes)


def render(head, rows):
    """A Markdown table of the rows under `head`."""
    widths = [max(len(str(r[i])) if i < len(r) else 1 for r in [head] + rows) for i in range(len(head))]
    rows = [tuple(r) + ("-",) * (len(head) - len(r)) for r in rows]
    return "\n".join([line(head, widths), separator(widths)] + [line(r, widths) for r in rows])


# ---------------------------------------------------------------- ranges over runs

_NUMBER = re.compile(r"(\d+(?:\.\d+)?)")
_TIME = re.compile(r"^(\d+(?:\.\d+)?) (us|ms|s)$")
_UNIT = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def merge_cells(values):
    """One cell for the same cell of several runs: the value when they agree,
    else the range of each number in it ("20.9-21.3 ms", "2.80-2.91x"); times
    in different units are brought to one; texts of as many words are merged
    word by word; anything else is listed ("ok / LZMAError")."""
    values = [str(v) for v in values]
    if all(v == values[0] for v in values):
        return values[0]
    times = [_TIME.match(v) for v in values]
    if all(times):
        secs = [float(m.group(1)) * _UNIT[m.group(2)] for m in times]
        hi = fmt_time(max(secs))
        number, unit = hi.split()
        decimals = len(number.split(".")[1]) if "." in number else 0
        return f"{min(secs) / _UNIT[unit]:.{decimals}f}-{hi}"
    parts = [_NUMBER.split(v) for v in values]
    if all(len(p) == len(parts[0]) and p[0::2] == parts[0][0::2] for p in parts):
        out = list(parts[0])
        for i in range(1, len(out), 2):
            nums = [p[i] for p in parts]
            lo, hi = min(nums, key=float), max(nums, key=float)
            out[i] = lo if lo == hi else f"{lo}-{hi}"
        return "".join(out)
    words = [v.split(" ") for v in values]
    if len(words[0]) > 1 and all(len(w) == len(words[0]) for w in words):
        return " ".join(merge_cells(group) for group in zip(*words))
    return " / ".join(values)


def merge_tables(runs):
    """One table of ranges from the rows of several runs of the same table.

    Rows go together by position when every run has as many rows, else by
    their first four cells (function, size, peer, memory state; a peer's
    numbers aside, as a peer tuned per run names its block size); a row
    missing from a run is given from the runs that have it."""
    if all(len(r) == len(runs[0]) for r in runs):
        groups = [list(rows) for rows in zip(*runs)]
    else:
        keyed = {}
        for rows in runs:
            for r in rows:
                keyed.setdefault((*r[:2], _NUMBER.sub("#", str(r[2])), *r[3:4]), []).append(r)
        groups = list(keyed.values())
    width = max((len(r) for g in groups for r in g), default=0)
    return [tuple(merge_cells([r[i] if i < len(r) else "-" for r in g]) for i in range(width)) for g in groups]


def merge_notes(runs):
    """The notes of several runs: notes in the same place merged as cells are."""
    if all(len(n) == len(runs[0]) for n in runs):
        return [merge_cells(group) for group in zip(*runs)]
    return [n for notes in runs for n in notes]


# ---------------------------------------------------------------- child processes

# The child's peak is its VmHWM, the high-water mark of its resident set, reset
# once the data are made (writing 5 to clear_refs), less its resident set then:
# what the calls add, not what making their data took.
_CHILD = r"""
import ctypes, gc, importlib, json, resource, statistics, sys, time

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key))

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

module, name = sys.argv[1].split(":")
args, calls, pause = json.loads(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
fn = getattr(importlib.import_module("bench." + module), name)(*args)
gc.collect()
ctypes.CDLL(None).malloc_trim(0)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
seconds, faulted, outcome = [], [], "ok"
try:
    for _ in range(calls):
        time.sleep(pause)
        f0 = faults()
        t0 = time.perf_counter()
        fn()
        seconds.append(time.perf_counter() - t0)
        faulted.append(faults() - f0)
except Exception as e:
    outcome = type(e).__name__
    seconds.append(time.perf_counter() - t0)
    faulted.append(faults() - f0)
later = slice(1, None) if len(seconds) > 1 else slice(None)
print(json.dumps({"seconds": statistics.median(seconds[later]), "faults": statistics.median(faulted[later]),
                  "first_seconds": seconds[0], "first_faults": faulted[0], "peak_kib": status("VmHWM:") - base,
                  "outcome": outcome}))
"""


def in_child(target, args=(), env=None, calls=5, timeout=300, pause=0.0):
    """Runs a call in a new interpreter and measures it there.

    `target` is "module:function" of a module in bench/; the function, called
    with `args` (JSON values), makes its data and returns the callable to
    measure, which then runs `calls` times, each after `pause` seconds (the
    returned memory state). `env` adds to the environment.
    Returns {seconds, faults: medians per call after the first (the first alone
    when calls is 1), first_seconds, first_faults, peak_kib: the peak resident
    set during the calls above the resident set before the first, outcome: "ok"
    or the name of the exception that ended the calls}, or None after `timeout`
    seconds."""
    environ = dict(os.environ, **(env or {}))
    try:
        out = subprocess.run([sys.executable, "-c", _CHILD, target, json.dumps(list(args)), str(calls), str(pause)],
                             capture_output=True, text=True, timeout=timeout, env=environ)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(f"child {target} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def touch(mib):
    """For in_child: a callable that fills a new array of `mib` MiB (the
    yardstick of first touch: its faults and peak are those of the pages)."""
    return lambda: np.ones(mib << 20, np.uint8)


# ---------------------------------------------------------------- placement in memory

STAGGER = 260 * 1024 + 64  # a gap that shares no power-of-two stride with any plane size here


def placed(specs, gap):
    """Arrays of the given (shape, dtype) carved one after another out of one
    buffer whose start is aligned to 2 MiB, with `gap` bytes between one and
    the next: where they are relative to each other is fixed, whatever the
    allocator does. gap 0: back to back (planes of 2^k bytes then share their
    low k address bits); PAGE: one page apart, what consecutive NumPy
    allocations of the same large size give; STAGGER: staggered."""
    sizes = [int(np.prod(shape)) * np.dtype(dt).itemsize for shape, dt in specs]
    huge = 1 << 21
    buf = np.empty(sum(sizes) + gap * len(sizes) + huge, np.uint8)
    o = -buf.ctypes.data % huge
    out = []
    for (shape, dt), n in zip(specs, sizes):
        out.append(buf[o:o + n].view(dt).reshape(shape))
        o += n + gap
    return out


PLACEMENTS = (("back to back", 0), ("a page apart", PAGE), ("staggered", STAGGER))


# ---------------------------------------------------------------- comparisons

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
