"""Runs the fuzz harnesses side by side and reports executions per harness.

    python fuzz/run.py --time 60            # short run: 60 s of each harness
    python fuzz/run.py --runs 1000000       # long run: 10^6 executions of each
    python fuzz/run.py --time 60 decode     # only the named harnesses

Harnesses run in parallel, as many processes at once as this process may use
CPUs (its affinity mask; --jobs); with --workers K each harness runs as K
processes that share one corpus and split its executions. While they run, a
status line every --status seconds gives the elapsed time, the processes still
running and the executions reported so far. Each harness starts from its seeds (fuzz/corpus/NAME, made by
fuzz/make_seeds.py from the encoder's output) and replays its regression inputs
(fuzz/crashes/NAME) first; new corpus entries go to build/fuzz/run/NAME/corpus.
A crash, sanitizer report, timeout or out-of-memory stops that harness; its input
is saved under build/fuzz/run/NAME/artifacts/ and the run fails. Exit status 0
means every harness finished its time or executions cleanly.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "fuzz")
BIN = os.path.join(BUILD, "bin")
MODULE_DIR = os.path.join(BUILD, "module")

# Harness name -> (binary, ZORV_FUZZ_TARGET or None, largest input in bytes).
# The interpreter-embedding harness runs one function of fuzz/targets.py per input.
HARNESSES = {
    "decode": ("py_fuzz", "decode", 32768),
    "lzma_layers": ("py_fuzz", "lzma_layers", 8192),
    "header": ("py_fuzz", "header", 256),
    "lossless_py": ("py_fuzz", "lossless", 4096),
    "colour": ("colour_fuzz", None, 4096),
    "haar": ("haar_fuzz", None, 4096),
    "bands": ("bands_fuzz", None, 8192),
    "layers": ("layers_fuzz", None, 4096),
    "validators": ("validators_fuzz", None, 512),
}

PY_ASAN = "detect_leaks=0:max_allocation_size_mb=512:allocator_may_return_null=1:quarantine_size_mb=64"
CXX_ASAN = "detect_leaks=1:max_allocation_size_mb=512:allocator_may_return_null=1"
UBSAN = "print_stacktrace=1:halt_on_error=1"


def missing_binaries(names):
    return sorted({HARNESSES[n][0] for n in names if not os.path.exists(os.path.join(BIN, HARNESSES[n][0]))})


def cpus():
    """CPUs this process may run on: its affinity mask, not the machine's count."""
    return len(os.sched_getaffinity(0))


def last_count(log):
    """Executions a running libFuzzer process last reported ("#N ..." lines) in its log."""
    try:
        with open(log, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            tail = f.read().decode(errors="replace")
    except OSError:
        return 0
    counts = re.findall(r"^#(\d+)\s", tail, re.M)
    return int(counts[-1]) if counts else 0


def report_status(t0, tasks, state, stop, every):
    """Every `every` seconds until `stop` is set: one line of progress."""
    while not stop.wait(every):
        with state["lock"]:
            running = list(state["running"].values())
            finished = sum(r["execs"] for r in state["done"])
        execs = finished + sum(last_count(log) for log in running)
        print(f"fuzz: {time.monotonic() - t0:.0f} s, {len(running)} of {len(tasks)} processes running, "
              f"{len(state['done'])} finished, {execs} executions so far", flush=True)


def run_one(name, args, worker, runs, state=None):
    binary, target, max_len = HARNESSES[name]
    work = os.path.join(BUILD, "run", name)
    corpus = os.path.join(work, "corpus")
    artifacts = os.path.join(work, "artifacts") + os.sep
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    env = dict(os.environ)
    env["UBSAN_OPTIONS"] = UBSAN
    if target:
        env.update(ASAN_OPTIONS=PY_ASAN, ZORV_FUZZ_TARGET=target, ZORV_FUZZ_MODULE_DIR=MODULE_DIR)
    else:
        env["ASAN_OPTIONS"] = CXX_ASAN
    cmd = [os.path.join(BIN, binary), f"-max_len={max_len}", f"-timeout={args.timeout}",
           f"-rss_limit_mb={args.rss_limit_mb}", "-print_final_stats=1", f"-seed={1000 + worker}",
           f"-artifact_prefix={artifacts}", f"-dict={os.path.join(HERE, 'zorv.dict')}"]
    cmd.append(f"-runs={runs}" if runs else f"-max_total_time={args.time}")
    cmd.append(corpus)
    for extra in (os.path.join(HERE, "corpus", name), os.path.join(HERE, "crashes", name)):
        if os.path.isdir(extra):
            cmd.append(extra)
    log = os.path.join(work, f"log{worker}.txt")
    t0 = time.monotonic()
    with open(log, "w") as f:
        if state:
            with state["lock"]:
                state["running"][(name, worker)] = log
        rc = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, env=env, cwd=work).returncode
    took = time.monotonic() - t0
    text = open(log, errors="replace").read()
    stat = dict(re.findall(r"^stat::(\w+):\s+(\d+)", text, re.M))
    result = dict(name=name, rc=rc, took=took, log=log, text=text,
                  execs=int(stat.get("number_of_executed_units", 0)),
                  rss=int(stat.get("peak_rss_mb", 0)),
                  new=int(stat.get("new_units_added", 0)))
    if state:
        with state["lock"]:
            del state["running"][(name, worker)]
            state["done"].append(result)
    return result


def outcome(results):
    bad = [r for r in results if r["rc"] != 0]
    if not bad:
        return "ok"
    text = bad[0]["text"]
    for pat, what in (("ERROR: libFuzzer: timeout", "TIMEOUT"), ("out-of-memory", "OOM"),
                      ("ERROR: AddressSanitizer", "ASAN"), ("runtime error:", "UBSAN"),
                      ("ERROR: LeakSanitizer", "LEAK"), ("deadly signal", "CRASH")):
        if pat in text:
            return what
    return f"FAILED (exit {bad[0]['rc']})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("names", nargs="*", help="harnesses to run (default: all)")
    ap.add_argument("--time", type=int, default=60, help="seconds per harness")
    ap.add_argument("--runs", type=int, default=0, help="executions per harness instead of a time limit")
    ap.add_argument("--jobs", type=int, default=cpus(),
                    help="processes at once (default: the CPUs this process may use, %(default)s here)")
    ap.add_argument("--workers", type=int, default=1, help="processes per harness")
    ap.add_argument("--py-workers", type=int, default=0,
                    help="processes per interpreter-embedding harness (the slow ones; default --workers)")
    ap.add_argument("--timeout", type=int, default=30, help="seconds one input may take")
    ap.add_argument("--rss-limit-mb", type=int, default=2048)
    ap.add_argument("--status", type=float, default=10, help="seconds between status lines (0: none)")
    args = ap.parse_args()
    names = args.names or list(HARNESSES)
    unknown = [n for n in names if n not in HARNESSES]
    if unknown:
        ap.error(f"unknown harness {unknown}; known: {list(HARNESSES)}")

    missing = missing_binaries(names)
    if missing:
        print(f"fuzz: {', '.join(missing)} not built in {BIN}; run `make fuzz-build` first")
        return 1
    run = names
    workers = {n: (args.py_workers or args.workers) if HARNESSES[n][1] else args.workers for n in run}
    # Slow harnesses first, so that the fast ones fill the cores around them.
    tasks = [(n, w) for n in sorted(run, key=lambda n: HARNESSES[n][1] is None) for w in range(workers[n])]
    limit = f"{args.runs} executions" if args.runs else f"{args.time} s"
    print(f"fuzz: {len(run)} harnesses, {len(tasks)} processes, {limit} each harness, "
          f"{min(args.jobs, len(tasks))} at once", flush=True)
    t0 = time.monotonic()
    state = dict(lock=threading.Lock(), running={}, done=[])
    stop = threading.Event()
    if args.status > 0:
        threading.Thread(target=report_status, args=(t0, tasks, state, stop, args.status), daemon=True).start()
    try:
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            done = list(pool.map(lambda t: run_one(t[0], args, t[1], -(-args.runs // workers[t[0]]), state), tasks))
    finally:
        stop.set()
    took = time.monotonic() - t0

    print(f"{'harness':<12} {'executions':>12} {'exec/s':>8} {'new':>6} {'rss MB':>7}  result")
    failed = False
    for name in run:
        rs = [r for r in done if r["name"] == name]
        execs = sum(r["execs"] for r in rs)
        secs = max(r["took"] for r in rs)
        res = outcome(rs)
        failed |= res != "ok"
        print(f"{name:<12} {execs:>12} {execs / max(secs, 1e-9):>8.0f} {sum(r['new'] for r in rs):>6} "
              f"{max(r['rss'] for r in rs):>7}  {res}")
    for r in done:
        if r["rc"] != 0:
            print(f"\n---- {r['name']}: exit {r['rc']}, log {r['log']}; last lines:")
            print("\n".join(r["text"].splitlines()[-40:]))
            print(f"---- inputs saved in {os.path.join(BUILD, 'run', r['name'], 'artifacts')}; "
                  f"copy a fixed one into fuzz/crashes/{r['name']}/ to keep it as a regression case")
    print(f"fuzz: {'FAILED' if failed else 'all clean'}, {len(run)} harnesses, "
          f"{sum(r['execs'] for r in done)} executions in {took:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
