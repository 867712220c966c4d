"""The suite passes whatever part of it is selected and on however many CPUs: no
test leans on another test having run, no fixture on a test that is left out,
no test on the machine's CPU count.

A pytest of its own, pinned to one CPU, runs what `-k` selects for a few
functions' names, as CONTRIBUTING.md shows it (slow and serial tests included),
against the build that this run tests.
"""
import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
# A kernel whose selection once started the valgrind run's fixture without its test, a
# name that also selects its sibling's tests (untile_copy), and the encoder with its leak loop.
NAMES = ("paeth_filter", "tile_copy", "c_encode_lossy")

ONE_CPU = """
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import pytest
sys.exit(pytest.main(sys.argv[2:]))
"""


@pytest.mark.slow
@pytest.mark.serial
def test_a_selection_by_function_names_passes_on_one_cpu(request, tmp_path):
    cpu = min(os.sched_getaffinity(0))
    selection = f"({' or '.join(NAMES)}) and not {request.node.name}"
    # From an empty folder, with this run's configuration: the module comes from where
    # it comes from here (PYTHONPATH, the installed wheel), with the same environment.
    args = ["-q", "-p", "no:cacheprovider", "--rootdir", str(request.config.rootpath),
            "-c", str(request.config.inipath), "--basetemp", str(tmp_path / "basetemp"), "-k", selection, str(TESTS)]
    r = subprocess.run([sys.executable, "-c", ONE_CPU, str(cpu), *args], cwd=tmp_path,
                       capture_output=True, text=True, timeout=1800)
    summary = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    print(f"-k {selection!r} on CPU {cpu}: {summary}")
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    assert " passed" in summary and " deselected" in summary, summary
