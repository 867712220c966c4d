"""Where a Dask phase of demo/batch.py spends its time, beyond each worker decoding its share.

usage: python bench/dask_phases.py [FOLDER] [--workers N] [--per-worker K ...] [--repeats R] [--images M]

For each way of handing the tasks over (one map, or one submit per task) and each number of tasks per
worker, the script runs the encode and the decode phase of `demo.batch.run_dask`'s kind R times on a new
LocalCluster of N single-threaded workers (the collection, the checks and the kept results as there),
and times each task where it runs, by the shared monotonic clock. Per decode phase it prints:

- wall: from the first submit to the client knowing that every task finished;
- ideal: the single-threaded decode of the whole collection in this process (images kept, as the
  workers keep theirs), divided by N;
- workers start: when the first and the last worker began their first task, after the first submit;
- busy per worker: the lowest and highest sum of a worker's task times; the sum over
  all workers against the single-threaded decode (busy sum / serial: what running N at once costs each);
- gaps: the time a worker spent between two of its tasks, summed over the workers;
- faults: minor page faults in the tasks (each kept image takes fresh pages).
"""
import argparse
import os
import resource
import sys
import time

from bench.harness import render
from demo import batch


def timed(fn):
    def task(*args):
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        out = fn(*args)
        t1 = time.perf_counter()
        return out, (os.getpid(), t0, t1, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
    return task


def first(pair):
    return pair[0]


def second(pair):
    return pair[1]


def phase(client, fn, argsets, tag, use_map):
    """Run one phase: (wall seconds, per-task (pid, start, end, faults) relative to the first submit,
    the futures of the results)."""
    from distributed import wait
    t0 = time.perf_counter()
    if use_map:
        futs = client.map(timed(fn), *zip(*argsets), key=[f"{tag}-{k}" for k in range(len(argsets))], pure=False)
    else:
        futs = [client.submit(timed(fn), *a, key=f"{tag}-{k}", pure=False) for k, a in enumerate(argsets)]
    wait(futs)
    wall = time.perf_counter() - t0
    times = client.gather(client.map(second, futs, key=[f"{tag}-t-{k}" for k in range(len(futs))], pure=False))
    results = client.map(first, futs, key=[f"{tag}-r-{k}" for k in range(len(futs))], pure=False)
    wait(results)
    del futs
    return wall, [(p, s - t0, e - t0, f) for p, s, e, f in times], results


def summary(wall, times, ideal, serial):
    per = {}
    for p, s, e, f in times:
        per.setdefault(p, []).append((s, e))
    starts = [min(s for s, _ in v) for v in per.values()]
    busy = [sum(e - s for s, e in v) for v in per.values()]
    gaps = sum(v[i + 1][0] - v[i][1] for v in map(sorted, per.values()) for i in range(len(v) - 1))
    ms = lambda x: f"{x * 1e3:.1f}"
    return [ms(wall), ms(ideal), f"{ms(min(starts))}-{ms(max(starts))}", f"{ms(min(busy))}-{ms(max(busy))}",
            f"{sum(busy) / serial:.2f}", ms(gaps), str(sum(f for *_, f in times)), f"{serial / wall:.2f} x"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folder", nargs="?", help="folder of images, as demo/batch.py takes (default: synthetic ones)")
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--per-worker", type=int, nargs="+", default=[4, 2, 1])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--images", type=int, default=128, help="synthetic images, as demo/batch.py makes them")
    args = ap.parse_args(argv)
    n = args.workers
    sources = batch.folder_collection(args.folder) if args.folder else list(range(args.images))
    jobs = batch.Jobs(sources, 6, "", False)
    batch.run_serial(jobs)
    encoded = [batch.encode(*a) for a in jobs.encode_args()]
    serial = []
    for _ in range(3):
        t0 = time.perf_counter()
        kept = [batch.decode_checked(e, d) for e, d in zip(encoded, jobs.images)]
        serial.append(time.perf_counter() - t0)
        del kept
    serial = min(serial)
    import datetime
    print(f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}; zorv_cpp from "
          f"{os.path.dirname(batch.zorv_cpp.__file__)}; CPUs {sorted(os.sched_getaffinity(0))}")
    print(f"{len(jobs.sources)} images, quality 6, preset ''; {n} workers on {len(os.sched_getaffinity(0))} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; single-threaded decode, images kept: {serial * 1e3:.1f} ms")
    head = ["submitted", "tasks per worker", "repeat", "wall ms", "ideal ms", "workers start ms",
            "busy per worker ms", "busy sum / serial", "gaps ms", "faults", "speed-up"]
    rows = []
    for use_map in (False, True):
        for k in args.per_worker:
            cluster, client = batch.local_cluster(n)
            try:
                batch.warm_up(client, jobs)
                part = batch.groups(jobs.sizes, n * k)
                eargs = jobs.encode_args()
                for r in range(args.repeats):
                    tag = f"{'map' if use_map else 'submit'}-{k}-{r}"
                    _, _, enc = phase(client, batch.encode_many,
                                      [([(*eargs[i], jobs.streams[i]) for i in g],) for g in part], "e" + tag, use_map)
                    wall, times, dec = phase(client, batch.decode_many,
                                             [(e, [jobs.images[i] for i in g]) for e, g in zip(enc, part)],
                                             "d" + tag, use_map)
                    rows.append(["one map" if use_map else "one submit a task", str(k), str(r + 1)]
                                + summary(wall, times, serial / n, serial))
                    del enc, dec
                    print(" | ".join(rows[-1]), file=sys.stderr)
            finally:
                client.close()
                cluster.close()
    print(render(head, rows))
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
