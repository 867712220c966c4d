"""Colour transform against the best NumPy formulation of the same arithmetic.

Both functions work in place, so the yardstick is an in-place pass over the
same number of bytes. Every call starts from a fresh copy of the input (made
untimed): the inverse applied again and again to its own output would drift
towards infinities.
"""
import numpy as np

import zorv_cpp

FUNCTIONS = ("ycocg_forward", "ycocg_inverse")
F = np.float32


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
        y, co, cg = v[:, 0], v[:, 1], v[:, 2]
        np.multiply(cg, F(0.5), out=t)
        np.floor(t, out=t)
        np.subtract(y, t, out=t)  # t
        np.multiply(co, F(0.5), out=u)
        np.floor(u, out=u)
        np.subtract(t, u, out=u)  # b
        np.add(u, co, out=y)  # r over y, which is no longer needed
        np.add(cg, t, out=co)  # g over co, read by r just before
        np.copyto(cg, u)  # b over cg, read by g just before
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
        if table.wants("ycocg_forward"):
            table.add("ycocg_forward", f"{n}x{n}x3", zorv_cpp.ycocg_forward, np_forward, nbytes,
                      setup=_fresh(rgb), check=_args_equal, yardstick="in place")
        if table.wants("ycocg_inverse"):
            zorv_cpp.ycocg_forward(rgb)
            ycc = rgb.view(F)  # converted in place: one plane of this size less in memory
            ycc[...] = rgb
            del rgb
            table.add("ycocg_inverse", f"{n}x{n}x3", zorv_cpp.ycocg_inverse, np_inverse_into(n * n), nbytes,
                      peer_name="numpy, out=", setup=_fresh(ycc), check=_args_equal, yardstick="in place")
