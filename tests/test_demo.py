"""The rate-distortion report (demo/demo.py): the rates it compares at, the words it sums up with, the
versions it names."""
import importlib
import math
import re
from importlib import metadata

import numpy as np
import pytest

import zorv_cpp


@pytest.fixture(scope="module")
def demo():
    return importlib.import_module("demo.demo")


# ---------------------------------------------------------------- the matched-rate table

@pytest.mark.parametrize("ranges, rates", [
    # every series reaches 1.5; 2 and 3 have the codec and at least one peer
    ({"zorv": (1.19, 4.14), "zorv Extreme": (1.04, 3.68), "JPEG 4:2:0": None, "JPEG 4:4:4": (0.18, 2.56),
      "JPEG 2000": (0.25, 3.44), "WebP": (0.16, 1.87)}, [1.5, 2, 3]),
    # the peers end below the codec but for JPEG 2000: its rates only, though no series reaches them all
    ({"zorv": (3.59, 13.6), "zorv Extreme": (2.93, 12.0), "JPEG 4:2:0": (0.30, 2.92), "JPEG 4:4:4": (0.36, 3.78),
      "JPEG 2000": (0.25, 7.21), "WebP": (0.28, 2.26)}, [3, 4, 6]),
    # every series shares 1.6..1.8, which holds no ladder rate: its middle, rounded
    ({"zorv": (1.6, 5.0), "WebP": (0.5, 1.8)}, [1.7]),
    # the codec meets one peer on 2.1..2.5 only, and WebP not at all: the middle of what it shares
    ({"zorv": (2.1, 2.9), "JPEG 4:4:4": (0.3, 2.5), "WebP": (0.2, 1.0)}, [2.3]),
    # no peer reaches the codec's rates
    ({"zorv": (3.0, 10.0), "zorv Extreme": (2.5, 9.0), "WebP": (0.2, 2.4)}, []),
    # a series without a curve takes no part
    ({"zorv": (3.0, 10.0), "JPEG 4:2:0": None, "WebP": None}, []),
])
def test_matched_rates_are_where_the_codec_meets_a_peer(demo, ranges, rates):
    assert demo.matched_rates(ranges) == rates


def test_a_matched_rate_in_a_narrow_interval_lies_inside_it(demo):
    rates = demo.matched_rates({"zorv": (1.701, 3.0), "WebP": (0.5, 1.704)})
    assert len(rates) == 1 and 1.701 <= rates[0] <= 1.704


def points(series, bpps, psnrs):
    return [{"series": series, "setting": i, "bpp": b, "psnr": p} for i, (b, p) in enumerate(zip(bpps, psnrs))]


@pytest.mark.parametrize("bpp, cell", [(0.5, "– (lowest 1.00)"), (9.0, "– (highest 8.00)")])
def test_a_rate_outside_a_curve_names_the_end_it_lies_beyond(demo, bpp, cell):
    assert demo.matched_cell(points("WebP", [1, 2, 4, 8], [30, 36, 42, 48]), bpp) == cell


def test_a_missing_series_is_the_grey_images_chroma_subsampled_jpeg(demo):
    assert demo.matched_cell([], 2.0) == "n/a (grey)"


def test_a_rate_on_a_curve_is_interpolated_over_log_rate(demo):
    pytest.importorskip("scipy")
    # PSNR linear in log bpp: the interpolation is exact
    assert demo.matched_cell(points("WebP", [1, 2, 4, 8], [30, 36, 42, 48]), 3.0) == f"{30 + 6 * math.log2(3):.2f}"


# ---------------------------------------------------------------- bisection for the matched quality

def test_closest_quality_finds_what_an_exhaustive_search_finds(demo):
    rng = np.random.default_rng(20261218)
    for _ in range(20):
        rates = np.cumsum(rng.uniform(0.001, 0.2, 101))  # grows with the quality
        lo = int(rng.integers(0, 3))
        for target in [*rng.uniform(-1, rates[-1] + 1, 10), rates[50]]:
            calls = []
            q, result = demo.closest_quality(lambda q: calls.append(q) or (rates[q], q), target, lo, 100)
            expect = min(range(lo, 101), key=lambda q: (abs(rates[q] - target), q))
            assert q == expect and result == (rates[q], q)
            assert len(set(calls)) == len(calls) <= 9  # each quality coded once, a bisection's worth


# ---------------------------------------------------------------- the headline's words

@pytest.mark.parametrize("values, words", [
    ([5.0, 20.0], "5.0 to 20 % more"),
    ([0.31, 156.0], "0.3 to 156 % more"),
    ([-8.0, -3.0], "3.0 to 8.0 % fewer"),
    ([-5.0, 20.0], "from 5.0 % fewer to 20 % more"),
    ([155.96, 156.04], "156 % more"),
])
def test_bd_rates_in_words(demo, values, words):
    assert demo.more_or_fewer(values) == words


def test_the_headline_gives_a_known_rate_difference(demo):
    pytest.importorskip("scipy")
    # PSNR 30 + 6 log2(bpp) for every series; the codec's default preset needs 4x the peer's rate, its
    # "Extreme" preset 2x: BD rates of +300 % and +100 %, over the PSNR that both cover.
    q = np.arange(16)
    psnr = 34 + np.minimum(q, 10)  # qualities 10..15 share one point
    peer = np.geomspace(0.25, 4, 12)
    pts = points("WebP", peer, 30 + 6 * np.log2(peer))
    for series, factor, ms in (("zorv", 4, 10.0), ("zorv Extreme", 2, 90.0)):
        for p in points(series, factor * 2 ** ((psnr - 30) / 6), psnr):
            pts.append({**p, "bytes": p["bpp"] * 1000, "encode_ms": ms})
    results = [("one", np.zeros((16, 16), np.uint8), pts)]
    bd = {("one", c, "WebP"): demo.bd_rate([p for p in pts if p["series"] == c], peer_pts)
          for c in demo.CODECS for peer_pts in [[p for p in pts if p["series"] == "WebP"]]}
    (ext, lo, hi), (default, _, _) = bd["one", "zorv Extreme", "WebP"], bd["one", "zorv", "WebP"]
    assert (round(ext, 6), round(default, 6), lo, hi) == (100.0, 300.0, 34.0, 42.0)
    text = demo.headline(results, bd)
    assert text.startswith("At equal PSNR the codec needs more bits than every peer on the image: with its "
                           "\"Extreme\" preset it needs 100 % more than WebP (Bjontegaard delta rate; the default "
                           "preset needs 300 % more).")
    assert "\"Extreme\" makes the streams 50 % smaller than the default preset, at about 9 times" in text


# ---------------------------------------------------------------- versions

def test_versions_are_read_from_what_this_process_runs(demo):
    pytest.importorskip("PIL")
    got = dict(demo.versions())
    assert got["zorv_cpp"] == metadata.version("zorv_cpp") and got["NumPy"] == np.__version__
    # the libraries behind every point of the report: none unknown, each a version number
    for name in ("zorv_cpp", "NumPy", "liblzma", "Pillow", "OpenJPEG", "libwebp", "Python"):
        assert re.fullmatch(r"\d+(\.\d+)+", got[name] or ""), (name, got[name])
    assert re.fullmatch(r"\d+(\.\d+)+", got.get("libjpeg-turbo") or got.get("libjpeg") or "")


# ---------------------------------------------------------------- the report's own path, small

def tiny_photo():
    """24x40 RGB: smooth, with an edge pattern and a little noise."""
    y, x = np.mgrid[0:24, 0:40]
    img = np.stack([128 + 90 * np.sin(x / 5) * np.cos(y / 4), 100 + 2 * x + y, 200 - 3 * y], axis=2)
    return np.clip(img + np.random.default_rng(1).normal(0, 6, img.shape), 0, 255).astype(np.uint8)


def table(text, heading):
    """The rows (lists of cells) of the first table after `heading` in a Markdown text."""
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    rows = [[c.strip() for c in line.split("|")[1:-1]] for line in section.splitlines() if line.startswith("| ")]
    return rows[0], rows[1:]


def test_the_report_of_one_tiny_image_at_two_qualities(demo, monkeypatch):
    """demo.py's own path: the codec and every peer called through its sweep, then the
    Bjontegaard rates, the matched-rate table and the times in its report."""
    pytest.importorskip("scipy")
    pytest.importorskip("PIL")
    try:
        import skimage  # noqa: F401  (the demo extra; the report reads no SSIM)
    except ImportError:
        monkeypatch.setattr(demo, "ssim", lambda a, b: float("nan"))
    image = tiny_photo()
    points = demo.sweep(image, qualities=(0, 9), peer_qualities=(20, 90), j2k_points=2)
    series = [p["series"] for p in points]
    assert series == ["zorv"] * 2 + ["zorv Extreme"] * 2 + [s for s in demo.PEERS if s != "JPEG 2000"
                                                           for _ in range(2)] + ["JPEG 2000"] * 2
    planes = demo.to_planes(image)
    for p in points[:4]:  # the codec's points are its streams and their decoded images
        preset = "Extreme" if p["series"] == "zorv Extreme" else ""
        stream = zorv_cpp.c_encode_lossy(planes, 3, p["setting"], preset, {})
        out = zorv_cpp.c_decode_lossy(stream, 40, 24, 3, {}).reshape(image.shape)
        assert p["bytes"] == len(stream) and p["bpp"] == len(stream) * 8 / (24 * 40)
        assert p["psnr"] == demo.psnr(out, image)
    assert [p["psnr"] for p in points[:2]] == [p["psnr"] for p in points[2:4]]  # one image at a quality
    assert all(10 < p["psnr"] < 80 and p["bytes"] > 0 for p in points)

    text = demo.report([("tiny", image, points)])
    assert text.startswith("# Rate-distortion report\n\n**In short.** At equal PSNR the codec ")
    head, rows = table(text, "Bjontegaard delta rate")
    assert head[3:] == [f"vs {p}" for p in demo.PEERS]
    assert [r[:2] for r in rows] == [["tiny", c] for c in demo.CODECS]
    for row in rows:
        for peer, cell in zip(demo.PEERS, row[3:]):
            assert re.fullmatch(r"[+-]\d+\.\d % over \d+\.\d–\d+\.\d|no overlap", cell), (peer, cell)
    assert any("% over" in c for r in rows for c in r[3:])
    head, rows = table(text, "PSNR at matched bits per pixel")
    assert head[2:] == demo.CODECS + demo.PEERS and rows
    for row in rows:
        assert row[0] == "tiny" and all(re.fullmatch(r"\d+\.\d\d|– \((lowest|highest) \d+\.\d\d\)", c)
                                        for c in row[2:]), row
    head, rows = table(text, "Times")
    assert len(rows) == 1 and all(re.fullmatch(r"\d+\.\d / \d+\.\d", c) for c in rows[0][1:])
