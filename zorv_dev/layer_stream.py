"""The lossy layer stream's layout, in Python: the one model of it that the tests, the
fuzz targets and their seeds, the benchmarks and the batch demo use.

A stream is one quality byte, then three layers, each a 32-bit little-endian byte
count and that many bytes (compressed int16 values). The seven bands of a channel
(the slots of ChannelBands: level-2 LL, HL, LH, HH, level-1 HL, LH, HH) lie in the
layers of LAYER_BANDS, channel after channel: layer 0 holds band 0 of channel 0,
1, ...; layer 1 bands 1, 2, 3 of channel 0, then those of channel 1, ...; layer 2
bands 4, 5, 6 likewise.
"""
LAYER_BANDS = ((0,), (1, 2, 3), (4, 5, 6))


def quality_byte(quality):
    """The first byte: the low four bits of the quality above the constant 9."""
    return ((quality << 4) | 9) & 0xFF


def prefixed(layer):
    """One layer as the stream holds it: its length, then its bytes."""
    return len(layer).to_bytes(4, "little") + layer


def join(first, layers):
    """The stream of a first byte (an int) and the layers' bytes."""
    return bytes([first]) + b"".join(map(prefixed, layers))


def prefixes(stream):
    """(k, at, n) for layer k = 0, 1, 2 in turn: its length prefix starts at byte `at`
    and announces n bytes (None when fewer than four bytes remain there). Stops after
    the first layer whose prefix or announced bytes pass the end of the stream."""
    at = 1
    for k in range(len(LAYER_BANDS)):
        n = int.from_bytes(stream[at:at + 4], "little") if len(stream) - at >= 4 else None
        yield k, at, n
        if n is None or n > len(stream) - at - 4:
            return
        at += 4 + n


def layers(stream):
    """The layers that lie wholly inside the stream, in order: all three, or those
    before the first that does not."""
    return [stream[at + 4:at + 4 + n] for _, at, n in prefixes(stream) if n is not None and n <= len(stream) - at - 4]


def split(stream):
    """The three layers of a well-formed stream (its trailing bytes ignored)."""
    z = layers(stream)
    if len(z) != len(LAYER_BANDS):
        raise ValueError(f"the stream holds {len(z)} whole layers, not {len(LAYER_BANDS)}")
    return z


def plane_bands(H, W):
    """Values of each band that the encoder writes for a plane of H x W: the bands of two
    analysis levels, (H // 4) * (W // 4) and (H // 2) * (W // 2) values (an odd last
    row or column of a level is dropped)."""
    return ((H // 4) * (W // 4),) * 4 + ((H // 2) * (W // 2),) * 3


def image_bands(h, w):
    """Values of each band that the decoder reads for an image of h x w: gh x gw level-2
    and 2gh x 2gw level-1 values, the image rounded up to multiples of 16 and
    quartered, gh = 4 * ceil(h / 16) and gw likewise."""
    g = ((h + 15) // 16 * 4) * ((w + 15) // 16 * 4)
    return (g,) * 4 + (4 * g,) * 3


def layer_values(sizes, chans):
    """Values of each layer for `chans` channels whose bands have `sizes` values."""
    return [chans * sum(sizes[b] for b in bands) for bands in LAYER_BANDS]


def channel_bands(values, sizes, c):
    """The seven bands of channel c (slices of the three layers' sequences of values),
    whose bands have `sizes` values, in slot order."""
    out = []
    for layer, bands in zip(values, LAYER_BANDS):
        at = c * sum(sizes[b] for b in bands)
        for b in bands:
            out.append(layer[at:at + sizes[b]])
            at += sizes[b]
    return out
