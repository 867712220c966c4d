"""Colour transform against the best NumPy formulation of the same arithmetic."""
import numpy as np

import zorv_cpp


def np_forward(a):
    r, g, b = a[..., 0], a[..., 1], a[..., 2]
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    a[..., 0] = t + (cg >> 1)
    a[..., 1] = co
    a[..., 2] = cg


def np_inverse(f):
    y, co, cg = f[..., 0], f[..., 1], f[..., 2]
    t = y - np.floor(cg * np.float32(0.5))
    g = cg + t
    b = t - np.floor(co * np.float32(0.5))
    f[..., 0] = b + co
    f[..., 1] = g
    f[..., 2] = b


def _args_equal(zr, pr, za, pa):
    return np.array_equal(za[0].view(np.uint32), pa[0].view(np.uint32))


def rows(table, quick):
    rng = np.random.default_rng(1)
    for h, w in [(64, 64), (4096, 4096)] if not quick else [(64, 64), (1024, 1024)]:
        rgb = rng.integers(0, 65536, (h, w, 3), dtype=np.int32)
        ycc = rgb.copy()
        zorv_cpp.ycocg_forward(ycc)
        ycc = ycc.astype(np.float32)
        nbytes = 2 * rgb.nbytes
        table.add("ycocg_forward", f"{h}x{w}x3", zorv_cpp.ycocg_forward, np_forward, nbytes,
                  setup=lambda: (rgb.copy(),), check=_args_equal)
        table.add("ycocg_inverse", f"{h}x{w}x3", zorv_cpp.ycocg_inverse, np_inverse, nbytes,
                  setup=lambda: (ycc.copy(),), check=_args_equal)
