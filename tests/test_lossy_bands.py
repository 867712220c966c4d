"""c_encode_lossy's band decomposition and quantisation of one channel, seen through the layers
of a one-channel stream (slot 0 is layer 0, slots 1-3 layer 1, slots 4-6 layer 2), and
the exported band kernel process_channel_to_bands."""
import ctypes
import lzma

import numpy as np
import pytest

from zorv_dev import layer_stream
from zorv_dev import reference_codec as ref
import zorv_cpp

F = np.float32


def slots(plane, quality=0, meta=None):
    """The seven slots that c_encode_lossy stores for one plane, as 1-D int16 arrays."""
    plane = np.asarray(plane, F)
    h, w = plane.shape
    stream = zorv_cpp.c_encode_lossy(plane[None], 1, quality, "", meta or {})
    values = [np.frombuffer(lzma.decompress(z), "<i2") for z in layer_stream.split(stream)]
    sizes = layer_stream.plane_bands(h, w)
    assert [len(v) for v in values] == layer_stream.layer_values(sizes, 1)
    return layer_stream.channel_bands(values, sizes, 0)


def test_worked_4x4_plane():
    plane = np.arange(10, 170, 10).reshape(4, 4)  # q1 = 16, q2 = 8, nf = 2 at quality 0
    want = [[85], [-1], [-5], [0], [0] * 4, [-1] * 4, [0] * 4]
    assert [s.tolist() for s in slots(plane)] == want


@pytest.mark.parametrize("h, w, sizes", [
    (5, 7, [1] * 4 + [6] * 3),     # level-1 bands 2x3, level-2 bands 1x1
    (2, 9, [0] * 4 + [4] * 3),     # h of 2: no level-2 band
    (3, 6, [0] * 4 + [3] * 3),
    (1, 8, [0] * 7),               # h below 2: nothing at all
    (8, 1, [0] * 7),
    (0, 0, [0] * 7),
    (6, 10, [2] * 4 + [15] * 3),   # odd level-1 size: the last level-1 row and column are not used again
])
def test_band_sizes(h, w, sizes, rng):
    plane = rng.uniform(0, 255, (h, w)).astype(F)
    got = slots(plane)
    assert [len(s) for s in got] == sizes
    want = ref.bands(plane, *ref.steps(0, False))
    for g, r in zip(got, want):
        np.testing.assert_array_equal(g, r.ravel())


def test_odd_last_row_and_column_have_no_influence(rng):
    plane = rng.uniform(0, 255, (5, 7)).astype(F)
    other = plane.copy()
    other[4, :] = 1e9
    other[:, 6] = -1e9
    for a, b in zip(slots(plane), slots(other)):
        np.testing.assert_array_equal(a, b)


def level2_hl_plane(v):
    """A 4x4 plane whose level-1 details are 0 and whose level-2 HL is v (LL v, LH and HH 0)."""
    x = F(2) * F(v)
    return np.array([[x, x, 0, 0]] * 4, F)


@pytest.mark.parametrize("v, want", [
    (1.9, 0), (2.0, 0), (4.0, 1), (-4.0, -1), (-12.0, -2), (12.0, 2), (20.0, 3), (-20.0, -3), (1.99, 0),
    (3.0, 0), (5.0, 1), (100.0, 13),
])
def test_dead_zone_and_rounding_of_a_level2_coefficient(v, want):
    s = slots(level2_hl_plane(v))  # quality 0: step 8, dead zone 2
    assert s[1].tolist() == [want] and s[2].tolist() == [0] and s[3].tolist() == [0]
    assert s[0].tolist() == ref.round_low16(np.float32(v)).ravel().tolist()


@pytest.mark.parametrize("u, want", [(1.0, 0), (4.0, 0), (16.0, 1), (-16.0, -1), (48.0, 2), (-48.0, -2), (64.0, 2), (80.0, 3)])
def test_dead_zone_and_rounding_of_a_level1_coefficient(u, want):
    # Every 2x2 block is u 0 / u 0: level-1 HL is u/2 everywhere, quantised with step 16, dead zone 2.
    x = F(u)
    s = slots(np.array([[x, 0, x, 0]] * 4, F))
    assert s[4].tolist() == [want] * 4 and s[5].tolist() == [0] * 4 and s[6].tolist() == [0] * 4


@pytest.mark.parametrize("value, want", [
    (84.5, 85), (-0.5, -1), (2.5, 3), (-2.5, -3), (0.5, 1), (-0.3125, 0), (0.49999997, 0), (-0.49999997, 0),
    (1e6, 16960),                # low 16 bits of 1000000
    (40000, -25536), (-40000, 25536), (32767.5, -32768),
    (2147483520, -128),          # the largest float below 2^31
    (-2147483648, 0), (3e9, 0), (-3e9, 0), (np.inf, 0), (-np.inf, 0), (np.nan, 0),
])
def test_slot0_rounds_half_away_from_zero_and_keeps_low_16_bits(value, want):
    s = slots(np.full((4, 4), value, F))
    assert s[0].tolist() == [want]


@pytest.mark.parametrize("coef, want", [
    (np.nan, 0),                 # the dead zone test is false for NaN; the quotient NaN gives 0
    (1e12, 0),                   # quotient beyond the 32-bit range
    (-1e12, 0),
    (320000.0, -25536),          # 40000 after division by 8
    (8 * 32768.0, -32768),
])
def test_extreme_detail_coefficients(coef, want):
    assert slots(level2_hl_plane(coef))[1].tolist() == [want]


@pytest.mark.parametrize("quality, bit10", [(0, False), (3, False), (9, False), (12, False), (0, True), (15, True)])
@pytest.mark.parametrize("h, w", [(16, 16), (9, 23), (34, 12), (4, 64), (8, 70), (21, 130)])
def test_random_planes_match_reference(quality, bit10, h, w, rng):
    plane = rng.normal(128, 60, (h, w)).astype(F)
    plane[rng.random((h, w)) < 0.05] = np.nan
    plane[rng.random((h, w)) < 0.05] *= 1e4  # beyond int16 after quantisation
    meta = {"bit10": 1} if bit10 else {}
    want = ref.bands(plane, *ref.steps(quality, bit10))
    for g, r in zip(slots(plane, quality, meta), want):
        np.testing.assert_array_equal(g, r.ravel())


def test_coefficients_near_every_rounding_boundary():
    # Level-2 HL coefficients around k * step / 2 and across the dead zone, one per 4x4 block.
    step = 8.0
    ks = np.arange(-40, 41)
    offsets = np.array([-1e-3, -1e-6, 0, 1e-6, 1e-3])
    vals = np.concatenate([(ks[:, None] * step / 2 + offsets[None, :]).ravel(), np.linspace(-2.5, 2.5, 101)])
    plane = np.concatenate([level2_hl_plane(v) for v in vals], axis=1)
    want = ref.bands(plane, *ref.steps(0, False))
    got = slots(plane)
    for g, r in zip(got, want):
        np.testing.assert_array_equal(g, r.ravel())
    assert len(set(got[1].tolist())) > 10


# ---- the exported band kernel process_channel_to_bands ----

def test_process_channel_to_bands_is_exported_under_its_mangled_name():
    lib = ctypes.CDLL(zorv_cpp.__file__)
    assert lib["_Z24process_channel_to_bandsPKfiiR12ChannelBandsfff"]
