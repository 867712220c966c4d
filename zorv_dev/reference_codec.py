"""Independent NumPy model of the Haar level, the quantiser, the layer stream and
the decoder, written from the arithmetic alone (no code shared with the module);
the stream's layout is zorv_dev.layer_stream's.

All float work is float32 with one rounding per operation, in the order of the
formulas; the rounding of quotients is done in float64, where |q| + 0.5 is exact
for every float32 q that can reach the 32-bit range.
"""
import lzma

import numpy as np

# The stream's layout (and split, which the benchmarks take from here).
from zorv_dev.layer_stream import LAYER_BANDS, channel_bands, image_bands, join, quality_byte, split  # noqa: F401

F = np.float32


def haar(b):
    """One analysis level over the last two axes: (LL, HL, LH, HH)."""
    b = np.asarray(b, F)
    h, w = b.shape[-2] // 2 * 2, b.shape[-1] // 2 * 2
    a, b_v = b[..., 0:h:2, 0:w:2], b[..., 0:h:2, 1:w:2]
    c, d = b[..., 1:h:2, 0:w:2], b[..., 1:h:2, 1:w:2]
    q = F(0.25)
    with np.errstate(all="ignore"):  # infinities and NaN are values like any other here
        s, t = a + b_v, a - b_v
        return ((s + c) + d) * q, ((t + c) - d) * q, ((s - c) - d) * q, ((t - c) + d) * q


def ihaar(L, H, V, D):
    """One synthesis level over the last two axes."""
    L, H, V, D = (np.asarray(x, F) for x in (L, H, V, D))
    out = np.empty(L.shape[:-2] + (2 * L.shape[-2], 2 * L.shape[-1]), F)
    with np.errstate(all="ignore"):
        s, t = L + H, L - H
        out[..., 0::2, 0::2] = (s + V) + D
        out[..., 0::2, 1::2] = (t + V) - D
        out[..., 1::2, 0::2] = (s - V) - D
        out[..., 1::2, 1::2] = (t - V) + D
    return out


def steps(quality, bit10):
    """(q1, q2, nf) as float32, each product and difference rounded once."""
    ds = F(4) if bit10 else F(1)
    qf = F(quality)
    d1 = F(16) * ds - F(1.5) * qf
    d2 = F(8) * ds - F(0.75) * qf
    d3 = F(2) * ds - F(0.2) * qf
    return (d1 if d1 > F(1) else F(1)), (d2 if d2 > F(1) else F(1)), (d3 if d3 > F(0) else F(0))


def round_low16(q):
    """Half away from zero, as a 32-bit integer keeping its low 16 bits;
    NaN and values outside the 32-bit range give 0."""
    q = np.asarray(q, np.float64)
    with np.errstate(invalid="ignore"):
        r = np.copysign(np.floor(np.abs(q) + 0.5), q)
        ok = (r >= -2.0**31) & (r < 2.0**31)
    r = np.where(ok, r, 0).astype(np.int64)
    return (r & 0xFFFF).astype(np.uint16).view(np.int16)


def quant(v, step, nf):
    v = np.asarray(v, F)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        dead = F(nf) > np.abs(v)
        return np.where(dead, np.int16(0), round_low16(v / F(step))).astype(np.int16)


def bands(plane, q1, q2, nf):
    """The seven slots of one h x w plane, each a 2-D int16 array."""
    ll1, hl1, lh1, hh1 = haar(plane)
    ll2, hl2, lh2, hh2 = haar(ll1)
    return [round_low16(ll2), quant(hl2, q2, nf), quant(lh2, q2, nf), quant(hh2, q2, nf),
            quant(hl1, q1, nf), quant(lh1, q1, nf), quant(hh1, q1, nf)]


def layers(planes, chans, quality, meta):
    """The three serialised layers (bytes before compression)."""
    q1, q2, nf = steps(quality, "bit10" in meta)
    parts = [[] for _ in LAYER_BANDS]
    for c in range(max(chans, 0)):
        s = bands(planes[c], q1, q2, nf)
        for part, slots in zip(parts, LAYER_BANDS):
            part += [s[b] for b in slots]
    return [b"".join(x.astype("<i2").tobytes() for x in p) for p in parts]


def encode(planes, chans, quality, preset, meta):
    lvl = 9 if preset == "Extreme" else 2
    return join(quality_byte(quality), [lzma.compress(x, preset=lvl) for x in layers(planes, chans, quality, meta)])


def to_u8(v):
    """0 below 0 and for NaN, 255 above 255, else truncated."""
    v = np.asarray(v, F)
    with np.errstate(invalid="ignore"):
        return np.where(np.isnan(v) | (v < 0), 0, np.where(v > 255, 255, np.trunc(v))).astype(np.uint8)


def reconstruct(vals, gh, gw, q1, q2):
    """The padded 4gh x 4gw plane of one channel from its seven int16 bands."""
    b2 = [vals[0].astype(F)] + [v.astype(F) * F(q2) for v in vals[1:4]]
    ll1 = ihaar(*(x.reshape(gh, gw) for x in b2))
    b1 = [v.astype(F).reshape(2 * gh, 2 * gw) * F(q1) for v in vals[4:7]]
    return ihaar(ll1, *b1)


def decode(stream, w, h, chans, meta):
    q1, q2, _ = steps(stream[0] >> 4, "bit10" in meta)
    raw = [lzma.decompress(z) for z in split(stream)]
    values = [np.frombuffer(r[:len(r) // 2 * 2], "<i2") for r in raw]
    gh, gw = (h + 15) // 16 * 4, (w + 15) // 16 * 4
    out = np.zeros((h, w, chans), np.uint8)
    for c in range(chans):
        vals = channel_bands(values, image_bands(h, w), c)
        out[:, :, c] = to_u8(reconstruct(vals, gh, gw, q1, q2)[:h, :w])
    return out
