"""Run every benchmark module in this folder (bench_*.py) and print one table.

usage: python bench/run.py [--quick] [name ...]   (names filter the modules)
"""
import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Table  # noqa: E402


def main(argv):
    quick = "--quick" in argv
    names = [a for a in argv if not a.startswith("-")]
    table = Table(repeats=3 if quick else 7)
    for path in sorted(pathlib.Path(__file__).parent.glob("bench_*.py")):
        if names and not any(n in path.stem for n in names):
            continue
        importlib.import_module(path.stem).rows(table, quick)
    print(table.render())


if __name__ == "__main__":
    main(sys.argv[1:])
