"""Lossless kernels against their best NumPy formulations, at 4096x4096 (the
last-level cache holds a plane of bytes) and 8192x8192 (main memory); Paeth on
strided views at 4096x4096.

The kernels of several planes run once for each of three placements of their
planes in memory (harness.placed): back to back (each plane starts where the
previous one ends, so that planes of 2^k bytes share their low k address
bits), a page apart (what consecutive NumPy allocations of the same large size
give), and staggered. At main-memory sizes the time of the kernels that read
four or five planes at once depends on it (the peers' far less).

The peers keep their scratch arrays from call to call, as a program calling
them in a loop would. The tile rows time a batch of calls (per-call overhead
dominates small tiles) and show the time per call; their peer is NumPy slice
assignment of the same tile, and they have no memcpy yardstick, which one
large copy would set against many small calls.
"""
import numpy as np

import zorv_cpp
from bench.harness import PLACEMENTS, placed
from zorv_dev import registry

FUNCTIONS = registry.family("bytes", "filters", "tiles")
M32 = 4294967295  # checksum modulus, 2^32 - 1
CHUNK = 16 << 20  # 16 Mi bytes of 255 sum to less than 2^32: a uint32 partial sum cannot wrap


def np_checksum(d):
    flat = d.reshape(-1)
    return sum(int(np.add.reduce(flat[k:k + CHUNK], dtype=np.uint32)) for k in range(0, flat.size, CHUNK)) % M32


def np_xor(t, s):
    t64 = t.reshape(-1).view(np.uint64)  # the row sizes here are multiples of 8 bytes
    np.bitwise_xor(t64, s.reshape(-1).view(np.uint64), out=t64)


def np_frame_diff(p, c, d):
    np.subtract(c, p, out=d, dtype=np.float32)


def np_select_into(h, w):
    low, cost = np.empty((h, w), np.uint8), np.empty((h, w), np.uint8)
    costs = np.empty((4, h), np.uint32)  # a row costs at most 128 w

    def select(*planes):
        for i, r in enumerate(planes):
            np.copyto(low, r, casting="unsafe")  # low byte, modulo 256
            np.negative(low, out=cost)
            np.minimum(cost, low, out=cost)  # |low byte as int8|: t or 256 - t
            cost.sum(axis=1, dtype=np.uint32, out=costs[i])
        return costs.argmin(axis=0).astype(np.uint8)  # argmin: the first of equal minima
    return select


def np_paeth_into(shape):
    d1, d2, pc = (np.empty(shape, np.int32) for _ in range(3))
    m1, m2 = np.empty(shape, bool), np.empty(shape, bool)
    pr = np.empty(shape, np.int16)

    def paeth(arr, left, above, above_left, out):
        np.subtract(above, above_left, out=d1, dtype=np.int32)  # p - a
        np.subtract(left, above_left, out=d2, dtype=np.int32)  # p - b
        np.add(d1, d2, out=pc)  # p - c
        for x in (d1, d2, pc):
            np.abs(x, out=x)
        np.copyto(pr, above_left)
        np.less_equal(d2, pc, out=m1)
        np.copyto(pr, above, where=m1)
        np.less_equal(d1, d2, out=m1)
        np.less_equal(d1, pc, out=m2)
        np.logical_and(m1, m2, out=m1)
        np.copyto(pr, left, where=m1)
        np.subtract(arr, pr, out=out)  # int16: the low 16 bits
    return paeth


def _out_equal(index):
    """Check of an in-place function: argument `index` holds the same bits after both calls."""
    return lambda zr, pr, za, pa: za[index] is not pa[index] and np.array_equal(bits(za[index]), bits(pa[index]))


def bits(a):
    return a.view(np.uint32) if a.dtype == np.float32 else a


def _turns(a, b):
    """Hands out a and b in turn."""
    state = [0]

    def next_buf():
        state[0] ^= 1
        return (a, b)[state[0]]
    return next_buf


def _placed_copies(arrays, gap):
    """Copies of the arrays carved out of one buffer, `gap` bytes apart."""
    out = placed([(a.shape, a.dtype) for a in arrays], gap)
    for o, a in zip(out, arrays):
        np.copyto(o, a)
    return out


def byte_rows(table, rng, n):
    size = f"{n}x{n}"
    t0 = rng.integers(0, 256, (n, n), dtype=np.uint8)
    s = rng.integers(0, 256, (n, n), dtype=np.uint8)
    table.add("calculate_checksum", size, zorv_cpp.calculate_checksum, np_checksum, t0.nbytes,
              peer_name="uint32 partial sums", setup=lambda: (t0,), check=lambda zr, pr, za, pa: zr == pr)
    if table.wants("block_xor"):
        for where, gap in PLACEMENTS:
            # In place, again and again: every call does the same work, on one of
            # two targets in turn (the check needs one for each side).
            ta, sp, tb = _placed_copies([t0, s, t0], gap)
            target = _turns(ta, tb)
            table.add("block_xor", f"{size}, {where}", zorv_cpp.block_xor, np_xor, 3 * t0.nbytes,
                      peer_name="xor of uint64 views", setup=lambda: (target(), sp), check=_out_equal(0),
                      yardstick="in place")
            del ta, sp, tb, target
    if table.wants("calculate_frame_diff"):
        z = np.zeros((n, n), np.float32)
        for where, gap in PLACEMENTS:
            p, c, da, db = _placed_copies([t0, s, z, z], gap)
            diff = _turns(da, db)
            table.add("calculate_frame_diff", f"{size}, {where}", zorv_cpp.calculate_frame_diff, np_frame_diff,
                      t0.nbytes * 6, peer_name="np.subtract", setup=lambda: (p, c, diff()), check=_out_equal(2))
            del p, c, da, db, diff


def select_rows(table, rng, n):
    if not table.wants("select_best_filters"):
        return
    # Residual-like planes: mostly small values with a few large ones.
    made = [np.clip(rng.laplace(0, 8 + 4 * i, (n, n)), -32768, 32767).astype(np.int16) for i in range(4)]
    peer = np_select_into(n, n)
    for where, gap in PLACEMENTS:
        planes = tuple(_placed_copies(made, gap))
        table.add("select_best_filters", f"{n}x{n}, {where}", zorv_cpp.select_best_filters, peer,
                  sum(r.nbytes for r in planes) + n, peer_name="numpy uint32 sums", setup=lambda: planes)
        del planes


def paeth_rows(table, rng, n, strided):
    if not table.wants("paeth_filter"):
        return
    size = f"{n}x{n}"
    img = [rng.integers(-32768, 32768, (n, n), dtype=np.int16) for _ in range(4)]
    peer = np_paeth_into((n, n))
    for where, gap in PLACEMENTS:
        z = np.zeros((n, n), np.int16)
        *ins, oa, ob = _placed_copies(img + [z, z], gap)
        out = _turns(oa, ob)
        table.add("paeth_filter", f"{size}, {where}", zorv_cpp.paeth_filter, peer, 5 * img[0].nbytes,
                  peer_name="numpy int16 where", setup=lambda: (*ins, out()), check=_out_equal(4))
        del z, ins, oa, ob, out
    if not strided:
        return
    # Strided views into planes twice as large: every second row, then every
    # second column (which pulls twice the cache lines of the samples used).
    for label, shape, cut in [("rows", (2 * n, n), np.s_[::2, :]), ("columns", (n, 2 * n), np.s_[:, ::2])]:
        big = [np.zeros(shape, np.int16) for _ in range(4)]
        for b, im in zip(big, img):
            b[cut] = im
        views = [b[cut] for b in big]
        out_view = _turns(np.zeros(shape, np.int16)[cut], np.zeros(shape, np.int16)[cut])
        table.add("paeth_filter", f"{size} every 2nd {label[:-1]}", zorv_cpp.paeth_filter, peer,
                  5 * img[0].nbytes, peer_name="numpy int16 where",
                  setup=lambda views=views, out_view=out_view: (*views, out_view()), check=_out_equal(4))
        del big, views, out_view


def tile_rows(table, rng, n, calls=1000):
    if not table.wants("tile_copy", "untile_copy"):
        return
    g = n // 16
    grid = rng.standard_normal((g, 16, g, 16), dtype=np.float32)
    ty, tx = g // 3, g // 2
    for ts in (1, 4, 8, 16):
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

        label = f"{ts}x{ts} blocks, per call"
        table.add("tile_copy", label, z_tile, np_tile, 2 * zt.nbytes, peer_name="slice assign", yardstick=None,
                  calls=calls, check=lambda zr, pr, za, pa, zt=zt, pt=pt: np.array_equal(bits(zt), bits(pt)))
        table.add("untile_copy", label, z_untile, np_untile, 2 * zt.nbytes, peer_name="slice assign",
                  yardstick=None, calls=calls,
                  check=lambda zr, pr, za, pa, zg=zg, pg=pg: np.array_equal(bits(zg), bits(pg)))


def rows(table, quick):
    rng = np.random.default_rng(7)
    for n in (1024,) if quick else (4096, 8192):
        byte_rows(table, rng, n)
        select_rows(table, rng, n)
        paeth_rows(table, rng, n, strided=n <= 4096)  # the strided rows at the larger size say nothing new
    tile_rows(table, rng, 1024 if quick else 4096)
