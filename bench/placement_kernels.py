"""select_best_filters, paeth_filter and calculate_frame_diff against the copy
yardstick, with the placement of their planes in memory under control.

usage: python bench/placement_kernels.py [--cpu N] [--repeat R] [--rounds K] [--sizes N,...]
                                         [--kernels name,...] [--placements name,...]

At sizes beyond the caches the time of these kernels depends on where their
planes lie relative to each other, which an ordinary benchmark leaves to the
allocator. Each placement here puts the planes of one call (four residual
planes; five Paeth planes; prev, curr and diff) at chosen offsets:

  numpy      one NumPy array per plane, in the order the bench allocates them
             (consecutive large allocations: low 21 bits 4 KiB apart)
  carved+0   one block, each plane starting where the one before ends, rounded
             up to 2 MiB (all planes share their low 21 bits)
  carved+2M  as carved+0 with 2 MiB between planes (low 21 bits shared too)
  carved+4K  one block, planes 4 KiB further apart than their size, each lower
             in memory than the one before (the relation of numpy's placement)

Every row times the module function and the yardstick of the bench (np.copyto of
half the bytes that the function reads plus writes, into a second buffer) in
turn, round after round, through the bench's own `alternate`; a row is measured
`--repeat` times and shows the median ratio and the range. The result of every
call is checked once against the same function on NumPy-placed copies of the
inputs. Run it pinned (--cpu) on a quiet machine; the load average is printed.
"""
import argparse
import os
import sys

import numpy as np

import zorv_cpp
from bench.harness import Yardstick, alternate

HUGE = 2 << 20
PLACEMENTS = ("numpy", "carved+0", "carved+2M", "carved+4K")
KERNELS = ("select_best_filters", "paeth_filter", "calculate_frame_diff")


def round_up(n, m):
    return -(-n // m) * m


class Carver:
    """Arrays of the given (shape, dtype) at the offsets of a placement."""

    def __init__(self):
        self.blocks = []

    def place(self, placement, specs):
        if placement == "numpy":
            return [np.zeros(shape, dtype) for shape, dtype in specs]
        sizes = [int(np.prod(shape)) * np.dtype(dtype).itemsize for shape, dtype in specs]
        if placement == "carved+4K":
            step = max(sizes) + 4096
            offsets = [(len(sizes) - 1 - i) * step for i in range(len(sizes))]
        else:
            gap = {"carved+0": 0, "carved+2M": HUGE}[placement]
            offsets, at = [], 0
            for s in sizes:
                offsets.append(at)
                at += round_up(s, HUGE) + gap
        total = max(o + s for o, s in zip(offsets, sizes))
        block = np.zeros(total + 2 * HUGE, np.uint8)  # zeros: pages are touched when written below
        base = (-block.ctypes.data) % HUGE  # the first 2 MiB boundary in the block
        self.blocks.append(block)
        out = []
        for (shape, dtype), o, s in zip(specs, offsets, sizes):
            a = block[base + o:base + o + s].view(dtype).reshape(shape)
            a[...] = 1  # touched up front, as the bench's arrays are
            out.append(a)
        return out

    def release(self):
        self.blocks.clear()


def low_bits(arrays):
    return " ".join(f"{a.ctypes.data % HUGE:#x}" for a in arrays)


def case(kernel, n, placement, carver, rng):
    """(call, nbytes, arrays, check) for one kernel at n x n in a placement."""
    if kernel == "select_best_filters":
        src = [np.clip(rng.laplace(0, 8 + 4 * i, (n, n)), -32768, 32767).astype(np.int16) for i in range(4)]
        planes = carver.place(placement, [((n, n), np.int16)] * 4)
        for p, s in zip(planes, src):
            p[...] = s
        want = zorv_cpp.select_best_filters(*src)
        call = lambda: zorv_cpp.select_best_filters(*planes)  # noqa: E731
        return call, sum(p.nbytes for p in planes) + n, planes, lambda: np.array_equal(call(), want)
    if kernel == "paeth_filter":
        src = [rng.integers(-32768, 32768, (n, n), dtype=np.int16) for _ in range(4)]
        planes = carver.place(placement, [((n, n), np.int16)] * 5)
        for p, s in zip(planes, src):
            p[...] = s
        want = np.zeros((n, n), np.int16)
        zorv_cpp.paeth_filter(*src, want)
        call = lambda: zorv_cpp.paeth_filter(*planes)  # noqa: E731
        return call, 5 * planes[0].nbytes, planes, lambda: (call(), np.array_equal(planes[4], want))[1]
    if kernel == "calculate_frame_diff":
        p0 = rng.integers(0, 256, (n, n), dtype=np.uint8)
        c0 = rng.integers(0, 256, (n, n), dtype=np.uint8)
        p, c, d = carver.place(placement, [((n, n), np.uint8), ((n, n), np.uint8), ((n, n), np.float32)])
        p[...], c[...] = p0, c0
        want = np.subtract(c0, p0, dtype=np.float32)
        call = lambda: zorv_cpp.calculate_frame_diff(p, c, d)  # noqa: E731
        return call, 6 * p.nbytes, [p, c, d], lambda: (call(), np.array_equal(d.view(np.uint32),
                                                                               want.view(np.uint32)))[1]
    raise ValueError(kernel)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="bench/placement_kernels.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--cpu", type=int, help="run pinned to CPU N")
    ap.add_argument("--repeat", type=int, default=3, help="measurements per row (default 3)")
    ap.add_argument("--rounds", type=int, default=7, help="rounds per measurement (default 7)")
    ap.add_argument("--sizes", default="4096,8192", help="edges n of the n x n planes (default 4096,8192)")
    ap.add_argument("--kernels", default=",".join(KERNELS))
    ap.add_argument("--placements", default=",".join(PLACEMENTS))
    args = ap.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    kernels, placements = args.kernels.split(","), args.placements.split(",")
    for k in kernels:
        if k not in KERNELS:
            ap.error(f"unknown kernel {k!r}")
    for p in placements:
        if p not in PLACEMENTS:
            ap.error(f"unknown placement {p!r}")
    print(f"module {zorv_cpp.__file__}")
    print(f"cpu {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()}")
    print("| function | size | placement | low 21 bits | zorv ms | memcpy ms | x memcpy (median, range) |")
    print("|---|---|---|---|---|---|---|")
    rng = np.random.default_rng(7)
    failed = False
    for n in (int(s) for s in args.sizes.split(",")):
        for kernel in kernels:
            for placement in placements:
                carver = Carver()
                call, nbytes, arrays, check = case(kernel, n, placement, carver, rng)
                if not check():
                    print(f"{kernel} {n}x{n} {placement}: result differs", file=sys.stderr)
                    failed = True
                yard = Yardstick("copy", nbytes)
                ratios, tz, ty = [], [], []
                for _ in range(args.repeat):
                    z, y = alternate([(call, None), (yard.run, None)], args.rounds)
                    ratios.append(z / y)
                    tz.append(z)
                    ty.append(y)
                ratios.sort()
                mid = ratios[len(ratios) // 2]
                print(f"| {kernel} | {n}x{n} | {placement} | {low_bits(arrays)} | {np.median(tz) * 1e3:.3f} "
                      f"| {np.median(ty) * 1e3:.3f} | {mid:.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}) |", flush=True)
                del call, arrays, check, yard
                carver.release()
    print(f"load average {os.getloadavg()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
