"""Batch coding (demo/batch.py): a thread pool and Dask worker processes give the serial results bit for bit."""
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
    j = batch.Jobs(paths, tmp_path / "work", 5, "")
    j.reference = batch.run_serial(j)
    return j


def expected(path, quality):
    """Stream and decoded image made directly from the module, with no file in between."""
    img = np.load(path)
    img3 = img[:, :, None] if img.ndim == 2 else img
    h, w, c = img3.shape
    planes = np.zeros((c, -(-h // 16) * 16, -(-w // 16) * 16), np.float32)
    planes[:, :h, :w] = img3.transpose(2, 0, 1)
    planes[:, h:, :w] = planes[:, h - 1:h, :w]  # edges repeated
    planes[:, :, w:] = planes[:, :, w - 1:w]
    stream = zorv_cpp.c_encode_lossy(planes, c, quality, "", {})
    return stream, zorv_cpp.c_decode_lossy(stream, w, h, c, {})


def check_files(jobs, tag, streams=None):
    """Every stream and image written by a run equals the module's direct result."""
    folder = jobs.workdir / tag
    for i, path in enumerate(jobs.paths):
        stream, image = expected(path, jobs.quality)
        assert pathlib.Path(streams[i] if streams else folder / f"{i:04d}.zl").read_bytes() == stream
        out = np.load(folder / f"{i:04d}.npy")
        assert out.dtype == np.uint8 and out.shape == image.shape and out.tobytes() == image.tobytes()


def test_serial_run_writes_the_modules_results(batch, jobs):
    # The serial streams are the ones every decode run reads; sizes go (w, h, chans) to the decoder.
    for i, path in enumerate(jobs.paths):
        _, image = expected(path, jobs.quality)
        assert jobs.sizes[i] == (image.shape[1], image.shape[0], image.shape[2])
    check_files(jobs, "serial", jobs.streams)


def test_thread_pool_matches_serial(batch, jobs):
    enc, t_enc, dec, t_dec = batch.run_threads(jobs, 2)
    assert (enc, dec) == jobs.reference
    assert t_enc > 0 and t_dec > 0
    check_files(jobs, "threads2")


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
        batch.warm_up(client)
        # Two worker processes, each running the build under test (the sanitized one under ASan).
        where = client.run(lambda: (os.getpid(), zorv_cpp.__file__))
        assert len({pid for pid, _ in where.values()}) == 2 and os.getpid() not in {p for p, _ in where.values()}
        assert {f for _, f in where.values()} == {zorv_cpp.__file__}
        enc, _, dec, _ = batch.run_dask(jobs, client, "dask2", show_progress=False, timeout=120)
    finally:
        client.close()
        cluster.close()
    assert (enc, dec) == jobs.reference
    check_files(jobs, "dask2")


def test_counts_double_up_to_the_limit(batch):
    assert batch.counts(1) == [1]
    assert batch.counts(2) == [1, 2]
    assert batch.counts(6) == [1, 2, 4, 6]
    assert batch.counts(16) == [1, 2, 4, 8, 16]
