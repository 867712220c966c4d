"""Batch coding of an image collection over a thread pool and over Dask worker processes.

usage: python demo/batch.py [FOLDER] [--full] [--quality Q] [--preset P]
                            [--scheduler tcp://host:port] [--workdir DIR] [--no-dask]

Without FOLDER the collection is synthetic: tiles, flips and crops of
scikit-image's bundled photographs, written as .npy files. Each image is one
task that reads its file, encodes it (padded planes, as the codec expects) and
writes the stream to a file; decoding tasks read those streams and write the
images back as .npy. Tasks take and return paths and digests only, so no image
goes through the scheduler. Every run's streams and images are compared, by
SHA-256 of their bytes, with a single-threaded run first made in this process.

Threads: a ThreadPoolExecutor at 1, 2, 4, ... workers up to the CPUs this
process may use. Dask: by default a LocalCluster of single-threaded worker
processes at the same counts; with --scheduler, the workers of that cluster
(which need zorv_cpp and NumPy installed, and FOLDER and --workdir on a file
system they all see).
"""
import argparse
import concurrent.futures
import hashlib
import lzma
import os
import pathlib
import shutil
import sys
import tempfile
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


def encode_file(src, dst, quality, preset):
    """Encode the image at src into the stream file dst: (SHA-256 of the stream, w, h, chans)."""
    image = read_image(src)
    planes = to_planes(image)
    stream = zorv_cpp.c_encode_lossy(planes, planes.shape[0], quality, preset, {})
    with open(dst, "wb") as f:
        f.write(stream)
    return hashlib.sha256(stream).hexdigest(), image.shape[1], image.shape[0], planes.shape[0]


def decode_file(src, dst, w, h, chans):
    """Decode the stream file src into the .npy file dst: SHA-256 of the decoded samples."""
    with open(src, "rb") as f:
        stream = f.read()
    out = zorv_cpp.c_decode_lossy(stream, w, h, chans, {})  # width before height
    np.save(dst, out)
    return hashlib.sha256(out.tobytes()).hexdigest()


# ---------------------------------------------------------------- collections

def synthetic_collection(folder, count, full=False):
    """count .npy images from the bundled photographs: crops, flips and mirrored 2x2 tiles."""
    from skimage import data
    photos = [data.astronaut(), data.coffee(), data.chelsea(), data.camera()]
    rng = np.random.default_rng(11)
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        img = photos[i % len(photos)]
        kind = (i // len(photos)) % 4
        if kind == 0:  # crop of 60..100 % of each side
            h, w = img.shape[:2]
            ch, cw = (int(s * rng.uniform(0.6, 1.0)) for s in (h, w))
            y, x = rng.integers(0, h - ch + 1), rng.integers(0, w - cw + 1)
            img = img[y:y + ch, x:x + cw]
        elif kind == 1:
            img = img[:, ::-1]
        elif kind == 2:
            img = img[::-1]
        else:  # mirrored 2x2 tile; the quick collection keeps a photo-sized crop of it
            img = np.concatenate([np.concatenate([img, img[:, ::-1]], 1)] * 2, 0)
            img[img.shape[0] // 2:] = img[img.shape[0] // 2:][::-1]
            if not full:
                h, w = photos[i % len(photos)].shape[:2]
                y, x = rng.integers(0, h + 1), rng.integers(0, w + 1)
                img = img[y:y + h, x:x + w]
        path = folder / f"img{i:04d}.npy"
        np.save(path, np.ascontiguousarray(img))
        paths.append(str(path))
    return paths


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


def largest_first(paths):
    """Tasks in decreasing size, so that no large image starts last and leaves the other workers idle."""
    return sorted(paths, key=lambda p: -pixel_count(p))


# ---------------------------------------------------------------- engines

class Jobs:
    """The encode and decode tasks of one run: inputs, a fresh output folder, the expected digests."""

    def __init__(self, paths, workdir, quality, preset):
        self.paths, self.quality, self.preset = list(paths), quality, preset
        self.workdir = pathlib.Path(workdir)
        self.streams = [str(self.workdir / "streams" / f"{i:04d}.zl") for i in range(len(self.paths))]
        (self.workdir / "streams").mkdir(parents=True, exist_ok=True)
        self.sizes = None

    def outputs(self, tag):
        folder = self.workdir / tag
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        return ([str(folder / f"{i:04d}.zl") for i in range(len(self.paths))],
                [str(folder / f"{i:04d}.npy") for i in range(len(self.paths))])

    def encode_args(self, dsts):
        return [(s, d, self.quality, self.preset) for s, d in zip(self.paths, dsts)]

    def decode_args(self, dsts):
        return [(s, d, *wh) for s, d, wh in zip(self.streams, dsts, self.sizes)]


def run_serial(jobs):
    """The single-threaded reference, in this thread: its streams are the ones every decode run reads."""
    enc = [encode_file(*a) for a in jobs.encode_args(jobs.streams)]
    jobs.sizes = [r[1:] for r in enc]
    _, images = jobs.outputs("serial")
    dec = [decode_file(*a) for a in jobs.decode_args(images)]
    return [r[0] for r in enc], dec


def run_threads(jobs, n, progress=None):
    """(encode digests, encode s, decode digests, decode s) on a pool of n threads."""
    streams, images = jobs.outputs(f"threads{n}")
    out = []
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        for fn, args in ((encode_file, jobs.encode_args(streams)), (decode_file, jobs.decode_args(images))):
            t0 = time.perf_counter()
            futures = [pool.submit(fn, *a) for a in args]
            for _ in concurrent.futures.as_completed(futures):
                if progress:
                    progress.update()
            out += [[f.result() for f in futures], time.perf_counter() - t0]
    enc, t_enc, dec, t_dec = out
    return [r[0] for r in enc], t_enc, dec, t_dec


def run_dask(jobs, client, tag, show_progress=True, timeout=None):
    """The same on a Dask cluster: one task per image, paths in and digests out.

    Run as a script, this file's functions travel with the tasks (by value, as __main__'s do);
    imported as a module (demo.batch), the workers import it too (a LocalCluster's processes
    start in this virtual environment, which finds the tree; Client.upload_file sends it to a
    remote cluster).
    """
    from distributed import progress, wait
    streams, images = jobs.outputs(tag)
    out = []
    for fn, args, name in ((encode_file, jobs.encode_args(streams), "encode"),
                           (decode_file, jobs.decode_args(images), "decode")):
        t0 = time.perf_counter()
        futures = [client.submit(fn, *a, key=f"{name}-{tag}-{i}", pure=False) for i, a in enumerate(args)]
        if show_progress:
            progress(futures, interval="20ms")
            print(file=sys.stderr)
        wait(futures, timeout=timeout)
        t = time.perf_counter() - t0
        out += [client.gather(futures), t]
    enc, t_enc, dec, t_dec = out
    return [r[0] for r in enc], t_enc, dec, t_dec


def local_cluster(n):
    import logging
    import dask
    from distributed import Client, LocalCluster
    # Task errors reach the client; the cluster's own logs (a heartbeat cut off by close) stay quiet.
    # The workers' stack sampler takes the interpreter lock every 10 ms: off, for timing
    # the tasks rather than the monitoring (the nannies pass this on to their workers).
    # Every port is the OS's choice: without a dashboard the scheduler still serves HTTP,
    # on 8787 unless told otherwise (and warns when that port is taken).
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                               scheduler_port=0, dashboard_address=None,
                               scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                               silence_logs=logging.CRITICAL)
    return cluster, Client(cluster)


def warm_up(client):
    """Import the module on every worker before anything is timed."""
    client.run(lambda: zorv_cpp.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, 0, "", {}) and None)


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
    for src, (w, h, c) in list(zip(jobs.paths, jobs.sizes))[:sample]:
        planes = to_planes(read_image(src))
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
    lines = ["| engine | workers | encode images/s | speed-up | decode images/s | speed-up | bit for bit |",
             "|---|---|---|---|---|---|---|"]
    e0, d0 = n_images / rows[0][2], n_images / rows[0][3]
    for engine, n, t_enc, t_dec, ok in rows:
        e, d = n_images / t_enc, n_images / t_dec
        lines.append(f"| {engine} | {n} | {e:.1f} | {e / e0:.2f} x | {d:.1f} | {d / d0:.2f} x | "
                     f"{'yes' if ok else 'NO'} |")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folder", nargs="?", help="folder of images (default: a synthetic collection)")
    ap.add_argument("--full", action="store_true", help="512 images, larger ones, best of 3 runs")
    ap.add_argument("--quality", type=int, default=6, choices=range(16), metavar="0..15")
    ap.add_argument("--preset", default="", help='"" (lzma preset 2, default) or "Extreme" (preset 9)')
    ap.add_argument("--scheduler", help="address of an existing Dask scheduler, e.g. tcp://host:8786")
    ap.add_argument("--workdir", help="folder for the collection and results (default: a temporary one)")
    ap.add_argument("--no-dask", action="store_true", help="threads only")
    args = ap.parse_args(argv)

    from tqdm import tqdm
    cpus = len(os.sched_getaffinity(0))
    repeats = 3 if args.full else 1
    workdir = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="zorv-batch-"))
    try:
        if args.folder:
            paths = folder_collection(args.folder)
        else:
            paths = synthetic_collection(workdir / "collection", 512 if args.full else 128, args.full)
        paths = largest_first(paths)
        jobs = Jobs(paths, workdir, args.quality, args.preset)
        samples = sum(pixel_count(p) for p in paths)
        print(f"{len(paths)} images, {samples / len(paths) / 1e6:.2f} M samples each on average; quality "
              f"{args.quality}, preset {args.preset!r}; {cpus} CPUs available, load average "
              f"{os.getloadavg()[0]:.1f}; work in {workdir}")
        ref_enc, ref_dec = run_serial(jobs)
        ratio = sum(os.path.getsize(p) for p in jobs.streams) / samples
        print(f"streams: {ratio:.1%} of the raw samples' size")
        share_e, share_d = lzma_share(jobs)
        print(f"single thread: lzma's own calls on the same layers take {share_e:.0%} of the module's encode "
              f"time and {share_d:.0%} of its decode time")

        rows = []

        def check(engine, n, runs):
            """One row: the best times of the runs, and whether every run matched the reference."""
            ok = all(enc == ref_enc and dec == ref_dec for enc, _, dec, _ in runs)
            rows.append((engine, n, min(r[1] for r in runs), min(r[3] for r in runs), ok))

        for n in counts(cpus):
            with tqdm(total=2 * len(paths) * repeats, desc=f"threads x{n}", unit="task", leave=False) as bar:
                check("threads", n, [run_threads(jobs, n, bar) for _ in range(repeats)])

        if not args.no_dask:
            from distributed import Client
            if args.scheduler:
                with Client(args.scheduler) as client:
                    warm_up(client)
                    n = len(client.scheduler_info()["workers"])
                    check("dask", n, [run_dask(jobs, client, f"dask{n}-{k}") for k in range(repeats)])
            else:
                for n in counts(cpus):
                    cluster, client = local_cluster(n)
                    try:
                        warm_up(client)
                        print(f"dask: {n} worker processes", file=sys.stderr)
                        check("dask", n, [run_dask(jobs, client, f"dask{n}-{k}") for k in range(repeats)])
                    finally:
                        client.close()
                        cluster.close()
        print(table(rows, len(paths)))
        print("speed-up: images/s against the pool of one thread; dask workers are single-threaded processes")
        return 0 if all(r[-1] for r in rows) else 1
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
