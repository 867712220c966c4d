"""Colour transform against the best NumPy formulation of the same arithmetic.

The peers work through the image in blocks of BLOCK pixels, each step a ufunc
with `out=` into scratch arrays allocated once, so that a block's temporaries
(256 KiB each) stay in the second-level cache; the whole-image formulations
(temporaries the size of a plane) follow as extra rows. Both functions work in
place, so the yardstick is an in-place pass over the same number of bytes.
Every call starts from a fresh copy of the input (made untimed): the inverse
applied again and again to its own output would drift towards infinities.
"""
import numpy as np

import zorv_cpp
from zorv_dev import registry

FUNCTIONS = registry.family("colour")
F = np.float32
BLOCK = 65536  # pixels per block: one int32 or float32 temporary of 256 KiB


def np_forward_blocks():
    """The forward transform block by block, co, t, cg and cg >> 1 in scratch
    (contiguous), so that each strided column of the block is read once and
    written once."""
    co, t, cg, h = (np.empty(BLOCK, np.int32) for _ in range(4))

    def forward(a):
        v = a.reshape(-1, 3)
        for i in range(0, len(v), BLOCK):
            px = v[i:i + BLOCK]
            r, g, b = px[:, 0], px[:, 1], px[:, 2]
            c, u, q, k = co[:len(px)], t[:len(px)], cg[:len(px)], h[:len(px)]
            np.subtract(r, b, out=c)  # co (int32 wraps)
            np.right_shift(c, 1, out=u)
            np.add(b, u, out=u)  # t
            np.subtract(g, u, out=q)  # cg
            np.right_shift(q, 1, out=k)
            np.add(u, k, out=r)  # y over r, which is no longer needed
            np.copyto(g, c)
            np.copyto(b, q)
    return forward


def np_inverse_blocks():
    """The inverse block by block, t and b in scratch."""
    t, u = np.empty(BLOCK, F), np.empty(BLOCK, F)

    def inverse(f):
        v = f.reshape(-1, 3)
        for i in range(0, len(v), BLOCK):
            px = v[i:i + BLOCK]
            _inverse_steps(px[:, 0], px[:, 1], px[:, 2], t[:len(px)], u[:len(px)])
    return inverse


def _inverse_steps(y, co, cg, t, u):
    np.multiply(cg, F(0.5), out=t)
    np.floor(t, out=t)
    np.subtract(y, t, out=t)  # t
    np.multiply(co, F(0.5), out=u)
    np.floor(u, out=u)
    np.subtract(t, u, out=u)  # b
    np.add(u, co, out=y)  # r over y, which is no longer needed
    np.add(cg, t, out=co)  # g over co, read by r just before
    np.copyto(cg, u)  # b over cg, read by g just before


def np_forward(a):
    r, g, b = a[..., 0], a[..., 1], a[..., 2]
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    a[..., 0] = t + (cg >> 1)
    a[..., 1] = co
    a[..., 2] = cg


def np_inverse_into(npix):
    """The inverse with its two temporaries allocated once, for npix pixels."""
    t, u = np.empty(npix, F), np.empty(npix, F)

    def inverse(f):
        v = f.reshape(-1, 3)
        _inverse_steps(v[:, 0], v[:, 1], v[:, 2], t, u)
    return inverse


def _args_equal(zr, pr, za, pa):
    return np.array_equal(za[0].view(np.uint32), pa[0].view(np.uint32))


def _fresh(master):
    """Hands out two work arrays in turn, each refilled from `master` first."""
    work = [master.copy(), master.copy()]
    turn = [0]

    def setup():
        turn[0] ^= 1
        np.copyto(work[turn[0]], master)
        return (work[turn[0]],)
    return setup


def rows(table, quick):
    rng = np.random.default_rng(1)
    for n in (64, 1024) if quick else (64, 4096, 8192):
        rgb = rng.integers(0, 65536, (n, n, 3), dtype=np.int32)
        nbytes = 2 * rgb.nbytes
        size = f"{n}x{n}x3"
        if table.wants("ycocg_forward"):
            fresh = _fresh(rgb)
            for peer, name in ((np_forward_blocks(), "numpy blocks, out="), (np_forward, "numpy whole image")):
                table.add("ycocg_forward", size, zorv_cpp.ycocg_forward, peer, nbytes, peer_name=name,
                          setup=fresh, check=_args_equal, yardstick="in place")
            del fresh
        if table.wants("ycocg_inverse"):
            zorv_cpp.ycocg_forward(rgb)
            ycc = rgb.view(F)  # converted in place: one plane of this size less in memory
            ycc[...] = rgb
            del rgb
            fresh = _fresh(ycc)
            for peer, name in ((np_inverse_blocks(), "numpy blocks, out="),
                               (np_inverse_into(n * n), "numpy whole image, out=")):
                table.add("ycocg_inverse", size, zorv_cpp.ycocg_inverse, peer, nbytes, peer_name=name,
                          setup=fresh, check=_args_equal, yardstick="in place")
            del fresh
