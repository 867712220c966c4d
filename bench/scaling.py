"""GB/s of every kernel from the second-level cache to main memory, and the
time of one call on an 8x8 input (the cost of argument conversion and dispatch).

A plane of n x n items (n = 256, 1024, 4096, 8192) runs through each function;
GB/s counts the bytes it reads plus those it writes. Every size is timed call
by call, each call on input refilled from a master copy when the function
changes its input in place (the colour inverse would drift to infinities
otherwise), keeping the median. The 8x8 figure is the median over rounds of a
batch of calls divided by its length; the colour inverse runs there on zeros,
which it maps to zeros. Two memcpy rows give the yardsticks at each size.
The codec functions are left out: lzma takes most of their time.
"""
import ctypes
import statistics
import time

import numpy as np

import zorv_cpp
from bench.harness import PROGRESS, LiveTable, copy_pair, fmt_time
from zorv_dev import registry

SIZES = (256, 1024, 4096, 8192)
QUICK_SIZES = (256, 1024)
F = np.float32


def _colour(dtype):
    def make(n, rng):
        rgb = rng.integers(0, 256, (n, n, 3), dtype=np.int32)
        if dtype == F:
            zorv_cpp.ycocg_forward(rgb)
            rgb = rgb.astype(F)
        return (rgb,), 2 * rgb.nbytes
    return make


def _haar(n, rng):
    b = rng.standard_normal((1, 1, n, n), dtype=F)
    return (b,), 2 * b.nbytes


def _ihaar(n, rng):
    bands = tuple(rng.standard_normal((1, 1, n // 2, n // 2), dtype=F) for _ in range(4))
    return bands, 2 * 4 * n * n


def _bytes(count, nbytes):
    def make(n, rng):
        args = tuple(rng.integers(0, 256, (n, n), dtype=np.uint8) for _ in range(count))
        return args, nbytes * n * n
    return make


def _frame_diff(n, rng):
    p, c = (rng.integers(0, 256, (n, n), dtype=np.uint8) for _ in range(2))
    return (p, c, np.zeros((n, n), F)), 6 * n * n


def _select(n, rng):
    return tuple(rng.integers(-300, 300, (n, n), dtype=np.int16) for _ in range(4)), 8 * n * n + n


def _paeth(n, rng):
    planes = tuple(rng.integers(-32768, 32768, (n, n), dtype=np.int16) for _ in range(4))
    return planes + (np.zeros((n, n), np.int16),), 10 * n * n


def _tile(direction):
    def make(n, rng):
        g = max(1, n // 16)  # the whole plane as one tile; 8x8 stands for a single block
        grid = rng.standard_normal((g, 16, g, 16), dtype=F)
        tile = np.zeros_like(grid)
        src, dst = (grid, tile) if direction == "tile" else (tile, grid)
        return (src, dst, 0, 0, g, g, g), 2 * grid.nbytes
    return make


def _header(n, rng):
    if n > 8:
        return None, None
    return (rng.integers(0, 256, (n, n), dtype=np.uint8),), None  # 8x8 only: the size of a header


# name: (make(n, rng) -> (args, bytes moved), changes its first argument in place and must start afresh)
KERNELS = {
    "ycocg_forward": (_colour(np.int32), False),
    "ycocg_inverse": (_colour(F), True),
    "haar_level": (_haar, False),
    "ihaar_level": (_ihaar, False),
    "calculate_checksum": (_bytes(1, 1), False),
    "block_xor": (_bytes(2, 3), False),
    "calculate_frame_diff": (_frame_diff, False),
    "select_best_filters": (_select, False),
    "paeth_filter": (_paeth, False),
    "tile_copy": (_tile("tile"), False),
    "untile_copy": (_tile("untile"), False),
    "parse_header": (_header, False),
}
# Every function but the codec's and the files' (their time is lzma's and the file system's).
FUNCTIONS = tuple(f.name for f in registry.FUNCTIONS if f.kernel not in ("codec", "fileio"))


def _planes(f):
    """make(n, rng) for a function not in KERNELS whose arrays are all at most two-dimensional:
    its valid call from the registry with each array n x n of its dtype (random bytes or
    normal floats); every array counts once as read, the written ones once more."""
    example = f.example(np.random.default_rng(0), None)

    def make(n, rng):
        args = list(example)
        for i in f.arrays:
            dt = example[i].dtype
            args[i] = (rng.integers(0, 256, (n, n)).astype(dt) if dt.kind in "iu"
                       else rng.standard_normal((n, n)).astype(dt))
        return tuple(args), sum(args[i].nbytes for i in (*f.arrays, *f.written))
    return make


KERNELS.update({f.name: (_planes(f), False) for f in registry.FUNCTIONS if f.name in FUNCTIONS
                and f.name not in KERNELS and all(f.example(np.random.default_rng(0), None)[i].ndim <= 2
                                                  for i in f.arrays)})


def per_call(fn, args, batch=2000, rounds=7):
    """Median over rounds of the time of `batch` calls, per call."""
    times = []
    for _ in range(rounds + 1):
        t0 = time.perf_counter()
        for _ in range(batch):
            fn(*args)
        times.append((time.perf_counter() - t0) / batch)
    return statistics.median(times[1:])


def one_call(fn, args, master, rounds):
    """Median of single timed calls; `master` (or None) refills args[0] first."""
    times = []
    for _ in range(rounds + 1):
        if master is not None:
            np.copyto(args[0], master)
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times[1:])


def memcpy_rows(sizes, rounds):
    copy, in_place = ["memcpy (copy), 1 byte items", "-"], ["memcpy (in place), 1 byte items", "-"]
    for n in sizes:
        src, dst = copy_pair(n * n)
        t = one_call(ctypes.memmove, (dst.ctypes.data, src.ctypes.data, n * n), None, rounds)
        copy.append(f"{2 * src.nbytes / t / 1e9:.1f}")
        buf = np.ones(n * n + 64, np.uint8)
        p = buf.ctypes.data
        t = one_call(ctypes.memmove, (p, p + 64, n * n), None, rounds)
        in_place.append(f"{2 * n * n / t / 1e9:.1f}")
    return [copy, in_place]


def run(table, quick, out=None):
    """Prints the table row by row; returns (head, rows)."""
    sizes = QUICK_SIZES if quick else SIZES
    rng = np.random.default_rng(5)
    head = ("function", "8x8 per call") + tuple(f"GB/s {n}^2" for n in sizes)
    live = LiveTable(head, (31, 12) + (10,) * len(sizes), out)
    live.start()
    rows = []
    for name, (make, afresh) in KERNELS.items():
        if not table.wants(name):
            continue
        PROGRESS.start(name)
        fn = getattr(zorv_cpp, name)
        args, _ = make(8, rng)
        if name == "ycocg_inverse":
            args = (np.zeros_like(args[0]),)
        row = [name, fmt_time(per_call(fn, args, rounds=table.rounds))]
        for n in sizes:
            PROGRESS.update(f"{n}^2")
            args, nbytes = make(n, rng)
            if nbytes is None:
                row.append("-")
                continue
            master = args[0].copy() if afresh else None
            rounds = max(table.rounds, 15) if n <= 1024 else table.rounds
            row.append(f"{nbytes / one_call(fn, args, master, rounds) / 1e9:.1f}")
            del args, master
        rows.append(tuple(row))
        live.row(row)
    for row in memcpy_rows(sizes, table.rounds):
        rows.append(tuple(row))
        live.row(row)
    return head, rows
