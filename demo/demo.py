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
to DIR (demo/out by default): per image an RD plot and a crop sheet, for all
of them report.md (tables) and measurements.csv (every point).
"""
import argparse
import csv
import io
import pathlib
import sys
import time

import numpy as np

import zorv_cpp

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

def to_planes(image):
    """(h, w[, c]) uint8 -> (c, H, W) float32, H and W the next multiples of 16, edges repeated."""
    img = image[:, :, None] if image.ndim == 2 else image
    h, w, _ = img.shape
    padded = np.pad(img, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), np.float32)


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


def sweep_jobs(image):
    """(series, setting, run) for every point except JPEG 2000, whose rates follow the codec's."""
    jobs = [(name, q, lambda q=q, p=preset: zorv_run(image, q, p))
            for name, preset in zip(CODECS, ["", "Extreme"]) for q in range(16)]
    # A one-component JPEG has no chroma to subsample: grey images get one JPEG series.
    subs = [("JPEG 4:4:4", 0)] if image.ndim == 2 else [("JPEG 4:2:0", 2), ("JPEG 4:4:4", 0)]
    jobs += [(name, q, lambda q=q, s=s: jpeg(image, q, s)) for name, s in subs for q in PEER_QUALITIES]
    jobs += [("WebP", q, lambda q=q: webp(image, q)) for q in PEER_QUALITIES]
    return jobs


J2K_POINTS = 16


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


def psnr_at(points, bpp):
    """PSNR at a rate by PCHIP over log bpp on the Pareto front; None outside the measured range."""
    from scipy.interpolate import PchipInterpolator
    f = front(points)
    r = np.log([p["bpp"] for p in f])
    if len(f) < 2 or not r[0] <= np.log(bpp) <= r[-1]:
        return None
    return float(PchipInterpolator(r, [p["psnr"] for p in f])(np.log(bpp)))


def bd_rate(test, anchor):
    """Bjontegaard delta rate of test against anchor, in percent (negative: test needs fewer bits).

    Each curve is its Pareto front; log rate is interpolated as a function of PSNR by PCHIP and the
    mean difference is taken over the PSNR interval that both curves cover (no extrapolation).
    None when the curves share no PSNR interval.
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
    return float((np.exp(mean) - 1) * 100)


# ---------------------------------------------------------------- outputs

def plot_rd(name, image, points, path, dpi=110):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for series in CODECS + PEERS:
        pts = sorted((p for p in points if p["series"] == series), key=lambda p: p["bpp"])
        if not pts:
            continue
        colour, fmt = STYLE[series]
        bpp = [p["bpp"] for p in pts]
        axes[0].plot(bpp, [p["psnr"] for p in pts], fmt, color=colour, ms=3.5, lw=1.2, label=series)
        axes[1].plot(bpp, [p["ssim"] for p in pts], fmt, color=colour, ms=3.5, lw=1.2, label=series)
    h, w = image.shape[:2]
    kind = "grey" if image.ndim == 2 else "RGB"
    for ax, label in zip(axes, ["PSNR (dB)", "SSIM"]):
        ax.set_xscale("log")
        ax.set_xlabel("bits per pixel (whole file or stream)")
        ax.set_ylabel(label)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=8, loc="lower right")
    fig.suptitle(f"{name} ({w}x{h} {kind})")
    fig.tight_layout()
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


def crop_sheet(name, image, points, path, size=128):
    """Original, the codec, JPEG and JPEG 2000 at (nearly) the same bpp: the codec's cheapest point."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    ours = next(p for p in points if (p["series"], p["setting"]) == ("zorv Extreme", 0))
    target = ours["bpp"]
    jpeg_series = "JPEG 4:4:4" if image.ndim == 2 else "JPEG 4:2:0"
    sub = 0 if image.ndim == 2 else 2
    # JPEG: the quality whose file comes closest to the target; JPEG 2000 is rate-controlled.
    cands = [(q, jpeg(image, q, sub)) for q in range(1, 101)]
    q, (data, jout, _, _) = min(cands, key=lambda c: abs(len(c[1][0]) * 8 / image.shape[0] / image.shape[1] - target))
    k_data, kout, _, _ = jpeg2000(image, target)
    h, w = image.shape[:2]
    panels = [("original", image, None),
              (f"zorv Extreme q{ours['setting']}", ours["_out"], (ours["bpp"], ours["psnr"])),
              (f"{jpeg_series} q{q}", jout, (len(data) * 8 / (h * w), psnr(jout, image))),
              ("JPEG 2000", kout, (len(k_data) * 8 / (h * w), psnr(kout, image)))]
    y, x = busiest_window(image, size)
    fig, axes = plt.subplots(1, 4, figsize=(12, 3.5))
    for ax, (title, img, stats) in zip(axes, panels):
        crop = img[y:y + size, x:x + size]
        ax.imshow(crop, cmap="gray" if crop.ndim == 2 else None, vmin=0, vmax=255, interpolation="nearest")
        ax.set_title(title if stats is None else f"{title}\n{stats[0]:.2f} bpp, {stats[1]:.2f} dB", fontsize=9)
        ax.axis("off")
    fig.suptitle(f"{name}: {size}x{size} crop at ({x}, {y}), matched to the codec's lowest rate", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def fmt(v, pattern):
    return "–" if v is None else format(v, pattern)


def report(results):
    """The Markdown text: BD rate, PSNR at matched bpp, times."""
    lines = ["# Rate-distortion report", "",
             "Bits per pixel count the whole file or stream (JPEG: JFIF file with optimised Huffman tables; "
             "JPEG 2000: raw codestream; WebP: RIFF file, method 6; zorv: the lossy layer stream, which leaves "
             "width, height and channel count to the caller). PSNR is over all 8-bit samples of the image.", ""]
    for name, image, _ in results:
        h, w = image.shape[:2]
        kind = "grey, one channel, 8 bits per pixel raw" if image.ndim == 2 else "RGB, 24 bits per pixel raw"
        lines.append(f"- {name}: {w}x{h}, {kind}")
    lines += ["",
             "## Bjontegaard delta rate", "",
             "Bit-rate difference of the codec against each peer at equal PSNR, in percent (negative: the codec "
             "needs fewer bits). Each curve is reduced to its Pareto front, log rate is interpolated as a function "
             "of PSNR by PCHIP, and the mean difference is taken only over the PSNR interval that both curves "
             "cover (no extrapolation); \"no overlap\" where they share none.", "",
             "| image | codec | PSNR range dB | " + " | ".join(f"vs {p}" for p in PEERS) + " |",
             "|---|---|---|" + "---|" * len(PEERS)]
    for name, image, points in results:
        by = {s: [p for p in points if p["series"] == s] for s in CODECS + PEERS}
        for c in CODECS:
            f = front(by[c])
            cells = []
            for peer in PEERS:
                if not by[peer]:
                    cells.append("n/a (grey)")
                    continue
                v = bd_rate(by[c], by[peer])
                cells.append("no overlap" if v is None else f"{v:+.1f} %")
            lines.append(f"| {name} | {c} | {f[0]['psnr']:.1f}–{f[-1]['psnr']:.1f} | " + " | ".join(cells) + " |")
    lines += ["", "## PSNR at matched bits per pixel", "",
              "PSNR (dB) of every series at the rates of the codec's \"Extreme\" points for qualities 0, 3, 6 "
              "and 9, interpolated by PCHIP over log bpp on each series' Pareto front; \"–\" where the rate lies "
              "outside the series' measured range.", "",
              "| image | bpp | " + " | ".join(CODECS + PEERS) + " |", "|---|---|" + "---|" * (len(CODECS) + len(PEERS))]
    for name, image, points in results:
        ext = {p["setting"]: p for p in points if p["series"] == "zorv Extreme"}
        for q in (0, 3, 6, 9):
            bpp = ext[q]["bpp"]
            cells = [fmt(psnr_at([p for p in points if p["series"] == s], bpp), ".2f") for s in CODECS + PEERS]
            lines.append(f"| {name} | {bpp:.2f} | " + " | ".join(cells) + " |")
    lines += ["", "## Times", "",
              "Median encode / decode time per point in ms (single runs, in memory, one thread).", "",
              "| image | " + " | ".join(CODECS + PEERS) + " |", "|---|" + "---|" * (len(CODECS) + len(PEERS))]
    for name, image, points in results:
        cells = []
        for s in CODECS + PEERS:
            pts = [p for p in points if p["series"] == s]
            cells.append("–" if not pts else
                         f"{np.median([p['encode_ms'] for p in pts]):.1f} / {np.median([p['decode_ms'] for p in pts]):.1f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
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
    plans = [(name, image, sweep_jobs(image)) for name, image in images]
    bar = tqdm(total=sum(len(j) + J2K_POINTS for _, _, j in plans), unit="point", desc="sweep")
    results = []
    for name, image, jobs in plans:
        bar.set_postfix_str(name)
        points = []
        for series, setting, run in jobs:
            points.append(measure(image, series, setting, run))
            bar.update()
        raw_bpp = 8 * (1 if image.ndim == 2 else 3)
        ours = [p["bpp"] for p in points if p["series"] in CODECS]
        # Rates evenly spaced in log bpp, from well below the codec's range up to its highest rate.
        for bpp in np.geomspace(0.25, min(max(ours), raw_bpp * 0.9), J2K_POINTS):
            points.append(measure(image, "JPEG 2000", round(bpp, 3), lambda b=bpp: jpeg2000(image, b)))
            bar.update()
        results.append((name, image, points))
    bar.close()

    written = []
    for name, image, points in results:
        plot_rd(name, image, points, out / f"rd_{name}.png")
        crop_sheet(name, image, points, out / f"crops_{name}.png")
        written += [out / f"rd_{name}.png", out / f"crops_{name}.png"]
    text = report(results)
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
