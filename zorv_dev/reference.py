"""Independent NumPy formulations of the colour transform, used as oracles."""
import numpy as np


def ycocg_forward(rgb):
    """(R, G, B) int32 triples -> (Y, Co, Cg), wrapping 32-bit arithmetic."""
    with np.errstate(over="ignore"):
        a = np.asarray(rgb, np.int32).astype(np.int64)
        wrap = lambda v: ((v + 2**31) % 2**32 - 2**31)
        r, g, b = a[..., 0], a[..., 1], a[..., 2]
        co = wrap(r - b)
        t = wrap(b + (co >> 1))
        cg = wrap(g - t)
        y = wrap(t + (cg >> 1))
        return np.stack([y, co, cg], axis=-1).astype(np.int32)


def ycocg_inverse(ycc):
    """(Y, Co, Cg) float32 triples -> (R, G, B), each operation in float32."""
    f = np.asarray(ycc, np.float32)
    y, co, cg = f[..., 0], f[..., 1], f[..., 2]
    half = np.float32(0.5)
    with np.errstate(all="ignore"):
        t = y - np.floor(cg * half)
        g = cg + t
        b = t - np.floor(co * half)
        r = b + co
    return np.stack([r, g, b], axis=-1).astype(np.float32)


def ycocg_forward_sequential(a):
    """The forward transform of an (h, w, 3) int32 array in place, pixel by pixel in
    row-major order: each pixel reads its three values from memory as they stand,
    then writes Y, Co, Cg in that order (for views whose pixels share memory)."""
    wrap = lambda v: (v + 2**31) % 2**32 - 2**31  # noqa: E731
    for y in range(a.shape[0]):
        for x in range(a.shape[1]):
            r, g, b = (int(a[y, x, k]) for k in range(3))
            co = wrap(r - b)
            t = wrap(b + (co >> 1))
            cg = wrap(g - t)
            for k, v in enumerate((wrap(t + (cg >> 1)), co, cg)):
                a[y, x, k] = v
