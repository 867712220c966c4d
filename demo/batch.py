"""Batch coding of an image collection over a thread pool and over Dask worker processes.

usage: python demo/batch.py [FOLDER] [--full] [--quality Q] [--preset P]
                            [--scheduler tcp://host:port] [--no-dask]

Without FOLDER the collection is synthetic: tiles, flips and crops of
scikit-image's bundled photographs, each made from its index wherever it is
needed. Each image is one encode task, which reads its file (or makes its
synthetic image) and encodes it (padded planes, as the codec expects), and
one decode task, which decodes that stream. The client sends file names or
indices and learns only whether every task finished: the streams and the
decoded images stay where they were made (Dask: on the workers, where the
decode task of a stream runs too), and each task checks its result there, by
its SHA-256 against that of a single-threaded run first made in this process. A second Dask
decode run then ships every decoded image to the client, as a program that
needs the pixels back would, and checks them there.

Threads: a ThreadPoolExecutor at 1, 2, 4, ... workers up to the CPUs this
process may use, one task per image. Dask: by default a LocalCluster of
single-threaded worker processes at the same counts, each phase in one task
per worker, each a group of images of about equal size (--per-worker; a decode
takes a few milliseconds, about what Dask spends on a task of its own); with --scheduler, the workers of that cluster
(which need zorv_cpp and NumPy installed, scikit-image for the synthetic
collection, and FOLDER under the same path).
"""
import argparse
import concurrent.futures
import hashlib
import lzma
import os
import pathlib
import sys
import time

import numpy as np

import zorv_cpp

SUFFIXES = {".npy", ".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".webp", ".ppm", ".pgm"}


# ---------------------------------------------------------------- one image

def read_image(path):
    """uint8 (h, w) or (h, w, c) from a .npy file, or from any file Pillow reads (grey or RGB)."""
    path = str(path)
    if path.endswith(".npy"):
        return np.load(path)
    from PIL import Image
    with Image.open(path) as im:
        grey = im.mode in ("1", "L", "LA", "I", "I;16", "I;16L", "I;16B", "F")
        return np.asarray(im.convert("L" if grey else "RGB"))


def to_planes(image):
    """(h, w[, c]) uint8 -> (c, H, W) float32, H and W the next multiples of 16, edges repeated."""
    img = image[:, :, None] if image.ndim == 2 else image
    h, w, _ = img.shape
    padded = np.pad(img, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), np.float32)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def load(source, full=False):
    """The image of a source: a file name, or the index of a synthetic image."""
    return synthetic_image(source, full) if isinstance(source, int) else read_image(source)


def encode(source, quality, preset, full=False):
    """Encode the image of a source: (stream, w, h, chans)."""
    image = load(source, full)
    planes = to_planes(image)
    stream = zorv_cpp.c_encode_lossy(planes, planes.shape[0], quality, preset, {})
    return stream, image.shape[1], image.shape[0], planes.shape[0]


def decode(encoded):
    """The decoded image of encode()'s result."""
    stream, w, h, chans = encoded
    return zorv_cpp.c_decode_lossy(stream, w, h, chans, {})  # width before height


class Differs(Exception):
    """A result that is not the single-threaded run's."""


def encode_checked(source, quality, preset, full, expected):
    """encode(), its stream checked against the single-threaded run's by SHA-256 where it was made."""
    encoded = encode(source, quality, preset, full)
    if digest(encoded[0]) != expected:
        raise Differs(f"the stream of {source!r} differs from the single-threaded run's")
    return encoded


def decode_checked(encoded, expected):
    """decode(), its samples checked against the single-threaded run's by SHA-256 where they were made."""
    image = decode(encoded)
    if digest(image.tobytes()) != expected:
        raise Differs("a decoded image differs from the single-threaded run's")
    return image


# ---------------------------------------------------------------- collections

PHOTOS = ("astronaut", "coffee", "chelsea", "camera")


def synthetic_image(i, full=False):
    """Image i of the synthetic collection, from the bundled photographs (read from their files, as a
    task reads its image): a crop, a flip or a mirrored 2x2 tile (the quick collection keeps a
    photo-sized crop of the tile), the same wherever it is made."""
    from skimage import data
    img = getattr(data, PHOTOS[i % len(PHOTOS)])()
    rng = np.random.default_rng([11, i])
    kind = (i // len(PHOTOS)) % 4
    if kind == 0:  # crop of 60..100 % of each side
        h, w = img.shape[:2]
        ch, cw = (int(s * rng.uniform(0.6, 1.0)) for s in (h, w))
        y, x = rng.integers(0, h - ch + 1), rng.integers(0, w - cw + 1)
        img = img[y:y + ch, x:x + cw]
    elif kind == 1:
        img = img[:, ::-1]
    elif kind == 2:
        img = img[::-1]
    else:
        tile = np.concatenate([np.concatenate([img, img[:, ::-1]], 1)] * 2, 0)
        tile[tile.shape[0] // 2:] = tile[tile.shape[0] // 2:][::-1]
        if not full:
            h, w = img.shape[:2]
            y, x = rng.integers(0, h + 1), rng.integers(0, w + 1)
            tile = tile[y:y + h, x:x + w]
        img = tile
    return np.ascontiguousarray(img)


def folder_collection(folder):
    if not pathlib.Path(folder).is_dir():
        raise SystemExit(f"batch: {folder} is not a folder")
    paths = sorted(str(p) for p in pathlib.Path(folder).iterdir() if p.suffix.lower() in SUFFIXES)
    if not paths:
        raise SystemExit(f"batch: no images in {folder}")
    return paths


def pixel_count(path):
    if str(path).endswith(".npy"):
        return int(np.prod(np.load(path, mmap_mode="r").shape))
    from PIL import Image
    with Image.open(path) as im:
        return im.width * im.height * len(im.getbands())


# ---------------------------------------------------------------- engines

class Jobs:
    """The images of a run (file names or synthetic indices), largest first so that no large image
    starts last and leaves the other workers idle, and the single-threaded run's results: per image
    (w, h, chans) and the SHA-256 of its stream and of its decoded samples."""

    def __init__(self, sources, quality, preset, full=False):
        self.quality, self.preset, self.full = quality, preset, full
        sizes = {s: load(s, full).size if isinstance(s, int) else pixel_count(s) for s in sources}
        self.sources = sorted(sources, key=lambda s: -sizes[s])
        self.sizes = [sizes[s] for s in self.sources]
        self.samples = sum(sizes.values())
        self.shapes = self.streams = self.images = None

    def encode_args(self):
        return [(s, self.quality, self.preset, self.full) for s in self.sources]


def run_serial(jobs):
    """The single-threaded reference, in this thread; also the total size of the streams."""
    encoded = [encode(*a) for a in jobs.encode_args()]
    jobs.shapes = [e[1:] for e in encoded]
    jobs.streams = [digest(e[0]) for e in encoded]
    jobs.images = [digest(decode(e).tobytes()) for e in encoded]
    return sum(len(e[0]) for e in encoded)


def run_threads(jobs, n, progress=None):
    """{encode, decode: seconds, ok: every result as the single-threaded run's, streams, images: the
    results (None for one that differs)} on a pool of n threads; each task checks its own result."""
    out, ok = {}, True
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        for name in ("encode", "decode"):
            if name == "encode":
                args = [(*a, d) for a, d in zip(jobs.encode_args(), jobs.streams)]
                fn = encode_checked
            else:
                args, fn = list(zip(out["streams"], jobs.images)), decode_checked
            t0 = time.perf_counter()
            futures = [pool.submit(fn, *a) for a in args]
            for _ in concurrent.futures.as_completed(futures):
                if progress:
                    progress.update()
            out[name] = time.perf_counter() - t0
            ok = ok and not any(f.exception() for f in futures)
            out["streams" if name == "encode" else "images"] = [None if f.exception() else f.result() for f in futures]
    out["ok"] = ok
    return out


def encode_many(args):
    """encode_checked() of each image of a task: the list of results."""
    return [encode_checked(*a) for a in args]


def decode_many(encoded, expected):
    """decode_checked() of each stream of a task; expected None: unchecked (checked where they go)."""
    return [decode(e) if expected is None else decode_checked(e, d)
            for e, d in zip(encoded, expected or [None] * len(encoded))]


def groups(sizes, count):
    """Indices 0..len(sizes)-1 in `count` groups (fewer when there are fewer items) of about equal total
    size: each item, largest first, to the group with the least so far."""
    count = max(1, min(count, len(sizes)))
    out, totals = [[] for _ in range(count)], [0] * count
    for i in sorted(range(len(sizes)), key=lambda i: -sizes[i]):
        k = totals.index(min(totals))
        out[k].append(i)
        totals[k] += sizes[i]
    return [g for g in out if g]


def run_dask(jobs, client, tag, tasks=None, show_progress=True, timeout=None):
    """The same on a Dask cluster, as a program at scale runs it: the images in `tasks` groups of about
    equal size (default: one image per task), one encode and one decode task per group, each checking
    its results where it made them; the streams and the decoded images stay there (Dask runs a decode
    task where its streams are), and the client learns only whether every task finished. Then the
    decode once more, the images shipped to the client and checked there. {encode, decode, shipped:
    seconds, ok, images: the shipped images, in the order of jobs.sources}.

    A decode takes a few milliseconds, about what Dask spends on a task of its own: a group of images
    per task pays that once for the group. Each phase goes to the scheduler as one map. The more
    tasks a phase has, the later its last worker starts and the more time the workers spend between
    tasks: one group per worker was the fastest (bench/dask_phases.py).

    Run as a script, this file's functions travel with the tasks (by value, as __main__'s do);
    imported as a module (demo.batch), the workers import it too (a LocalCluster's processes
    start in this virtual environment, which finds the tree; Client.upload_file sends it to a
    remote cluster).
    """
    from distributed import progress, wait

    def finished(futures):
        if show_progress:
            progress(futures, interval="20ms")
            print(file=sys.stderr)
        wait(futures, timeout=timeout)
        return all(f.status == "finished" for f in futures)

    part = groups(jobs.sizes, tasks or len(jobs.sources))
    args = jobs.encode_args()
    out = {}
    t0 = time.perf_counter()
    encoded = client.map(encode_many, [[(*args[i], jobs.streams[i]) for i in g] for g in part],
                         key=[f"encode-{tag}-{k}" for k in range(len(part))], pure=False)
    ok = finished(encoded)
    out["encode"] = time.perf_counter() - t0
    if not ok:  # no stream to decode for an image whose encode failed
        return dict(out, decode=None, shipped=None, ok=False, images=None)
    t0 = time.perf_counter()
    decoded = client.map(decode_many, encoded, [[jobs.images[i] for i in g] for g in part],
                         key=[f"decode-{tag}-{k}" for k in range(len(part))], pure=False)
    ok = finished(decoded)
    out["decode"] = time.perf_counter() - t0
    del decoded
    t0 = time.perf_counter()
    decoded = client.map(decode_many, encoded, [None] * len(part),
                         key=[f"decode-shipped-{tag}-{k}" for k in range(len(part))], pure=False)
    finished(decoded)
    images = [None] * len(jobs.sources)
    for g, result in zip(part, client.gather(decoded)):
        for i, x in zip(g, result):
            images[i] = x
    ok = all(digest(x.tobytes()) == d for x, d in zip(images, jobs.images)) and ok
    out["shipped"] = time.perf_counter() - t0
    out["ok"], out["images"] = ok, images
    del encoded, decoded
    return out


def local_cluster(n):
    import logging
    import dask
    from distributed import Client, LocalCluster
    # Task errors reach the client; the cluster's own logs (a heartbeat cut off by close) stay quiet.
    # The workers' stack sampler takes the interpreter lock every 10 ms: off, for timing
    # the tasks rather than the monitoring (the nannies pass this on to their workers).
    # Every port is the OS's choice: without a dashboard the scheduler still serves HTTP,
    # on 8787 unless told otherwise (and warns when that port is taken).
    # The nannies also set MALLOC_TRIM_THRESHOLD_=65536 in their workers by default: glibc then gives every
    # freed block back at once and stops adapting its mmap threshold, so each large array is a fresh mapping
    # whose pages the kernel must fault in and zero (on a machine that reports free pages to its host, fetch
    # back from it): the workers keep glibc's own setting here, as the thread pool's process does.
    with dask.config.set({"distributed.worker.profile.enabled": False,
                          "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                               scheduler_port=0, dashboard_address=None,
                               scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                               silence_logs=logging.CRITICAL)
    return cluster, Client(cluster)


def warm_up(client, jobs):
    """Import the module on every worker, and what the synthetic images are made from, before anything
    is timed."""
    def ready(full):
        zorv_cpp.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, 0, "", {})
        if isinstance(jobs.sources[0], int):
            synthetic_image(0, full)
    client.run(ready, jobs.full)


# ---------------------------------------------------------------- report

def counts(limit):
    """1, 2, 4, ... below limit, then limit itself."""
    out = [1]
    while out[-1] * 2 < limit:
        out.append(out[-1] * 2)
    return out + ([limit] if limit > 1 else [])


def lzma_share(jobs, sample=16, repeats=5):
    """Share of single-threaded encode and decode time spent in lzma (which releases the lock).

    Best of a few runs on the first images, the module's calls timed against lzma's own on the
    same layers.
    """
    # The stream's layout, from the tree's zorv_dev (imported here, not by the workers that import this file).
    from zorv_dev.layer_stream import split
    t = np.zeros(4)  # encode, lzma compress, decode, lzma decompress
    for src, (w, h, c) in list(zip(jobs.sources, jobs.shapes))[:sample]:
        planes = to_planes(load(src, jobs.full))
        best = np.full(4, np.inf)
        for _ in range(repeats):
            t0 = time.perf_counter()
            stream = zorv_cpp.c_encode_lossy(planes, c, jobs.quality, jobs.preset, {})
            t1 = time.perf_counter()
            zorv_cpp.c_decode_lossy(stream, w, h, c, {})
            t2 = time.perf_counter()
            layers = split(stream)
            t3 = time.perf_counter()
            raw = [lzma.decompress(layer) for layer in layers]
            t4 = time.perf_counter()
            for r in raw:
                lzma.compress(r, preset=9 if jobs.preset == "Extreme" else 2)
            t5 = time.perf_counter()
            best = np.minimum(best, [t1 - t0, t5 - t4, t2 - t1, t4 - t3])
        t += best
    return t[1] / t[0], t[3] / t[2]


def table(rows, n_images):
    """Markdown rows; speed-up is against the single-thread pool run (the first row)."""
    lines = ["| engine | workers | decoded images | encode images/s | speed-up | decode images/s | speed-up | "
             "bit for bit |", "|---|---|---|---|---|---|---|---|"]
    e0, d0 = n_images / rows[0][3], n_images / rows[0][4]
    for engine, n, where, t_enc, t_dec, ok in rows:
        e, d = (n_images / t if t else None for t in (t_enc, t_dec))
        enc = f"{e:.1f} | {e / e0:.2f} x" if e else "- | -"
        lines.append(f"| {engine} | {n} | {where} | {enc} | {d:.1f} | {d / d0:.2f} x | {'yes' if ok else 'NO'} |")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folder", nargs="?", help="folder of images (default: a synthetic collection)")
    ap.add_argument("--full", action="store_true", help="512 images, larger ones, best of 3 runs")
    ap.add_argument("--quality", type=int, default=6, choices=range(16), metavar="0..15")
    ap.add_argument("--preset", default="", help='"" (lzma preset 2, default) or "Extreme" (preset 9)')
    ap.add_argument("--scheduler", help="address of an existing Dask scheduler, e.g. tcp://host:8786")
    ap.add_argument("--workers", type=int, nargs="+", metavar="N",
                    help="worker counts to run (default: 1, 2, 4, ... up to the CPUs usable)")
    ap.add_argument("--per-worker", type=int, default=1, metavar="K",
                    help="Dask tasks per worker and phase, each a group of images of about equal size "
                         "(default 1; 0: one image per task)")
    ap.add_argument("--no-dask", action="store_true", help="threads only")
    args = ap.parse_args(argv)

    from tqdm import tqdm
    cpus = len(os.sched_getaffinity(0))
    repeats = 3 if args.full else 1
    sources = folder_collection(args.folder) if args.folder else list(range(512 if args.full else 128))
    jobs = Jobs(sources, args.quality, args.preset, args.full and not args.folder)
    n = len(jobs.sources)
    print(f"{n} images, {jobs.samples / n / 1e6:.2f} M samples each on average; quality "
          f"{args.quality}, preset {args.preset!r}; {cpus} CPUs available, load average "
          f"{os.getloadavg()[0]:.1f}")
    size = run_serial(jobs)
    print(f"streams: {size / jobs.samples:.1%} of the raw samples' size")
    share_e, share_d = lzma_share(jobs)
    print(f"single thread: lzma's own calls on the same layers take {share_e:.0%} of the module's encode "
          f"time and {share_d:.0%} of its decode time")
    counts_run = args.workers or counts(cpus)
    if 1 not in counts_run:
        counts_run = [1] + counts_run  # the row every speed-up is against

    rows = []

    def best(runs, key):
        return min((r[key] for r in runs if r[key] is not None), default=float("nan"))

    for k in counts_run:
        with tqdm(total=2 * n * repeats, desc=f"threads x{k}", unit="task", leave=False) as bar:
            runs = [run_threads(jobs, k, bar) for _ in range(repeats)]
        rows.append(("threads", k, "in the process", min(r["encode"] for r in runs),
                     min(r["decode"] for r in runs), all(r["ok"] for r in runs)))

    def dask_rows(client, k):
        runs = [run_dask(jobs, client, f"dask{k}-{j}", tasks=k * args.per_worker or None) for j in range(repeats)]
        ok = all(r["ok"] for r in runs)
        rows.append(("dask", k, "kept on the workers", best(runs, "encode"), best(runs, "decode"), ok))
        rows.append(("dask", k, "shipped to the client", None, best(runs, "shipped"), ok))

    if not args.no_dask:
        from distributed import Client
        if args.scheduler:
            with Client(args.scheduler) as client:
                warm_up(client, jobs)
                dask_rows(client, len(client.scheduler_info()["workers"]))
        else:
            for k in counts_run:
                cluster, client = local_cluster(k)
                try:
                    warm_up(client, jobs)
                    print(f"dask: {k} worker processes", file=sys.stderr)
                    dask_rows(client, k)
                finally:
                    client.close()
                    cluster.close()
    print(table(rows, n))
    print("speed-up: images/s against the pool of one thread; dask workers are single-threaded processes, "
          + (f"{args.per_worker} task{'s' if args.per_worker > 1 else ''} per worker and phase "
             "(groups of images of about equal size)"
             if args.per_worker else "one task per image")
          + "; every result checked by SHA-256 against the single-threaded run's, where it was made (shipped: "
          "on the client)")
    return 0 if all(r[-1] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
