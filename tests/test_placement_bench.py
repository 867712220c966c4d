"""The placement benchmark runs every kernel in every placement at small sizes,
puts the planes where each placement says, and refuses unknown names. Nothing
here looks at a time."""
import pathlib
import subprocess
import sys

import pytest

from zorv_dev import registry

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "placement_kernels.py"


def run_script(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=300)


def test_every_kernel_and_placement_runs_and_agrees():
    r = run_script("--sizes", "33,64", "--repeat", "1", "--rounds", "1")
    assert r.returncode == 0, r.stderr
    rows = [ln.split("|")[1:-1] for ln in r.stdout.splitlines() if ln.startswith("| ") and "x memcpy" not in ln]
    assert len(rows) == 2 * 3 * 4
    for function, size, placement, low_bits, *_ in (map(str.strip, row) for row in rows):
        bits = [int(b, 16) for b in low_bits.split()]
        assert len(bits) == len(registry.BY_NAME[function].arrays)  # one plane per array argument
        if placement in ("carved+0", "carved+2M"):
            assert set(bits) == {0}, (function, size, placement)  # the planes share their low 21 bits
        if placement == "carved+4K":
            assert len(set(bits)) == len(bits), (function, size, placement)


@pytest.mark.parametrize("args, message", [
    (["--kernels", "block_xor"], "unknown kernel 'block_xor'"),
    (["--placements", "random"], "unknown placement 'random'"),
])
def test_unknown_names_exit_2(args, message):
    r = run_script(*args)
    assert r.returncode == 2 and message in r.stderr
