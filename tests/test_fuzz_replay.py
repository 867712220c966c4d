"""Replays the fuzzing regression corpus (fuzz/crashes/NAME/*) through the module.

Every file is an input that once crashed a harness or that probes a boundary
(truncated streams, length prefixes past the end, extreme sizes, each refusal
of the lossless bindings). Each runs in a forked child through the module-level
target of fuzz/targets.py that takes its harness's inputs, so that a crash
fails one case, not the run. The target itself checks the outcome: a correct
result, or a clean refusal (ValueError, IndexError, OverflowError, MemoryError,
RuntimeError, an lzma error). Inputs of the pure C++ harnesses are replayed by
those harnesses too, at the start of every fuzz run.
"""
import faulthandler
import os
import resource
import signal
import time
import traceback

import pytest

from fuzz import targets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CRASHES = os.path.join(ROOT, "fuzz", "crashes")


def corpus():
    cases = []
    for name in sorted(os.listdir(CRASHES)) if os.path.isdir(CRASHES) else ():
        folder = os.path.join(CRASHES, name)
        if os.path.isdir(folder):
            cases += [(name, os.path.join(folder, f)) for f in sorted(os.listdir(folder))]
    return cases


CASES = corpus()


def run_in_child(fn, data, timeout=120):
    """(exit status, signal, error text) of fn(data) in a forked child."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        code = 0
        try:
            os.close(rd)
            # 8 GiB of address space beyond what is mapped turns a runaway
            # allocation into MemoryError (relative, since a sanitizer runtime
            # has terabytes of shadow memory reserved already).
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (mapped + (8 << 30),) * 2)
            fn(data)
        except BaseException:
            os.write(wr, traceback.format_exc().encode()[-8000:])
            code = 1
        os._exit(code)
    os.close(wr)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(rd)
            return None, None, f"no result after {timeout} s"
        time.sleep(0.002)
    with os.fdopen(rd, "rb") as f:
        text = f.read().decode(errors="replace")
    if os.WIFSIGNALED(status):
        return None, os.WTERMSIG(status), text
    return os.WEXITSTATUS(status), None, text


def test_every_corpus_folder_has_a_replay_target():
    assert {name for name, _ in CASES} <= set(targets.REPLAY)


def test_corpus_is_not_empty():
    assert CASES, "fuzz/crashes/ holds no regression input"


def test_a_crash_in_the_child_is_reported():
    def segfault(data):
        faulthandler.disable()  # no traceback on the test's output for this deliberate crash
        os.kill(os.getpid(), signal.SIGSEGV)

    # A sanitizer build turns the signal into a report and exit status 1.
    code, sig, _ = run_in_child(segfault, b"")
    assert (code, sig) in ((None, signal.SIGSEGV), (1, None))
    code, sig, text = run_in_child(lambda d: 1 / 0, b"")
    assert (code, sig) == (1, None) and "ZeroDivisionError" in text


@pytest.mark.parametrize("name, path", CASES, ids=[f"{n}/{os.path.basename(p)}" for n, p in CASES])
def test_replay(name, path):
    with open(path, "rb") as f:
        data = f.read()
    code, sig, text = run_in_child(targets.REPLAY[name], data)
    assert (code, sig) == (0, None), f"replaying {name}/{os.path.basename(path)}: exit {code}, signal {sig}\n{text}"
