"""Lossless kernels against their best NumPy formulations, on 4096x4096 data.

The tile rows time a batch of calls (per-call overhead dominates small tiles),
so their milliseconds are per batch; the peer is NumPy slice assignment of the
same tile.
"""
import numpy as np

import zorv_cpp

M32 = 4294967295  # checksum modulus, 2^32 - 1


def np_checksum(d):
    return np.sum(d, dtype=np.uint64)


def np_xor(t, s):
    np.bitwise_xor(t, s, out=t)


def np_frame_diff(p, c, d):
    np.subtract(c, p, out=d, dtype=np.float32)


def np_select(r0, r1, r2, r3):
    costs = np.empty((4, r0.shape[0]), np.uint64)
    for i, r in enumerate((r0, r1, r2, r3)):
        u = r.astype(np.uint8)  # low byte, modulo 256
        np.minimum(u, np.uint8(0) - u, out=u)  # |low byte as int8|: t or 256 - t
        u.sum(axis=1, dtype=np.uint64, out=costs[i])
    return costs.argmin(axis=0).astype(np.uint8)  # argmin: the first of equal minima


def np_paeth(arr, left, above, above_left, out):
    a, b, c = left.astype(np.int32), above.astype(np.int32), above_left.astype(np.int32)
    pa = np.abs(b - c)  # |p - a|
    pb = np.abs(a - c)  # |p - b|
    pc = np.abs(a + b - 2 * c)  # |p - c|
    pr = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    np.subtract(arr, pr, out=out, casting="unsafe")  # low 16 bits


def _bits(a):
    return a.view(np.uint32) if a.dtype == np.float32 else a


def _out_equal(index):
    """Check of an in-place function: argument `index` holds the same bits after both calls."""
    return lambda zr, pr, za, pa: za[index] is not pa[index] and np.array_equal(_bits(za[index]), _bits(pa[index]))


def _alternate(make):
    """Two output arrays made once (pages already touched), handed out in turn."""
    bufs = [make(), make()]
    for b in bufs:
        b[...] = 0
    state = [0]

    def next_buf():
        state[0] ^= 1
        return bufs[state[0]]
    return next_buf


def rows(table, quick):
    rng = np.random.default_rng(7)
    n = 1024 if quick else 4096
    size = f"{n}x{n}"

    d = rng.integers(0, 256, (n, n), dtype=np.uint8)
    table.add("calculate_checksum", size, zorv_cpp.calculate_checksum, np_checksum, d.nbytes,
              peer_name="np.sum u64", setup=lambda: (d,), check=lambda zr, pr, za, pa: zr == int(pr) % M32)

    t0 = rng.integers(0, 256, (n, n), dtype=np.uint8)
    s = rng.integers(0, 256, (n, n), dtype=np.uint8)
    table.add("block_xor", size, zorv_cpp.block_xor, np_xor, 3 * t0.nbytes, peer_name="np.bitwise_xor",
              setup=lambda: (t0.copy(), s), check=_out_equal(0))

    p, c = t0, s
    diff = _alternate(lambda: np.empty((n, n), np.float32))
    table.add("calculate_frame_diff", size, zorv_cpp.calculate_frame_diff, np_frame_diff, p.nbytes * 6,
              peer_name="np.subtract", setup=lambda: (p, c, diff()), check=_out_equal(2))

    # Residual-like planes: mostly small values with a few large ones.
    planes = [np.clip(rng.laplace(0, 8 + 4 * i, (n, n)), -32768, 32767).astype(np.int16) for i in range(4)]
    table.add("select_best_filters", size, zorv_cpp.select_best_filters, np_select,
              sum(r.nbytes for r in planes) + n, setup=lambda: tuple(planes))

    img = [rng.integers(-32768, 32768, (n, n), dtype=np.int16) for _ in range(4)]
    out = _alternate(lambda: np.empty((n, n), np.int16))
    table.add("paeth_filter", size, zorv_cpp.paeth_filter, np_paeth, 5 * img[0].nbytes,
              setup=lambda: (*img, out()), check=_out_equal(4))
    # Strided views into planes twice as large: every second row, then every
    # second column (which pulls twice the cache lines of the samples used).
    for label, shape, cut in [("rows", (2 * n, n), np.s_[::2, :]), ("columns", (n, 2 * n), np.s_[:, ::2])]:
        big = [np.zeros(shape, np.int16) for _ in range(4)]
        for b, im in zip(big, img):
            b[cut] = im
        views = [b[cut] for b in big]
        out_view = _alternate(lambda shape=shape, cut=cut: np.empty(shape, np.int16)[cut])
        table.add("paeth_filter", f"{size} every 2nd {label[:-1]}", zorv_cpp.paeth_filter, np_paeth,
                  5 * img[0].nbytes, setup=lambda views=views, out_view=out_view: (*views, out_view()),
                  check=_out_equal(4))

    g = n // 16
    grid = rng.standard_normal((g, 16, g, 16), dtype=np.float32)
    calls = 1000
    for ts in (1, 4, 16):
        ty, tx = g // 3, g // 2
        zt, pt = np.zeros((ts, 16, ts, 16), np.float32), np.ones((ts, 16, ts, 16), np.float32)
        zg, pg = grid.copy(), grid.copy()

        def z_tile(ts=ts, zt=zt):
            for _ in range(calls):
                zorv_cpp.tile_copy(grid, zt, ty, tx, ts, g, g)

        def np_tile(ts=ts, pt=pt):
            for _ in range(calls):
                pt[:, :, :, :] = grid[ty:ty + ts, :, tx:tx + ts, :]

        def z_untile(ts=ts, zt=zt, zg=zg):
            for _ in range(calls):
                zorv_cpp.untile_copy(zt, zg, ty, tx, ts, g, g)

        def np_untile(ts=ts, pt=pt, pg=pg):
            for _ in range(calls):
                pg[ty:ty + ts, :, tx:tx + ts, :] = pt

        nbytes = calls * 2 * zt.nbytes
        label = f"{ts}x{ts} blocks x{calls}"
        table.add("tile_copy", label, z_tile, np_tile, nbytes, peer_name="slice assign",
                  check=lambda zr, pr, za, pa, zt=zt, pt=pt: np.array_equal(zt.view(np.uint32), pt.view(np.uint32)))
        table.add("untile_copy", label, z_untile, np_untile, nbytes, peer_name="slice assign",
                  check=lambda zr, pr, za, pa, zg=zg, pg=pg: np.array_equal(zg.view(np.uint32), pg.view(np.uint32)))
