"""The benchmark runner behaves as a command-line tool: it runs a selection,
refuses unknown options and names with status 2, and fails when a peer
disagrees with the module. Nothing here looks at a time."""
import pathlib
import subprocess
import sys
import types

import numpy as np
import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"


def run_bench(*args):
    return subprocess.run([sys.executable, str(BENCH / "run.py"), *args], capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("args", [["--quick", "calculate_checksum"], ["--quick", "--scaling", "parse_header"]])
def test_a_selection_runs_and_prints_its_rows(args):
    r = run_bench(*args)
    assert r.returncode == 0, r.stderr
    lines = [ln for ln in r.stdout.splitlines() if ln.startswith("| ")]
    assert [ln.split("|")[1].strip() for ln in lines[1:2]] == [args[-1]]


def test_help_exits_0():
    r = run_bench("--help")
    assert r.returncode == 0 and "--quick" in r.stdout and "--scaling" in r.stdout


@pytest.mark.parametrize("args, message", [
    (["--quick", "no_such_function"], "unknown name: no_such_function"),
    (["--quick", "--scaling", "c_encode_lossy"], "unknown name: c_encode_lossy"),  # no scaling row
    (["--no-such-option"], "unrecognized arguments: --no-such-option"),
])
def test_unknown_names_and_options_exit_2(args, message):
    r = run_bench(*args)
    assert r.returncode == 2 and message in r.stderr and r.stdout == ""


@pytest.fixture
def runner(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    import run
    return run


def test_a_disagreeing_peer_fails_the_run_and_leaves_its_row_out(runner, monkeypatch, capsys):
    def rows(table, quick):
        a = np.arange(10, dtype=np.uint8)
        table.add("f", "10", lambda: a.copy(), lambda: a + 1, a.nbytes, peer_name="off by one")
        table.add("g", "10", lambda: a.copy(), lambda: a.copy(), a.nbytes, peer_name="same")

    fake = types.SimpleNamespace(FUNCTIONS=("f", "g"), rows=rows)
    monkeypatch.setattr(runner, "MODULES", ["fake"])
    monkeypatch.setattr(runner, "load", lambda name: fake)
    assert runner.main(["--quick"]) == 1
    out, err = capsys.readouterr()
    assert "f 10: module and off by one disagree" in err
    names = [ln.split("|")[1].strip() for ln in out.splitlines() if ln.startswith("| ")]
    assert names == ["function", "g"]
