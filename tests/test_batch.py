"""Batch coding (demo/batch.py): a thread pool and Dask worker processes give the serial results bit for bit,
and their checks catch a result that differs."""
import importlib
import os
import pathlib
import socket

import numpy as np
import pytest

import zorv_cpp

SHAPES = [(16, 16, 3), (20, 30, 3), (33, 17, 1), (48, 40), (5, 70, 3), (64, 64, 4)]


@pytest.fixture(scope="module")
def batch():
    # Imported by its name in the tree (demo.batch), which the Dask worker processes
    # import too when they unpickle its functions.
    return importlib.import_module("demo.batch")


@pytest.fixture
def jobs(batch, tmp_path):
    """Tiny seeded images of several shapes and channel counts, their serial results made."""
    rng = np.random.default_rng(20261218)
    paths = []
    for i, shape in enumerate(SHAPES):
        img = rng.integers(0, 256, shape, dtype=np.uint8)
        img = np.cumsum(img, axis=1, dtype=np.uint8)  # some structure for the coder to find
        paths.append(str(tmp_path / f"in{i}.npy"))
        np.save(paths[-1], img)
    j = batch.Jobs(paths, 5, "")
    batch.run_serial(j)
    return j


def expected(path, quality):
    """Stream and decoded image made directly from the module."""
    img = np.load(path)
    img3 = img[:, :, None] if img.ndim == 2 else img
    h, w, c = img3.shape
    planes = np.zeros((c, -(-h // 16) * 16, -(-w // 16) * 16), np.float32)
    planes[:, :h, :w] = img3.transpose(2, 0, 1)
    planes[:, h:, :w] = planes[:, h - 1:h, :w]  # edges repeated
    planes[:, :, w:] = planes[:, :, w - 1:w]
    stream = zorv_cpp.c_encode_lossy(planes, c, quality, "", {})
    return stream, zorv_cpp.c_decode_lossy(stream, w, h, c, {})


def check_results(jobs, streams, images):
    """Every stream and image of a run equals the module's direct result, in the order of jobs.sources."""
    for i, path in enumerate(jobs.sources):
        stream, image = expected(path, jobs.quality)
        if streams is not None:
            assert streams[i][0] == stream
        out = images[i]
        assert out.dtype == np.uint8 and out.shape == image.shape and out.tobytes() == image.tobytes()


def test_serial_run_keeps_the_modules_digests(batch, jobs):
    # Largest first; sizes go (w, h, chans) to the decoder; the digests are those of the direct results.
    assert [np.load(p).size for p in jobs.sources] == sorted((np.load(p).size for p in jobs.sources), reverse=True)
    for i, path in enumerate(jobs.sources):
        stream, image = expected(path, jobs.quality)
        assert jobs.shapes[i] == (image.shape[1], image.shape[0], image.shape[2])
        assert (jobs.streams[i], jobs.images[i]) == (batch.digest(stream), batch.digest(image.tobytes()))


def test_thread_pool_matches_serial(batch, jobs):
    out = batch.run_threads(jobs, 2)
    assert out["ok"] and out["encode"] > 0 and out["decode"] > 0
    check_results(jobs, out["streams"], out["images"])


def test_a_result_that_differs_is_caught(batch, jobs):
    jobs.images[0] = batch.digest(b"something else")
    out = batch.run_threads(jobs, 1)
    assert not out["ok"] and out["images"][0] is None and out["images"][1] is not None


def test_synthetic_images_are_the_same_wherever_they_are_made(batch):
    pytest.importorskip("skimage")
    a, b = batch.synthetic_image(7), batch.synthetic_image(7)
    assert a.dtype == np.uint8 and a.flags.c_contiguous and np.array_equal(a, b)
    assert {batch.synthetic_image(i).shape for i in range(16)} != {a.shape}  # crops, flips, tiles


@pytest.fixture
def dask_ports_taken():
    """Dask's usual ports (8786 scheduler, 8787 HTTP) held by another socket while a test runs.

    A port that cannot be bound is held by someone else already: the same situation.
    """
    held = []
    for port in (8786, 8787):
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", port))
            s.listen()
        except OSError:
            s.close()
        else:
            held.append(s)
    try:
        yield
    finally:
        for s in held:
            s.close()


def test_dask_workers_match_serial(batch, jobs, dask_ports_taken):
    # The cluster takes ports the OS chooses: it starts (with no warning) while the usual ones are held.
    cluster, client = batch.local_cluster(2)
    try:
        batch.warm_up(client, jobs)
        # Two worker processes, each running the build under test (the sanitized one under ASan).
        where = client.run(lambda: (os.getpid(), zorv_cpp.__file__))
        assert len({pid for pid, _ in where.values()}) == 2 and os.getpid() not in {p for p, _ in where.values()}
        assert {f for _, f in where.values()} == {zorv_cpp.__file__}
        for tasks in (None, 4):  # one image per task; four groups of images
            out = batch.run_dask(jobs, client, f"dask2-{tasks}", tasks=tasks, show_progress=False, timeout=120)
            # The workers' checks said yes, and the images shipped afterwards are the module's, bit for bit.
            assert out["ok"] and out["encode"] > 0 and out["decode"] > 0 and out["shipped"] > 0
            check_results(jobs, None, out["images"])
        # A result that differs is caught on the workers too, a stream as an image.
        good = jobs.images[-1]
        jobs.images[-1] = batch.digest(b"something else")
        assert not batch.run_dask(jobs, client, "dask2-image", tasks=4, show_progress=False, timeout=120)["ok"]
        jobs.images[-1], jobs.streams[-1] = good, batch.digest(b"something else")
        assert not batch.run_dask(jobs, client, "dask2-stream", show_progress=False, timeout=120)["ok"]
    finally:
        client.close()
        cluster.close()


@pytest.mark.parametrize("sizes, count", [([5, 1, 4, 2, 3], 2), ([7], 3), ([3, 3, 3, 3], 4), ([9, 1, 1, 1], 2)])
def test_groups_take_every_image_once_and_balance_the_sizes(batch, sizes, count):
    part = batch.groups(sizes, count)
    assert sorted(i for g in part for i in g) == list(range(len(sizes))) and len(part) == min(count, len(sizes))
    totals = [sum(sizes[i] for i in g) for g in part]
    assert max(totals) - min(totals) <= max(sizes)  # no group more than one image ahead


def test_counts_double_up_to_the_limit(batch):
    assert batch.counts(1) == [1]
    assert batch.counts(2) == [1, 2]
    assert batch.counts(6) == [1, 2, 4, 6]
    assert batch.counts(16) == [1, 2, 4, 8, 16]


def test_dask_phase_timing_runs_both_ways_of_submitting(jobs, tmp_path, capsys, dask_ports_taken):
    # bench/dask_phases.py: every task of both hand-overs ran, was timed where it ran, and checked its result.
    phases = importlib.import_module("bench.dask_phases")
    assert phases.main([str(tmp_path), "--workers", "2", "--per-worker", "2", "1", "--repeats", "1"]) == 0
    rows = [line.split("|")[1:-1] for line in capsys.readouterr().out.splitlines() if line.startswith("| one")]
    assert [(r[0].strip(), r[1].strip()) for r in rows] == [
        ("one submit a task", "2"), ("one submit a task", "1"), ("one map", "2"), ("one map", "1")]
    for r in rows:
        start, busy = (tuple(map(float, r[i].split("-"))) for i in (5, 6))
        assert 0 <= start[0] <= start[1] and 0 < busy[0] <= busy[1] and float(r[3]) > 0
