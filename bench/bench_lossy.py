"""Haar levels and the lossy codec against their peers.

Haar: the fastest exact-order NumPy formulation (the same arithmetic, checked bit
for bit) and PyWavelets' dwt2 / idwt2 'haar' (another scaling, by 2 instead of
4: checked to agree within rounding), with the memcpy yardstick of the bytes
read plus written, at 4096x4096 and 8192x8192. Codec: the lzma calls that the
stream format requires, made directly on the same layers: c_encode_lossy
against lzma.compress of its three serialised layers at the same preset,
c_decode_lossy against lzma.decompress of its three compressed layers; and,
since lzma's own times vary from run to run by more than the codec's share, the
codec once more with lzma stubbed out, which leaves that share alone: the notes
under the table give it as a fraction of the lzma calls' time.
"""
import ctypes
import lzma
import pathlib
import sys
import types

import numpy as np

import zorv_cpp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from reference_codec import decode, layers, split  # noqa: E402  (the NumPy model of the codec)

try:
    import pywt
except ImportError:  # the PyWavelets rows are skipped without it
    pywt = None

FUNCTIONS = ("haar_level", "ihaar_level", "haar_2d_raw", "ihaar_2d_raw", "c_encode_lossy", "c_decode_lossy")
F = np.float32


def np_haar(b):
    a, b_v, c, d = b[..., 0::2, 0::2], b[..., 0::2, 1::2], b[..., 1::2, 0::2], b[..., 1::2, 1::2]
    s, t = a + b_v, a - b_v
    out = []
    for x, op1, op2 in ((s, np.add, np.add), (t, np.add, np.subtract), (s, np.subtract, np.subtract),
                        (t, np.subtract, np.add)):
        r = op1(x, c)
        op2(r, d, out=r)
        r *= F(0.25)
        out.append(r)
    return tuple(out)


def np_ihaar(L, H, V, D):
    s, t = L + H, L - H
    b = np.empty(L.shape[:-2] + (2 * L.shape[-2], 2 * L.shape[-1]), F)
    for (i, j), x, op1, op2 in (((0, 0), s, np.add, np.add), ((0, 1), t, np.add, np.subtract),
                                ((1, 0), s, np.subtract, np.subtract), ((1, 1), t, np.subtract, np.add)):
        o = b[..., i::2, j::2]
        op1(x, V, out=o)
        op2(o, D, out=o)
    return b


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


def add_interleaved(table, function, size, zorv, peer, peer_name, check):
    """A row of two argument-less callables; check(zorv_result, peer_result).
    Returns (zorv seconds, peer seconds), or None when the row is left out."""
    return table.add(function, size, zorv, peer, peer_name=peer_name, yardstick=None,
                     check=lambda zr, pr, za, pa: check(zr, pr))


def stubbed(fn, results):
    """fn run with an lzma module whose compress and decompress hand back
    `results` in turn at once: the codec's own work without the lzma calls."""
    def call():
        k = iter(results)
        stub = types.ModuleType("lzma")
        stub.compress = lambda data, preset: next(k)
        stub.decompress = lambda data: next(k)
        real = sys.modules["lzma"]
        sys.modules["lzma"] = stub
        try:
            return fn()
        finally:
            sys.modules["lzma"] = real
    return call


def codec_rows(table, planes, quality):
    chans, H, W = planes.shape
    size = f"{H}x{W}x{chans} q{quality}"
    if not table.wants("c_encode_lossy", "c_decode_lossy"):
        return
    raw = layers(planes, chans, quality, {})  # the serialised layers, from the NumPy model
    for preset, lvl in (("", 2), ("Extreme", 9)):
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
        if t:
            table.note(f"c_encode_lossy {size} p{lvl}: own work {t[0] / t[1]:.1%} of the lzma calls' time")
        out = zorv_cpp.c_decode_lossy(stream, W, H, chans, {})
        psnr = 10 * np.log10(255.0**2 / np.mean((out.transpose(2, 0, 1) - np.clip(planes, 0, 255)) ** 2))
        name = f"lzma.decompress x3 p{lvl} ({len(stream) * 8 / (H * W):.2f} bpp, {psnr:.1f} dB)"
        if preset == "":
            expected = decode(stream, W, H, chans, {})  # the NumPy model's image, once
        add_interleaved(table, "c_decode_lossy", size, lambda: zorv_cpp.c_decode_lossy(stream, W, H, chans, {}),
                        lambda: [lzma.decompress(z) for z in packed], name,
                        lambda z, p: np.array_equal(z, expected) and p == raw)
        t = add_interleaved(table, "c_decode_lossy, lzma stubbed", size,
                            stubbed(lambda: zorv_cpp.c_decode_lossy(stream, W, H, chans, {}), raw),
                            lambda: [lzma.decompress(z) for z in packed], f"lzma.decompress x3 p{lvl}",
                            lambda z, p: np.array_equal(z, expected))
        if t:
            table.note(f"c_decode_lossy {size} p{lvl}: own work {t[0] / t[1]:.1%} of the lzma calls' time")


def np_haar_into(p, ll, hl, lh, hh):
    a, b_v, c, d = p[0::2, 0::2], p[0::2, 1::2], p[1::2, 0::2], p[1::2, 1::2]
    s, t = a + b_v, a - b_v
    for o, x, op1, op2 in ((ll, s, np.add, np.add), (hl, t, np.add, np.subtract),
                           (lh, s, np.subtract, np.subtract), (hh, t, np.subtract, np.add)):
        op1(x, c, out=o)
        op2(o, d, out=o)
        o *= F(0.25)


def np_ihaar_into(L, H, V, D, out):
    s, t = L + H, L - H
    for (i, j), x, op1, op2 in (((0, 0), s, np.add, np.add), ((0, 1), t, np.add, np.subtract),
                                ((1, 0), s, np.subtract, np.subtract), ((1, 1), t, np.subtract, np.add)):
        o = out[i::2, j::2]
        op1(x, V, out=o)
        op2(o, D, out=o)


def haar_rows(table, rng, n):
    b = (rng.standard_normal((1, 1, n, n)) * 100).astype(F)
    bands = zorv_cpp.haar_level(b)
    nbytes = 2 * b.nbytes
    size = f"1x1x{n}x{n}"
    table.add("haar_level", size, zorv_cpp.haar_level, np_haar, nbytes, peer_name="numpy exact order",
              setup=lambda: (b,))
    table.add("ihaar_level", size, zorv_cpp.ihaar_level, np_ihaar, nbytes, peer_name="numpy exact order",
              setup=lambda: bands)
    if pywt is not None:
        # cA, cH, cV, cD are 2 LL, 2 LH, 2 HL, 2 HH up to rounding.
        close = lambda x, y: np.allclose(x, y, rtol=1e-5, atol=1e-3)  # noqa: E731
        table.add("haar_level", size, zorv_cpp.haar_level, lambda p: pywt.dwt2(p, "haar"), nbytes,
                  peer_name="pywt.dwt2 haar", setup=lambda: (b,),
                  check=lambda z, p, *_: all(close(2 * x, y) for x, y in zip(z, (p[0], p[1][1], p[1][0], p[1][2]))))
        coeffs = (2 * bands[0], (2 * bands[2], 2 * bands[1], 2 * bands[3]))
        table.add("ihaar_level", size, zorv_cpp.ihaar_level, lambda *_: pywt.idwt2(coeffs, "haar"), nbytes,
                  peer_name="pywt.idwt2 haar", setup=lambda: bands, check=lambda z, p, *_: close(z, p))
        del coeffs
    if not table.wants("haar_2d_raw", "ihaar_2d_raw"):
        return
    # The kernels alone, on outputs allocated once: no first touch of new pages.
    lib = ctypes.CDLL(zorv_cpp.__file__)
    ptr = lambda a: a.ctypes.data_as(ctypes.c_void_p)  # noqa: E731
    outs = [np.zeros((n // 2, n // 2), F) for _ in range(4)]
    mine = [np.zeros_like(o) for o in outs]
    full, full_np = np.zeros((n, n), F), np.zeros((n, n), F)
    table.add("haar_2d_raw", f"{n}x{n} into", lambda: lib.haar_2d_raw(ptr(b), *map(ptr, mine), n, n),
              lambda: np_haar_into(b[0, 0], *outs), nbytes, peer_name="numpy exact order, out=",
              check=lambda *_: all(np.array_equal(x.view(np.uint32), y.view(np.uint32)) for x, y in zip(mine, outs)))
    table.add("ihaar_2d_raw", f"{n}x{n} into", lambda: lib.ihaar_2d_raw(*map(ptr, outs), ptr(full), n // 2, n // 2),
              lambda: np_ihaar_into(*outs, full_np), nbytes, peer_name="numpy exact order, out=",
              check=lambda *_: np.array_equal(full.view(np.uint32), full_np.view(np.uint32)))


def rows(table, quick):
    rng = np.random.default_rng(3)
    for n in (1024,) if quick else (4096, 8192):
        haar_rows(table, rng, n)
    codec_rows(table, photo_like(3, 512, 512) if quick else photo_like(3, 2048, 2048), 5)
    codec_rows(table, photo_like(1, 1024, 1024) if quick else photo_like(1, 4096, 4096), 5)
