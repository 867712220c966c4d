"""Benchmarks of the module against its peers, its scaling with the size, or batch coding.

usage: python bench/run.py [--quick] [--scaling | --batch [ARGS] | --all] [--runs N] [--cpu N]
                           [--keep [NAME]] [name ...]

Without names every row of the peer table is timed; a name selects one
benchmark module (colour, haar, lossless, lossy) or one function. --scaling
gives GB/s per kernel and size instead, --batch the batch-coding table of
demo/batch.py (run as a child with ARGS, e.g. --batch=--full; it needs the demo
and scale extras, which `make bench` and `make scale` install) and the codec in
a thread pool beside lzma alone (bench/bench_lossy.py threads), --all the three
in turn.

The output starts with the machine (CPU, cores usable, memory, kernel,
transparent huge pages), the load average and the date, and ends with the load
average again. Rows are printed as they are measured. With --runs N every table
is measured N times in turn, and a last table gives each figure as the range
over the runs. The peer table first measures how long freed memory takes to
go back to the host (see harness.returned_pause) and gives the rows that take
fresh memory in both states, warm and returned. --keep writes what goes to
stdout also to docs/bench/<date>/<NAME>.txt (NAME by default the table: peers,
scaling, batch, batch-full; with --all, one file per table, NAME its prefix). The exit status is
2 for an unknown option or name and 1 when a peer disagrees with the module (or
the batch run fails).
"""
import argparse
import datetime
import importlib
import os
import pathlib
import platform
import re
import shlex
import subprocess
import sys
import time

from bench.harness import Table, merge_notes, merge_tables, render, returned_pause

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
KEEP_DIR = ROOT / "docs" / "bench"

MODULES = sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))


def load(name):
    return importlib.import_module("bench.bench_" + name)


class Tee:
    """A text stream writing to stdout and, when kept, to a file."""

    def __init__(self, path=None):
        self.file = open(path, "w") if path else None
        self.path = path

    def write(self, text):
        sys.stdout.write(text)
        if self.file:
            self.file.write(text)

    def flush(self):
        sys.stdout.flush()
        if self.file:
            self.file.flush()

    def close(self):
        if self.file:
            self.file.close()


def _read(path, default="-"):
    try:
        return pathlib.Path(path).read_text().strip()
    except OSError:
        return default


def _field(path, key):
    for ln in _read(path, "").splitlines():
        if ln.startswith(key):
            return ln.split(":", 1)[1].strip()
    return "-"


def _chosen(path):
    """The setting in brackets of a sysfs choice ("always [madvise] never")."""
    m = re.search(r"\[([^]]+)\]", _read(path))
    return m.group(1) if m else "-"


def _git(*args):
    try:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True,
                              timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def free_page_reporting():
    """Whether the machine gives free memory back to its host: the kernel
    command line's page_reporting setting, the page_reporting module's own
    (order, delay), and a virtio balloon device with free page reporting
    (feature bit 5)."""
    words = [w for w in _read("/proc/cmdline", "").split() if w.startswith("page_reporting")]
    params = pathlib.Path("/sys/module/page_reporting/parameters")
    module = {k: _read(params / k) for k in ("page_reporting_order", "page_reporting_delay_ms")
              if (params / k).exists()}
    balloons = []
    for dev in sorted(pathlib.Path("/sys/bus/virtio/devices").glob("*")):
        if _read(dev / "device") == "0x0005":  # a memory balloon
            features = _read(dev / "features", "")
            balloons.append("virtio_balloon with free page reporting" if features[5:6] == "1" else
                            "virtio_balloon without free page reporting")
    on = bool(words or module) and any("with free" in b for b in balloons)
    return (f"free page reporting: {'on' if on else 'off'} (kernel command line: {' '.join(words) or 'nothing'}; "
            f"page_reporting module: {', '.join(f'{k} {v}' for k, v in module.items()) or 'not loaded'}; "
            f"{', '.join(balloons) or 'no balloon device'})")


def machine():
    """Lines that say where and when the figures were taken."""
    import numpy as np

    import zorv_cpp
    cpus = sorted(os.sched_getaffinity(0))
    usable = f"CPU {cpus[0]} (pinned)" if len(cpus) == 1 else f"{len(cpus)} usable"
    cache = "/sys/devices/system/cpu/cpu0/cache/index{}/size"
    total = _field("/proc/meminfo", "MemTotal")  # "24680704 kB"
    mem = f"{int(total.split()[0]) / 2**20:.1f} GiB" if total != "-" else "memory -"
    thp = "/sys/kernel/mm/transparent_hugepage/"
    rev = _git("rev-parse", "--short", "HEAD") or "-"
    if rev != "-" and _git("status", "--porcelain", "--", "src", "bench", "CMakeLists.txt"):
        rev += " with changes"
    try:
        import pywt
        pywt_version = pywt.__version__
    except ImportError:
        pywt_version = "not installed"
    return [
        f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}",
        f"machine: {_field('/proc/cpuinfo', 'model name')}, {os.cpu_count()} cores, {usable}, L2 "
        f"{_read(cache.format(2))}, L3 {_read(cache.format(3))}, {mem}",
        f"kernel: {platform.system()} {platform.release()}; transparent huge pages: {_chosen(thp + 'enabled')}, "
        f"defrag {_chosen(thp + 'defrag')}",
        free_page_reporting(),
        "load average at start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()),
        f"python {platform.python_version()}, numpy {np.__version__}, PyWavelets {pywt_version}; "
        f"zorv_cpp from {pathlib.Path(zorv_cpp.__file__).parent} (git {rev})",
    ]


# ---------------------------------------------------------------- the three kinds of table

def peer_runs(table, modules, quick, runs, out):
    """The peer table `runs` times: [(head, rows, notes)] per run."""
    done = []
    for k in range(runs):
        if runs > 1:
            print(f"\nrun {k + 1} of {runs}", file=out, flush=True)
        table.start_run()
        for mod in modules.values():
            if table.wants(*mod.FUNCTIONS):
                mod.rows(table, quick)
        table.finish_run()
        done.append((Table.HEAD, list(table.rows), list(table.notes)))
    return done


def scaling_runs(table, quick, runs, out):
    from bench import scaling
    done = []
    for k in range(runs):
        if runs > 1:
            print(f"\nrun {k + 1} of {runs}", file=out, flush=True)
        head, rows = scaling.run(table, quick, out)
        done.append((head, rows, []))
    return done


def tables_in(text):
    """The Markdown tables in text, [(head, rows)], and the other non-empty lines."""
    tables, others, current = [], [], None
    for ln in text.splitlines():
        if ln.startswith("|"):
            cells = tuple(c.strip() for c in ln.strip().strip("|").split("|"))
            if current is None:
                current = (cells, [])
                tables.append(current)
            elif not set(ln) <= set("|-: "):
                current[1].append(cells)
        else:
            current = None
            if ln.strip():
                others.append(ln.strip())
    return tables, others


_BAR = re.compile(r"\s*\[[# ]*\] \| +\d+% Completed \|")


def batch_runs(batch_args, runs, out, affinity):
    """demo/batch.py `runs` times in a child with the process's original CPUs;
    its stdout goes to `out` line by line, its progress bars (tqdm's on its
    stderr, Dask's on its stdout) to stderr."""
    try:
        import dask.distributed  # noqa: F401
        import skimage  # noqa: F401
    except ImportError:
        print("--batch needs the demo and scale extras: .venv/bin/pip install '.[demo,scale]' (make scale does it)",
              file=sys.stderr)
        return None
    cmd = [sys.executable, str(ROOT / "demo" / "batch.py"), *shlex.split(batch_args)]
    done = []
    for k in range(runs):
        shown = shlex.join(["demo/batch.py", *cmd[2:]])
        print(f"\n{'run ' + str(k + 1) + ' of ' + str(runs) + ': ' if runs > 1 else ''}{shown}", file=out, flush=True)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, cwd=ROOT,
                                preexec_fn=lambda: os.sched_setaffinity(0, affinity))
        lines, bar = [], False
        for ln in proc.stdout:
            if _BAR.match(ln.split("\r")[-1]):  # Dask's progress bars, printed to stdout
                sys.stderr.write(ln)
                bar = True
                continue
            if bar and not ln.strip():  # and the blank lines after them
                continue
            bar = False
            out.write(ln)
            out.flush()
            lines.append(ln)
        if proc.wait() != 0:
            print(f"demo/batch.py failed with status {proc.returncode}", file=sys.stderr)
            return None
        # The same codec calls in a thread pool beside lzma alone in that pool: the
        # share of a call that holds the interpreter lock shows as the gap between them.
        threads = subprocess.run([sys.executable, str(HERE / "bench_lossy.py"), "threads"], stdout=subprocess.PIPE,
                                 text=True, cwd=ROOT, preexec_fn=lambda: os.sched_setaffinity(0, affinity))
        if threads.returncode != 0:
            print(f"bench_lossy.py threads failed with status {threads.returncode}", file=sys.stderr)
            return None
        print("\nbench/bench_lossy.py threads: c_encode_lossy and c_decode_lossy beside lzma alone, per thread count",
              file=out)
        out.write(threads.stdout)
        out.flush()
        tables, others = tables_in("".join(lines))
        done.extend([(head, rows, others if i == 0 else []) for i, (head, rows) in enumerate(tables)])
        thread_tables, thread_notes = tables_in(threads.stdout)
        done.append((*thread_tables[0], thread_notes))
    return done


def ranges(done, runs, out):
    """The last table: each figure as its range over the runs."""
    per_run = len(done) // runs
    print(f"\nranges over {runs} runs", file=out)
    for i in range(per_run):
        group = done[i::per_run]
        print("\n" + render(group[0][0], merge_tables([rows for _, rows, _ in group])), file=out)
        for n in merge_notes([notes for _, _, notes in group]):
            print(n, file=out)


# ---------------------------------------------------------------- main

def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="name",
                        help="a benchmark module (" + ", ".join(MODULES) + ") or a module function")
    parser.add_argument("--quick", action="store_true", help="smaller sizes and fewer rounds")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--scaling", action="store_true",
                      help="GB/s per kernel at 256^2, 1024^2, 4096^2, 8192^2 and per-call time at 8x8")
    mode.add_argument("--batch", nargs="?", const="", metavar="ARGS",
                      help="the batch-coding table of demo/batch.py, given ARGS (e.g. --batch=--full)")
    mode.add_argument("--all", action="store_true", help="the peer table, --scaling and --batch in turn")
    parser.add_argument("--runs", type=int, default=1, metavar="N",
                        help="measure every table N times and end with the range of each figure")
    parser.add_argument("--cpu", type=int, metavar="N", help="run pinned to CPU N (not the batch table)")
    parser.add_argument("--keep", nargs="?", const="", metavar="NAME",
                        help="also write the output to docs/bench/<date>/<NAME>.txt")
    parser.add_argument("--keep-dir", type=pathlib.Path, default=KEEP_DIR, metavar="DIR", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    from bench import scaling  # noqa: E402  (imports the module; after parsing, so that --help works without it)
    modules = {m: load(m) for m in MODULES}
    functions = set(scaling.FUNCTIONS) if args.scaling else {f for mod in modules.values() for f in mod.FUNCTIONS}
    if args.names and (args.batch is not None or args.all):
        parser.error(f"--{'batch' if args.batch is not None else 'all'} takes no names")
    unknown = [n for n in args.names if n not in modules and n not in functions]
    if unknown:
        parser.error(f"unknown name{'s' if len(unknown) > 1 else ''}: {', '.join(unknown)}"
                     f" (modules: {', '.join(MODULES)}; functions: {', '.join(sorted(functions))})")
    affinity = os.sched_getaffinity(0)
    if args.cpu is not None:
        try:
            os.sched_setaffinity(0, {args.cpu})
        except (OSError, ValueError) as e:
            parser.error(f"--cpu {args.cpu}: {e}")

    only = set()
    for n in args.names:
        only |= set(modules[n].FUNCTIONS) if n in modules else {n}
    kinds = ["peers", "scaling", "batch"] if args.all else \
        ["scaling" if args.scaling else "batch" if args.batch is not None else "peers"]
    status = 0
    for kind in kinds:
        status = max(status, run_one(kind, args, argv, modules, only, affinity))
    return status


def run_one(kind, args, argv, modules, only, affinity):
    """One kind of table, with its header, kept when asked; the exit status."""
    batch_args = args.batch or ""
    label = kind + ("-full" if kind == "batch" and "--full" in shlex.split(batch_args) else "")
    path = None
    if args.keep is not None:
        name = (args.keep + "-" + label if args.all and args.keep else args.keep) or label
        folder = args.keep_dir / datetime.date.today().isoformat()
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{name}.txt"
    out = Tee(path)
    t0 = time.perf_counter()
    try:
        print(f"bench/run.py {shlex.join(argv)}" + (f" ({label})" if args.all else ""), file=out)
        for ln in machine():
            print(ln, file=out)
        if kind == "batch":
            print("the batch table runs on the CPUs the process was given, not pinned", file=out)
        out.flush()
        table = Table(rounds=3 if args.quick else 7, only=only or None, out=out)
        if kind == "peers":
            table.pause, lines = returned_pause(pauses=(0, 2) if args.quick else (0, 1, 2, 3, 4),
                                                trials=1 if args.quick else 3)
            for ln in lines:
                print(ln, file=out)
            out.flush()
            done = peer_runs(table, modules, args.quick, args.runs, out)
        elif kind == "scaling":
            done = scaling_runs(table, args.quick, args.runs, out)
        else:
            done = batch_runs(batch_args, args.runs, out, affinity)
        if done is None:
            return 1
        if args.runs > 1 and done:
            ranges(done, args.runs, out)
        print("\nload average at end: " + " ".join(f"{x:.2f}" for x in os.getloadavg())
              + f"; {time.perf_counter() - t0:.0f} s", file=out)
    finally:
        out.close()
    if path:
        print(f"kept in {path}", file=sys.stderr)
    if table.failures:
        print("\n".join(["peers that disagree:"] + table.failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
