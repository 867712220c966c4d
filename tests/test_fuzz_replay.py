"""Replays the fuzzing regression corpus (fuzz/crashes/NAME/*) through the module.

Every file is an input that once crashed a harness or that probes a boundary
(truncated streams, length prefixes past the end, extreme sizes, each refusal
of the lossless bindings). Each runs in a forked child through the module-level
target of fuzz/targets.py that takes its harness's inputs, so that a crash
fails one case, not the run. The target itself checks the outcome: a correct
result, or a clean refusal (ValueError, IndexError, OverflowError, MemoryError,
RuntimeError, an lzma error). Inputs of the pure C++ harnesses are replayed by
those harnesses too, at the start of every fuzz run.

The lossless target calls the function whose id (fuzz/targets.py: LOSSLESS) is
an input's first byte; its inputs are named after that function (tile_copy-ok-...),
and each replay must reach that function and no other, so that an input that
no longer tests what its name says fails by name.
"""
import faulthandler
import os
import re
import resource
import signal
import time
import traceback

import numpy as np
import pytest

from fuzz import targets
from zorv_dev import registry
import zorv_cpp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")
CRASHES = os.path.join(FUZZ, "crashes")


def corpus():
    cases = []
    for name in sorted(os.listdir(CRASHES)) if os.path.isdir(CRASHES) else ():
        folder = os.path.join(CRASHES, name)
        if os.path.isdir(folder):
            cases += [(name, os.path.join(folder, f)) for f in sorted(os.listdir(folder))]
    return cases


CASES = corpus()


def run_in_child(fn, data, timeout=120):
    """(exit status, signal, text) of fn(data) in a forked child: the text is the
    traceback of an exception, else what fn returned (str, or nothing for None)."""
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
            result = fn(data)
            if result is not None:
                os.write(wr, str(result).encode())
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


def reaching(fn):
    """fn, returning the names of the module functions that it called (in the
    order of their first call, comma-separated); for a forked child only, since
    it replaces the module's functions by recording ones."""
    def run(data):
        called = []
        for name in registry.NAMES:
            def record(*args, _name=name, _real=getattr(zorv_cpp, name)):
                if _name not in called:
                    called.append(_name)
                return _real(*args)
            setattr(zorv_cpp, name, record)
        fn(data)
        return ",".join(called)
    return run


def named_function(path):
    """The function a lossless input's file name says: the LOSSLESS name it starts with."""
    base = os.path.basename(path)
    names = [n for n in targets.LOSSLESS.values() if re.match(re.escape(n) + r"(-|$)", base)]
    assert len(names) == 1, f"{base}: the name does not start with one function of fuzz/targets.py LOSSLESS"
    return names[0]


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


def test_the_child_reports_the_functions_called():
    def two_calls(data):
        zorv_cpp.calculate_checksum(np.zeros(2, np.uint8))
        zorv_cpp.parse_header(np.zeros(17, np.uint8))
        zorv_cpp.calculate_checksum(np.zeros(1, np.uint8))

    assert run_in_child(reaching(two_calls), b"") == (0, None, "calculate_checksum,parse_header")
    assert run_in_child(reaching(lambda d: None), b"") == (0, None, "")
    assert type(zorv_cpp.calculate_checksum).__name__ == "builtin_function_or_method"  # the parent's untouched


LOSSLESS_INPUTS = sorted(os.path.join(FUZZ, kind, "lossless_py", f) for kind in ("crashes", "corpus")
                         for f in os.listdir(os.path.join(FUZZ, kind, "lossless_py")))


def test_lossless_inputs_start_with_the_id_of_the_function_they_are_named_after():
    """A LOSSLESS table whose ids moved (reordered, or an entry inserted before others)
    would send these inputs to other functions: the ids are for good."""
    wrong = []
    for path in LOSSLESS_INPUTS:
        with open(path, "rb") as f:
            first = f.read(1)
        name = named_function(path)
        if first != bytes([targets.LOSSLESS_ID[name]]):
            wrong.append(f"{os.path.relpath(path, FUZZ)} (first byte {first.hex() or 'none'}, "
                         f"id of {name} {targets.LOSSLESS_ID[name]})")
    assert not wrong, "inputs whose first byte is not the id of their function: " + ", ".join(wrong)


def test_lossless_ids_are_bytes_each_of_one_function_and_the_seeds_reach_every_one():
    assert all(isinstance(i, int) and 0 <= i < 256 for i in targets.LOSSLESS)
    assert len(set(targets.LOSSLESS.values())) == len(targets.LOSSLESS)
    assert set(targets.LOSSLESS.values()) <= set(registry.NAMES)
    assert sorted(reached_by_seeds("lossless_py")) == sorted(targets.LOSSLESS.values())


def test_a_first_byte_that_is_no_id_calls_nothing():
    free = next(b for b in range(256) if b not in targets.LOSSLESS)
    assert run_in_child(reaching(targets.lossless), bytes([free]) + bytes(range(40))) == (0, None, "")


def readme_row(harness):
    """The cells of `harness`'s row in the table of fuzz/README.md's section Harnesses."""
    with open(os.path.join(FUZZ, "README.md")) as f:
        section = f.read().split("\n## Harnesses\n", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1:-1] for line in section.splitlines() if line.startswith(f"| {harness} |")]
    assert len(rows) == 1, f"fuzz/README.md: no single row for {harness}"
    return [c.strip() for c in rows[0]]


def validator_cases():
    """The module functions of the case table of fuzz/validators_fuzz.cpp, in order."""
    with open(os.path.join(FUZZ, "validators_fuzz.cpp")) as f:
        table = re.search(r"cases\[\] = \{(.*?)\n\};", f.read(), re.S).group(1)
    return re.findall(r'\{"(\w+)", ', table)


def reached_by_seeds(harness):
    """The module functions that the replay target of `harness` calls on its seeds
    (fuzz/corpus/NAME/), in the order of their first call."""
    folder = os.path.join(FUZZ, "corpus", harness)
    fn = targets.REPLAY[harness]

    def every_seed(_):
        for f in sorted(os.listdir(folder)):
            with open(os.path.join(folder, f), "rb") as g:
                fn(g.read())

    code, sig, text = run_in_child(reaching(every_seed), b"")
    assert (code, sig) == (0, None), text
    return text.split(",")


# The rows of the harnesses that run fuzz/targets.py (py_fuzz), and of validators,
# whose What-it-calls cell names the module functions.
README_FUNCTIONS = {
    "decode": lambda: reached_by_seeds("decode"),
    "lzma_layers": lambda: reached_by_seeds("lzma_layers"),
    "header": lambda: reached_by_seeds("header"),
    "lossless_py": lambda: list(targets.LOSSLESS.values()),
    "validators": validator_cases,
}


def test_readme_lists_the_functions_of_every_harness_that_runs_the_targets():
    with open(os.path.join(FUZZ, "run.py")) as f:
        embedded = set(re.findall(r'^    "(\w+)": \("py_fuzz", ', f.read(), re.M))  # its HARNESSES
    assert embedded and embedded | {"validators"} == set(README_FUNCTIONS)


@pytest.mark.parametrize("harness", README_FUNCTIONS)
def test_readme_names_the_functions_each_harness_calls(harness):
    named = re.findall(r"`(\w+)`", readme_row(harness)[2])
    assert [n for n in named if n in registry.NAMES] == README_FUNCTIONS[harness]()


@pytest.mark.parametrize("name, path", CASES, ids=[f"{n}/{os.path.basename(p)}" for n, p in CASES])
def test_replay(name, path):
    with open(path, "rb") as f:
        data = f.read()
    code, sig, text = run_in_child(reaching(targets.REPLAY[name]), data)
    assert (code, sig) == (0, None), f"replaying {name}/{os.path.basename(path)}: exit {code}, signal {sig}\n{text}"
    if name == "lossless_py":
        assert text == named_function(path), f"{os.path.basename(path)} reached {text or 'no function'}"
