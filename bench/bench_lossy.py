"""The lossy codec against its peers (the Haar levels are in bench_haar.py).

Codec: the lzma calls that the stream format requires, made directly on the
same layers: c_encode_lossy against lzma.compress of its three serialised
layers at the same preset, c_decode_lossy against lzma.decompress of its three
compressed layers; and, since lzma's own times vary from run to run by more
than the codec's share, the codec once more with lzma stubbed out, which leaves
that share alone: the notes under the table give it as a fraction of the lzma
calls' time. Every codec row is given in both memory states (harness:
"warm", calls back to back; "returned", each call after the pause that gives
freed memory back to the host), and so are the notes and the page faults.

Untrusted streams: a well-formed stream once more (the time a normal decode
takes), then, each in a child process of its own, a layer that expands to
256 MiB decoded as a 16x16 image (time and peak memory above the child's
baseline) and layers of zero bytes (a run of empty legacy .lzma streams),
against lzma.decompress of the same layers.
"""
import json
import lzma
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

import zorv_cpp
from zorv_dev import registry
from zorv_dev.layer_stream import join, split
from zorv_dev.reference_codec import (  # the NumPy model of the codec
    channel_bands, decode, image_bands, layers, reconstruct, steps, to_u8)

FUNCTIONS = registry.family("codec")
F = np.float32


def photo_like(chans, h, w, seed=7):
    """Planes in 0..255 with a photograph's 1/f spectrum, edges and grain."""
    rng = np.random.default_rng(seed)
    f = np.hypot(np.fft.fftfreq(h)[:, None], np.fft.rfftfreq(w)[None, :])
    f[0, 0] = 1.0

    def field():
        x = np.fft.irfft2(np.fft.rfft2(rng.standard_normal((h, w))) / f**1.4, s=(h, w))
        return (x - x.mean()) / x.std()

    base = field()
    y, x = np.mgrid[0:h, 0:w]
    edges = 0.8 * (((x // (w // 7)) + (y // (h // 5))) % 2) - 0.4
    out = np.empty((chans, h, w), F)
    for c in range(chans):
        p = 128 + 45 * (base + 0.3 * field() + edges) + rng.normal(0, 1.0, (h, w))
        out[c] = np.clip(p, 0, 255)
    return out


def add_interleaved(table, function, size, zorv, peer, peer_name, check, fresh=True):
    """Rows of two argument-less callables, in both memory states unless fresh
    is None or False (see Table.add); check(zorv_result, peer_result). Returns
    {state: (zorv seconds, peer seconds)}, or None when the row is left out."""
    t = table.add(function, size, zorv, peer, peer_name=peer_name, yardstick=None,
                  check=lambda zr, pr, za, pa: check(zr, pr), fresh=fresh)
    return t if t is None or isinstance(t, dict) else {"-": t}


# lzma's output reaches c_decode_lossy in pieces of this many bytes (its max_length).
PIECE = 32 << 10


class _StubDecompressor:
    """Hands back its layer's decompressed pieces, made beforehand, one a call
    (as lzma does, at most max_length bytes each), and ends once the pieces are
    out and the `size` bytes of the compressed layer have been given to it."""
    def __init__(self, pieces, size):
        self.pieces, self.at, self.size, self.fed = pieces, 0, size, 0
        self.eof, self.needs_input, self.unused_data = False, True, b""

    def decompress(self, data, max_length=-1):
        if max_length != PIECE:
            raise AssertionError(f"the decoder asks for pieces of {max_length} bytes, the stub has {PIECE}")
        self.fed += len(data)
        out = self.pieces[self.at] if self.at < len(self.pieces) else b""
        self.at += 1
        left = self.at < len(self.pieces)
        self.eof = not left and self.fed >= self.size
        self.needs_input = not left and not self.eof
        return out


def pieces_of(raw):
    """The decoder's output pieces of every layer."""
    return [[r[i:i + PIECE] for i in range(0, len(r), PIECE)] for r in raw]


def stubbed(fn, results, sizes=()):
    """fn run with an lzma module whose compress hands back `results` in turn
    at once and whose decompressors hand back the pieces in `results` (from
    pieces_of), each ending after the compressed size of its layer (`sizes`):
    the codec's own work without the lzma calls, which is the part of a call
    that holds the interpreter lock (lzma releases it while it works)."""
    def call():
        k, n = iter(results), iter(sizes)
        stub = types.ModuleType("lzma")
        stub.compress = lambda data, preset: next(k)
        stub.LZMADecompressor = lambda: _StubDecompressor(next(k), next(n))
        stub.LZMAError = lzma.LZMAError
        real = sys.modules["lzma"]
        sys.modules["lzma"] = stub
        try:
            return fn()
        finally:
            sys.modules["lzma"] = real
    return call


def faults(fn, calls=3, pause=0.0):
    """Minor page faults per call of fn: after a first call, calls back to
    back (pause 0), or each call after `pause` seconds (the returned state)."""
    fn()
    total = 0
    for _ in range(calls):
        time.sleep(pause)
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        fn()
        total += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
    return total / calls


_PEAK = r"""
import lzma, sys
import numpy, zorv_cpp
from zorv_dev.layer_stream import split
stream = open(sys.argv[2], "rb").read()
w, h, chans = map(int, sys.argv[3:6])
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
base = hwm()
if sys.argv[1] == "module":
    out = zorv_cpp.c_decode_lossy(stream, w, h, chans, {})
else:
    out = [lzma.decompress(z) for z in split(stream)]
print(hwm() - base)
"""


def peak_kib(mode, stream, w, h, chans):
    """Peak memory (KiB above the child's baseline, VmHWM) of one decode in a new
    interpreter, its result kept (mode "module"), or of lzma.decompress of the
    three layers, their outputs kept (mode "lzma")."""
    with tempfile.NamedTemporaryFile(suffix=".zorv") as f:
        f.write(stream)
        f.flush()
        out = subprocess.run([sys.executable, "-c", _PEAK, mode, f.name, str(w), str(h), str(chans)],
                             capture_output=True, text=True, check=True)
    return int(out.stdout)


def codec_rows(table, planes, quality, presets=(("", 2), ("Extreme", 9)), memory=False):
    chans, H, W = planes.shape
    size = f"{H}x{W}x{chans} q{quality}"
    if not table.wants("c_encode_lossy", "c_decode_lossy"):
        return
    raw = layers(planes, chans, quality, {})  # the serialised layers, from the NumPy model
    pieces = pieces_of(raw)  # what lzma hands the decoder of them, for the stub
    for preset, lvl in presets:
        stream = zorv_cpp.c_encode_lossy(planes, chans, quality, preset, {})
        packed = split(stream)
        add_interleaved(table, "c_encode_lossy", size,
                        lambda: zorv_cpp.c_encode_lossy(planes, chans, quality, preset, {}),
                        lambda: [lzma.compress(r, preset=lvl) for r in raw], f"lzma.compress x3 p{lvl}",
                        lambda z, p: split(z) == p)
        t = add_interleaved(table, "c_encode_lossy, lzma stubbed", size,
                            stubbed(lambda: zorv_cpp.c_encode_lossy(planes, chans, quality, preset, {}), packed),
                            lambda: [lzma.compress(r, preset=lvl) for r in raw], f"lzma.compress x3 p{lvl}",
                            lambda z, p: z == stream)
        for state, (own, lz) in (t or {}).items():
            table.note(f"c_encode_lossy {size} p{lvl}, {state}: own work {own / lz:.1%} of the lzma calls' time")
        out = zorv_cpp.c_decode_lossy(stream, W, H, chans, {})
        psnr = 10 * np.log10(255.0**2 / np.mean((out.transpose(2, 0, 1) - np.clip(planes, 0, 255)) ** 2))
        name = f"lzma.decompress x3 p{lvl} ({len(stream) * 8 / (H * W):.2f} bpp, {psnr:.1f} dB)"
        if preset == presets[0][0]:
            expected = decode(stream, W, H, chans, {})  # the NumPy model's image, once
        decoded = lambda: zorv_cpp.c_decode_lossy(stream, W, H, chans, {})  # noqa: E731
        peer = lambda: [lzma.decompress(z) for z in packed]  # noqa: E731
        whole = add_interleaved(table, "c_decode_lossy", size, decoded, peer, name,
                                lambda z, p: np.array_equal(z, expected) and p == raw)
        own = stubbed(decoded, pieces, [len(z) for z in packed])
        t = add_interleaved(table, "c_decode_lossy, lzma stubbed", size, own, peer, f"lzma.decompress x3 p{lvl}",
                            lambda z, p: np.array_equal(z, expected))
        for state, (own_s, lz) in (t or {}).items():
            w = (whole or {}).get(state)
            table.note(f"c_decode_lossy {size} p{lvl}, {state}: own work {own_s / lz:.1%} of the lzma calls' time"
                       + (f"; whole decode {w[0] / w[1]:.2f}x lzma.decompress" if w else ""))
        if memory and table.wants("c_decode_lossy"):
            for state, pause in (("warm", 0.0), ("returned", table.pause)):
                table.note(f"c_decode_lossy {size} p{lvl}, {state}: {faults(decoded, pause=pause):.0f} minor page "
                           f"faults a call ({faults(own, pause=pause):.0f} with lzma stubbed, lzma.decompress x3 "
                           f"{faults(peer, pause=pause):.0f})")
            table.note(f"c_decode_lossy {size} p{lvl}: peak +{peak_kib('module', stream, W, H, chans) / 1024:.1f} MiB "
                       f"with its result (lzma.decompress x3 +{peak_kib('lzma', stream, W, H, chans) / 1024:.1f} MiB "
                       "with its outputs)")


def bomb_stream(mib=256):
    """A stream for one 16x16 channel whose layer 0 expands to `mib` MiB of zeros
    (a few tens of KB), built without holding the expanded layer."""
    c = lzma.LZMACompressor(preset=0)
    layer = b"".join(c.compress(bytes(1 << 20)) for _ in range(mib)) + c.flush()
    return join(9, [layer, lzma.compress(bytes(96)), lzma.compress(bytes(384))])


def zero_stream(n):
    """Layer 0 of n zero bytes, layers 1 and 2 empty."""
    return join(9, [bytes(n), b"", b""])


# The child's peak is its VmHWM, the high-water mark of its own address space
# since exec (ru_maxrss would keep the parent's at fork).
_CHILD = r"""
import json, lzma, sys, time
import numpy, zorv_cpp  # numpy first: the module loads it with its first array

def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))

from zorv_dev.layer_stream import split

mode, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    stream = f.read()
base = hwm()
t0 = time.perf_counter()
try:
    if mode == "module":
        zorv_cpp.c_decode_lossy(stream, 16, 16, 1, {})
    else:
        for layer in split(stream):
            lzma.decompress(layer)
    outcome = "ok"
except Exception as e:
    outcome = type(e).__name__
seconds = time.perf_counter() - t0
peak = hwm()
print(json.dumps({"seconds": seconds, "peak_kib": peak - base, "outcome": outcome}))
"""


def in_child(mode, stream, timeout):
    """{seconds, peak_kib, outcome} of decoding `stream` at 16x16 (mode "module")
    or of lzma.decompress of its layers (mode "lzma") in a new interpreter, or
    None after `timeout` seconds."""
    with tempfile.NamedTemporaryFile(suffix=".zorv") as f:
        f.write(stream)
        f.flush()
        try:
            out = subprocess.run([sys.executable, "-c", _CHILD, mode, f.name], capture_output=True,
                                 text=True, timeout=timeout, check=True)
        except subprocess.TimeoutExpired:
            return None
    return json.loads(out.stdout)


def _child_row(table, function, size, stream, peer_timeout, timeout=120):
    """One row from a child run of the module and one of lzma.decompress (the
    peer, skipped when peer_timeout is 0): times, peak memory above baseline."""
    z = in_child("module", stream, timeout)
    p = in_child("lzma", stream, peer_timeout) if peer_timeout else None
    ms = lambda r: f"{r['seconds'] * 1e3:.1f} ms" if r else "-"  # noqa: E731
    mib = lambda r: f"{r['peak_kib'] / 1024:.1f} MiB" if r else "-"  # noqa: E731
    peer = (f"lzma.decompress: {p['outcome']}, peak +{mib(p)}" if p else
            f"lzma.decompress: over {peer_timeout} s" if peer_timeout else "lzma.decompress: not run")
    table.rows.append((f"{function}: {z['outcome'] if z else 'hang'}, peak +{mib(z)}", size, peer, "-", ms(z), ms(p),
                       f"{p['seconds'] / z['seconds']:.2f}x" if p and z else "-", "-", "-", "-"))


def untrusted_rows(table, quick):
    if not table.wants("c_decode_lossy"):
        return
    planes = photo_like(3, 1024, 1024)
    chans, H, W = planes.shape
    stream = zorv_cpp.c_encode_lossy(planes, chans, 5, "", {})
    packed = split(stream)
    raw = [lzma.decompress(z) for z in packed]
    add_interleaved(table, "c_decode_lossy, well-formed stream", f"{H}x{W}x{chans} q5",
                    lambda: zorv_cpp.c_decode_lossy(stream, W, H, chans, {}),
                    lambda: [lzma.decompress(z) for z in packed], "lzma.decompress x3",
                    lambda z, p: z.shape == (H, W, chans) and p == raw, fresh=False)
    bomb = bomb_stream()
    _child_row(table, "c_decode_lossy", f"16x16x1, 256 MiB layer 0, {len(bomb) // 1000} KB stream", bomb, 120)
    for n, peer_timeout in ((1_000_000, 60), (4_000_000, 0 if quick else 60)):
        _child_row(table, "c_decode_lossy", f"16x16x1, layer 0 of {n // 1_000_000} MB zero bytes", zero_stream(n),
                   peer_timeout)


def rows(table, quick):
    codec_rows(table, photo_like(3, 512, 512) if quick else photo_like(3, 2048, 2048), 5)
    # One channel at preset 2 only: preset 9 at this size adds minutes and says what 2048x2048x3 says.
    codec_rows(table, photo_like(1, 1024, 1024) if quick else photo_like(1, 4096, 4096), 5, presets=(("", 2),))
    # The decoder's targets: three channels from cache size to memory size, the
    # preset of a normal stream, with page faults and peak memory.
    for n in (256,) if quick else (1024, 4096, 8192):
        codec_rows(table, photo_like(3, n, n), 5, presets=(("", 2),), memory=True)
    untrusted_rows(table, quick)


def lock_share(whole, own, calls=7):
    """The share of a call that holds the interpreter lock: the codec's own work (lzma stubbed) over
    the whole call, each the median of `calls` calls back to back (the warm state), after one."""
    import statistics
    import time

    def median(fn):
        fn()
        times = []
        for _ in range(calls):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)
    return median(own) / median(whole)


def amdahl(share, n):
    """The speed-up at n threads that a share of serial work allows."""
    return 1 / (share + (1 - share) / n)


def thread_throughput(n=1024, images=24, counts=(1, 2, 4, 8), rounds=3):
    """Images per second of c_encode_lossy and c_decode_lossy over a pool of
    1, 2, 4, 8 threads, beside lzma alone (lzma.compress / lzma.decompress of
    the same three layers) in the same pool: lzma releases the interpreter
    lock, the codec's own work holds it, so the codec's gap to lzma alone grows
    with the threads by that share. The share is measured first (lock_share,
    one thread), and each speed-up (images/s against one thread) is given
    beside the bound that Amdahl's law sets with it. Best of `rounds` runs;
    text lines."""
    from concurrent.futures import ThreadPoolExecutor
    import time
    planes = [photo_like(3, n, n, seed=s) for s in range(4)]
    jobs = [planes[i % 4] for i in range(images)]
    streams = [zorv_cpp.c_encode_lossy(p, 3, 5, "", {}) for p in planes]
    packed = [split(s) for s in streams]
    raw = [[lzma.decompress(z) for z in p] for p in packed]
    encode0 = lambda: zorv_cpp.c_encode_lossy(planes[0], 3, 5, "", {})  # noqa: E731
    decode0 = lambda: zorv_cpp.c_decode_lossy(streams[0], n, n, 3, {})  # noqa: E731
    share = {"encode": lock_share(encode0, stubbed(encode0, packed[0])),
             "decode": lock_share(decode0, stubbed(decode0, pieces_of(raw[0]), [len(z) for z in packed[0]]))}
    tasks = {
        "encode": lambda i: zorv_cpp.c_encode_lossy(jobs[i], 3, 5, "", {}),
        "lzma.compress x3": lambda i: [lzma.compress(r, preset=2) for r in raw[i % 4]],
        "decode": lambda i: zorv_cpp.c_decode_lossy(streams[i % 4], n, n, 3, {}),
        "lzma.decompress x3": lambda i: [lzma.decompress(z) for z in packed[i % 4]],
    }
    lines = [f"{images} images of {n}x{n}x3 q5 p2, {len(os.sched_getaffinity(0))} CPUs usable, "
             f"load average {os.getloadavg()[0]:.1f}",
             f"share of a call that holds the interpreter lock (own work with lzma stubbed over the whole call, "
             f"one thread, calls back to back): encode {share['encode']:.1%}, decode {share['decode']:.1%}",
             "| threads | " + " | ".join(f"{k} images/s" for k in tasks) + " | encode / lzma | decode / lzma | "
             "encode speed-up | Amdahl bound (encode) | decode speed-up | Amdahl bound (decode) |",
             "|---|" + "---|" * (len(tasks) + 6)]
    first = None
    for t in counts:
        rate = {}
        with ThreadPoolExecutor(t) as pool:
            for name, fn in tasks.items():
                best = float("inf")
                for _ in range(rounds):
                    t0 = time.perf_counter()
                    list(pool.map(fn, range(images)))
                    best = min(best, time.perf_counter() - t0)
                rate[name] = images / best
        first = first or rate
        lines.append(f"| {t} | " + " | ".join(f"{v:.2f}" for v in rate.values()) +
                     f" | {rate['encode'] / rate['lzma.compress x3']:.3f} | "
                     f"{rate['decode'] / rate['lzma.decompress x3']:.3f} | " +
                     " | ".join(f"{rate[k] / first[k]:.2f} | {amdahl(share[k], t):.2f}" for k in ("encode", "decode"))
                     + " |")
    return "\n".join(lines)


def floor_kernel():
    """reconstruct_floor of bench/reconstruct_floor.c, compiled once per process
    with the module's code-generation flags (baseline SSE2, no contraction)."""
    import ctypes
    if not hasattr(floor_kernel, "fn"):
        so = pathlib.Path(tempfile.mkdtemp()) / "reconstruct_floor.so"
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-march=x86-64", "-mtune=generic", "-ffp-contract=off",
                        "-fno-fast-math", "-shared", "-fPIC", "-o", str(so),
                        str(pathlib.Path(__file__).with_name("reconstruct_floor.c"))], check=True)
        fn = ctypes.CDLL(str(so)).reconstruct_floor
        p, i64, f32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_float
        fn.argtypes, fn.restype = [p, p, p, i64, i64, f32, f32, ctypes.c_int, p, i64, i64, p], None
        floor_kernel.fn = fn
    return floor_kernel.fn


def floor_decode(raw, w, h, quality, colour):
    """A callable that rebuilds the three-channel image of the decompressed layers
    `raw` with the C floor, inverse colour or not; returns (callable, image)."""
    gh, gw = (h + 15) // 16 * 4, (w + 15) // 16 * 4
    q1, q2, _ = steps(quality, False)
    layer = [np.frombuffer(r, np.uint8) for r in raw]
    out, work = np.empty((h, w, 3), np.uint8), np.empty(192, np.float32)
    args = [a.ctypes.data for a in layer] + [gh, gw, float(q1), float(q2), int(colour), out.ctypes.data, h, w,
                                             work.ctypes.data]
    return (lambda keep=(layer, work, out): floor_kernel()(*args)), out  # keep: the buffers behind the addresses


def floor_checked(n=512, quality=5):
    """The floor against the module (no colour) and against the NumPy references
    (colour), bit for bit, on an n x n photograph."""
    from zorv_dev.reference import ycocg_inverse
    planes = photo_like(3, n, n)
    stream = zorv_cpp.c_encode_lossy(planes, 3, quality, "", {})
    raw = [lzma.decompress(z) for z in split(stream)]
    for colour in (False, True):
        run, out = floor_decode(raw, n, n, quality, colour)
        run()
        if colour:
            q1, q2, _ = steps(quality, False)
            values = [np.frombuffer(r, "<i2") for r in raw]
            g = n // 4
            rec = np.stack([reconstruct(channel_bands(values, image_bands(n, n), c), g, g, q1, q2) for c in range(3)], -1)
            want = to_u8(ycocg_inverse(rec))
        else:
            want = zorv_cpp.c_decode_lossy(stream, n, n, 3, {})
        if not np.array_equal(out, want):
            raise AssertionError(f"the C floor differs from {'the NumPy references' if colour else 'the module'}")


_SERVE = r"""
import hashlib, json, lzma, sys, time
import numpy as np, zorv_cpp
from bench import bench_lossy as B
from zorv_dev.layer_stream import split
stream, (n, quality) = open(sys.argv[1], "rb").read(), map(int, sys.argv[2:4])
packed = split(stream)
raw = [lzma.decompress(z) for z in packed]
pieces, sizes = B.pieces_of(raw), [len(z) for z in packed]
calls = {"own": B.stubbed(lambda: zorv_cpp.c_decode_lossy(stream, n, n, 3, {}), pieces, sizes),
         "whole": lambda: zorv_cpp.c_decode_lossy(stream, n, n, 3, {})}
for colour in (0, 1):
    calls[f"floor{colour}"] = B.floor_decode(raw, n, n, quality, colour)[0]
for line in sys.stdin:
    what, k = line.split()
    fn = calls.get(what)
    if what == "check":  # the image and the faults of a decode with lzma, and stubbed
        out = {"sha": hashlib.sha256(calls["whole"]()).hexdigest(), "faults": B.faults(calls["whole"]),
               "own_faults": B.faults(calls["own"])}
    else:  # k calls back to back after one: seconds each
        fn()
        out = []
        for _ in range(int(k)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    print(json.dumps(out), flush=True)
"""


def decoder_table(baseline, sizes=(4096, 8192), rounds=2, calls=9, whole_calls=3, quality=5):
    """c_decode_lossy's own work (lzma stubbed) and whole decode beside a
    baseline build's, in two child interpreters that take turns, calls back to
    back (the warm state), with glibc's default heap and with
    MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ set; the C floor of the
    same arithmetic beside them; faults per decode (with lzma, and stubbed).
    `baseline` is the directory of the other build's zorv_cpp. Each figure is
    the median of `calls` (`whole_calls` for the whole decode), every row
    measured `rounds` times. Text lines."""
    import statistics
    floor_checked()
    current = str(pathlib.Path(zorv_cpp.__file__).parent)
    big = str(4 << 30)
    import datetime
    import platform
    cmdline = pathlib.Path("/proc/cmdline").read_text()
    thp = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().strip()
    model = next((ln.split(":", 1)[1].strip() for ln in open("/proc/cpuinfo") if ln.startswith("model name")), "-")
    lines = [f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}; {model}, CPUs "
             f"{sorted(os.sched_getaffinity(0))}; kernel {platform.release()}, transparent huge pages {thp}, "
             f"free page reporting {'on' if 'page_reporting' in cmdline else 'not set on the command line'}; "
             f"load average {os.getloadavg()[0]:.2f}",
             f"own work of c_decode_lossy, 3 channels, q{quality} p2, lzma stubbed; median of {calls} calls back to "
             f"back after one (warm); the two builds in two interpreters taking turns, {rounds} rounds",
             f"current: {current}; baseline: {baseline}",
             "| size | heap | own work: current ms | baseline ms | current / baseline | C floor ms | floor with colour "
             "ms | whole decode: current ms | baseline ms | current / baseline | faults a decode, current (stubbed) "
             "| baseline (stubbed) |", "|---|" + "---|" * 11]
    for n in sizes:
        with tempfile.NamedTemporaryFile(suffix=".zorv") as f:
            f.write(zorv_cpp.c_encode_lossy(photo_like(3, n, n), 3, quality, "", {}))
            f.flush()
            for heap, env in (("default", {}), ("MALLOC_*_THRESHOLD_ 4 GiB",
                                                {"MALLOC_MMAP_THRESHOLD_": big, "MALLOC_TRIM_THRESHOLD_": big})):
                kids = {}
                for name, where in (("current", current), ("baseline", baseline)):
                    kids[name] = subprocess.Popen(
                        [sys.executable, "-c", _SERVE, f.name, str(n), str(quality)],
                        env={**os.environ, **env, "PYTHONPATH": where}, stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)

                def ask(name, what, k=0):
                    kids[name].stdin.write(f"{what} {k}\n")
                    kids[name].stdin.flush()
                    return json.loads(kids[name].stdout.readline())
                check = {name: ask(name, "check") for name in kids}
                if check["current"]["sha"] != check["baseline"]["sha"]:
                    raise AssertionError(f"the two builds decode {n}x{n}x3 differently")
                for _ in range(rounds):
                    t = {name: statistics.median(ask(name, "own", calls)) for name in kids}
                    fl = [statistics.median(ask("current", f"floor{c}", calls)) for c in (0, 1)]
                    wh = {name: statistics.median(ask(name, "whole", whole_calls)) for name in kids}
                    lines.append(f"| {n}x{n}x3 | {heap} | {t['current'] * 1e3:.1f} | {t['baseline'] * 1e3:.1f} | "
                                 f"{t['current'] / t['baseline']:.3f} | {fl[0] * 1e3:.1f} | {fl[1] * 1e3:.1f} | "
                                 f"{wh['current'] * 1e3:.0f} | {wh['baseline'] * 1e3:.0f} | "
                                 f"{wh['current'] / wh['baseline']:.3f} | "
                                 + " | ".join(f"{check[k]['faults']:.0f} ({check[k]['own_faults']:.0f})"
                                              for k in ("current", "baseline")) + " |")
                    print(lines[-1], file=sys.stderr, flush=True)
                for kid in kids.values():
                    kid.stdin.close()
                    kid.wait()
    return "\n".join(lines)


_PIECES = r"""
import lzma, resource, statistics, sys, time
import zorv_cpp
from bench import bench_lossy as B
from zorv_dev.layer_stream import split
n, rounds = int(sys.argv[1]), int(sys.argv[2])
packed = split(zorv_cpp.c_encode_lossy(B.photo_like(3, n, n), 3, 5, "", {}))[:2]

def layers(keep):
    kept = []  # the decoder holds layers 0 and 1 as lzma's pieces until the image is made
    for z in packed:
        d = lzma.LZMADecompressor()
        out = d.decompress(z, max_length=B.PIECE)
        while True:
            if keep:
                kept.append(out)
            if d.eof:
                break
            out = d.decompress(b"", max_length=B.PIECE)

for _ in range(rounds):
    for keep in (False, True):
        layers(keep)
        f0, ts = resource.getrusage(resource.RUSAGE_SELF).ru_minflt, []
        for _ in range(5):
            t0 = time.perf_counter()
            layers(keep)
            ts.append(time.perf_counter() - t0)
        faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) // 5
        print(f"{'kept' if keep else 'dropped'} {statistics.median(ts) * 1e3:.1f} {faults}", flush=True)
"""


def pieces_table(n=8192, rounds=2):
    """lzma's decompression of layers 0 and 1 in the decoder's pieces of 32 KiB, each piece dropped at
    once (as a decoder that copies it out does) or all kept to the end (as this decoder does), with
    glibc's default heap and with MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ set, in child
    interpreters; the median of 5 calls back to back after one. Text lines."""
    big = str(4 << 30)
    lines = [f"lzma.LZMADecompressor on layers 0 and 1 of a {n}x{n}x3 q5 p2 stream, pieces of 32 KiB; CPUs "
             f"{sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.2f}",
             "| heap | round | pieces dropped ms | pieces kept ms | kept / dropped | faults a call, dropped | kept |",
             "|---|---|---|---|---|---|---|"]
    for heap, env in (("default", {}), ("MALLOC_*_THRESHOLD_ 4 GiB",
                                        {"MALLOC_MMAP_THRESHOLD_": big, "MALLOC_TRIM_THRESHOLD_": big})):
        out = subprocess.run([sys.executable, "-c", _PIECES, str(n), str(rounds)], env={**os.environ, **env},
                             capture_output=True, text=True, check=True).stdout.split("\n")
        got = [ln.split() for ln in out if ln]
        for r in range(rounds):
            (_, td, fd), (_, tk, fk) = got[2 * r], got[2 * r + 1]
            lines.append(f"| {heap} | {r + 1} | {td} | {tk} | {float(tk) / float(td):.3f} | {fd} | {fk} |")
    return "\n".join(lines)


if __name__ == "__main__":
    # python bench/bench_lossy.py threads [SIZE [IMAGES]]: the thread-pool throughput table.
    # python bench/bench_lossy.py decoders BASELINE_DIR [SIZE ...]: the decoder beside another build.
    # python bench/bench_lossy.py pieces [SIZE]: what keeping lzma's pieces costs lzma's part.
    if sys.argv[1:2] == ["threads"]:
        print(thread_throughput(*(int(a) for a in sys.argv[2:4])))
    elif sys.argv[1:2] == ["decoders"] and len(sys.argv) > 2:
        print(decoder_table(sys.argv[2], tuple(int(a) for a in sys.argv[3:]) or (4096, 8192)))
    elif sys.argv[1:2] == ["pieces"]:
        print(pieces_table(*(int(a) for a in sys.argv[2:3])))
    else:
        sys.exit("usage: python bench/bench_lossy.py threads [SIZE [IMAGES]] | decoders BASELINE_DIR [SIZE ...]"
                 " | pieces [SIZE]")
