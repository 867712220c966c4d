"""Fuzz targets that call zorv_cpp the way a Python caller does.

Each target takes one bytes input, derives the call's arguments from it, makes
the call and checks the outcome: either a correct result or one of the clean
refusals below. Any other exception, or a result of the wrong kind, escapes the
target and counts as a fault. The same functions replay the regression corpus
(tests/test_fuzz_replay.py) against the normal build.

Input layout of `decode`: four control bytes, then the stream.
  byte 0, 1, 2: width, height, channel count (how they map depends on byte 3)
  byte 3: bit 0 puts "bit10" into meta; bits 1-2 pick the size mode:
          0, 1: small sizes (w, h in 0..71, chans in 0..5)
          2:    small sizes that may be negative (w, h in -40..31, chans in -3..2)
          3:    one of w, h, chans from a table of extreme values, the others small
          bit 7 selects raw layers: the rest is not a stream but a quality byte,
          two 16-bit little-endian byte counts n0, n1 and the serialised layers
          (n0 bytes, n1 bytes, the remainder), which are wrapped here into a
          well-formed stream (stored .xz chunks), so that mutations reach the
          values themselves.

Input layout of `lzma_layers`: one control byte, then a layer.
  byte 0: bits 0-1 the layer's place k (0..2), bits 2-4 the request, bit 5
          "bit10", bit 6 builds the layer from a recipe (below), else the rest
          is the layer itself; bit 7 builds it from a recipe whose streams end
          at the decoder's piece ends (the split mode, below).
  recipe: steps of an op byte, a length byte n and, for the ops that take one,
          n bytes of payload: 0 a .xz stream of the payload (check from the op's
          bits 3-4), 1 a legacy .lzma stream of it (bits 3-4: 0 as lzma.compress
          writes it, with an end marker and no size, 1 the same with the size
          recorded, 2 coded literal by literal with the size and no marker, 3
          with neither, which lzma refuses), 2 the payload itself, 3 n zero
          bytes, 4 n empty legacy .lzma streams (18 zero bytes each), 5 cut n
          bytes off the end, 6 flip bit n % 8 of byte n * 97 (mod the length),
          7 a .xz stream of (n % 4 + 1) * 512 KiB of zero bytes.
  split mode: ops 0 and 1 append filler (incompressible bytes) to their payload
          until the stream is at least e + n % 29 - 8 bytes long, e the end of
          input piece (op >> 5) + 1 of the stream (64, 192, ..., 16320 bytes
          from its start: lzma_kinds.piece_ends), so that stream ends fall
          at, before and past every place where the decoder cuts the input.

Input layout of `lossless`: byte 0 the id of the function to call (LOSSLESS
below; a byte that is no id calls nothing), then layout, shape and integer
bytes read in the order of its arguments; the array values come from a
generator seeded by the first 64 bytes.
"""
import functools
import lzma
import os
import struct
import tracemalloc
import zlib

import numpy as np

import zorv_cpp
from zorv_dev import layer_stream, lzma_kinds
from zorv_dev import reference_lossless as ref

# What a caller may see for a stream or request the module cannot serve.
REFUSALS = (ValueError, IndexError, OverflowError, MemoryError, RuntimeError, lzma.LZMAError, EOFError)

EXTREMES = (0, 1, -1, 15, 16, 17, 255, 65535, 65536, 1 << 20, (1 << 24) + 1, (1 << 30),
            2**31 - 16, 2**31 - 15, 2**31 - 1, -(2**31), -(2**31) + 1, -16, -17, -31, -32, -65536)


def check_module():
    """Refuses to fuzz anything but the sanitized build named by ZORV_FUZZ_MODULE_DIR."""
    want = os.environ.get("ZORV_FUZZ_MODULE_DIR")
    if want and os.path.dirname(os.path.realpath(zorv_cpp.__file__)) != os.path.realpath(want):
        raise ImportError(f"fuzzing {zorv_cpp.__file__}, expected the build in {want}")


def _refused(e):
    # pybind11's text for a native exception that is not a standard one: never expected.
    if isinstance(e, RuntimeError) and str(e) == "Caught an unknown exception!":
        raise AssertionError("an unknown native exception escaped") from e
    return True


def decode_args(data):
    """(stream, w, h, chans, meta) for one input, or None when it is too short."""
    if len(data) < 4:
        return None
    b0, b1, b2, ctl = data[0], data[1], data[2], data[3]
    meta = {"bit10": None} if ctl & 1 else {}
    mode = (ctl >> 1) & 3
    if mode < 2:
        w, h, chans = b0 % 72, b1 % 72, b2 % 6
    elif mode == 2:
        w, h, chans = b0 % 72 - 40, b1 % 72 - 40, b2 % 6 - 3
    else:
        sizes = [b0 % 40, b1 % 40, 1 + b2 % 4]
        which = ((ctl >> 3) & 15) % 3
        sizes[which] = EXTREMES[(b0 + b1 + b2) % len(EXTREMES)] if which else EXTREMES[b0 % len(EXTREMES)]
        w, h, chans = sizes
    stream = data[4:]
    if ctl & 0x80:
        stream = raw_layers_stream(stream)
    return stream, w, h, chans, meta


def _varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def xz_stored(data):
    """A complete .xz stream that holds `data` in uncompressed LZMA2 chunks,
    without an integrity check: what lzma.compress would give, without the cost
    of an encoder for every input."""
    crc = lambda b: zlib.crc32(b).to_bytes(4, "little")  # noqa: E731
    flags = b"\x00\x00"  # check type none
    header = b"\xfd7zXZ\x00" + flags + crc(flags)
    bh = b"\x02\x00\x21\x01\x00\x00\x00\x00"  # 12-byte header, one filter: LZMA2, 4 KiB dictionary
    block_header = bh + crc(bh)
    chunks = bytearray()
    for i in range(0, len(data), 65536):
        part = data[i:i + 65536]
        chunks += (b"\x01" if i == 0 else b"\x02") + (len(part) - 1).to_bytes(2, "big") + part
    chunks += b"\x00"
    unpadded = len(block_header) + len(chunks)
    block = block_header + chunks + bytes(-len(chunks) % 4)
    index = b"\x00" + _varint(1) + _varint(unpadded) + _varint(len(data))
    index += bytes(-len(index) % 4)
    index += crc(index)
    tail = (len(index) // 4 - 1).to_bytes(4, "little") + flags
    return header + block + index + crc(tail) + tail + b"YZ"


def raw_layers_stream(body):
    """The stream of the raw-layers input layout (see the module docstring)."""
    head = (body[:5] + bytes(5))[:5]
    n0, n1 = int.from_bytes(head[1:3], "little"), int.from_bytes(head[3:5], "little")
    rest = body[5:]
    return layer_stream.join(head[0], [xz_stored(x) for x in (rest[:n0], rest[n0:n0 + n1], rest[n0 + n1:])])


# Layers that decompress to more than this are not passed to the module: it
# holds only what the request reads, but the time is lzma's (a decompression
# bomb, which callers bound themselves), and one such input would stall the run.
BOMB_BYTES = 64 << 20


def _decompressed_size(data):
    """len(lzma.decompress(data)), raising as it raises, or None above BOMB_BYTES.
    The same loop as lzma.decompress: concatenated streams, and trailing data
    that is not a stream ignored after the first."""
    total, first = 0, True
    while True:
        d = lzma.LZMADecompressor()
        try:
            out = d.decompress(data, max_length=BOMB_BYTES + 1 - total)
        except lzma.LZMAError:
            if first:
                raise
            return total
        total += len(out)
        if total > BOMB_BYTES or (not d.eof and not d.needs_input):
            return None
        if not d.eof:
            raise lzma.LZMAError("Compressed data ended before the end-of-stream marker was reached")
        data, first = d.unused_data, False
        if not data:
            return total


def decodable(stream, w, h, chans):
    """Whether the decoder must accept the request, worked out independently:
    a quality byte, three length-prefixed layers inside the stream that lzma
    decompresses, sizes that are not negative, and in every layer at least the
    values chans channels of h x w need. None when a layer is a bomb."""
    counts = []
    for layer in layer_stream.layers(stream):
        try:
            m = _decompressed_size(layer)
        except (lzma.LZMAError, EOFError, MemoryError):
            break
        if m is None:
            return None
        counts.append(m // 2)
    if len(counts) < 3 or min(w, h, chans) < 0:
        return False
    need = layer_stream.layer_values(layer_stream.image_bands(h, w), chans)
    return all(have >= n for have, n in zip(counts, need))


def decode(data):
    args = decode_args(data)
    if args is None:
        return
    stream, w, h, chans, meta = args
    must = decodable(stream, w, h, chans)
    if must is None:
        return
    try:
        out = zorv_cpp.c_decode_lossy(stream, w, h, chans, meta)
    except REFUSALS as e:
        _refused(e)
        # Only an allocation may fail a request that is otherwise sound.
        if must and not isinstance(e, MemoryError):
            raise AssertionError(f"a decodable request ({w}, {h}, {chans}) was refused") from e
        return
    if not must:
        raise AssertionError(f"a request that cannot be decoded ({w}, {h}, {chans}) returned a result")
    if not (isinstance(out, np.ndarray) and out.dtype == np.uint8 and out.shape == (h, w, chans)
            and out.flags.c_contiguous and out.flags.owndata):
        raise AssertionError(f"wrong result for ({w}, {h}, {chans}): {type(out)} "
                             f"{getattr(out, 'dtype', None)} {getattr(out, 'shape', None)}")


@functools.lru_cache(maxsize=64)
def _zeros_xz(n):
    """A .xz stream of n zero bytes (cached: recipes and fill layers repeat them)."""
    return lzma.compress(bytes(n), preset=0)


CHECKS = (lzma.CHECK_NONE, lzma.CHECK_CRC32, lzma.CHECK_CRC64, lzma.CHECK_SHA256)


def _recipe_stream(op, part, length=0):
    """The stream of recipe op 0 or 1 (see the module docstring) of `part`, with
    as much filler as makes it at least `length` bytes long."""
    variant = (op >> 3) & 3
    if op % 8 == 1 and variant >= 2:
        return lzma_kinds.literal_stream(part, variant == 2, False, length)

    def make(fill):
        data = part + fill
        if op % 8 == 0:
            return lzma.compress(data, preset=0, check=CHECKS[variant])
        z = lzma.compress(data, format=lzma.FORMAT_ALONE, preset=0)
        return lzma_kinds.record_size(z, len(data)) if variant else z

    return make(lzma_kinds.FILLER[:lzma_kinds.fit(make, length, limit=length)])


PIECE_ENDS = lzma_kinds.piece_ends(16320)  # the first eight


def _recipe_layer(body, split=False):
    """The layer of a recipe input (see the module docstring)."""
    out, at = bytearray(), 0
    while at + 2 <= len(body):
        op, n = body[at], body[at + 1]
        at += 2
        kind = op % 8
        if kind in (0, 1, 2):
            part, at = body[at:at + n], at + n
            if kind == 2:
                out += part
            else:
                out += _recipe_stream(op, part, PIECE_ENDS[op >> 5] + n % 29 - 8 if split else 0)
        elif kind == 3:
            out += bytes(n)
        elif kind == 4:
            out += bytes(18 * n)
        elif kind == 5:
            del out[max(0, len(out) - n):]
        elif kind == 6 and out:
            out[n * 97 % len(out)] ^= 1 << (n % 8)
        elif kind == 7:
            out += _zeros_xz((n % 4 + 1) << 19)
    return bytes(out)


def _outcome(fn, *args):
    try:
        out = fn(*args)
    except REFUSALS as e:
        _refused(e)
        return type(e), str(e)
    return out.shape, out.dtype, out.tobytes()


LAYER_LIMIT = 4 << 20  # decompressed bytes of a layer the lzma_layers target checks
LARGE = 1 << 20        # and from which on it checks the memory the decoder holds
MARGIN = 768 << 10     # what the decoder may hold beyond lzma's own working set there
PIECE = 256 << 10


def _lzma_peak(layer):
    """Python memory (traced) that lzma's decompressors reach on their own for
    `layer`, its output taken in small pieces and dropped: their dictionaries."""
    tracemalloc.start()
    try:
        while layer:
            d = lzma.LZMADecompressor()
            try:
                d.decompress(layer, max_length=PIECE)
                while not d.eof and not d.needs_input:
                    d.decompress(b"", max_length=PIECE)
            except REFUSALS:
                break
            if not d.eof:
                break
            layer = d.unused_data
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def lzma_layers(data):
    """The decoder reads a layer exactly as lzma.decompress reads it: the same
    exception, or the outcome of the same stream with that layer replaced by
    one plain .xz stream of what lzma.decompress returns; and a large layer is
    decoded with little more memory than lzma's decompressors take themselves."""
    if not data:
        return
    ctl = data[0]
    layer = _recipe_layer(data[1:], split=bool(ctl & 0x80)) if ctl & 0xC0 else data[1:]
    k, meta = ctl % 4 % 3, {"bit10": 0} if ctl & 0x20 else {}
    try:
        size = _decompressed_size(layer)
    except REFUSALS:
        size = 0
    if size is None or size > LAYER_LIMIT:
        return
    try:
        raw, failure = lzma.decompress(layer), None
    except REFUSALS as e:
        raw, failure = None, (type(e), str(e))
    per = layer_stream.layer_values(layer_stream.image_bands(16, 16), 1)[k]  # one 16x16 channel's values
    fit = min(len(raw) // 2 // per, 6) if raw is not None else 1
    w, h, chans = ((16, 16, fit), (16, 16, fit + 1), (16, 16, 2**31 - 1), (16, 16, 0), (-16, 16, 1),
                   (16, 16, fit // 2), (32, 16, 1), (16, 48, 2))[(ctl >> 2) & 7]
    fill = [_zeros_xz(2 * n) for n in layer_stream.layer_values(layer_stream.image_bands(h, max(w, 0)), min(chans, 8))]

    def stream(z):
        parts = list(fill)
        parts[k] = z
        return layer_stream.join(0x59, parts)

    large = raw is not None and len(raw) >= LARGE
    if large:
        tracemalloc.start()
    try:
        got = _outcome(zorv_cpp.c_decode_lossy, stream(layer), w, h, chans, meta)
    finally:
        peak = tracemalloc.get_traced_memory()[1] if large else 0
        tracemalloc.stop()
    # The decoder holds the bytes of the layer that the request reads, in the
    # pieces lzma made (which tracemalloc sees); beyond them, little more than
    # lzma's own working set.
    reads = 2 * layer_stream.layer_values(layer_stream.image_bands(h, w), chans)[k] if min(w, h, chans) >= 0 else 0
    if large and peak > _lzma_peak(layer) + min(len(raw), reads) + MARGIN:
        raise AssertionError(f"decoding a layer of {len(raw)} bytes held {peak} bytes")
    want = failure or _outcome(zorv_cpp.c_decode_lossy, stream(xz_stored(raw)), w, h, chans, meta)
    if got != want:
        raise AssertionError(f"layer {k} at ({w}, {h}, {chans}): {got[:2]} where lzma.decompress gives {want[:2]}")


def _header_array(data):
    """A uint8-convertible array of a layout picked by the first input byte."""
    ctl, body = data[0], data[1:]
    a = np.frombuffer(body, np.uint8).copy()  # its own allocation, exactly len(body) bytes
    kind = ctl % 8
    if kind == 1:                      # int16 items: converted, each wraps to its low byte
        a = np.frombuffer(body[: len(body) // 2 * 2], np.int16).copy()
    elif kind == 2:                    # every other byte
        a = a[::2]
    elif kind == 3:                    # reversed
        a = a[::-1]
    elif kind == 4 and a.size:         # two-dimensional, rows of (ctl >> 3) + 1 bytes
        n = (ctl >> 3) + 1
        a = a[: a.size // n * n].reshape(-1, n)
    elif kind == 5 and a.size:         # the same, Fortran order
        n = (ctl >> 3) + 1
        a = np.asfortranarray(a[: a.size // n * n].reshape(-1, n))
    elif kind == 6:                    # zero dimensions
        a = np.uint8(body[0] if body else 0)
    elif kind == 7:                    # read-only
        a.flags.writeable = False
    return a


def header(data):
    if not data:
        return
    a = _header_array(data)
    try:
        r = zorv_cpp.parse_header(a)
    except (IndexError, ValueError) as e:
        _refused(e)
        return
    raw = np.ascontiguousarray(np.asarray(a).astype(np.uint8)).tobytes()
    if len(raw) < 17:
        raise AssertionError(f"parse_header accepted {len(raw)} bytes")
    want = struct.unpack_from("<IIBI", raw, 4)
    if r != want:
        raise AssertionError(f"parse_header gave {r}, expected {want}")


class _Reader:
    """Reads control values from the front of an input; past its end every value is 0."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def u8(self):
        v = self.data[self.at] if self.at < len(self.data) else 0
        self.at += 1
        return v

    def pick(self, table):
        return table[self.u8() % len(table)]

    def i32(self):
        v = self.u8() | self.u8() << 8 | self.u8() << 16 | self.u8() << 24
        return v - (1 << 32) if v >= 1 << 31 else v


_EXTENTS = (0, 1, 2, 3, 5, 16)
_BLOCK_EXTENTS = (16, 16, 16, 16, 0, 1, 15, 17)  # axes 1 and 3 of block arrays
_INTS = (0, 1, 2, 3, 4, 5, -1, -2, 2**31 - 1, -(2**31), 1 << 16, 1 << 30)


def _make(r, rng, dtype, shape):
    """An array of `shape` in a layout picked from the input. Returns (array, is_plain):
    plain means a writeable, C-contiguous array of exactly `dtype`, the case the
    reference results below are checked on."""
    layout = r.u8() % 8
    n = int(np.prod(shape))
    if dtype == np.float32:
        flat = rng.standard_normal(n).astype(np.float32) * 100
    else:
        flat = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, n, endpoint=True).astype(dtype)
    a = flat.reshape(shape)
    if layout == 1 and a.ndim:        # every other element of the last axis of a wider array
        wide = np.zeros(shape[:-1] + (2 * shape[-1],), dtype)
        wide[..., ::2] = a
        a = wide[..., ::2]
    elif layout == 2:                 # Fortran order
        a = np.asfortranarray(a)
    elif layout == 3 and a.ndim:      # axis 0 reversed
        a = np.ascontiguousarray(a[::-1])[::-1]
    elif layout == 4:                 # read-only
        a.flags.writeable = False
    elif layout == 5:                 # another dtype: converted by the module into a temporary
        a = a.astype(np.float64 if dtype != np.float64 else np.int32)
    elif layout == 6:                 # not aligned to its item: a bytearray from byte offset 1
        m = np.frombuffer(bytearray(a.nbytes + 1), dtype, count=a.size, offset=1).reshape(shape)
        m[...] = a
        a = m
    plain = layout in (0, 6, 7) or (layout in (1, 2, 3) and a.flags.c_contiguous)
    return a, plain and a.flags.c_contiguous and a.flags.writeable and a.dtype == dtype


def _shape(r, ndim_max):
    return tuple(r.pick(_EXTENTS) for _ in range(r.u8() % (ndim_max + 1)))


def _block_shape(r):
    return (r.pick(_EXTENTS), r.pick(_BLOCK_EXTENTS), r.pick(_EXTENTS), r.pick(_BLOCK_EXTENTS))


def _paeth_overlapping(kind, shape, rng):
    """paeth_filter with out and inputs as one view whose int16 elements lie one
    byte apart (kind 1: out is arr; 2: out is left; 3: all five), against the
    element-by-element loop on a copy of the same memory."""
    h, w = shape
    buf = rng.integers(0, 256, h * (w + 1) + 2 + 6 * 2 * h * w, dtype=np.uint8)
    model = buf.copy()

    def args(b):
        v = np.lib.stride_tricks.as_strided(b[:2].view(np.int16), shape, (w + 1, 1))
        at = h * (w + 1) + 2
        rest = [b[at + 2 * h * w * k:at + 2 * h * w * (k + 1)].view(np.int16).reshape(shape) for k in range(4)]
        names = {1: ("arr",), 2: ("left",), 3: ("arr", "left", "above", "above_left")}[kind]
        return [v if n in names else rest[k] for k, n in enumerate(("arr", "left", "above", "above_left"))] + [v]

    ref.paeth_sequential(*args(model))
    assert zorv_cpp.paeth_filter(*args(buf)) is None
    if not np.array_equal(buf, model):
        raise AssertionError(f"paeth_filter on overlapping views (kind {kind}, {shape}) differs from the loop")


# The functions of the lossless target by their id, the value of its first input
# byte. An id is never given to another function: a new function takes the next
# free one, so that the seeds and the regression inputs (fuzz/corpus/lossless_py,
# fuzz/crashes/lossless_py, named after the function: block_xor-ok, ...) reach
# the same function however the table grows. A first byte that is no id calls
# nothing.
LOSSLESS = {
    0: "block_xor",
    1: "calculate_frame_diff",
    2: "paeth_filter",
    3: "tile_copy",
    4: "untile_copy",
    5: "select_best_filters",
    6: "calculate_checksum",
}
LOSSLESS_ID = {name: i for i, name in LOSSLESS.items()}


def lossless(data):
    """One call of a lossless kernel (its id the first byte: LOSSLESS) with arrays
    and integers picked by the input; shapes are allowed to disagree, so the
    module's own checks are what keeps the kernels inside the arrays."""
    r = _Reader(data)
    which = LOSSLESS.get(r.u8())
    if which is None:
        return
    rng = np.random.default_rng(list(data[:64]))
    try:
        if which == "block_xor":
            t, tp = _make(r, rng, np.uint8, _shape(r, 3))
            same = r.u8() % 8 == 0
            s, sp = (t, tp) if same else _make(r, rng, np.uint8, _shape(r, 3))
            before = np.array(t)
            assert zorv_cpp.block_xor(t, s) is None
            if tp and sp and not same:
                assert np.array_equal(t.ravel(), before.ravel() ^ s.ravel()[: t.size])
            elif tp and same:
                assert not t.any()
        elif which == "calculate_frame_diff":
            p, pp = _make(r, rng, np.uint8, _shape(r, 3))
            c, cp = _make(r, rng, np.uint8, _shape(r, 3))
            d, dp = _make(r, rng, np.float32, _shape(r, 3))
            before = np.array(d)
            assert zorv_cpp.calculate_frame_diff(p, c, d) is None
            if pp and cp and dp:
                n = p.size
                want = before.ravel().copy()
                want[:n] = c.ravel()[:n].astype(np.float32) - p.ravel().astype(np.float32)
                assert np.array_equal(d.ravel().view(np.uint32), want.view(np.uint32))
        elif which == "paeth_filter":
            shapes = [_shape(r, 2) if r.u8() % 4 == 0 else None for _ in range(5)]
            base = shapes[0] or (r.pick(_EXTENTS), r.pick(_EXTENTS))
            planes = [_make(r, rng, np.int16, s or base) for s in shapes]
            (arr, ap), (a, lp), (b, bp), (c, cp), (out, op) = planes
            overlap = r.u8() % 4  # 0 past the end of the input
            if overlap and len(base) == 2 and not any(shapes):  # one shape for all five planes
                return _paeth_overlapping(overlap, base, rng)
            checked = all(x[1] for x in planes) and all(x[0].shape == arr.shape for x in planes)
            want = ref.paeth(arr, a, b, c) if checked else None  # before out is written
            assert zorv_cpp.paeth_filter(arr, a, b, c, out) is None
            if checked:
                assert np.array_equal(out, want)
            elif out.dtype == np.int16 and not out.flags.writeable:
                raise AssertionError("paeth_filter accepted a read-only out")
        elif which in ("tile_copy", "untile_copy"):
            untile = which == "untile_copy"
            src, sp = _make(r, rng, np.float32, _block_shape(r))
            dst, dp = _make(r, rng, np.float32, _block_shape(r))
            ints = [r.pick(_INTS) for _ in range(5)]
            try:  # the copy loops run literally, block by block
                want = ref.tile_loops(np.asarray(src, np.float32), np.asarray(dst, np.float32), *ints, untile=untile)
            except IndexError:
                want = None  # a block the loops would copy lies outside an array
            fn = zorv_cpp.untile_copy if untile else zorv_cpp.tile_copy
            try:
                assert fn(src, dst, *ints) is None
            except ValueError as e:
                # refused exactly when a block lies outside, or for a read-only target
                if want is not None and not (dst.dtype == np.float32 and not dst.flags.writeable):
                    raise AssertionError(f"{fn.__name__} refused a copy inside the arrays: {e}") from e
                raise
            if want is None:
                raise AssertionError(f"{fn.__name__} accepted a copy that leaves the arrays")
            if sp and dp:
                assert np.array_equal(dst.view(np.uint32), want)
        elif which == "select_best_filters":
            base = (r.pick(_EXTENTS), r.pick(_EXTENTS))
            planes = [_make(r, rng, np.int16, _shape(r, 3) if r.u8() % 4 == 0 else base) for _ in range(4)]
            best = zorv_cpp.select_best_filters(*(p for p, _ in planes))
            if all(p for _, p in planes) and all(p.shape == base for p, _ in planes):
                cost = np.stack([np.abs(p.astype(np.int8).astype(np.int64)).sum(axis=1) for p, _ in planes])
                assert best.dtype == np.uint8 and np.array_equal(best, np.argmin(cost, axis=0))
        else:  # calculate_checksum
            d, dp = _make(r, rng, np.uint8, _shape(r, 3))
            got = zorv_cpp.calculate_checksum(d)
            assert got == int(np.asarray(d).astype(np.uint8).astype(np.uint64).sum()) % 4294967295
    except (ValueError, IndexError, OverflowError) as e:
        _refused(e)


def plane_args(data):
    """(h, w, flags, quality byte, plane) of the plane layout that the haar and bands
    harnesses read: h - 1, w - 1, flags, quality byte, then float32 samples
    (missing ones are 0). With flags bit 0 every sample becomes the integer
    (its bits & 0xFFFFF) - 2^19, a value the wavelet restores exactly."""
    head = (data[:4] + bytes(4))[:4]
    h, w, flags, qb = head[0] + 1, head[1] + 1, head[2], head[3]
    body = data[4:4 + 4 * h * w]
    body += bytes(4 * h * w - len(body))
    plane = np.frombuffer(body, "<f4").astype(np.float32).reshape(h, w)
    if flags & 1:
        plane = ((plane.view(np.uint32) & 0xFFFFF).astype(np.int64) - (1 << 19)).astype(np.float32)
    return h, w, flags, qb, plane


def colour(data):
    n = len(data) // 12
    px = np.frombuffer(data[: 12 * n], "<i4").astype(np.int32).reshape(1, n, 3)
    folded = ((px.view(np.uint32) & 0x3FFFFF).astype(np.int64) - (1 << 21)).astype(np.int32)
    a = folded.copy()
    zorv_cpp.ycocg_forward(a)
    f = a.astype(np.float32)
    zorv_cpp.ycocg_inverse(f)
    assert np.array_equal(f, folded.astype(np.float32))
    raw = px.copy()
    zorv_cpp.ycocg_forward(raw)
    zorv_cpp.ycocg_inverse(px.view(np.float32).copy())
    # The same transforms on copies not aligned to 4 bytes: the aligned results, bit for bit.
    for x, fn in ((px, zorv_cpp.ycocg_forward), (px.view(np.float32), zorv_cpp.ycocg_inverse),
                  (folded.astype(np.float32), zorv_cpp.ycocg_inverse)):
        want = x.copy()
        odd = np.frombuffer(bytearray(x.nbytes + 1), x.dtype, count=x.size, offset=1).reshape(x.shape)
        odd[...] = x
        fn(want)
        fn(odd)
        assert odd.tobytes() == want.tobytes()


def haar(data):
    h, w, flags, _, plane = plane_args(data)
    bands = zorv_cpp.haar_level(plane.reshape(1, 1, h, w))
    assert all(b.shape == (1, 1, h // 2, w // 2) for b in bands)
    back = zorv_cpp.ihaar_level(*bands)
    assert back.shape == (1, 1, h // 2 * 2, w // 2 * 2)
    if flags & 1:
        assert np.array_equal(back[0, 0], plane[: h // 2 * 2, : w // 2 * 2])


def bands(data):
    h, w, flags, qb, plane = plane_args(data)
    H, W = -(-h // 16) * 16, -(-w // 16) * 16
    padded = np.zeros((1, H, W), np.float32)
    padded[0, :h, :w] = plane
    meta = {"bit10": 1} if qb & 16 else {}
    stream = zorv_cpp.c_encode_lossy(padded, 1, qb % 16, "", meta)
    out = zorv_cpp.c_decode_lossy(stream, w, h, 1, meta)
    assert out.shape == (h, w, 1) and out.dtype == np.uint8


# Replay of the regression corpus (fuzz/crashes/NAME/): the module-level target
# that takes each harness's inputs.
REPLAY = {
    "decode": decode,
    "lzma_layers": lzma_layers,
    "layers": decode,
    "header": header,
    "lossless_py": lossless,
    "validators": lossless,
    "colour": colour,
    "haar": haar,
    "bands": bands,
}
