"""The benchmark runner behaves as a command-line tool: it runs a selection,
refuses unknown options and names with status 2, and fails when a peer
disagrees with the module; its output says where and when it was measured,
prints each row as it is measured, is kept on request and gives ranges over
runs. The harness measures page faults and peak memory in child processes and
places planes where it is told; the block-wise NumPy peers agree with the
module bit for bit whatever the block size. Nothing here looks at a time."""
import importlib
import io
import pathlib
import re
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
    # where and when: the header before the table, the load once more after it
    text = r.stdout.split("\n| ")[0]
    for key in ("date:", "machine:", "kernel:", "free page reporting:", "load average at start:"):
        assert "\n" + key in "\n" + text, key
    assert "transparent huge pages:" in text
    # the CPUs the run may use: a count, or the one CPU it is pinned to
    assert re.search(r", (\d+ usable|CPU \d+ \(pinned\)), L2 ", text), text
    assert r.stdout.rstrip().splitlines()[-1].startswith("load average at end:")


def test_two_runs_kept_with_their_ranges(tmp_path):
    r = run_bench("--quick", "--runs", "2", "--keep", "smoke", "--keep-dir", str(tmp_path), "calculate_checksum")
    assert r.returncode == 0, r.stderr
    [kept] = tmp_path.glob("*/smoke.txt")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", kept.parent.name)  # in the folder of the date
    assert kept.read_text() == r.stdout  # the progress line, on stderr, is not in it
    runs = r.stdout.split("\nrun ")
    assert [x[:6] for x in runs[1:]] == ["1 of 2", "2 of 2"]
    assert "\nranges over 2 runs\n" in runs[2]
    tables = []  # each table's rows as (function, memory state)
    for ln in r.stdout.splitlines():
        if ln.startswith("| function "):
            tables.append([])
        elif ln.startswith("| "):
            cells = [c.strip() for c in ln.split("|")]
            tables[-1].append((cells[1], cells[4]))
    # each run: the one function, once ("-"), or warm and returned where its warm-up took fresh pages from the
    # kernel (as it may under a sanitizer); the ranges: every row of the two runs, once
    fn = "calculate_checksum"
    assert len(tables) == 3, tables
    assert all(t in ([(fn, "-")], [(fn, "warm"), (fn, "returned")]) for t in tables[:2]), tables
    assert sorted(tables[2]) == sorted(set(tables[0] + tables[1])), tables


def test_help_exits_0():
    r = run_bench("--help")
    assert r.returncode == 0 and "--quick" in r.stdout and "--scaling" in r.stdout


@pytest.mark.parametrize("args, message", [
    (["--quick", "no_such_function"], "unknown name: no_such_function"),
    (["--quick", "--scaling", "c_encode_lossy"], "unknown name: c_encode_lossy"),  # no scaling row
    (["--no-such-option"], "unrecognized arguments: --no-such-option"),
    (["--batch=", "ycocg_forward"], "--batch takes no names"),
    (["--all", "ycocg_forward"], "--all takes no names"),
    (["--scaling", "--batch"], "not allowed with argument"),
    (["--runs", "0"], "--runs must be at least 1"),
])
def test_unknown_names_and_options_exit_2(args, message):
    r = run_bench(*args)
    assert r.returncode == 2 and message in r.stderr and r.stdout == ""


@pytest.fixture
def runner():
    return importlib.import_module("bench.run")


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


def test_rows_are_printed_as_they_are_measured(runner, monkeypatch, capsys):
    seen = []

    def rows(table, quick):
        a = np.arange(10, dtype=np.uint8)
        table.add("f", "10", lambda: a.copy(), lambda: a.copy(), a.nbytes)
        seen.append(capsys.readouterr().out)  # before the next row is timed
        table.put(("g", "10", "ready"))
        seen.append(capsys.readouterr().out)

    monkeypatch.setattr(runner, "MODULES", ["fake"])
    monkeypatch.setattr(runner, "load", lambda name: types.SimpleNamespace(FUNCTIONS=("f", "g"), rows=rows))
    assert runner.main(["--quick"]) == 0
    first = [ln.split("|")[1].strip() for ln in seen[0].splitlines() if ln.startswith("| ")]
    assert first == ["function", "f"]
    assert [[c.strip() for c in ln.split("|")[1:4]] for ln in seen[1].splitlines()] == [["g", "10", "ready"]]
    line = seen[0].splitlines()[-1]  # the widths are fixed: the columns line up with the head
    assert [len(c) for c in line.split("|")] == [len(c) for c in seen[0].splitlines()[-3].split("|")]


@pytest.fixture
def harness():
    return importlib.import_module("bench.harness")


def test_the_progress_line_goes_to_a_terminal_only(harness):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, shown in ((Terminal(), "\r\033[Kf 8: round 1/7\r\033[K"), (io.StringIO(), "")):
        progress = harness.Progress(stream)
        progress.start("f 8")
        progress.update("round 0/7")  # a row shows its progress only once it has run a while
        progress.update("round 1/7", now=True)
        progress.clear()
        assert stream.getvalue() == shown


@pytest.mark.parametrize("values, merged", [
    (["2.80x", "2.80x"], "2.80x"),
    (["20.900 ms", "21.300 ms"], "20.900-21.300 ms"),
    (["999.00 us", "1.002 ms"], "0.999-1.002 ms"),  # one unit for both ends
    (["1.21 s", "980.000 ms"], "0.980-1.210 s"),
    (["2.91x", "2.80x"], "2.80-2.91x"),
    (["0 / 16386", "2 / 16385"], "0-2 / 16385-16386"),
    (["c_decode_lossy: ok, peak +0.9 MiB", "c_decode_lossy: ok, peak +1.0 MiB"], "c_decode_lossy: ok, peak +0.9-1.0 MiB"),
    (["yes", "no"], "yes / no"),
])
def test_cells_of_two_runs_merge_into_ranges(harness, values, merged):
    assert harness.merge_cells(values) == merged


def test_rows_of_runs_merge_by_place_or_by_name(harness):
    # function, size, peer, memory state, speed-up: the state tells the rows of one function apart
    a = [("f", "1", "p", "warm", "1.0x"), ("f", "1", "p", "returned", "0.5x"), ("g", "1", "p", "-", "2.0x")]
    b = [("f", "1", "p", "warm", "1.5x"), ("f", "1", "p", "returned", "0.7x"), ("g", "1", "p", "-", "2.5x")]
    assert harness.merge_tables([a, b]) == [("f", "1", "p", "warm", "1.0-1.5x"), ("f", "1", "p", "returned", "0.5-0.7x"),
                                            ("g", "1", "p", "-", "2.0-2.5x")]
    assert harness.merge_tables([a, b[1:]]) == [("f", "1", "p", "warm", "1.0x"), ("f", "1", "p", "returned", "0.5-0.7x"),
                                                ("g", "1", "p", "-", "2.0-2.5x")]
    # A peer that names the block size it tuned to is one row, whatever size each run took.
    c = [("h", "8", "blocks of 32 rows", "warm", "3.4x"), ("h", "8", "blocks of 32 rows", "returned", "1.2x")]
    d = [("h", "8", "blocks of 16 rows", "warm", "3.3x")]
    assert harness.merge_tables([c, d]) == [("h", "8", "blocks of 16-32 rows", "warm", "3.3-3.4x"),
                                            ("h", "8", "blocks of 32 rows", "returned", "1.2x")]


def test_batch_output_gives_its_tables_and_lines(runner):
    text = """128 images, 0.49 M samples each on average
| engine | workers | encode images/s |
|---|---|---|
| threads | 1 | 17.9 |
| dask | 1 | 14.0 |
speed-up: images/s against the pool of one thread
"""
    tables, others = runner.tables_in(text)
    assert tables == [(("engine", "workers", "encode images/s"), [("threads", "1", "17.9"), ("dask", "1", "14.0")])]
    assert others == ["128 images, 0.49 M samples each on average", "speed-up: images/s against the pool of one thread"]


@pytest.mark.serial  # huge pages at first touch and peak memory: the machine must not be short of either
def test_child_rows_give_faults_and_peak_memory(harness):
    r = harness.in_child("harness:touch", [64], calls=3)
    assert r["outcome"] == "ok" and r["peak_kib"] >= 60 << 10
    assert r["first_faults"] >= 32 and r["faults"] >= 0  # 64 MiB: at least 32 huge pages on first touch
    table = harness.Table()
    table.start_run()
    table.add_child("touch", "64 vs 16 MiB", {"target": "harness:touch", "args": [64], "calls": 2},
                    {"target": "harness:touch", "args": [16], "calls": 2}, "touch 16 MiB")
    peak = table.rows[-1][table.HEAD.index("peak MiB")].split(" / ")
    assert float(peak[0]) >= 60 and 12 <= float(peak[1]) < 60


def test_a_row_that_takes_fresh_memory_is_given_in_both_states(harness):
    table = harness.Table(rounds=1, pause=0.0)
    table.start_run()
    fresh = lambda: np.ones(64 << 20, np.uint8)  # noqa: E731  (64 MiB: a new mapping on every call)
    table.add("fresh", "64 MiB", fresh, fresh, yardstick=None)
    table.add("forced", "1", lambda: 1, lambda: 1, yardstick=None, fresh=True)
    table.add("none", "1", lambda: 1, lambda: 1, yardstick=None)
    memory = table.HEAD.index("memory")
    assert [(r[0], r[memory]) for r in table.rows] == [("fresh", "warm"), ("fresh", "returned"), ("forced", "warm"),
                                                      ("forced", "returned"), ("none", "-")]
    faults = table.HEAD.index("faults/call")
    assert all(float(f) > 0 for r in table.rows[:2] for f in r[faults].split(" / "))


def test_the_pause_is_one_of_those_tried_and_said(harness):
    pause, lines = harness.returned_pause(pauses=(0, 0.2), trials=1, mib=8)
    assert pause in (0, 0.2)
    assert lines[0].startswith("fresh memory touched after 8 MiB were freed and a pause of 0 s: ")
    assert lines[-1].startswith("memory states: ")


@pytest.mark.parametrize("gap", [0, 4096, 260 * 1024 + 64])
def test_planes_are_placed_as_asked(harness, gap):
    specs = [((64, 64), np.int16), ((32, 64), np.uint8), ((64, 64), np.float32)]
    planes = harness.placed(specs, gap)
    starts = [p.ctypes.data for p in planes]
    assert starts[0] % (1 << 21) == 0
    assert [b - a for a, b in zip(starts, starts[1:])] == [64 * 64 * 2 + gap, 32 * 64 + gap]
    assert [(p.shape, p.dtype) for p in planes] == [(s, np.dtype(d)) for s, d in specs]


@pytest.fixture
def bench_module():
    return lambda name: importlib.import_module("bench." + name)


@pytest.mark.parametrize("block", [1, 7, 64])
def test_colour_peers_in_blocks_match_the_module(bench_module, monkeypatch, rng, block):
    import zorv_cpp
    colour = bench_module("bench_colour")
    monkeypatch.setattr(colour, "BLOCK", block)  # several blocks and a short last one
    rgb = rng.integers(-2**31, 2**31, (9, 11, 3), dtype=np.int64).astype(np.int32)
    mine, peer = rgb.copy(), rgb.copy()
    zorv_cpp.ycocg_forward(mine)
    colour.np_forward_blocks()(peer)
    assert np.array_equal(mine, peer)
    ycc = (rng.standard_normal((9, 11, 3)) * 1000).astype(np.float32)
    mine, peer = ycc.copy(), ycc.copy()
    zorv_cpp.ycocg_inverse(mine)
    colour.np_inverse_blocks()(peer)
    assert np.array_equal(mine.view(np.uint32), peer.view(np.uint32))


@pytest.mark.parametrize("rows", [1, 4, 32])
def test_haar_peers_in_blocks_match_the_module(bench_module, rng, rows):
    import zorv_cpp
    haar = bench_module("bench_haar")
    # one row, a few rows and a short last block, all; 42 band rows in all
    x = (rng.standard_normal((2, 3, 14, 10)) * 100).astype(np.float32)
    bands = zorv_cpp.haar_level(x)
    for mine, peer in zip(bands, haar.np_haar_blocks(rows)(x)):
        assert np.array_equal(mine.view(np.uint32), peer.view(np.uint32))
    mine, peer = zorv_cpp.ihaar_level(*bands), haar.np_ihaar_blocks(rows)(*bands)
    assert np.array_equal(mine.view(np.uint32), peer.view(np.uint32))


def test_the_page_takes_its_tables_from_the_newest_kept_output(monkeypatch, tmp_path):
    page = importlib.import_module("bench.page")
    kept = tmp_path / "bench"
    kept.mkdir()
    table = "| function | size | peer | zorv | peer | speed-up |\n|---|---|---|---|---|---|\n"
    for day in ("2026-01-01", "2026-02-01"):
        (kept / day).mkdir()
    (kept / "2026-01-01" / "peers.txt").write_text(table + "| f | 8 | numpy | 1 ms | 2 ms | 2.00x |\n")
    (kept / "2026-02-01" / "peers.txt").write_text(
        "header\n" + table + "| f | 8 | numpy | 1 ms | 3 ms | 3.00x |\n\nranges over 2 runs\n\n" + table
        + "| f | 8 | numpy | 1.0-1.1 ms | 2-3 ms | 2.00-3.00x |\n| g | 8 | numpy | 1 ms | 1 ms | 1.00x |\n")
    doc = tmp_path / "performance.md"
    mark = "<!-- table: peers; rows: ^f \\|; columns: function, peer, peer, speed-up -->"
    doc.write_text(f"Text.\n\n{mark}\n| old |\n|---|\n<sub>old</sub>\n\nMore text.\n")
    assert page.main(["--page", str(doc), "--kept", str(kept)]) == 0
    lines = doc.read_text().split("\n")
    assert lines[:3] == ["Text.", "", mark] and lines[-3:] == ["", "More text.", ""]
    assert [c.strip() for c in lines[5].strip("|").split("|")] == ["f", "numpy", "2-3 ms", "2.00-3.00x"]
    assert lines[6] == "<sub>From [bench/2026-02-01/peers.txt](bench/2026-02-01/peers.txt).</sub>"
    assert len(lines) == 10
