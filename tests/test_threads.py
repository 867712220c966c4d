"""Calls from several Python threads at once.

The module keeps no state and never releases the interpreter lock except inside
lzma's calls and pybind11's one-time NumPy lookup, so threads can only meet in
those places and in the arrays they share. Two checks: many threads making the
first array call of a fresh process together (the one-time lookup races), and
threads making mixed calls on shared read-only inputs with a tiny switch interval
(every result bit-identical to a single-threaded run, the shared inputs unchanged).
"""
import os
import random
import subprocess
import sys
import threading

import numpy as np
import pytest
import workload
import zorv_cpp

FIRST_CALL = r"""
import sys, threading
sys.setswitchinterval(1e-6)
if sys.argv[1] == "numpy-first":
    import numpy
assert "zorv_cpp" not in sys.modules
import zorv_cpp
N = 16
header = [0, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 3, 120, 86, 52, 18]
pixels = [[[255, 0, 0], [0, 255, 0]], [[0, 0, 255], [10, 20, 30]]]
calls = [(name, getattr(zorv_cpp, name), args) for name, args in [
    ("parse_header", (header,)),
    ("ycocg_forward", (pixels,)),
    ("calculate_checksum", ([97, 98, 99],)),
    ("haar_level", ([[[[1, 2], [3, 4]]]],)),
    ("select_best_filters", ([[300, -1]], [[0, 128]], [[255, 255]], [[-256, 1]])),
]]
barrier = threading.Barrier(N)
results = [None] * N

def run(i):
    name, f, args = calls[i % len(calls)]
    barrier.wait()
    try:
        r = f(*args)
        if isinstance(r, tuple) and hasattr(r[0], "tolist"):
            r = tuple(v.tolist() for v in r)
        elif hasattr(r, "tolist"):
            r = r.tolist()
        results[i] = "%s %r" % (name, r)
    except BaseException as e:
        results[i] = "%s error: %s: %s" % (name, type(e).__name__, e)

threads = [threading.Thread(target=run, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for r in results:
    print(r)
"""

EXPECTED_FIRST = {
    "parse_header": "parse_header (16, 32, 3, 305419896)",
    "ycocg_forward": "ycocg_forward None",
    "calculate_checksum": "calculate_checksum 294",
    "haar_level": "haar_level ([[[[2.5]]]], [[[[-0.5]]]], [[[[-1.0]]]], [[[[0.0]]]])",
    "select_best_filters": "select_best_filters [3]",
}


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize("order", ["module-first", "numpy-first"])
def test_first_array_calls_of_a_fresh_process_race(order):
    """16 threads behind a barrier make the process's first array calls together, in
    six fresh processes at once; every process gives the same results."""
    procs = [subprocess.Popen([sys.executable, "-c", FIRST_CALL, order], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(6)]
    outputs = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=300)
        assert p.returncode == 0, stderr
        outputs.append(stdout.splitlines())
    assert all(o == outputs[0] for o in outputs)
    lines = outputs[0]
    assert len(lines) == 16
    assert not [line for line in lines if "error" in line]
    by_kind = {}
    for line in lines:
        by_kind.setdefault(line.split()[0], set()).add(line)
    assert {"parse_header", "ycocg_forward"} <= by_kind.keys()
    for name, lines_of_kind in by_kind.items():
        assert lines_of_kind == {EXPECTED_FIRST[name]}


def snapshot(inp):
    return {k: (v.tobytes() if isinstance(v, np.ndarray) else
                [a.tobytes() for a in v] if isinstance(v, list) else v) for k, v in inp.items()}


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.slow
@pytest.mark.serial
def test_mixed_calls_on_shared_inputs_match_a_single_thread(tmp_path, fast_switching):
    inp = workload.make_inputs()
    before = snapshot(inp)
    n_threads, rounds = 8, 6
    tables, expected = [], []
    for i in range(n_threads):
        folder = tmp_path / f"t{i}"
        folder.mkdir()
        calls = workload.make_calls(inp, str(folder))
        tables.append(calls)
        expected.append({name: call() for name, call in calls})  # single-threaded run

    barrier = threading.Barrier(n_threads)
    mismatches = [[] for _ in range(n_threads)]
    errors = [None] * n_threads

    def run(i):
        order = [c for _ in range(rounds) for c in tables[i]]
        random.Random(i).shuffle(order)
        try:
            barrier.wait()
            for name, call in order:
                if call() != expected[i][name]:
                    mismatches[i].append(name)
        except BaseException as e:  # reported below, in the main thread
            errors[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [None] * n_threads
    assert mismatches == [[] for _ in range(n_threads)]
    assert snapshot(inp) == before
    assert all(not v.flags.writeable for v in inp.values() if isinstance(v, np.ndarray))


def test_codec_calls_overlap_in_lzma(fast_switching):
    """Encoder and decoder release the lock only inside lzma: threads decoding and
    encoding the same shared stream and image at once agree with a single thread."""
    inp = workload.make_inputs()
    image, stream = inp["image"], inp["stream"]
    want_dec = zorv_cpp.c_decode_lossy(stream, 48, 32, 3, {}).tobytes()
    want_enc = zorv_cpp.c_encode_lossy(image, 3, 4, "", {})
    assert want_enc == stream
    results = []
    lock = threading.Lock()

    def run(i):
        for _ in range(3):
            r = (zorv_cpp.c_decode_lossy(stream, 48, 32, 3, {}).tobytes() == want_dec if i % 2 else
                 zorv_cpp.c_encode_lossy(image, 3, 4, "", {}) == want_enc)
            with lock:
                results.append(r)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 24


def test_the_module_starts_no_threads(tmp_path):
    inp = workload.make_inputs()
    before = len(os.listdir("/proc/self/task"))
    for _, call in workload.make_calls(inp, str(tmp_path)):
        call()
    assert len(os.listdir("/proc/self/task")) == before
