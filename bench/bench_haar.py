"""Haar levels against the best NumPy formulation of the same arithmetic, and
what the first touch of their result pages costs.

Peers: the same arithmetic in the same order (checked bit for bit) done block
by block, each step a ufunc with `out=` into scratch allocated once or
straight into the result, so that the temporaries stay in a cache; the block
(band rows per block) is the fastest of BLOCK_ROWS on this machine, tried
before each size's rows (`fastest_block`), and the peer's name gives it; the
whole-image formulation (temporaries the size of a band) as an extra row; and
PyWavelets' dwt2 / idwt2 'haar' (another scaling, by 2 instead of 4: checked to
agree within rounding). The yardstick is memcpy of the bytes read plus written,
at 4096x4096 and 8192x8192.

First touch: haar_level must return new arrays, and glibc serves bands this
large (16 and 64 MiB) with fresh mappings, so every call gets new pages, which
the kernel zeroes on first touch (the faults/call column counts them). The
kernels alone on outputs allocated once (haar_2d_raw, ihaar_2d_raw through
ctypes) show the time without it. Rows in child processes then give haar_level with malloc settings in the
environment that keep freed blocks in the heap, and without transparent huge
pages (NumPy asks for them on large arrays unless NUMPY_MADVISE_HUGEPAGE=0),
each against a child with the environment as it is.
"""
import ctypes

import numpy as np

import zorv_cpp
from zorv_dev import registry

try:
    import pywt
except ImportError:  # the PyWavelets rows are skipped without it
    pywt = None

FUNCTIONS = registry.family("haar") + ("haar_2d_raw", "ihaar_2d_raw")  # and the exported kernels
F = np.float32
BLOCK_ROWS = (4, 8, 16, 32, 64, 128)  # band rows per block tried for the block-wise peers

# The four bands from a = x[0::2, 0::2], b = x[0::2, 1::2], c, d (the next row):
# (s or t, first operation with c, second with d), s = a + b, t = a - b, then * 0.25.
ANALYSIS = ((0, np.add, np.add), (1, np.add, np.subtract), (0, np.subtract, np.subtract),
            (1, np.subtract, np.add))
# The four samples of a block from s = LL + HL, t = LL - HL, LH and HH: (row, column) in
# the block, s or t, first operation with LH, second with HH.
SYNTHESIS = (((0, 0), 0, np.add, np.add), ((0, 1), 1, np.add, np.subtract),
             ((1, 0), 0, np.subtract, np.subtract), ((1, 1), 1, np.subtract, np.add))

# Malloc settings that keep freed blocks for the next call (glibc reads them at start-up):
# blocks up to 1 GiB come from the heap, and the heap is not trimmed below 4 GiB.
KEEP_FREED = {"MALLOC_MMAP_THRESHOLD_": str(1 << 30), "MALLOC_TRIM_THRESHOLD_": str(1 << 32)}


def np_haar(b):
    a, b_v, c, d = b[..., 0::2, 0::2], b[..., 0::2, 1::2], b[..., 1::2, 0::2], b[..., 1::2, 1::2]
    st = (a + b_v, a - b_v)
    out = []
    for k, op1, op2 in ANALYSIS:
        r = op1(st[k], c)
        op2(r, d, out=r)
        r *= F(0.25)
        out.append(r)
    return tuple(out)


def np_ihaar(L, H, V, D):
    st = (L + H, L - H)
    b = np.empty(L.shape[:-2] + (2 * L.shape[-2], 2 * L.shape[-1]), F)
    for (i, j), k, op1, op2 in SYNTHESIS:
        o = b[..., i::2, j::2]
        op1(st[k], V, out=o)
        op2(o, D, out=o)
    return b


def _scratch(rows, w):
    return np.empty((rows, w), F), np.empty((rows, w), F)


def np_haar_blocks(k=32):
    """Analysis block by block (k band rows, 2k rows of the input), s and t in
    scratch, the bands written in place."""
    kept = {}

    def haar(x):
        *lead, h, w = x.shape
        bands = [np.empty((*lead, h // 2, w // 2), F) for _ in range(4)]
        p, o = x.reshape(-1, w), [q.reshape(-1, w // 2) for q in bands]
        if (k, w) not in kept:  # scratch made once, outside later calls
            kept[k, w] = _scratch(k, w // 2)
        s, t = kept[k, w]
        for i in range(0, p.shape[0] // 2, k):
            blk = p[2 * i:2 * (i + k)]
            a, b, c, d = blk[0::2, 0::2], blk[0::2, 1::2], blk[1::2, 0::2], blk[1::2, 1::2]
            st = (s[:len(a)], t[:len(a)])
            np.add(a, b, out=st[0])
            np.subtract(a, b, out=st[1])
            for band, (j, op1, op2) in zip(o, ANALYSIS):
                r = band[i:i + len(a)]
                op1(st[j], c, out=r)
                op2(r, d, out=r)
                np.multiply(r, F(0.25), out=r)
        return tuple(bands)
    return haar


def np_ihaar_blocks(k=32):
    """Synthesis block by block (k band rows), s and t in scratch, the samples
    written in place."""
    kept = {}

    def ihaar(L, H, V, D):
        *lead, h, w = L.shape
        out = np.empty((*lead, 2 * h, 2 * w), F)
        bands, o = [q.reshape(-1, w) for q in (L, H, V, D)], out.reshape(-1, 2 * w)
        if (k, w) not in kept:
            kept[k, w] = _scratch(k, w)
        s, t = kept[k, w]
        for i in range(0, bands[0].shape[0], k):
            ll, hl, lh, hh = (q[i:i + k] for q in bands)
            st = (s[:len(ll)], t[:len(ll)])
            np.add(ll, hl, out=st[0])
            np.subtract(ll, hl, out=st[1])
            blk = o[2 * i:2 * (i + len(ll))]
            for (y, x), j, op1, op2 in SYNTHESIS:
                r = blk[y::2, x::2]
                op1(st[j], lh, out=r)
                op2(r, hh, out=r)
        return out
    return ihaar


def np_haar_into(p, *bands):
    a, b_v, c, d = p[0::2, 0::2], p[0::2, 1::2], p[1::2, 0::2], p[1::2, 1::2]
    st = (a + b_v, a - b_v)
    for o, (k, op1, op2) in zip(bands, ANALYSIS):
        op1(st[k], c, out=o)
        op2(o, d, out=o)
        o *= F(0.25)


def np_ihaar_into(L, H, V, D, out):
    st = (L + H, L - H)
    for (i, j), k, op1, op2 in SYNTHESIS:
        o = out[i::2, j::2]
        op1(st[k], V, out=o)
        op2(o, D, out=o)


def plane(n, seed=3):
    return (np.random.default_rng(seed).standard_normal((1, 1, n, n)) * 100).astype(F)


def child_haar(n):
    """In a child process (see harness.in_child): one haar_level call, its result dropped."""
    b = plane(n)
    return lambda: zorv_cpp.haar_level(b)


def fastest_block(make, args, calls=3):
    """(k, peer) of the block size in BLOCK_ROWS whose peer make(k) takes the
    least time on args (median of `calls` calls back to back, after one)."""
    import statistics
    import time
    best = None
    for k in BLOCK_ROWS:
        peer = make(k)
        peer(*args)
        times = []
        for _ in range(calls):
            t0 = time.perf_counter()
            peer(*args)
            times.append(time.perf_counter() - t0)
        t = statistics.median(times)
        if best is None or t < best[0]:
            best = (t, k, peer)
    return best[1], best[2]


def haar_rows(table, n):
    b = plane(n)
    bands = zorv_cpp.haar_level(b)
    nbytes = 2 * b.nbytes
    size = f"1x1x{n}x{n}"
    kh, haar = fastest_block(np_haar_blocks, (b,)) if table.wants("haar_level") else (32, None)
    ki, ihaar = fastest_block(np_ihaar_blocks, bands) if table.wants("ihaar_level") else (32, None)
    table.add("haar_level", size, zorv_cpp.haar_level, haar, nbytes, peer_name=f"numpy blocks of {kh} rows",
              setup=lambda: (b,), fresh=True)
    table.add("ihaar_level", size, zorv_cpp.ihaar_level, ihaar, nbytes, peer_name=f"numpy blocks of {ki} rows",
              setup=lambda: bands, fresh=True)
    table.add("haar_level", size, zorv_cpp.haar_level, np_haar, nbytes, peer_name="numpy whole image",
              setup=lambda: (b,), fresh=True)
    table.add("ihaar_level", size, zorv_cpp.ihaar_level, np_ihaar, nbytes, peer_name="numpy whole image",
              setup=lambda: bands, fresh=True)
    if pywt is not None:
        # cA, cH, cV, cD are 2 LL, 2 LH, 2 HL, 2 HH up to rounding.
        close = lambda x, y: np.allclose(x, y, rtol=1e-5, atol=1e-3)  # noqa: E731
        table.add("haar_level", size, zorv_cpp.haar_level, lambda p: pywt.dwt2(p, "haar"), nbytes,
                  peer_name="pywt.dwt2 haar", setup=lambda: (b,), fresh=True,
                  check=lambda z, p, *_: all(close(2 * x, y) for x, y in zip(z, (p[0], p[1][1], p[1][0], p[1][2]))))
        coeffs = (2 * bands[0], (2 * bands[2], 2 * bands[1], 2 * bands[3]))
        table.add("ihaar_level", size, zorv_cpp.ihaar_level, lambda *_: pywt.idwt2(coeffs, "haar"), nbytes,
                  peer_name="pywt.idwt2 haar", setup=lambda: bands, check=lambda z, p, *_: close(z, p), fresh=True)
        del coeffs
    if table.wants("haar_2d_raw", "ihaar_2d_raw"):
        raw_rows(table, b, n, nbytes)


def raw_rows(table, b, n, nbytes):
    """The kernels alone, on outputs allocated once: no first touch of new pages."""
    lib = ctypes.CDLL(zorv_cpp.__file__)
    ptr = lambda a: a.ctypes.data_as(ctypes.c_void_p)  # noqa: E731
    outs = [np.zeros((n // 2, n // 2), F) for _ in range(4)]
    mine = [np.zeros_like(o) for o in outs]
    full, full_np = np.zeros((n, n), F), np.zeros((n, n), F)
    table.add("haar_2d_raw", f"{n}x{n} into", lambda: lib.haar_2d_raw(ptr(b), *map(ptr, mine), n, n),
              lambda: np_haar_into(b[0, 0], *outs), nbytes, peer_name="numpy whole image, out=",
              check=lambda *_: all(np.array_equal(x.view(np.uint32), y.view(np.uint32)) for x, y in zip(mine, outs)))
    table.add("ihaar_2d_raw", f"{n}x{n} into", lambda: lib.ihaar_2d_raw(*map(ptr, outs), ptr(full), n // 2, n // 2),
              lambda: np_ihaar_into(*outs, full_np), nbytes, peer_name="numpy whole image, out=",
              check=lambda *_: np.array_equal(full.view(np.uint32), full_np.view(np.uint32)))


def first_touch_rows(table, n):
    """haar_level in child processes: with MALLOC_MMAP_THRESHOLD_ alone (1 GiB),
    with MALLOC_TRIM_THRESHOLD_ too (4 GiB), and without huge pages, each against
    a child with the environment as it is (the peer column)."""
    if not table.wants("haar_level"):
        return
    settings = (
        ("MALLOC_MMAP_THRESHOLD_", {"MALLOC_MMAP_THRESHOLD_": KEEP_FREED["MALLOC_MMAP_THRESHOLD_"]}),
        ("+ MALLOC_TRIM_THRESHOLD_", KEEP_FREED),
        ("NUMPY_MADVISE_HUGEPAGE=0", {"NUMPY_MADVISE_HUGEPAGE": "0"}),
    )
    # Warm: seven calls back to back; returned: four, each after the pause.
    for memory, call in (("warm", {"calls": 7}), ("returned", {"calls": 4, "pause": table.pause})):
        call = dict(call, target="bench_haar:child_haar", args=[n])
        as_is = dict(call, env={})
        for label, env in settings:
            table.add_child(f"haar_level, {label}", f"1x1x{n}x{n}", dict(call, env=env), as_is,
                            "as is, own process", nbytes=2 * 4 * n * n, memory=memory)


def rows(table, quick):
    sizes = (1024,) if quick else (4096, 8192)
    for n in sizes:
        haar_rows(table, n)
    for n in sizes:
        first_touch_rows(table, n)
