"""No call leaks memory or references, on success or on any error path.

Each call of the shared workload table is repeated 10^4 times after a warm-up:
the interpreter's traced memory (tracemalloc) and the C heap in use (glibc's
mallinfo2, which also sees the module's own C++ allocations) may grow by less
than 64 KiB, and the reference counts of the inputs, of the lzma module and of the
exception types stay as they were. The encoder's lzma work costs milliseconds, so
it runs fewer times with the bound scaled to the same bytes per call. A valgrind
memcheck run of the whole table finds no definite leak and no invalid access in
the module. The loops and the memcheck run are marked slow (`make check` leaves
them out) and serial (`make test` runs them one at a time, after the tests that
share the machine's CPUs).
"""
import ctypes
import gc
import lzma
import os
import pathlib
import shutil
import subprocess
import sys
import tracemalloc
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import workload
import zorv_cpp
from guard import SANITIZED, Child, run_in_child

CALLS = 10_000
BOUND = 64 * 1024  # bytes of growth allowed over CALLS calls
FLOOR = 16 * 1024  # the interpreter's caches wander by a few KiB around calls into lzma
# Calls bound by lzma's own work (a millisecond or more each) run fewer times, with
# the bound scaled to the same bytes per call (but not below FLOOR).
FEWER = {"c_encode_lossy": 600, "c_encode_lossy:example": 600, "c_decode_lossy": 2000,
         "c_decode_lossy:example": 2000, "c_decode_lossy:bit10": 2000,
         "c_decode_lossy:short-layer:error": 2000, "c_decode_lossy:huge:error": 2000,
         "c_decode_lossy:truncated:error": 5000}


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def heap_in_use():
    """Bytes of the C heap in use: small blocks plus mmap-ed large blocks."""
    m = _libc.mallinfo2()
    return m.uordblks + m.hblkhd


NAMES = [name for name, _ in workload.make_calls(workload.make_inputs(), "/nonexistent")]


def watched(inp):
    """Objects whose reference counts must not change over the loop."""
    objs = [v for v in inp.values() if not isinstance(v, list)]
    objs += [a for v in inp.values() if isinstance(v, list) for a in v]
    objs += [lzma, lzma.compress, lzma.decompress, zorv_cpp, np.ndarray,
             ValueError, TypeError, IndexError, OverflowError, RuntimeError, MemoryError, lzma.LZMAError]
    return objs


def refcounts(objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def repeat(call, n):
    for _ in range(n):
        call()


def counts(name):
    """Calls measured, calls of warm-up, and the bound on growth."""
    n = FEWER.get(name, CALLS)
    warm = max(100, n // 2)  # caches, free lists, lazily created types
    if SANITIZED:
        # Ten times slower (lzma's large zero-filled tables far more): the same check
        # over fewer calls. The warm-up of the quick calls stays: with the sanitizer's
        # quarantine (no address is reused soon) the interpreter's own caches take a
        # few thousand calls to settle, module or not.
        n = max(20, n // 20)
        if name in FEWER:
            warm = n if name.split(":")[0] == "c_encode_lossy" else 4 * n
    return n, warm, max(FLOOR, BOUND * n // CALLS)


def growth(call, n, warm, objs):
    """Growth of traced memory, of the C heap and of reference counts over n calls
    after `warm` calls of warm-up.

    Tracing starts before the warm-up: the interpreter's caches (attribute names held
    by the type cache, among others) keep turning over, and a block allocated before
    tracing started is not counted when it is freed while its replacement is. Under
    the sanitizer's quarantine, which makes such turnover frequent, that alone looks
    like tens of KiB of growth.
    """
    refs = refcounts(objs)
    tracemalloc.start()
    repeat(call, warm)
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    repeat(call, n)
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    heap = None
    if not SANITIZED:
        repeat(call, max(20, n // 50))
        gc.collect()
        before = heap_in_use()
        repeat(call, n)
        gc.collect()
        heap = heap_in_use() - before
    return dict(traced=traced, heap=heap, refs=refcounts(objs) == refs)


def measure(name, folder):
    """In a child process: one entry of the table."""
    inp = workload.make_inputs()
    call = dict(workload.make_calls(inp, folder))[name]
    n, warm, bound = counts(name)
    return dict(growth(call, n, warm, watched(inp)), n=n, bound=bound)


def selected(request, test):
    """The items of this file's `test` that this run has selected (`-k`, `-m`, node ids)."""
    return [item for item in request.session.items
            if item.module is request.module and getattr(item, "originalname", None) == test.__name__]


@pytest.fixture(scope="module")
def figures(request, tmp_path_factory, memcheck):
    """The loop of every entry whose test is selected, each in its own forked child,
    one per CPU this process may run on (at most 8), less one while the memcheck run
    goes on beside them."""
    folder = tmp_path_factory.mktemp("leaks")
    cpus = len(os.sched_getaffinity(0))

    def width():
        return max(1, min(8, cpus - (memcheck is not None and memcheck[0].poll() is None)))

    wanted = {item.callspec.params["name"] for item in selected(request, test_no_growth_of_memory_or_references)}
    pending, running, done = [name for name in NAMES if name in wanted], [], {}
    while pending or running:
        while pending and len(running) < width():
            name = pending.pop(0)
            sub = folder / name.replace(":", "_").replace("+", "_")
            sub.mkdir()
            running.append((name, Child(measure, name, str(sub))))
        name, child = running.pop(0)
        done[name] = child.outcome(timeout=600)
    return done


def _leaky(kind):
    kept = []
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    calls = {"object": lambda: kept.append(bytes(24)),
             "heap": lambda: libc.malloc(64),
             "reference": lambda: kept.append(ValueError)}
    return growth(calls[kind], CALLS, 100, [ValueError])


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize("kind", ["object", "heap", "reference"])
def test_a_leak_is_seen(kind):
    """The measure itself: a kept object, an unfreed C block or a kept reference per call."""
    f = run_in_child(_leaky, kind)
    if kind == "object":
        assert f["traced"] > BOUND
    elif kind == "heap":
        if SANITIZED:
            pytest.skip("glibc's heap figures do not see the sanitizer's allocator")
        assert f["heap"] > BOUND
    else:
        assert not f["refs"]


def test_error_entries_are_refused(tmp_path):
    calls = dict(workload.make_calls(workload.make_inputs(), str(tmp_path)))
    results = {name: calls[name]() for name in NAMES if name.endswith(":error")}
    assert [n for n, r in results.items() if not (isinstance(r, tuple) and r[0].endswith("Error"))] == []


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.parametrize("name", NAMES)
def test_no_growth_of_memory_or_references(figures, name):
    kind, f = figures[name]
    assert kind == "ok", f
    print(f"{name}: {f['n']} calls, traced {f['traced']:+d} B, C heap "
          f"{'n/a' if f['heap'] is None else format(f['heap'], '+d') + ' B'}, bound {f['bound']} B")
    assert f["traced"] < f["bound"], f"traced memory grew by {f['traced']} bytes over {f['n']} calls"
    if f["heap"] is not None:  # not under the sanitizer, whose allocator glibc's figures do not see
        assert f["heap"] < f["bound"], f"the C heap grew by {f['heap']} bytes over {f['n']} calls"
    assert f["refs"], "reference counts changed"


def _new_results():
    inp = workload.make_inputs()
    z = zorv_cpp
    return [z.parse_header(inp["header"]), z.c_load_file(__file__),
            z.haar_level(inp["plane4"]), z.ihaar_level(*inp["bands"]),
            z.select_best_filters(*inp["res"]),
            z.c_encode_lossy(inp["image"], 3, 4, "", {}), z.c_decode_lossy(inp["stream"], 48, 32, 3, {})]


def test_results_are_owned_by_the_caller_alone():
    for r in _new_results():
        assert sys.getrefcount(r) == 3  # the list, the loop variable, the argument
        if isinstance(r, tuple):
            for v in r:
                if isinstance(v, np.ndarray):
                    assert sys.getrefcount(v) == 3  # the tuple, the loop variable, the argument
        if isinstance(r, np.ndarray):
            assert r.flags.c_contiguous and r.flags.writeable


# --- valgrind --------------------------------------------------------------------

VALGRIND_ROUNDS = 200
CAN_VALGRIND = not SANITIZED and shutil.which("valgrind") is not None


@pytest.fixture(scope="module")
def memcheck(request, tmp_path_factory):
    """The memcheck run starts with the first test of this file and goes on beside the
    loops (it takes half a minute, most of it the interpreter and NumPy starting up
    under valgrind); its test at the end of the file waits for it. It runs only when
    that test is selected, and its pipes are closed and the process reaped at the end
    whether the test ran or not."""
    if not CAN_VALGRIND or not selected(request, test_valgrind_finds_no_definite_leak_and_no_invalid_access):
        yield None
        return
    xml = tmp_path_factory.mktemp("memcheck") / "memcheck.xml"
    env = dict(os.environ, PYTHONMALLOC="malloc", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.Popen(
        ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
         "--errors-for-leak-kinds=definite", "--num-callers=50", "--xml=yes", f"--xml-file={xml}",
         sys.executable, workload.__file__, str(VALGRIND_ROUNDS)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with proc:  # on leaving: the pipes closed, the process waited for
        yield proc, xml
        if proc.poll() is None:
            proc.kill()


def _frames(error):
    return [(f.findtext("obj") or "", f.findtext("fn") or "") for f in error.iter("frame")]


@pytest.mark.slow
@pytest.mark.serial
@pytest.mark.skipif(SANITIZED, reason="valgrind cannot run a process that has the sanitizer runtime loaded")
def test_valgrind_finds_no_definite_leak_and_no_invalid_access(memcheck):
    """Every call of the table a few hundred times under memcheck: no definitely lost
    block and no memcheck error has a frame in the module."""
    if memcheck is None:
        if os.environ.get("CI"):  # CI's machines have valgrind: its absence is a fault there
            pytest.fail("valgrind is not installed (apt-get install valgrind)")
        pytest.skip("valgrind is not installed")
    proc, xml = memcheck
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr[-4000:]
    assert f"calls, {VALGRIND_ROUNDS} rounds" in stdout
    module = pathlib.Path(zorv_cpp.__file__).name
    errors = ET.parse(xml).getroot().findall("error")
    assert all(_frames(e) for e in errors)  # every report carries its stack
    ours = [e for e in errors if any(module in obj for obj, _ in _frames(e))]
    definite = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost"]
    lost = sum(int(e.findtext("xwhat/leakedbytes") or 0) for e in definite)
    print(f"valgrind: {stdout.strip()}; {len(errors)} reports, {len(definite)} definite leak records "
          f"({lost} bytes, interpreter and NumPy start-up), {len(ours)} with a frame in {module}")
    assert [(e.findtext("kind"), e.findtext("what") or e.findtext("xwhat/text"), _frames(e)[:8]) for e in ours] == []
