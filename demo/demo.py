"""Rate-distortion report: the lossy codec against JPEG, JPEG 2000 and WebP.

usage: python demo/demo.py [IMAGE ...] [--out DIR]

Without IMAGE the photographs are scikit-image's bundled astronaut, coffee,
chelsea and (grayscale) camera, PNG files that ship inside the installed
package: no network is needed. Any image that Pillow reads can be given
instead; a grayscale image is coded as one channel (8 bits per pixel raw),
anything else as RGB (24 bits per pixel raw).

Every image goes through the codec at each quality 0..15 with both presets
("" is lzma preset 2, "Extreme" is preset 9), Pillow's JPEG at qualities
10..95 with 4:2:0 and 4:4:4 chroma, JPEG 2000 (OpenJPEG: irreversible 9/7
wavelet, colour transform on) at rates spanning the codec's bits per pixel,
and WebP at qualities 10..95. Bits per pixel count the whole file or stream;
PSNR is taken over all 8-bit samples, SSIM with scikit-image. The outputs go
to DIR (demo/out by default): per image an RD plot (PSNR and SSIM) and a
crop sheet (every codec at the codec's lowest rate, zoomed, with its error;
every peer at its lowest rate), for all of them report.md (what to conclude,
the tables, the versions and the machine) and measurements.csv (every point).
"""
import argparse
import csv
import io
import os
import pathlib
import sys
import time

import numpy as np

import zorv_cpp
if __package__:  # imported as demo.demo (the tests)
    from demo.batch import to_planes
else:  # run as a script, beside batch.py
    from batch import to_planes  # the padding the codec expects

BUNDLED = ["astronaut", "coffee", "chelsea", "camera"]
PEERS = ["JPEG 4:2:0", "JPEG 4:4:4", "JPEG 2000", "WebP"]
CODECS = ["zorv", "zorv Extreme"]
STYLE = {
    "zorv": ("tab:red", "o-"), "zorv Extreme": ("darkred", "s-"),
    "JPEG 4:2:0": ("tab:blue", "v--"), "JPEG 4:4:4": ("tab:cyan", "^--"),
    "JPEG 2000": ("tab:green", "D-."), "WebP": ("tab:purple", "x:"),
}
PEER_QUALITIES = range(10, 96, 5)


# ---------------------------------------------------------------- images

def read_image(path):
    """(name, uint8 array (h, w) or (h, w, 3)); raises OSError on a missing or unreadable file."""
    from PIL import Image
    try:
        with Image.open(path) as im:
            im.load()
            grey = im.mode in ("1", "L", "LA", "I", "I;16", "I;16L", "I;16B", "F")
            im = im.convert("L" if grey else "RGB")
    except OSError:
        raise
    except Exception as e:  # Pillow reports some broken files with other exception types
        raise OSError(str(e)) from e
    return pathlib.Path(path).stem, np.asarray(im)


def bundled_images():
    from skimage import data
    return [(n, getattr(data, n)()) for n in BUNDLED]


# ---------------------------------------------------------------- codecs

def zorv_run(image, quality, preset):
    """(stream bytes, decoded image, encode s, decode s) for one quality and preset."""
    planes = to_planes(image)
    h, w = image.shape[:2]
    chans = planes.shape[0]
    t0 = time.perf_counter()
    stream = zorv_cpp.c_encode_lossy(planes, chans, quality, preset, {})
    t1 = time.perf_counter()
    out = zorv_cpp.c_decode_lossy(stream, w, h, chans, {})  # width before height
    t2 = time.perf_counter()
    return stream, out.reshape(image.shape), t1 - t0, t2 - t1


def pillow_run(image, fmt, **options):
    """The same for a Pillow format, timing save to and load from memory."""
    from PIL import Image
    im = Image.fromarray(image)
    buf = io.BytesIO()
    t0 = time.perf_counter()
    im.save(buf, fmt, **options)
    t1 = time.perf_counter()
    with Image.open(io.BytesIO(buf.getvalue())) as dec:
        dec.load()
        t2 = time.perf_counter()
        # WebP has no grayscale mode: a grey image comes back as RGB with equal channels.
        out = np.asarray(dec.convert("L" if image.ndim == 2 else "RGB"))
    return buf.getvalue(), out, t1 - t0, t2 - t1


def jpeg(image, quality, subsampling):
    return pillow_run(image, "JPEG", quality=quality, subsampling=subsampling, optimize=True)


def jpeg2000(image, bpp):
    """JPEG 2000 codestream at a target rate, given as compression ratio against the raw samples."""
    raw_bpp = 8 * (1 if image.ndim == 2 else 3)
    return pillow_run(image, "JPEG2000", irreversible=True, mct=0 if image.ndim == 2 else 1,
                      quality_mode="rates", quality_layers=[raw_bpp / bpp], no_jp2=True)


def webp(image, quality):
    return pillow_run(image, "WEBP", quality=quality, method=6)


def peer_run(image, series, setting):
    """One point of a peer: its quality, or for JPEG 2000 its target rate in bpp."""
    if series == "JPEG 2000":
        return jpeg2000(image, setting)
    if series == "WebP":
        return webp(image, setting)
    return jpeg(image, setting, 2 if series == "JPEG 4:2:0" else 0)


def sweep_jobs(image, qualities=range(16), peer_qualities=PEER_QUALITIES):
    """(series, setting, run) for every point except JPEG 2000, whose rates follow the codec's."""
    jobs = [(name, q, lambda q=q, p=preset: zorv_run(image, q, p))
            for name, preset in zip(CODECS, ["", "Extreme"]) for q in qualities]
    # A one-component JPEG has no chroma to subsample: grey images get one JPEG series.
    peers = ["JPEG 4:4:4", "WebP"] if image.ndim == 2 else ["JPEG 4:2:0", "JPEG 4:4:4", "WebP"]
    jobs += [(s, q, lambda s=s, q=q: peer_run(image, s, q)) for s in peers for q in peer_qualities]
    return jobs


J2K_POINTS = 16


def sweep(image, qualities=range(16), peer_qualities=PEER_QUALITIES, j2k_points=J2K_POINTS, done=lambda: None):
    """Every point of one image: the codec at `qualities` (which must hold 0, its lowest rate)
    with both presets, the peers at `peer_qualities`, then JPEG 2000 at j2k_points rates; done()
    after each point. The report's sweep is the default."""
    points = []
    for series, setting, run in sweep_jobs(image, qualities, peer_qualities):
        points.append(measure(image, series, setting, run))
        done()
    raw_bpp = 8 * (1 if image.ndim == 2 else 3)
    ours = [p["bpp"] for p in points if p["series"] in CODECS]
    # Rates evenly spaced in log bpp, from well below the codec's range up to its highest rate.
    for bpp in np.geomspace(0.25, min(max(ours), raw_bpp * 0.9), j2k_points):
        points.append(measure(image, "JPEG 2000", round(bpp, 3), lambda b=bpp: jpeg2000(image, b)))
        done()
    return points


# ---------------------------------------------------------------- metrics

def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else float(10 * np.log10(255.0**2 / mse))


def ssim(a, b):
    from skimage.metrics import structural_similarity
    return float(structural_similarity(a, b, data_range=255, channel_axis=None if a.ndim == 2 else 2))


def measure(image, series, setting, run):
    data, out, t_enc, t_dec = run()
    h, w = image.shape[:2]
    return {"series": series, "setting": setting, "bytes": len(data), "bpp": len(data) * 8 / (h * w),
            "psnr": psnr(out, image), "ssim": ssim(out, image), "encode_ms": t_enc * 1e3,
            "decode_ms": t_dec * 1e3,
            # Only the codec's cheapest point is shown again, in the crop sheet.
            "_out": out if (series, setting) == ("zorv Extreme", 0) else None}


def front(points, key="psnr"):
    """Pareto front of (bpp, quality) points: sorted by bpp, each point better than every cheaper one."""
    best, out = -np.inf, []
    for p in sorted(points, key=lambda p: (p["bpp"], -p[key])):
        if np.isfinite(p[key]) and p[key] > best:
            out.append(p)
            best = p[key]
    return out


def rate_range(points):
    """(lowest, highest) bpp of a series' Pareto front, the rates psnr_at answers for; None for no curve."""
    f = front(points)
    return (f[0]["bpp"], f[-1]["bpp"]) if len(f) >= 2 else None


def psnr_at(points, bpp):
    """PSNR at a rate by PCHIP over log bpp on the Pareto front; None outside the measured range."""
    from scipy.interpolate import PchipInterpolator
    f = front(points)
    if len(f) < 2 or not f[0]["bpp"] <= bpp <= f[-1]["bpp"]:
        return None
    return float(PchipInterpolator(np.log([p["bpp"] for p in f]), [p["psnr"] for p in f])(np.log(bpp)))


def bd_rate(test, anchor):
    """(percent, lo, hi): Bjontegaard delta rate of test against anchor over the PSNR interval lo..hi dB.

    Negative: test needs fewer bits. Each curve is its Pareto front; log rate is interpolated as a
    function of PSNR by PCHIP and the mean difference is taken over the PSNR interval that both curves
    cover (no extrapolation). None when the curves share no PSNR interval.
    """
    from scipy.interpolate import PchipInterpolator
    curves = []
    for pts in (test, anchor):
        f = front(pts)
        if len(f) < 2:
            return None
        curves.append((np.array([p["psnr"] for p in f]), np.log([p["bpp"] for p in f])))
    lo = max(c[0][0] for c in curves)
    hi = min(c[0][-1] for c in curves)
    if hi <= lo:
        return None
    grid = np.linspace(lo, hi, 256)
    (pt, rt), (pa, ra) = curves
    diff = PchipInterpolator(pt, rt)(grid) - PchipInterpolator(pa, ra)(grid)
    mean = (diff[:-1] + diff[1:]).sum() / 2 * (grid[1] - grid[0]) / (hi - lo)  # trapezoids
    return float((np.exp(mean) - 1) * 100), float(lo), float(hi)


# Rates a reader can place: the matched-rate table's rows, and the axis ticks of a narrow plot.
LADDER = (0.125, 0.25, 0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 16)


def round_within(x, lo, hi):
    """x to the fewest significant digits (2 to 4) that keep it inside lo..hi."""
    for digits in (2, 3, 4):
        r = float(f"{x:.{digits}g}")
        if lo <= r <= hi:
            return r
    return x


def matched_rates(ranges):
    """The rates of the matched-rate table, from each series' (lowest, highest) bpp (None: no curve).

    The ladder's rates at which one of the codec's presets and at least one peer both have a value.
    Where every series shares an interval that holds no ladder rate, its geometric middle is added;
    where no ladder rate falls on any shared interval of the codec and a peer, the middle of the widest
    one. Empty when the codec meets no peer.
    """
    ours = [r for s, r in ranges.items() if s in CODECS and r]
    peers = [r for s, r in ranges.items() if s not in CODECS and r]
    shared = [(max(a[0], b[0]), min(a[1], b[1])) for a in ours for b in peers if max(a[0], b[0]) <= min(a[1], b[1])]
    if not shared:
        return []
    rates = {x for x in LADDER if any(lo <= x <= hi for lo, hi in shared)}
    lo = max(r[0] for r in ours + peers)
    hi = min(r[1] for r in ours + peers)
    if lo <= hi and not any(lo <= x <= hi for x in rates):
        rates.add(round_within(np.sqrt(lo * hi), lo, hi))
    if not rates:
        lo, hi = max(shared, key=lambda r: r[1] / r[0])
        rates.add(round_within(np.sqrt(lo * hi), lo, hi))
    return sorted(rates)


def matched_cell(points, bpp):
    """PSNR of a series at bpp, or why there is none: the lowest or highest rate of its curve."""
    r = rate_range(points)
    if r is None:
        return "n/a (grey)" if not points else "–"
    if bpp < r[0]:
        return f"– (lowest {r[0]:.2f})"
    if bpp > r[1]:
        return f"– (highest {r[1]:.2f})"
    return f"{psnr_at(points, bpp):.2f}"


# ---------------------------------------------------------------- outputs

def rate_axis(ax, lo, hi):
    """Log bits-per-pixel axis over lo..hi, ticked and labelled at the powers of two (at the ladder's rates
    where fewer than three fall inside); it reaches out to the next power of two beyond either end when
    that is near (within a factor 1.3), and on the right far enough for the labels beside the last points."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator
    left, right = 2.0 ** np.floor(np.log2(lo)), 2.0 ** np.ceil(np.log2(hi))
    left = left / 1.05 if left >= lo / 1.3 else lo / 1.1
    right = max(right * 1.05 if right <= hi * 1.3 else hi, hi * 1.4)
    ax.set_xscale("log")
    ax.set_xlim(left, right)
    ticks = [2.0**k for k in range(-8, 9) if left <= 2.0**k <= right]
    if len(ticks) < 3:
        ticks = [x for x in LADDER if left <= x <= right]
    ax.xaxis.set_major_locator(FixedLocator(ticks))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_xlabel("bits per pixel (whole file or stream)")


# The codec's labelled qualities; 10 to 15 use the same steps, so they are one point six times.
CODEC_MARKS = {0: "q0", 3: "q3", 6: "q6", 9: "q9", 10: "q10–15"}


def plot_rd(name, image, points, path, dpi=110):
    """PSNR and SSIM against bpp. Both presets of the codec give the same image at a quality, so each
    labelled quality joins the two points by a faint line, labelled right of the default preset's point;
    the legend gives each peer's range of qualities."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.8))
    by = {s: sorted((p for p in points if p["series"] == s), key=lambda p: p["bpp"]) for s in CODECS + PEERS}
    handles = []
    for series, pts in by.items():
        if not pts:
            continue
        colour, style = STYLE[series]
        qs = sorted(p["setting"] for p in pts)
        label = f"{series} (rate-controlled)" if series == "JPEG 2000" else f"{series} q{qs[0]}–{qs[-1]}"
        for ax, key in zip(axes, ("psnr", "ssim")):
            line, = ax.plot([p["bpp"] for p in pts], [p[key] for p in pts], style, color=colour, ms=3.5, lw=1.2,
                            label=label)
        handles.append(line)
    ours = [{p["setting"]: p for p in by[c]} for c in CODECS]
    for q, text in CODEC_MARKS.items():
        if not all(q in o for o in ours):
            continue
        pair = [o[q] for o in ours]
        right = max(pair, key=lambda p: p["bpp"])
        for ax, key in zip(axes, ("psnr", "ssim")):
            ax.plot([p["bpp"] for p in pair], [p[key] for p in pair], "-", color="0.6", lw=0.6, zorder=1)
            ax.annotate(text, (right["bpp"], right[key]), xytext=(5, -1), textcoords="offset points", ha="left",
                        va="center", fontsize=7, color=STYLE["zorv"][0])
    bpp = [p["bpp"] for p in points]
    h, w = image.shape[:2]
    kind = "grey" if image.ndim == 2 else "RGB"
    for ax, label in zip(axes, ["PSNR (dB)", "SSIM"]):
        rate_axis(ax, min(bpp), max(bpp))
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    # One legend for both panels, below them, where it hides no point.
    fig.legend(handles=handles, loc="lower center", ncol=3, fontsize=8, frameon=False,
               title="qN: quality setting; the codec's two presets give the same PSNR and SSIM at a quality "
                     "(joined by a grey line)", title_fontsize=8)
    fig.suptitle(f"{name} ({w}x{h} {kind})")
    fig.tight_layout(rect=(0, 0.13, 1, 1))
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def busiest_window(image, size):
    """Top-left corner of the size x size window with the most gradient energy (coarse grid)."""
    g = image.astype(np.float64)
    g = g.mean(axis=2) if g.ndim == 3 else g
    energy = np.abs(np.diff(g, axis=0))[:, :-1] + np.abs(np.diff(g, axis=1))[:-1, :]
    h, w = energy.shape
    step = max(8, size // 4)
    best = (-1.0, 0, 0)
    for y in range(0, max(1, h - size + 1), step):
        for x in range(0, max(1, w - size + 1), step):
            best = max(best, (float(energy[y:y + size, x:x + size].sum()), y, x))
    return best[1], best[2]


def closest_quality(run, target, lo, hi):
    """(quality, run(quality)) for the quality in lo..hi whose rate comes closest to target bpp.

    run(q) returns (bpp, ...); the rate grows with the quality, so bisection finds the first quality
    that reaches the target, and the one below it is the other candidate (at equal distance, the lower).
    """
    done = {}

    def rate(q):
        if q not in done:
            done[q] = run(q)
        return done[q][0]

    a, b = lo, hi
    while a < b:
        m = (a + b) // 2
        if rate(m) >= target:
            b = m
        else:
            a = m + 1
    q = min((q for q in (a - 1, a) if q >= lo), key=lambda q: (abs(rate(q) - target), q))
    return q, done[q]


def error_map(out, image):
    """Per-pixel error in 8-bit levels: |difference|, over the channels their root mean square."""
    e = out.astype(np.float64) - image.astype(np.float64)
    return np.abs(e) if e.ndim == 2 else np.sqrt((e**2).mean(axis=2))


def crop_sheet(name, image, points, path, size=128, zoom=32):
    """Every codec at one rate first: a detailed crop at the codec's lowest rate, a zoom into it and the
    error there, on one colour scale that reaches the largest error shown; then, labelled as not matched,
    every series at the lowest rate of its sweep."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle
    h, w = image.shape[:2]
    grey = image.ndim == 2
    jpeg_series = "JPEG 4:4:4" if grey else "JPEG 4:2:0"

    def point(series, setting):
        data, out, _, _ = peer_run(image, series, setting)
        return len(data) * 8 / (h * w), out

    def panel(title, bpp, out):
        return (f"{title}\n{bpp:.2f} bpp, {psnr(out, image):.2f} dB", out)

    def closest(series, lowest_quality):
        q, (bpp, out) = closest_quality(lambda q: point(series, q), target, lowest_quality, 100)
        # The quality found for the rate; one outside the sweep is marked so.
        return panel(f"{series} q{q}" + ("" if q in PEER_QUALITIES else "*"), bpp, out)

    ours = next(p for p in points if (p["series"], p["setting"]) == ("zorv Extreme", 0))
    target = ours["bpp"]
    codec = panel("zorv Extreme q0", ours["bpp"], ours["_out"])
    # JPEG and WebP at the quality whose file comes closest to the target; JPEG 2000 is rate-controlled.
    matched = [codec, closest(jpeg_series, 1), panel("JPEG 2000", *point("JPEG 2000", target)), closest("WebP", 0)]
    lowest = [codec]
    for series in (jpeg_series, "JPEG 2000", "WebP"):
        setting = min((p for p in points if p["series"] == series), key=lambda p: p["bpp"])["setting"]
        lowest.append(panel(series if series == "JPEG 2000" else f"{series} q{setting}", *point(series, setting)))
    peers_low = [float(t.split("\n")[1].split()[0]) for t, _ in lowest[1:]]

    y, x = busiest_window(image, size)
    crop = (slice(y, y + size), slice(x, x + size))
    zy, zx = busiest_window(image[crop], zoom)
    zcrop = (slice(y + zy, y + zy + zoom), slice(x + zx, x + zx + zoom))
    errors = [error_map(out[crop], image[crop]) for _, out in matched]
    vmax = max(1.0, float(np.ceil(max(e.max() for e in errors))))  # the largest error shown: nothing clips
    original = ("original", image)
    outside = any(t.split("\n")[0].endswith("*") for t, _ in matched)

    fig = plt.figure(figsize=(12, 11.6), layout="constrained")
    rows = fig.subfigures(4, 1)
    headings = [f"matched rate: every codec at about the codec's lowest rate ({target:.2f} bpp), {size}x{size} crop "
                f"at ({x}, {y})\nJPEG and WebP at the quality whose file comes closest to it"
                + (" (* a quality outside the sweep)" if outside else "") + ", JPEG 2000 rate-controlled to it",
                f"matched rate: the boxed {zoom}x{zoom} region, enlarged",
                f"matched rate: error in 8-bit levels{'' if grey else ' (root mean square over R, G, B)'}, one scale "
                f"for every panel, from 0 (black) to {vmax:.0f}, the largest error shown",
                f"NOT matched: each series at the lowest rate of its sweep\nthe peers at {min(peers_low):.2f} to "
                f"{max(peers_low):.2f} bpp, the codec at {target:.2f} bpp ({target / max(peers_low):.0f} to "
                f"{target / min(peers_low):.0f} times the peers' bits)"]
    cmap = "gray" if grey else None
    for i, (row, heading) in enumerate(zip(rows, headings)):
        row.suptitle(heading, fontsize=10, x=0.02, ha="left", color="darkred" if i == 3 else "black",
                     fontweight="bold" if i == 3 else "normal")
        axes = row.subplots(1, 5)
        for ax in axes:
            ax.axis("off")
        if i == 2:
            for ax, (title, _), err in zip(axes[1:], matched, errors):
                shown = ax.imshow(err, cmap="magma", vmin=0, vmax=vmax, interpolation="nearest")
                ax.set_title(f"{title.splitlines()[0]}\nmean {err.mean():.1f}, largest {err.max():.0f}", fontsize=9)
            # In the empty first column, so that the panels stay under those of the other rows.
            bar = row.colorbar(shown, cax=axes[0].inset_axes([0.62, 0.04, 0.09, 0.92]))
            bar.ax.yaxis.set_ticks_position("left")
            bar.ax.yaxis.set_label_position("left")
            bar.set_label("error (8-bit levels)", fontsize=9)
            continue
        panels = [original] + (lowest if i == 3 else matched)
        region = zcrop if i == 1 else crop
        for ax, (title, img) in zip(axes, panels):
            ax.imshow(img[region], cmap=cmap, vmin=0, vmax=255, interpolation="nearest")
            ax.set_title(title.splitlines()[0] if i == 1 else title, fontsize=9)
            if i == 0:
                ax.add_patch(Rectangle((zx - 0.5, zy - 0.5), zoom, zoom, fill=False, ec="yellow", lw=1.2))
    fig.suptitle(f"{name} ({w}x{h} {'grey' if grey else 'RGB'})", fontsize=11)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def versions():
    """(name, version) of everything the numbers depend on, as loaded by this process."""
    import platform
    from importlib import metadata

    import PIL
    from PIL import features

    def package(name):
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "not installed"

    turbo = features.version_feature("libjpeg_turbo")
    return [("zorv_cpp", package("zorv_cpp")), ("NumPy", np.__version__), ("liblzma", liblzma_version()),
            ("Pillow", PIL.__version__),
            ("libjpeg-turbo", turbo) if turbo else ("libjpeg", features.version("jpg")),
            ("OpenJPEG", features.version("jpg_2000")), ("libwebp", features.version("webp")),
            ("scikit-image", package("scikit-image")), ("SciPy", package("scipy")),
            ("Python", platform.python_version())]


def liblzma_version():
    """The version of the liblzma that the interpreter's lzma module (the codec's coder) runs on."""
    import ctypes
    import lzma  # noqa: F401  (maps the library into this process)
    try:
        with open("/proc/self/maps") as f:
            path = next(line.split()[-1] for line in f if "liblzma" in line)
        fn = ctypes.CDLL(path).lzma_version_string
    except (OSError, StopIteration, AttributeError):
        return None  # linked into the interpreter, or not Linux
    fn.restype = ctypes.c_char_p
    return fn().decode()


def machine(load_before):
    """What the times were measured on: CPU model, cores usable, load average before and now, date."""
    import datetime
    import platform
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), None)
    except OSError:
        model = None
    return {"cpu": model or platform.processor() or "unknown CPU", "usable": len(os.sched_getaffinity(0)),
            "cores": os.cpu_count(), "load": (load_before, os.getloadavg()[0]),
            "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "system": f"{platform.system()} {platform.release()} {platform.machine()}"}


def percent(v):
    """A percentage as a reader quotes it: 0.3, 9.8, 156."""
    return f"{v:.0f}" if abs(v) >= 9.95 else f"{v:.1f}"


def span(values, form=percent, unit=""):
    """'lo to hi unit' of values written by form, or one figure when both ends read the same."""
    lo, hi = form(min(values)), form(max(values))
    return f"{lo}{unit}" if lo == hi else f"{lo} to {hi}{unit}"


def and_list(items):
    """'a', 'a and b', 'a, b and c'."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def more_or_fewer(values):
    """BD rates (percent) in words: '55 to 227 % more', '3 to 8 % fewer', 'from 5 % fewer to 20 % more'."""
    if min(values) >= 0:
        return f"{span(values)} % more"
    if max(values) < 0:
        return f"{span([-v for v in values])} % fewer"
    return f"from {percent(-min(values))} % fewer to {percent(max(values))} % more"


def headline(results, bd):
    """What a reader should take from the report, in a few sentences with the numbers.

    bd maps (image, codec, peer) to bd_rate's result (None where the curves share no PSNR interval).
    """
    n = len(results)
    values = {(c, p): [bd[name, c, p][0] for name, _, _ in results if bd.get((name, c, p))]
              for c in CODECS for p in PEERS}
    every = [v for vs in values.values() for v in vs]
    if not every:
        return "The codec's curves share no PSNR interval with any peer's, so no Bjontegaard rate is given."
    where = "the image" if n == 1 else f"all {n} images"
    if min(every) > 0:
        lead = f"At equal PSNR the codec needs more bits than every peer on {where}"
    elif max(every) < 0:
        lead = f"At equal PSNR the codec needs fewer bits than every peer on {where}"
    else:
        lead = f"At equal PSNR the codec is ahead of some peers and behind others on {where}"
    per_peer = [f"{more_or_fewer(vs)} than {p}" + (f" (on {len(vs)} of the {n} images)" if len(vs) < n else "")
                for p in PEERS if (vs := values["zorv Extreme", p])]
    default = [v for p in PEERS for v in values["zorv", p]]
    text = lead + (f": with its \"Extreme\" preset it needs {and_list(per_peer)}" if per_peer else "")
    text += (f" (Bjontegaard delta rate; the default preset needs {more_or_fewer(default)})." if default else ".")
    # The codec's lowest rate, and the peer that does best there on every image.
    lowest = [next(p for p in pts if (p["series"], p["setting"]) == ("zorv Extreme", 0)) for _, _, pts in results]
    at = {s: [psnr_at([p for p in pts if p["series"] == s], q0["bpp"]) for (_, _, pts), q0 in zip(results, lowest)]
          for s in PEERS}
    dB = "{:.1f}".format
    text += (f" Its lowest rate, quality 0 with \"Extreme\", is {span([p['bpp'] for p in lowest], '{:.2f}'.format)}"
             f" bpp at {span([p['psnr'] for p in lowest], dB)} dB")
    reach = [s for s in PEERS if all(v is not None for v in at[s])]
    if reach:
        best = max(reach, key=lambda s: np.mean(at[s]))
        gain = [v - p["psnr"] for v, p in zip(at[best], lowest)]
        text += f"; there {best} gives {span(at[best], dB)} dB, {span(gain, dB)} dB more"
    smaller, slower = [], []
    for _, _, pts in results:
        by = {(p["series"], p["setting"]): p for p in pts}
        both = sorted({q for s, q in by if s == "zorv Extreme" and ("zorv", q) in by})  # the report: all 16
        smaller += [100 * (1 - by["zorv Extreme", q]["bytes"] / by["zorv", q]["bytes"]) for q in both]
        slower += [by["zorv Extreme", q]["encode_ms"] / by["zorv", q]["encode_ms"] for q in both]
    text += (f". \"Extreme\" makes the streams {span(smaller)} % smaller than the default preset, at about "
             f"{np.median(slower):.0f} times its encode time.")
    return text


def report(results, libraries=(), host=None):
    """The Markdown text: headline, BD rate, PSNR at matched bpp, times, pictures.

    libraries: versions()' pairs; host: machine()'s description of where the times were taken.
    """
    bd = {}
    for name, image, points in results:
        by = {s: [p for p in points if p["series"] == s] for s in CODECS + PEERS}
        for c in CODECS:
            for peer in PEERS:
                if by[peer]:
                    bd[name, c, peer] = bd_rate(by[c], by[peer])
    qualities = f"{PEER_QUALITIES[0]} to {PEER_QUALITIES[-1]} in steps of {PEER_QUALITIES.step}"
    lines = ["# Rate-distortion report", "", f"**In short.** {headline(results, bd)}", "",
             f"The sweep: the codec (zorv) at every quality 0 to 15 with both presets (\"\": lzma preset 2; "
             f"\"Extreme\": preset 9); Pillow's JPEG at qualities {qualities} with 4:2:0 and 4:4:4 chroma (a grey "
             f"image has one JPEG series); JPEG 2000 through OpenJPEG (irreversible 9/7 wavelet, colour transform "
             f"on for RGB) at {J2K_POINTS} rates evenly spaced in log bpp from 0.25 bpp up to the codec's highest; "
             f"WebP at qualities {qualities}. Bits per pixel count the whole file or stream (JPEG: JFIF file with "
             "optimised Huffman tables; JPEG 2000: raw codestream; WebP: RIFF file, method 6; zorv: the lossy "
             "layer stream, which leaves width, height and channel count to the caller). PSNR is over all 8-bit "
             "samples of the image, SSIM from scikit-image. The codec quantises a two-level Haar decomposition "
             "with a dead zone and codes the bands with lzma; its qualities 10 to 15 use the same steps, so the "
             "top of each of its curves is one point six times.", ""]
    for name, image, _ in results:
        h, w = image.shape[:2]
        kind = "grey, one channel, 8 bits per pixel raw" if image.ndim == 2 else "RGB, 24 bits per pixel raw"
        lines.append(f"- {name}: {w}x{h}, {kind}")
    if libraries:
        lines += ["", "Versions: " + ", ".join(f"{n} {v or 'unknown'}" for n, v in libraries) + "."]
    lines += ["",
             "## Bjontegaard delta rate", "",
             "Bit-rate difference of the codec against each peer at equal PSNR, in percent (negative: the codec "
             "needs fewer bits), with the PSNR interval in dB it is averaged over. Each curve is reduced to its "
             "Pareto front, log rate is interpolated as a function of PSNR by PCHIP, and the mean difference is "
             "taken only over the PSNR interval that both curves cover (no extrapolation): from the higher of "
             "the two curves' lowest PSNR to the lower of their highest. \"no overlap\" where they share none.",
             "",
             "| image | codec | its PSNR range dB | " + " | ".join(f"vs {p}" for p in PEERS) + " |",
             "|---|---|---|" + "---|" * len(PEERS)]
    for name, image, points in results:
        for c in CODECS:
            f = front([p for p in points if p["series"] == c])
            cells = []
            for peer in PEERS:
                if (name, c, peer) not in bd:
                    cells.append("n/a (grey)")
                    continue
                v = bd[name, c, peer]
                cells.append("no overlap" if v is None else f"{v[0]:+.1f} % over {v[1]:.1f}–{v[2]:.1f}")
            lines.append(f"| {name} | {c} | {f[0]['psnr']:.1f}–{f[-1]['psnr']:.1f} | " + " | ".join(cells) + " |")
    lines += ["", "## PSNR at matched bits per pixel", "",
              "PSNR (dB) of every series at rates where the codec and at least one peer both have a value, "
              "interpolated by PCHIP over log bpp on each series' Pareto front. The rates are the readable "
              f"ones ({', '.join(f'{x:g}' for x in LADDER)} bpp) in those intervals; where all series share an "
              "interval holding none of them, its middle is added. A rate outside a series' curve gives \"–\" "
              "and the curve's lowest or highest rate.", ""]
    apart = {}
    for name, _, points in results:
        known = {s: r for s in CODECS + PEERS if (r := rate_range([p for p in points if p["series"] == s]))}
        top = min(known, key=lambda s: known[s][1])
        bottom = max(known, key=lambda s: known[s][0])
        if known[top][1] < known[bottom][0]:
            apart[name] = (f"{top}'s highest rate ({known[top][1]:.2f} bpp) lies below {bottom}'s lowest "
                           f"({known[bottom][0]:.2f} bpp)")
    if apart:
        lines += [f"No rate is reached by every series on {and_list(list(apart))}: "
                  + "; ".join(f"on {k} {v}" for k, v in apart.items())
                  + f". The peers' sweeps end at quality {PEER_QUALITIES[-1]}.", ""]
    lines += ["| image | bpp | " + " | ".join(CODECS + PEERS) + " |", "|---|---|" + "---|" * (len(CODECS) + len(PEERS))]
    for name, _, points in results:
        by = {s: [p for p in points if p["series"] == s] for s in CODECS + PEERS}
        rates = matched_rates({s: rate_range(pts) for s, pts in by.items()})
        if not rates:  # the codec meets no peer: the note above says where they part
            lines.append(f"| {name} | – | " + " | ".join(["–"] * (len(CODECS) + len(PEERS))) + " |")
        for bpp in rates:
            lines.append(f"| {name} | {bpp:g} | " + " | ".join(matched_cell(by[s], bpp) for s in CODECS + PEERS) + " |")
    lines += ["", "## Times", ""]
    if host:
        lines += [f"Measured on {host['cpu']} ({host['system']}), {host['usable']} of {host['cores']} cores usable "
                  f"by the run, which codes on one; load average {host['load'][0]:.1f} when the sweep started and "
                  f"{host['load'][1]:.1f} when it ended; {host['date']}.", ""]
    lines += ["Median encode / decode time per point in ms (single runs, in memory, one thread).", "",
              "| image | " + " | ".join(CODECS + PEERS) + " |", "|---|" + "---|" * (len(CODECS) + len(PEERS))]
    for name, image, points in results:
        cells = []
        for s in CODECS + PEERS:
            pts = [p for p in points if p["series"] == s]
            cells.append("–" if not pts else
                         f"{np.median([p['encode_ms'] for p in pts]):.1f} / {np.median([p['decode_ms'] for p in pts]):.1f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    first = results[0][0]
    lines += ["", "## Pictures", "",
              f"![PSNR and SSIM against bits per pixel, {first}](rd_{first}.png)", "",
              "Per image, beside this report: `rd_<image>.png` (PSNR and SSIM against bits per pixel, the codec's "
              "qualities labelled: every point from the sweep above) and `crops_<image>.png`: first every codec at "
              "one rate, the codec's lowest (a detailed crop, a zoom into it and the error there, on one colour "
              "scale up to the largest error shown), then, labelled as not matched, every series at the lowest "
              "rate of its sweep. The matched panels are the only points not taken from the sweep: JPEG and WebP at the "
              "quality from 1 to 100 whose file comes closest to the codec's rate (found by bisection; a quality "
              "the sweep does not have is marked with *), JPEG 2000 rate-controlled to it.",
              "", "Written by `make demo` (demo/demo.py) to demo/out/report.md. docs/rate-distortion.md is a copy "
              "of it from a run on the project's build machine, docs/rd_astronaut.png of its first plot: to "
              "regenerate them, run `make demo` and copy demo/out/report.md to docs/rate-distortion.md and "
              "demo/out/rd_astronaut.png to docs/."]
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("images", nargs="*", metavar="IMAGE", help="image files (default: scikit-image's photographs)")
    ap.add_argument("--out", default="demo/out", help="output folder (default: demo/out)")
    args = ap.parse_args(argv)
    images = []
    for path in args.images:
        try:
            images.append(read_image(path))
        except OSError as e:
            print(f"demo: cannot read image {path}: {e.strerror or e}", file=sys.stderr)
            return 1
    images = images or bundled_images()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    from tqdm import tqdm
    load_before = os.getloadavg()[0]
    plans = [(name, image, sweep_jobs(image)) for name, image in images]
    bar = tqdm(total=sum(len(j) + J2K_POINTS for _, _, j in plans), unit="point", desc="sweep")
    results = []
    for name, image, _ in plans:
        bar.set_postfix_str(name)
        results.append((name, image, sweep(image, done=bar.update)))
    bar.close()
    host = machine(load_before)

    written = []
    for name, image, points in results:
        plot_rd(name, image, points, out / f"rd_{name}.png")
        crop_sheet(name, image, points, out / f"crops_{name}.png")
        written += [out / f"rd_{name}.png", out / f"crops_{name}.png"]
    text = report(results, versions(), host)
    (out / "report.md").write_text(text)
    with open(out / "measurements.csv", "w", newline="") as f:
        cols = ["image", "series", "setting", "bytes", "bpp", "psnr", "ssim", "encode_ms", "decode_ms"]
        wr = csv.DictWriter(f, cols, extrasaction="ignore")
        wr.writeheader()
        for name, _, points in results:
            for p in points:
                wr.writerow({**p, "image": name})
    written += [out / "report.md", out / "measurements.csv"]
    print(text)
    print("written:")
    for p in written:
        print(f"  {p}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
