"""Benchmarks of the module against its peers, or its scaling with the size.

usage: python bench/run.py [--quick] [--scaling] [--cpu N] [name ...]

Without names every row is timed; a name selects one benchmark module
(colour, lossless, lossy) or one function. The exit status is 2 for an unknown
option or name and 1 when a peer disagrees with the module.
"""
import argparse
import importlib
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from harness import Table  # noqa: E402

MODULES = sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))


def load(name):
    return importlib.import_module("bench_" + name)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="name",
                        help="a benchmark module (" + ", ".join(MODULES) + ") or a module function")
    parser.add_argument("--quick", action="store_true", help="smaller sizes and fewer rounds")
    parser.add_argument("--scaling", action="store_true",
                        help="GB/s per kernel at 256^2, 1024^2, 4096^2, 8192^2 and per-call time at 8x8")
    parser.add_argument("--cpu", type=int, metavar="N", help="run pinned to CPU N")
    args = parser.parse_args(argv)

    import scaling  # noqa: E402  (imports the module; after parsing, so that --help works without it)
    modules = {m: load(m) for m in MODULES}
    if args.scaling:
        functions = set(scaling.FUNCTIONS)
    else:
        functions = {f for mod in modules.values() for f in mod.FUNCTIONS}
    unknown = [n for n in args.names if n not in modules and n not in functions]
    if unknown:
        parser.error(f"unknown name{'s' if len(unknown) > 1 else ''}: {', '.join(unknown)}"
                     f" (modules: {', '.join(MODULES)}; functions: {', '.join(sorted(functions))})")
    if args.cpu is not None:
        try:
            os.sched_setaffinity(0, {args.cpu})
        except (OSError, ValueError) as e:
            parser.error(f"--cpu {args.cpu}: {e}")

    only = set()
    for n in args.names:
        only |= set(modules[n].FUNCTIONS) if n in modules else {n}
    table = Table(rounds=3 if args.quick else 7, only=only or None)
    if args.scaling:
        text = scaling.run(table, args.quick)
    else:
        for mod in modules.values():
            if table.wants(*mod.FUNCTIONS):
                mod.rows(table, args.quick)
        text = table.render()
    print(f"pinned to CPU {sorted(os.sched_getaffinity(0))}" if len(os.sched_getaffinity(0)) == 1
          else f"{len(os.sched_getaffinity(0))} CPUs usable (pin with --cpu N for steadier figures)")
    print(text)
    if table.failures:
        print("\n".join(["peers that disagree:"] + table.failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
