"""Replays the fuzzing regression corpus (fuzz/crashes/NAME/*) through the module.

Every file is an input that once crashed a harness or that probes a boundary
(truncated streams, length prefixes past the end, extreme sizes). Each is run
in a child process through the module-level target of fuzz/targets.py that
takes its harness's inputs, so that a crash fails one case, not the run. The
target itself checks the outcome: a correct result, or a clean refusal
(ValueError, IndexError, OverflowError, MemoryError, RuntimeError, an lzma error).
"""
import os
import resource
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")
CRASHES = os.path.join(FUZZ, "crashes")

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import targets
with open(sys.argv[3], "rb") as f:
    targets.REPLAY[sys.argv[2]](f.read())
"""


def corpus():
    cases = []
    for name in sorted(os.listdir(CRASHES)) if os.path.isdir(CRASHES) else ():
        folder = os.path.join(CRASHES, name)
        if os.path.isdir(folder):
            cases += [(name, os.path.join(folder, f)) for f in sorted(os.listdir(folder))]
    return cases


CASES = corpus()


def _bounded():
    # An 8 GiB address space turns a runaway allocation into MemoryError in the child.
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def test_every_corpus_folder_has_a_replay_target():
    sys.path.insert(0, FUZZ)
    try:
        import targets
    finally:
        sys.path.remove(FUZZ)
    assert {name for name, _ in CASES} <= set(targets.REPLAY)


def test_corpus_is_not_empty():
    assert CASES, "fuzz/crashes/ holds no regression input"


@pytest.mark.parametrize("name, path", CASES, ids=[f"{n}/{os.path.basename(p)}" for n, p in CASES])
def test_replay(name, path):
    r = subprocess.run([sys.executable, "-c", CHILD, FUZZ, name, path], capture_output=True, text=True,
                       timeout=120, preexec_fn=_bounded, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, f"exit {r.returncode} replaying {name}/{os.path.basename(path)}:\n{r.stderr[-4000:]}"
