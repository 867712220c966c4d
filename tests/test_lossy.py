"""c_encode_lossy and c_decode_lossy: the encoder, its layer stream and the decoder:
worked values, the NumPy reference byte for byte, round trips and the refusals of damaged
streams. Where an input may be read past its end, the table runs each case on ordinary
memory and again against a guard page in a child process (the column `memory`); sizes
beyond the 32-bit limits are called in a child whose address space is capped (guard.py's
`answer`), so that they must be refused before any large allocation. Misaligned inputs
are test_misaligned.py's.
The bands of one channel are in test_lossy_bands.py, hostile layers in
test_lossy_untrusted.py."""
import collections
import lzma
import re
import sys
import types

import numpy as np
import pytest

from zorv_dev import layer_stream
from zorv_dev import reference_codec as ref
import zorv_cpp
from guard import answer, guarded, huge, run_in_child
from helpers import bits, rand, too_few_values

F = np.float32
encode, decode = zorv_cpp.c_encode_lossy, zorv_cpp.c_decode_lossy


def f32_bits(x):
    return int(bits(x)[0])


def make_stream(qbyte, raw_layers, preset=2):
    """A stream by hand: quality byte, then each raw layer compressed with its length."""
    return layer_stream.join(qbyte, [lzma.compress(raw, preset=preset) for raw in raw_layers])


def photo(rng, chans, h, w):
    """Smooth planes with edges and a little noise, in 0..255."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = np.empty((chans, h, w), F)
    for c in range(chans):
        p = 128 + 60 * np.sin(x / (7 + 3 * c)) * np.cos(y / 11) + 40 * ((x + 2 * y) % 37 < 18)
        out[c] = np.clip(p + rng.normal(0, 4, (h, w)), 0, 255)
    return out


# ---- quantisation steps and the quality byte ----

@pytest.mark.parametrize("quality, bit10, want", [
    (0, False, (16, 8, 2)),
    (3, False, (11.5, 5.75, 1.4)),
    (5, False, (8.5, 4.25, 1)),
    (9, False, (2.5, 1.25, 0.19999993)),
    (10, False, (1, 1, 0)),
    (15, False, (1, 1, 0)),
    (16, False, (1, 1, 0)),
    (0, True, (64, 32, 8)),
    (3, True, (59.5, 29.75, 7.4)),
    (9, True, (50.5, 25.25, 6.2)),
    (15, True, (41.5, 20.75, 5)),
    (16, True, (40, 20, 4.8)),
])
def test_reference_steps(quality, bit10, want):
    assert [f32_bits(s) for s in ref.steps(quality, bit10)] == [f32_bits(v) for v in want]


def test_worked_threshold_bits():
    assert f32_bits(ref.steps(9, False)[2]) == 0x3E4CCCC8
    assert f32_bits(ref.steps(3, False)[2]) == f32_bits(1.39999998)


@pytest.mark.parametrize("quality", [0, 3, 5, 9, 10, 15])
@pytest.mark.parametrize("bit10", [False, True])
def test_stream_matches_reference_byte_for_byte(quality, bit10, rng):
    planes = photo(rng, 2, 32, 48)
    planes[0, :4] *= 3  # some values past 255
    meta = {"bit10": None} if bit10 else {}
    assert encode(planes, 2, quality, "", meta) == ref.encode(planes, 2, quality, "", meta)


MEMORY = ["plain", "guarded"]


def placed(memory, x):
    """x on ordinary memory, or a read-only copy that ends right before a PROT_NONE page."""
    return x if memory == "plain" else guarded(x, readonly=True)


def call(memory, fn, *args):
    """fn(*args), in a forked child for guarded inputs: a read past one crashes the child only."""
    return fn(*args) if memory == "plain" else run_in_child(fn, *args)


@pytest.mark.parametrize("memory", MEMORY)
@pytest.mark.parametrize("shape, chans", [((1, 16, 16), 1), ((3, 16, 16), 3), ((2, 16, 32), 1), ((4, 16, 16), 2),
                                          ((1, 5, 7), 1), ((1, 1, 1), 1), ((1, 0, 16), 1), ((0, 16, 16), 0)])
def test_stream_of_any_plane_size_matches_reference(shape, chans, memory, rng):
    planes = rng.uniform(-10, 300, shape).astype(F)
    want = ref.encode(planes, chans, 5, "", {})
    assert call(memory, encode, placed(memory, planes), chans, 5, "", {}) == want


@pytest.mark.parametrize("quality, byte", [(0, 0x09), (3, 0x39), (15, 0xF9)])
def test_quality_byte(quality, byte):
    assert encode(np.zeros((1, 16, 16), F), 1, quality, "", {})[0] == byte


# Four bits of the quality reach the stream: any other quality would be recorded
# as another one, while the encoder quantised with its own steps.
@pytest.mark.parametrize("quality", [16, 17, 40, -1, -3, 2**31 - 1, -(2**31)])
def test_quality_outside_0_to_15_is_refused(quality):
    with pytest.raises(ValueError) as e:
        encode(np.zeros((1, 16, 16), F), 1, quality, "", {})
    assert str(e.value) == f"c_encode_lossy: quality is {quality}; it must be in 0..15"


@pytest.mark.parametrize("args, msg", [
    ((np.zeros((16, 16), F), 1), "array has incorrect number of dimensions: 2; expected 3"),
    ((np.zeros((2, 16, 16), F), 3), "c_encode_lossy: chans is 3, but the input holds only 2 planes"),
    ((np.broadcast_to(F(0), (1, 2**31, 0)), 1),
     "c_encode_lossy: planes of 2147483648x0 samples are too large: the height and the width must be below 2^31"),
    ((np.zeros((1, 16, 16), F), 1), "c_encode_lossy: quality is 16; it must be in 0..15"),
    ((np.zeros((1, 16, 16), F), 0), "c_encode_lossy: quality is 16; it must be in 0..15"),
    ((np.zeros((1, 16, 16), F), -1), "c_encode_lossy: quality is 16; it must be in 0..15"),
])
def test_quality_is_checked_after_the_other_arguments_and_before_any_work(args, msg, monkeypatch):
    def compress(data, preset):
        raise Boom("compress was called")
    monkeypatch.setitem(sys.modules, "lzma", fake_lzma(compress=compress))
    with pytest.raises(ValueError) as e:
        encode(*args, 16, "", {})
    assert str(e.value) == msg


def raw_layers(stream):
    return [lzma.decompress(z) for z in ref.split(stream)]


def test_worked_4x4_layers():
    plane = np.arange(10, 170, 10, dtype=F).reshape(1, 4, 4)
    assert raw_layers(encode(plane, 1, 0, "", {})) == [
        bytes.fromhex("5500"), bytes.fromhex("fffffbff0000"), bytes(8) + b"\xff" * 8 + bytes(8)]


def test_layer_sizes_of_three_16x16_planes(rng):
    assert [len(r) for r in raw_layers(encode(photo(rng, 3, 16, 16), 3, 5, "", {}))] == [96, 288, 1152]


@pytest.mark.parametrize("chans", [0, -1, -(2**31)])
def test_no_channel_gives_three_compressed_empty_layers(chans):
    want = layer_stream.join(0x59, [lzma.compress(b"", preset=2)] * 3)
    assert encode(np.zeros((2, 16, 16), F), chans, 5, "", {}) == want


def test_planes_beyond_chans_are_ignored(rng):
    planes = photo(rng, 4, 16, 32)
    assert encode(planes, 3, 4, "", {}) == encode(planes[:3].copy(), 3, 4, "", {})


@pytest.mark.parametrize("preset, level", [("Extreme", 9), ("extreme", 2), ("", 2), ("EXTREME", 2),
                                           ("Extreme ", 2), ("fast", 2)])
def test_preset(preset, level, rng):
    planes = photo(rng, 1, 32, 32)
    stream = encode(planes, 1, 2, preset, {})
    assert ref.split(stream) == [lzma.compress(r, preset=level) for r in ref.layers(planes, 1, 2, {})]


@pytest.mark.parametrize("meta, bit10", [
    ({}, False), ({"bit10": True}, True), ({"bit10": False}, True), ({"bit10": 0, "x": 1}, True),
    ({"bit": 1, "bit10 ": 1}, False), (collections.OrderedDict(bit10=None), True),
])
def test_only_the_presence_of_bit10_matters(meta, bit10, rng):
    planes = photo(rng, 1, 16, 16)
    want = ref.encode(planes, 1, 2, "", {"bit10": 1} if bit10 else {})
    assert encode(planes, 1, 2, "", meta) == want
    assert np.array_equal(decode(want, 16, 16, 1, meta), ref.decode(want, 16, 16, 1, {"bit10": 1} if bit10 else {}))


@pytest.mark.parametrize("fn, args", [
    (encode, (np.zeros((1, 16, 16), F), 1, 0, "", types.MappingProxyType({}))),
    (decode, (b"\x09", 16, 16, 1, types.MappingProxyType({}))),
    (encode, (np.zeros((1, 16, 16), F), 1.0, 0, "", {})),
    (decode, (bytearray(b"\x09"), 16, 16, 1, {})),
    (decode, (b"\x09", 16, 16, 2**31, {})),
])
def test_arguments_of_the_wrong_kind(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


@pytest.mark.parametrize("shape, ndim", [((16, 16), 2), ((1, 1, 16, 16), 4), ((16,), 1)])
def test_encoder_dimension_error(shape, ndim):
    with pytest.raises(ValueError, match=re.escape(f"array has incorrect number of dimensions: {ndim}; expected 3")):
        encode(np.zeros(shape, F), 1, 0, "", {})


@pytest.mark.parametrize("memory", MEMORY)
@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
def test_encoder_refuses_more_channels_than_planes(memory, strided):
    """Before it reads a plane: against a guard page a read of the missing one would crash."""
    planes = placed(memory, np.zeros((2, 16, 31 if strided else 16), F))
    with pytest.raises(ValueError) as e:
        call(memory, encode, planes[..., ::2] if strided else planes, 3, 0, "", {})
    assert str(e.value) == "c_encode_lossy: chans is 3, but the input holds only 2 planes"


@pytest.mark.parametrize("shape", [(1, 2**31, 0), (1, 2**31, 2), (1, 2, 2**31), (3, 2**32, 3)])
def test_encoder_refuses_sides_of_2_31(shape):
    """In a capped child: refused before any copy or working plane is made."""
    _, h, w = shape
    assert answer(encode, huge(shape, F), 1, 5, "", {}) == (
        "ValueError", f"c_encode_lossy: planes of {h}x{w} samples are too large: "
                      "the height and the width must be below 2^31")


def strided_inputs(base):
    """Views of 4 planes of 40x48 that are not C-contiguous; the last element of base
    is the last sample of several of them."""
    return [
        base[::2],                                   # planes apart, each contiguous
        base[::-1],                                  # negative plane stride
        base[:, ::2, :],                             # rows apart
        base[:, :, ::-1],                            # samples reversed
        base.transpose(0, 2, 1),                     # Fortran-ordered planes
        np.broadcast_to(base[:1], (3, 40, 48)),      # zero plane stride, read-only
        np.broadcast_to(base[0, :1], (2, 16, 48)),   # zero row stride
    ]


@pytest.mark.parametrize("memory", MEMORY)
def test_strided_input_equals_contiguous_copy(rng, memory):
    views = strided_inputs(placed(memory, photo(rng, 4, 40, 48)))
    wants = [encode(np.ascontiguousarray(v), 2, 3, "", {}) for v in views]
    assert call(memory, lambda vs: [encode(v, 2, 3, "", {}) for v in vs], views) == wants


def test_float64_and_list_input_are_converted(rng):
    planes = photo(rng, 1, 16, 16).astype(np.float64) + 0.1
    want = encode(planes.astype(F), 1, 3, "", {})
    assert encode(planes, 1, 3, "", {}) == want
    assert encode(planes.tolist(), 1, 3, "", {}) == want


def test_input_is_not_modified(rng):
    planes = photo(rng, 2, 16, 16)
    keep = planes.copy()
    encode(planes, 2, 0, "", {})
    assert np.array_equal(planes.view(np.uint32), keep.view(np.uint32))


def test_special_values_match_reference(rng):
    planes = (rng.standard_normal((2, 32, 32)) * 10.0 ** rng.integers(0, 8, (2, 32, 32))).astype(F)
    planes[rng.random(planes.shape) < 0.03] = np.nan
    planes[rng.random(planes.shape) < 0.03] = -np.inf
    for q in (0, 7, 12):
        assert encode(planes, 2, q, "", {}) == ref.encode(planes, 2, q, "", {})


def fake_lzma(**attrs):
    m = types.ModuleType("lzma")
    for k, v in attrs.items():
        setattr(m, k, v)
    return m


class Boom(Exception):
    pass


def test_encoder_passes_lzma_errors_through(monkeypatch):
    def compress(data, preset):
        raise Boom(f"compress {len(data)} {preset}")
    monkeypatch.setitem(sys.modules, "lzma", fake_lzma(compress=compress))
    with pytest.raises(Boom, match=r"^compress 2 9$"):
        encode(np.zeros((1, 4, 4), F), 1, 0, "Extreme", {})


def test_encoder_calls_compress_once_per_layer_in_order(monkeypatch):
    calls = []

    def compress(data, preset):
        calls.append((data, preset))
        return b"z" * len(calls)
    monkeypatch.setitem(sys.modules, "lzma", fake_lzma(compress=compress))
    plane = np.arange(10, 170, 10, dtype=F).reshape(1, 4, 4)
    out = encode(plane, 1, 0, "", {})
    assert calls == [(bytes.fromhex("5500"), 2), (bytes.fromhex("fffffbff0000"), 2),
                     (bytes(8) + b"\xff" * 8 + bytes(8), 2)]
    assert all(type(d) is bytes for d, _ in calls)
    assert out == b"\x09" + b"\x01\0\0\0z" + b"\x02\0\0\0zz" + b"\x03\0\0\0zzz"


# ---- the decoder ----

@pytest.mark.parametrize("value, want", [(100, 100), (300, 255), (-5, 0), (0, 0), (255, 255), (17.25, 17)])
@pytest.mark.parametrize("quality", [0, 6, 15])
def test_constant_planes(value, want, quality):
    stream = encode(np.full((1, 16, 16), value, F), 1, quality, "", {})
    out = decode(stream, 16, 16, 1, {})
    assert out.dtype == np.uint8 and out.shape == (16, 16, 1) and out.flags.c_contiguous
    assert (out == want).all()


@pytest.mark.parametrize("h, w, chans", [(20, 30, 1), (16, 16, 3), (1, 1, 2), (17, 33, 4), (64, 48, 3),
                                         (5, 100, 1)])
@pytest.mark.parametrize("quality", [0, 4, 11])
def test_decode_matches_reference(h, w, chans, quality, rng):
    H, W = (h + 15) // 16 * 16, (w + 15) // 16 * 16
    stream = encode(photo(rng, chans, H, W), chans, quality, "", {})
    got = decode(stream, w, h, chans, {})
    assert got.shape == (h, w, chans)
    assert np.array_equal(got, ref.decode(stream, w, h, chans, {}))


def test_geometry_of_20x30(rng):
    stream = encode(photo(rng, 1, 32, 32), 1, 3, "", {})
    assert [len(r) // 2 for r in raw_layers(stream)] == [64, 192, 768]
    full = decode(stream, 32, 32, 1, {})
    assert np.array_equal(decode(stream, 30, 20, 1, {}), full[:20, :30])


@pytest.mark.parametrize("first", [0x39, 0xF0, 0x3F, 0x00, 0x99])
@pytest.mark.parametrize("bit10", [False, True])
def test_quality_comes_from_the_high_four_bits(first, bit10, rng):
    meta = {"bit10": 1} if bit10 else {}
    stream = bytes([first]) + encode(photo(rng, 2, 16, 32), 2, 0, "", meta)[1:]
    got = decode(stream, 32, 16, 2, meta)
    assert np.array_equal(got, ref.decode(stream, 32, 16, 2, meta))
    assert np.array_equal(got, decode(bytes([first & 0xF0]) + stream[1:], 32, 16, 2, meta))


def test_surplus_values_and_trailing_bytes_are_ignored(rng):
    stream = encode(photo(rng, 2, 32, 32), 2, 5, "", {})
    want = decode(stream, 32, 32, 2, {})
    assert np.array_equal(decode(stream + b"trailing", 32, 32, 2, {}), want)
    assert np.array_equal(decode(stream, 32, 32, 1, {}), want[:, :, :1])
    assert np.array_equal(decode(stream, 16, 16, 2, {}), ref.decode(stream, 16, 16, 2, {}))  # another layout
    longer = make_stream(stream[0], [r + b"\x01\x02\x03" for r in raw_layers(stream)])
    assert np.array_equal(decode(longer, 32, 32, 2, {}), want)


def one_channel_layers(l2_hl=0, ll=0, quality_byte=0x39):
    """Layers of one 16x16 channel whose only non-zero values sit at band position (0, 0)."""
    l0 = np.zeros(16, "<i2")
    l1 = np.zeros(48, "<i2")
    l0[0], l1[0] = ll, l2_hl
    return make_stream(quality_byte, [l0.tobytes(), l1.tobytes(), np.zeros(192, "<i2").tobytes()])


@pytest.mark.parametrize("ll, k, sample, want", [
    (244, 2, 255.5, 255), (249, 1, 254.75, 254), (-12, 2, -0.5, 0), (-6, 1, -0.25, 0), (-5, 1, 0.75, 0),
    (94, 1, 99.75, 99), (250, 1, 255.75, 255), (256, 0, 256, 255), (255, 0, 255, 255),
])
def test_clamp_and_truncation(ll, k, sample, want):
    # Quality 3: q2 = 5.75; the top-left 4x4 block of the plane is ll + 5.75 k (the left half of
    # the level-2 block) and ll - 5.75 k right of it.
    stream = one_channel_layers(l2_hl=k, ll=ll)
    out = decode(stream, 16, 16, 1, {})
    assert np.float32(ll) + np.float32(k) * np.float32(5.75) == np.float32(sample)
    assert (out[:4, :2, 0] == want).all()
    assert np.array_equal(out, ref.decode(stream, 16, 16, 1, {}))


def test_extreme_band_values_match_reference(rng):
    vals = [rng.integers(-32768, 32768, n).astype("<i2") for n in (2 * 16, 2 * 48, 2 * 192)]
    for q in (0x09, 0x59, 0xF9):
        stream = make_stream(q, [v.tobytes() for v in vals])
        for meta in ({}, {"bit10": 1}):
            assert np.array_equal(decode(stream, 16, 16, 2, meta), ref.decode(stream, 16, 16, 2, meta))


# Level-2 LL values at and around the ends of 0..255; the detail values mostly 0, else -1, 1
# or extreme. At quality 15 (q1 = q2 = 1) the samples are integers: exactly -1, 0, 255, 256, ...
CLAMP_EDGES = np.array([-32768, -300, -257, -256, -2, -1, 0, 1, 2, 127, 128, 253, 254, 255, 256, 257, 300, 32767])


@pytest.mark.parametrize("chans", [1, 2, 3, 4, 5])
def test_clamp_at_every_width_matches_reference(chans, rng):
    # Widths 1 to 40 put columns on the decoder's vector blocks and on their scalar tails of
    # every length (16x16 images have no tail).
    details = np.array([-1, 0, 0, 0, 0, 0, 1, -32768, 32767])
    for w in range(1, 41):
        need = layer_stream.layer_values(layer_stream.image_bands(5, w), chans)
        vals = [rng.choice(CLAMP_EDGES, need[0])] + [rng.choice(details, n) for n in need[1:]]
        stream = make_stream(0xF9, [v.astype("<i2").tobytes() for v in vals])
        assert np.array_equal(decode(stream, w, 5, chans, {}), ref.decode(stream, w, 5, chans, {})), w


@pytest.mark.parametrize("h, w, chans", [(16, 16, 0), (0, 16, 1), (16, 0, 3), (0, 0, 0), (2**31 - 1, 0, 1),
                                         (0, 2**31 - 1, 2**31 - 1)])
def test_empty_results(h, w, chans):
    out = decode(encode(np.zeros((1, 16, 16), F), 1, 0, "", {}), w, h, chans, {})
    assert out.shape == (h, w, chans) and out.dtype == np.uint8


def test_layers_are_decompressed_even_without_channels():
    stream = bytearray(encode(np.zeros((1, 16, 16), F), 1, 0, "", {}))
    stream[-3] ^= 0xFF  # damage the last layer
    with pytest.raises(lzma.LZMAError):
        decode(bytes(stream), 16, 16, 0, {})


@pytest.mark.parametrize("w, h, chans", [(-1, 16, 1), (16, -1, 1), (16, 16, -1), (-(2**31), -5, -7)])
def test_negative_sizes_fail_as_numpy_fails_them(w, h, chans):
    stream = encode(np.zeros((1, 16, 16), F), 1, 0, "", {})
    with pytest.raises(ValueError) as want:
        np.empty((h, w, chans), np.uint8)
    with pytest.raises(ValueError) as e:
        decode(stream, w, h, chans, {})
    assert str(e.value) == str(want.value)
    damaged = bytearray(stream)
    damaged[-3] ^= 0xFF
    with pytest.raises(lzma.LZMAError):  # after the three layers, not before
        decode(bytes(damaged), w, h, chans, {})


class CountingDecompressor:
    """lzma's decompressor, recording the input of every instance, that raises
    Boom in the instance numbered `fail` (counting from 0)."""
    made = []

    def __init__(self, fail):
        self.fail, self.seen, self.real = fail, bytearray(), lzma.LZMADecompressor()
        self.index = len(self.made)
        self.made.append(self)

    def decompress(self, data, max_length=-1):
        self.seen += data
        if self.index == self.fail:
            raise Boom(f"stream {self.index}")
        return self.real.decompress(data, max_length)

    def __getattr__(self, name):  # eof, needs_input, unused_data
        return getattr(self.real, name)


@pytest.mark.parametrize("two_streams", [False, True])
def test_decoder_passes_lzma_errors_through_and_stops_at_the_failing_layer(two_streams, monkeypatch):
    # Layer 0 of one stream: the second decompressor reads layer 1. Of two
    # streams: it reads the rest of layer 0, and an error other than LZMAError
    # there is not taken for data after the layer's streams.
    stream = encode(np.zeros((1, 16, 16), F), 1, 0, "", {})
    z = ref.split(stream)
    if two_streams:
        stream = make_stream(stream[0], [bytes(16), bytes(96), bytes(384)])
        z = ref.split(stream)
        z[0] = z[0] + lzma.compress(bytes(16))
        stream = layer_stream.join(stream[0], z)
    CountingDecompressor.made = []
    monkeypatch.setitem(sys.modules, "lzma", fake_lzma(LZMADecompressor=lambda: CountingDecompressor(1),
                                                       LZMAError=lzma.LZMAError))
    with pytest.raises(Boom, match="^stream 1$"):
        decode(stream, 16, 16, 1, {})
    made = CountingDecompressor.made
    assert len(made) == 2
    assert bytes(made[0].seen) == z[0][:len(made[0].seen)]
    rest = z[0][len(made[0].seen) - len(made[0].unused_data):] if two_streams else z[1]
    assert bytes(made[1].seen) == rest[:len(made[1].seen)] and made[1].seen


def test_decoder_passes_unrecognised_data_errors_through():
    with pytest.raises(lzma.LZMAError):
        decode(b"\x09\x03\0\0\0abc", 16, 16, 1, {})


def expected_refusal(stream):
    """The message for a stream that ends early, found by walking its prefixes."""
    if not stream:
        return "c_decode_lossy: the stream is empty"
    for k, at, n in layer_stream.prefixes(stream):
        left = len(stream) - at
        if n is None:
            return f"c_decode_lossy: the stream ends inside the length of layer {k}: {left} of its 4 bytes remain"
        if n > left - 4:
            return f"c_decode_lossy: layer {k} is {n} bytes long, but only {left - 4} bytes remain in the stream"
    return None


def test_every_truncation_of_a_stream_is_refused(rng):
    stream = encode(photo(rng, 1, 16, 16), 1, 5, "", {})
    for k in range(len(stream)):
        msg = expected_refusal(stream[:k])
        assert msg is not None
        with pytest.raises(ValueError) as e:
            decode(stream[:k], 16, 16, 1, {})
        assert str(e.value) == msg, k
    assert expected_refusal(stream) is None


@pytest.mark.parametrize("stream, error, msg", [
    (b"", ValueError, "c_decode_lossy: the stream is empty"),
    (b"\x09", ValueError, "c_decode_lossy: the stream ends inside the length of layer 0: 0 of its 4 bytes remain"),
    (b"\x39\x00", ValueError,
     "c_decode_lossy: the stream ends inside the length of layer 0: 1 of its 4 bytes remain"),
    (b"\x09\x88\x13\0\0" + bytes(120), ValueError,
     "c_decode_lossy: layer 0 is 5000 bytes long, but only 120 bytes remain in the stream"),
    (b"\x39\x05\x00\x00\x00abcd", ValueError,
     "c_decode_lossy: layer 0 is 5 bytes long, but only 4 bytes remain in the stream"),
    (b"\x09\xff\xff\xff\xff", ValueError,
     "c_decode_lossy: layer 0 is 4294967295 bytes long, but only 0 bytes remain in the stream"),
    # three empty layers: each handed to lzma, which finds no stream in them
    (b"\x39" + bytes(12), lzma.LZMAError, "Compressed data ended before the end-of-stream marker was reached"),
])
def test_short_streams(stream, error, msg):
    with pytest.raises(error) as e:
        decode(stream, 16, 16, 1, {})
    assert type(e.value) is error and str(e.value) == msg


@pytest.mark.parametrize("sizes, h, w, chans, msg", [
    ((64, 192, 700), 20, 30, 1, "layer 2 holds 700 values, but 1 channel of 20x30 needs 768"),
    ((63, 192, 768), 20, 30, 1, "layer 0 holds 63 values, but 1 channel of 20x30 needs 64"),
    ((64, 191, 768), 20, 30, 1, "layer 1 holds 191 values, but 1 channel of 20x30 needs 192"),
    ((48, 144, 575), 16, 16, 3, "layer 2 holds 575 values, but 3 channels of 16x16 need 576"),
    ((48, 0, 0), 16, 16, 3, "layer 1 holds 0 values, but 3 channels of 16x16 need 144"),
])
def test_layers_with_too_few_values(sizes, h, w, chans, msg):
    stream = make_stream(0x09, [bytes(2 * n) for n in sizes])
    with pytest.raises(ValueError) as e:
        decode(stream, w, h, chans, {})
    assert str(e.value) == "c_decode_lossy: " + msg


NEEDED_BYTES = (32, 96, 384)  # one 16x16 channel: 16, 48 and 192 int16 values


@pytest.mark.parametrize("k", [0, 1, 2])
@pytest.mark.parametrize("delta", [0, 1, 2, 3, -1, -2])
def test_layer_ends_an_odd_last_byte_belongs_to_no_value(rng, k, delta):
    """Layer k with delta bytes more (or fewer) than one 16x16 channel reads: surplus
    bytes, even an odd one, are ignored; one byte short of the last value is refused
    (under the sanitizers a read of that missing byte would be reported)."""
    layers = [rand(rng, n, np.uint8).tobytes() for n in NEEDED_BYTES]
    exact = make_stream(0x39, layers, preset=0)
    layers[k] = layers[k][:NEEDED_BYTES[k] + delta] if delta < 0 else layers[k] + rand(rng, delta, np.uint8).tobytes()
    stream = make_stream(0x39, layers, preset=0)
    if delta >= 0:
        got = decode(stream, 16, 16, 1, {})
        assert np.array_equal(got, decode(exact, 16, 16, 1, {}))
        assert np.array_equal(got, ref.decode(exact, 16, 16, 1, {}))
        return
    with pytest.raises(ValueError) as e:
        decode(stream, 16, 16, 1, {})
    need = NEEDED_BYTES[k] // 2
    assert str(e.value) == too_few_values(k, need - 1, need, 16, 16, 1)


PADDED = "; were the planes padded to multiples of 16 before encoding?"
INTERLEAVED = "; was an interleaved (h, w, channels) image encoded instead of planes (channels, H, W)?"


def layer_counts(H, W, chans):
    """Values per layer that the encoder writes for chans planes of H x W."""
    return tuple(layer_stream.layer_values(layer_stream.plane_bands(H, W), chans))


def short_layer(counts, w, h, chans):
    """The decoder's message up to any hint, or None when every layer holds what the request reads."""
    for k, (have, need) in enumerate(zip(counts, layer_stream.layer_values(layer_stream.image_bands(h, w), chans))):
        if have < need:
            return too_few_values(k, have, need, h, w, chans)
    return None


def hint(counts, w, h, chans):
    """The hint for layer counts that fall short: the counts of planes of the image not padded to
    multiples of 16 (or padded short of them), else of an interleaved (rows, W, chans) image
    passed as planes, else none."""
    ph, pw = (h + 15) // 16 * 16, (w + 15) // 16 * 16
    if counts in {layer_counts(H, W, chans) for H in range(h, ph + 1) for W in range(w, pw + 1)}:
        return PADDED
    if counts in {layer_counts(W, chans, chans) for W in range(w, pw + 1)}:
        return INTERLEAVED
    return ""


@pytest.mark.parametrize("shape, w, h, chans, msg", [
    ((1, 30, 30), 30, 30, 1, "layer 0 holds 49 values, but 1 channel of 30x30 needs 64" + PADDED),
    ((3, 20, 30), 30, 20, 3, "layer 0 holds 105 values, but 3 channels of 20x30 need 192" + PADDED),
    ((1, 32, 30), 30, 20, 1, "layer 0 holds 56 values, but 1 channel of 20x30 needs 64" + PADDED),  # rows only
    ((1, 24, 32), 30, 20, 1, "layer 0 holds 48 values, but 1 channel of 20x30 needs 64" + PADDED),  # to 8
    ((1, 32, 32), 30, 33, 1, "layer 0 holds 64 values, but 1 channel of 33x30 needs 96" + PADDED),  # 33x32 alike
    ((30, 40, 3), 40, 30, 3, "layer 0 holds 0 values, but 3 channels of 30x40 need 288" + INTERLEAVED),
    ((32, 48, 3), 40, 30, 3, "layer 0 holds 0 values, but 3 channels of 30x40 need 288" + INTERLEAVED),
    ((30, 40, 4), 40, 30, 4, "layer 0 holds 40 values, but 4 channels of 30x40 need 384" + INTERLEAVED),
    ((30, 40, 1), 40, 30, 1, "layer 0 holds 0 values, but 1 channel of 30x40 needs 96" + INTERLEAVED),
    ((2, 2, 5), 5, 2, 2, "layer 0 holds 0 values, but 2 channels of 2x5 need 32" + PADDED),  # both fit
    # No hint: a size or a channel count other than the encoded one.
    ((3, 32, 32), 64, 64, 3, "layer 0 holds 192 values, but 3 channels of 64x64 need 768"),
    ((1, 30, 30), 64, 64, 1, "layer 0 holds 49 values, but 1 channel of 64x64 needs 256"),
    ((1, 32, 32), 32, 32, 3, "layer 0 holds 64 values, but 3 channels of 32x32 need 192"),
    ((1, 30, 30), 30, 30, 2, "layer 0 holds 49 values, but 2 channels of 30x30 need 128"),
])
def test_planes_not_padded_or_interleaved_get_a_hint(shape, w, h, chans, msg):
    stream = encode(np.zeros(shape, F), min(chans, shape[0]), 5, "", {})  # all the planes, up to chans
    with pytest.raises(ValueError) as e:
        decode(stream, w, h, chans, {})
    assert str(e.value) == "c_decode_lossy: " + msg


def test_the_hint_names_exactly_the_counts_of_unpadded_or_interleaved_planes(rng):
    # Planes from a few samples smaller than the image to a few larger than the padded size,
    # and interleaved images as they are and padded: whatever the encoder wrote, the decoder
    # names the hint exactly where the counts are those of such planes.
    seen = collections.Counter()
    for _ in range(120):
        h, w = (int(v) for v in rng.integers(1, 60, 2))
        chans = int(rng.integers(1, 5))
        ph, pw = (h + 15) // 16 * 16, (w + 15) // 16 * 16
        if rng.random() < 0.7:
            H, W = (int(rng.integers(max(n - 4, 1), p + 5)) for n, p in ((h, ph), (w, pw)))
            shape = (chans, H, W)
        else:
            H, W = int(rng.integers(w, pw + 1)), chans  # (rows, W, chans) read as planes of W x chans
            shape = (int(rng.choice([h, ph])) if h >= chans else chans, H, W)
        stream = encode(np.zeros(shape, F), chans, int(rng.integers(16)), "", {})
        counts = tuple(len(r) // 2 for r in raw_layers(stream))
        assert counts == layer_counts(H, W, chans)
        want = short_layer(counts, w, h, chans)
        if want is None:
            assert decode(stream, w, h, chans, {}).shape == (h, w, chans)
            seen["decoded"] += 1
            continue
        with pytest.raises(ValueError) as e:
            decode(stream, w, h, chans, {})
        assert str(e.value) == want + hint(counts, w, h, chans), (shape, w, h, chans)
        seen[hint(counts, w, h, chans)] += 1
    assert set(seen) == {"decoded", PADDED, INTERLEAVED, ""}


@pytest.mark.parametrize("w, h, chans", [
    (32, 16, 1), (16, 32, 1), (16, 16, 2), (17, 16, 1),
    (2**30, 16, 1), (16, 2**30, 1), (2**31 - 1, 16, 1), (16, 2**31 - 1, 1), (2**31 - 1, 2**31 - 1, 1),
    (2**31 - 1, 2**31 - 1, 3), (2**31 - 1, 2**31 - 1, 2**31 - 1), (16, 16, 2**31 - 1), (2**30, 2**30, 3),
    (46341, 46341, 3),
])
def test_sizes_beyond_the_stream_are_refused_before_any_allocation(w, h, chans):
    """In a capped child (guard.py's answer): an allocation for the request before the
    layers are found too short fails there, or shows in the traced peak."""
    stream = encode(np.zeros((1, 16, 16), F), 1, 0, "", {})
    need = ((h + 15) // 16 * 4) * ((w + 15) // 16 * 4) * chans
    msg = too_few_values(0, 16, need, h, w, chans) + hint((16, 48, 192), w, h, chans)
    assert answer(decode, stream, w, h, chans, {}) == ("ValueError", msg)


# ---- round trips ----

@pytest.mark.parametrize("quality, tolerance", [(0, 40), (5, 25), (10, 6), (15, 6)])
def test_round_trip_error_shrinks_with_quality(quality, tolerance, rng):
    planes = photo(rng, 3, 48, 64)
    out = decode(encode(planes, 3, quality, "", {}), 64, 48, 3, {})
    err = np.abs(out.transpose(2, 0, 1).astype(np.float64) - np.clip(planes, 0, 255))
    assert err.mean() < tolerance / 4 and err.max() <= tolerance


def test_round_trip_of_a_cropped_image(rng):
    h, w = 37, 53
    image = rng.integers(0, 256, (3, h, w)).astype(F)
    padded = np.pad(image, ((0, 0), (0, 48 - h), (0, 64 - w)), mode="edge")
    stream = encode(padded, 3, 12, "Extreme", {})
    out = decode(stream, w, h, 3, {})
    assert out.shape == (h, w, 3)
    assert np.array_equal(out, ref.decode(stream, w, h, 3, {}))
    err = np.abs(out.transpose(2, 0, 1) - image)
    assert err.max() <= 3 and err.mean() < 1
