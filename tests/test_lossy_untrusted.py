"""c_decode_lossy on hostile layers: each layer reads exactly as lzma.decompress reads
it (same values, same exceptions), while only the bytes the request reads are
held, and runs of tiny streams take linear time.

The oracle is a model of the decoder built on lzma.decompress and the NumPy
reference decoder; the layers are seeded mixes of .xz and legacy .lzma streams,
trailing data, truncations, damaged bytes and zero runs.
"""
import functools
import lzma
import resource
import subprocess
import sys
import time
import tracemalloc

import numpy as np
import pytest

from zorv_dev import layer_stream
from zorv_dev import lzma_kinds as kinds
from zorv_dev import reference_codec as ref
import zorv_cpp
from guard import SANITIZED, run_in_child, vm_size
from helpers import too_few_values


decode = zorv_cpp.c_decode_lossy
TRUNCATED = "Compressed data ended before the end-of-stream marker was reached"
ZERO_STREAM = 18  # 18 zero bytes: an empty legacy .lzma stream (13-byte header, 5-byte range coder start)


lay = layer_stream.prefixed


def needs(h, w, chans):
    """Values per layer that chans channels of h x w read."""
    return layer_stream.layer_values(layer_stream.image_bands(h, w), chans)


def too_few(k, have, h, w, chans):
    return too_few_values(k, have, needs(h, w, chans)[k], h, w, chans)


def model(stream, w, h, chans, meta):
    """What the decoder returns or raises, with each layer read by lzma.decompress."""
    q = stream[0]
    raws = [lzma.decompress(z) for z in ref.split(stream)]
    if min(h, w, chans) < 0:
        np.empty((h, w, chans), np.uint8)  # NumPy's error, after the layers
    for k, (raw, need) in enumerate(zip(raws, needs(h, w, chans))):
        if len(raw) // 2 < need:
            raise ValueError(too_few(k, len(raw) // 2, h, w, chans))
    return ref.decode(bytes([q]) + b"".join(lay(lzma.compress(r, preset=0)) for r in raws), w, h, chans, meta)


def outcome(fn, *args):
    try:
        out = fn(*args)
    except (ValueError, lzma.LZMAError, EOFError, MemoryError) as e:
        return type(e), str(e)
    return out.shape, out.tobytes()


# ---- seeded hostile layers ----

def payload(rng):
    n = int(rng.choice([0, 1, 2, 7, 64, 513, 3000, 70_000]))
    kind = rng.integers(3)
    if kind == 0:
        return rng.integers(0, 256, n, dtype=np.uint8).tobytes()
    if kind == 1:
        return bytes(n)
    return np.repeat(rng.integers(0, 256, max(1, n // 97), dtype=np.uint8), 97)[:n].tobytes()


def one_stream(rng):
    data = payload(rng)
    if rng.random() < 0.35:
        return lzma.compress(data, format=lzma.FORMAT_ALONE, preset=int(rng.integers(0, 3)))
    check = [lzma.CHECK_NONE, lzma.CHECK_CRC32, lzma.CHECK_CRC64, lzma.CHECK_SHA256][rng.integers(4)]
    return lzma.compress(data, check=check, preset=int(rng.integers(0, 3)))


def garbage(rng):
    kind = rng.integers(5)
    if kind == 0:
        return bytes(int(rng.integers(1, 4)) * 4)  # .xz stream padding
    if kind == 1:
        return bytes(ZERO_STREAM * int(rng.integers(1, 40)) + int(rng.integers(0, 3)))  # empty .lzma streams
    if kind == 2:
        return b"\xfd7zXZ\x00" + rng.integers(0, 256, int(rng.integers(0, 30)), dtype=np.uint8).tobytes()
    if kind == 3:
        return one_stream(rng)[: int(rng.integers(1, 40))]  # a stream cut short
    return rng.integers(0, 256, int(rng.integers(1, 60)), dtype=np.uint8).tobytes()


def hostile_layer(rng):
    kind = rng.integers(8)
    if kind == 0:
        return bytes(int(rng.integers(0, 400)))
    layer = b"".join(one_stream(rng) for _ in range(int(rng.integers(1, 4))))
    if kind in (1, 2):
        layer += garbage(rng)
    elif kind == 3 and layer:
        layer = layer[: int(rng.integers(0, len(layer)))]
    elif kind == 4 and layer:
        b = bytearray(layer)
        for _ in range(int(rng.integers(1, 4))):
            b[rng.integers(len(b))] ^= 1 << int(rng.integers(8))
        layer = bytes(b)
    elif kind == 5:
        layer = garbage(rng) + layer
    elif kind == 6:
        layer += garbage(rng) + one_stream(rng)
    return layer


def stream_around(layer, k, h, w, chans, qbyte=0x59):
    """A stream whose layer k is `layer` and whose other layers hold what the
    request reads (at most 2^16 values: a larger request is refused anyway)."""
    need = needs(h, w, chans) if min(h, w, chans) >= 0 else [0, 0, 0]
    layers = [lzma.compress(bytes(2 * min(need[j], 1 << 16)), preset=0) for j in range(3)]
    layers[k] = layer
    return bytes([qbyte]) + b"".join(lay(z) for z in layers)


def requests(layer, k):
    """Requests that read all, part and more than all of the layer, and one that only counts."""
    try:
        values = len(lzma.decompress(layer)) // 2
    except lzma.LZMAError:
        values = 64
    per = needs(16, 16, 1)[k]
    chans = min(values // per, 40)
    out = {(16, 16, max(chans, 1)), (16, 16, chans + 1), (16, 16, 2**31 - 1), (16, -16, 1)}
    if chans > 1:
        out.add((16, 16, chans // 2))
    return sorted(out)


def hostile_cases(count, seed):
    rng = np.random.default_rng(seed)
    return [(hostile_layer(rng), int(rng.integers(3))) for _ in range(count)]


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(8))
def test_hostile_layers_decode_as_lzma_decompress_reads_them(seed):
    seen = set()
    for layer, k in hostile_cases(60, 1000 + seed):
        for h, w, chans in requests(layer, k):
            stream = stream_around(layer, k, h, w, chans)
            meta = {"bit10": 1} if chans % 2 else {}
            want = outcome(model, stream, w, h, chans, meta)
            got = outcome(decode, stream, w, h, chans, meta)
            assert got == want, (seed, k, h, w, chans, layer[:64])
            seen.add(want[0] if isinstance(want[0], type) else "ok")
    assert {"ok", ValueError, lzma.LZMAError} <= seen  # every kind of outcome was reached


def xz(data, **kw):
    return lzma.compress(data, **kw)


def alone(data):
    return lzma.compress(data, format=lzma.FORMAT_ALONE)


VALUES = np.arange(4096, dtype="<i2").tobytes()  # 2048 distinct values: any shift or gap shows
BIG = np.random.default_rng(5).integers(0, 256, 300_000, dtype=np.uint8).tobytes()  # more than a feed piece
# A legacy stream with its size recorded and an end marker, 69 bytes: the first
# input piece (64 bytes) ends inside the marker.
SIZED = kinds.record_size(alone(bytes(range(48))), 48)


@pytest.mark.parametrize("name, layer", [
    ("xz then lzma-alone", xz(VALUES[:1000]) + alone(VALUES[1000:])),
    ("lzma-alone then xz", alone(VALUES[:3000]) + xz(VALUES[3000:], check=lzma.CHECK_SHA256)),
    ("four streams", b"".join(xz(VALUES[i:i + 1024]) for i in range(0, 4096, 1024))),
    ("empty streams between", xz(b"") + xz(VALUES) + alone(b"") + xz(b"")),
    ("stream padding after", xz(VALUES) + bytes(4)),
    ("zero runs after", xz(VALUES) + bytes(ZERO_STREAM * 50)),
    ("a cut stream after", xz(VALUES) + xz(VALUES)[:-1]),
    ("a damaged stream after", xz(VALUES) + xz(VALUES)[:40] + b"\xff" + xz(VALUES)[41:]),
    ("text after", xz(VALUES) + b"not a stream at all"),
    ("cut", xz(VALUES)[:-1]),
    ("damaged check", xz(VALUES)[:-13] + b"\x00" + xz(VALUES)[-12:]),
    ("damaged first stream", xz(VALUES)[:30] + b"\x00" + xz(VALUES)[31:] + xz(VALUES)),
    ("only zeros", bytes(ZERO_STREAM * 3)),
    ("zeros, cut", bytes(ZERO_STREAM * 3 + 5)),
    ("empty", b""),
    ("large input", xz(BIG, preset=0) + xz(VALUES)),
    ("large output", xz(bytes(3 << 20)) + alone(VALUES)),
    ("large output, then garbage", xz(bytes(1 << 20) + VALUES) + b"garbage"),
    ("large output, then a cut stream", xz(bytes(1 << 20)) + xz(VALUES)[:50]),
    ("recorded size, marker cut by a piece end", SIZED),
    ("the same between two streams", xz(VALUES[:100]) + SIZED + alone(VALUES[:100])),
])
@pytest.mark.parametrize("k", [0, 1, 2])
def test_layers_worked_by_hand(name, layer, k):
    for h, w, chans in requests(layer, k):
        stream = stream_around(layer, k, h, w, chans, qbyte=0x09)
        assert outcome(decode, stream, w, h, chans, {}) == outcome(model, stream, w, h, chans, {}), (h, w, chans)


def test_values_from_concatenated_streams_land_in_order():
    # Layer 0 values 0..2047 as the LL bands of 128 channels: every 4x4 block
    # of channel c holds value 16c + (block row) * 4 + (block column).
    layer = xz(VALUES[:1000]) + alone(VALUES[1000:3000]) + xz(VALUES[3000:]) + b"trailing"
    out = decode(stream_around(layer, 0, 16, 16, 128, qbyte=0x09), 16, 16, 128, {})
    ll = np.arange(2048).reshape(128, 4, 4).transpose(1, 2, 0)
    assert np.array_equal(out, np.clip(ll, 0, 255).repeat(4, 0).repeat(4, 1))


@pytest.mark.parametrize("n", [0, 1, 17, ZERO_STREAM, ZERO_STREAM + 1, 5 * ZERO_STREAM, 5 * ZERO_STREAM + 13,
                               4096, 4096 + 14])
def test_zero_filled_layers(n):
    for k in range(3):
        for h, w, chans in ((16, 16, 1), (16, 16, 0), (0, 16, 1), (-1, 16, 1)):
            stream = stream_around(bytes(n), k, h, w, chans)
            assert outcome(decode, stream, w, h, chans, {}) == outcome(model, stream, w, h, chans, {})


# ---- every stream end against every cut of the input ----
#
# The decoder hands each stream to lzma in pieces (kinds.piece_ends); whatever
# the stream's kind, a stream that ends at, just before or just past the end of
# a piece reads as lzma.decompress reads it. A legacy .lzma stream with a
# recorded size and an end marker is the case that tells: lzma's decoder
# refuses it when its input is cut inside the marker, its last few bytes.

SMALL_ENDS = tuple(kinds.piece_ends(8128))                             # the pieces as they double
SMALL_OFFSETS = (-8, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 20)
LARGE_ENDS = tuple(e for e in kinds.piece_ends(200_000) if e > 8128)  # up to and past the 64 KiB pieces
LARGE_OFFSETS = (-4, -1, 0, 1, 2, 3, 5, 8, 12)


@functools.lru_cache(maxsize=None)
def streams_ending_near(kind, ends, offsets):
    """(piece end, offset, stream) for every stream of `kind` found whose length
    is a piece end plus one of `offsets` (.xz streams come in steps of four)."""
    make, out = kinds.KINDS[kind], []
    if kind.startswith("literals"):
        sized, marker = "no size" not in kind, "no marker" not in kind
        enc, want = kinds.LiteralEncoder(), {e + d: (e, d) for e in ends for d in offsets}
        for byte in kinds.FILLER[:max(want) + 1]:
            if want and len(enc.out) + 40 >= min(want):  # a finished stream is 18 to 35 bytes longer
                n = enc.length(marker)
                if n in want:
                    out.append(want.pop(n) + (enc.stream(sized, marker),))
            enc.add(bytes([byte]))
        return out
    for end in ends:
        m, seen = kinds.fit(make, end + offsets[0]), set()
        while True:
            z = make(kinds.FILLER[:m])
            d = len(z) - end
            if d > offsets[-1]:
                break
            if d in offsets and d not in seen:
                seen.add(d)
                out.append((end, d, z))
            m += 1
    return out



PLACES = {
    "first, another after": lambda z: z + xz(VALUES[:96]),
    "after another": lambda z: alone(VALUES[:96]) + z,
}
PER = needs(16, 16, 1)  # values of layer k per 16 x 16 block of one channel


@functools.lru_cache(maxsize=None)
def zeros_xz(values):
    return lzma.compress(bytes(2 * values), preset=0)


def check_read_as_lzma_reads(cases, place, k):
    """Each stream, placed in layer k, decodes as the model says for a request
    that reads all of the layer (16 rows, one channel as wide as the layer
    allows) and for one a block wider, whose refusal gives the layer's exact
    value count."""
    for end, d, z in cases:
        layer = place(z)
        try:
            m = len(lzma.decompress(layer)) // 2 // PER[k]
        except lzma.LZMAError:
            m = 0
        parts = [zeros_xz(PER[j] * (m + 1)) for j in range(3)]
        parts[k] = layer
        stream = b"\x09" + b"".join(lay(x) for x in parts)
        for w, chans in ((16 * max(m, 1), int(m > 0)), (16 * (m + 1), 1)):
            got, want = outcome(decode, stream, w, 16, chans, {}), outcome(model, stream, w, 16, chans, {})
            assert got == want, (end, d, len(z), w, chans, got[:2], want[:2])


# The quick check keeps the kinds that a split end once broke (a recorded size
# followed by an end marker); make test runs every kind.
QUICK_KINDS = ("lzma, size, marker", "literals, size, marker")


@pytest.mark.parametrize("k", [0, 2])
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("kind", [pytest.param(kind, marks=() if kind in QUICK_KINDS else pytest.mark.slow)
                                  for kind in kinds.KINDS])
def test_stream_ends_at_every_piece_end_read_as_lzma_decompress_reads_them(kind, place, k):
    cases = streams_ending_near(kind, SMALL_ENDS, SMALL_OFFSETS)
    shortest = len(kinds.KINDS[kind](b"\0"))  # an empty .xz stream has no block: shorter still
    for end in [e for e in SMALL_ENDS if e - 8 >= shortest]:  # each end reached from both sides
        found = {d for e, d, _ in cases if e == end}
        assert min(found) < 0 < max(found) and len(found) >= 5, (end, sorted(found))
    check_read_as_lzma_reads(cases, PLACES[place], k)


@pytest.mark.slow
@pytest.mark.parametrize("kind", kinds.KINDS)
def test_stream_ends_at_the_large_piece_ends_read_as_lzma_decompress_reads_them(kind):
    cases = streams_ending_near(kind, LARGE_ENDS, LARGE_OFFSETS)
    assert {e for e, _, _ in cases} == set(LARGE_ENDS)
    for place in PLACES.values():
        check_read_as_lzma_reads(cases, place, 2)


def test_lzma_itself_refuses_some_of_these_streams_when_fed_in_pieces():
    """What makes the cases above tell: fed the decoder's pieces one call each,
    lzma refuses a legacy stream with a recorded size whose end marker a piece
    end cuts. (A liblzma that reads the marker across calls refuses none.)"""
    refused = 0
    for end, d, z in streams_ending_near("lzma, size, marker", SMALL_ENDS, SMALL_OFFSETS):
        dec, at = lzma.LZMADecompressor(), 0
        try:
            for stop in kinds.piece_ends(len(z)) + [len(z)]:
                if not dec.eof:
                    dec.decompress(z[at:stop])
                at = stop
        except lzma.LZMAError as e:
            assert str(e) == "Corrupt input data" and 0 < d <= 17, (end, d)
            refused += 1
        raw = lzma.decompress(z)
        assert raw == kinds.FILLER[:len(raw)]
    if not refused:
        pytest.skip("this liblzma reads an end marker across calls")


# A refused stream is decoded a second time, fed as before up to the piece in
# which its end marker began, then in one merged piece that reaches a whole piece
# past the end of the piece whose call failed. The streams here end in a run of
# zero bytes, so that the output, handed back at most 32 KiB per call, keeps the
# decoder draining (calls that give no new input) around the cut; the cut falls
# inside the marker at each piece end up to 8 KiB, 1 to 17 bytes before its end.
#
# The piece past the failing one cannot change a result with this liblzma, and a
# decoder that stops its merged piece at the failing piece's end reads these
# streams the same: a new piece is handed over only once lzma has taken all of the
# one before (needs_input), so lzma meets the cut in the very call that gives it
# the rest of the marker, and fails there, never in a drain after it. Every piece
# but a layer's last holds at least 64 bytes, more than the 17 of a marker, so the
# failing piece holds the marker's last byte, and the merged piece up to its end
# holds the whole marker; what lies past the marker comes back as unused data
# however it is cut. The extra piece is margin for a liblzma that would report
# the error a call later. The second half of the test checks the premise: each
# refusal comes from the call that handed over the marker's last byte.
def test_a_refused_stream_fed_again_reads_as_lzma_decompress_reads_it():
    out_max = 32 << 10
    cases = []

    def make(d, zeros=40_000):
        return kinds.record_size(lzma.compress(d + bytes(zeros), format=lzma.FORMAT_ALONE, preset=0), len(d) + zeros)

    for end in SMALL_ENDS:
        m, seen = kinds.fit(make, end + 1), set()
        while True:
            z = make(kinds.FILLER[:m])
            if len(z) - end > 17:
                break
            if 0 < len(z) - end and len(z) - end not in seen:
                seen.add(len(z) - end)
                cases.append((end, len(z) - end, z))
            m += 1
    check_read_as_lzma_reads(cases, lambda z: z, 0)
    check_read_as_lzma_reads(cases, PLACES["first, another after"], 2)

    refused = 0
    for end, d, z in cases:
        dec, at, piece = lzma.LZMADecompressor(), 0, kinds.FEED_FIRST
        try:
            while not dec.eof and at < len(z):
                take = min(piece, len(z) - at)
                piece = min(2 * piece, kinds.FEED_MAX)
                failing = (at, at + take)
                dec.decompress(z[at:at + take], out_max)
                at += take
                failing = None  # the drains below give no new input
                while not dec.eof and not dec.needs_input:
                    dec.decompress(b"", out_max)
        except lzma.LZMAError:
            assert failing is not None and failing[0] <= len(z) - 1 < failing[1], (end, d, failing)
            refused += 1
    if not refused:
        pytest.skip("this liblzma reads an end marker across calls")


# ---- bounded memory and linear time ----

def bomb_layer(mib):
    """.xz data that expands to `mib` MiB of zero bytes, built without holding them."""
    c = lzma.LZMACompressor(preset=0)
    return b"".join(c.compress(bytes(1 << 20)) for _ in range(mib)) + c.flush()


@pytest.fixture(scope="module")
def bomb():
    layer = bomb_layer(256)
    return b"\x09" + lay(layer) + lay(lzma.compress(bytes(96))) + lay(lzma.compress(bytes(384)))


def _decode_capped(stream, w, h, chans, headroom):
    """decode() under an address-space cap of `headroom` bytes above what the
    process maps (not under the sanitizer, whose allocator maps its space up
    front); returns the outcome and the peak of memory traced by Python."""
    np.empty((1, 1, 1), np.uint8)  # NumPy loaded before the cap
    if not SANITIZED:
        cap = vm_size() + headroom
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    tracemalloc.start()
    try:
        got = outcome(decode, stream, w, h, chans, {})
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return got, peak


_CAPPED_DECODE = r"""
import resource, sys
import numpy as np
import zorv_cpp
w, h, chans, headroom = map(int, sys.argv[1:5])
stream = sys.stdin.buffer.read()
np.empty((1, 1, 1), np.uint8)  # NumPy loaded before the cap
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + headroom, vm + headroom))
try:
    zorv_cpp.c_decode_lossy(stream, w, h, chans, {})
except MemoryError:
    print("MemoryError")
else:
    print("decoded")
"""


def _capped_decode_in_new_process(stream, w, h, chans, headroom):
    """How c_decode_lossy ends in a new interpreter whose address space is capped
    `headroom` bytes above what it maps once NumPy is loaded: "MemoryError" or
    "decoded" (any other exception fails the call)."""
    r = subprocess.run([sys.executable, "-c", _CAPPED_DECODE, str(w), str(h), str(chans), str(headroom)],
                       input=stream, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode().strip()


# What a decode may hold besides its result: lzma's dictionary (8 MiB for the
# default preset of layers 1 and 2 here) and a few pieces of input and output.
WORKING_SET = 16 << 20


@pytest.mark.slow
def test_a_layer_expanding_to_256_mib_decodes_16x16_in_a_capped_address_space(bomb):
    # The layer alone would take 256 MiB; the cap leaves 64 MiB.
    got, peak = run_in_child(_decode_capped, bomb, 16, 16, 1, 64 << 20)
    assert got == ((16, 16, 1), bytes(256))
    assert peak < WORKING_SET


@pytest.mark.slow
@pytest.mark.parametrize("damage, want", [
    ("cut stream after", (lzma.LZMAError, TRUNCATED)),
    ("index", (lzma.LZMAError, "Corrupt input data")),
])
def test_the_surplus_of_a_256_mib_layer_is_still_read_to_its_end(bomb, damage, want):
    # The damage lies after the 256 MiB: lzma's checks of it still run.
    z = ref.split(bomb)
    if damage == "index":
        z[0] = z[0][:-13] + bytes([z[0][-13] ^ 1]) + z[0][-12:]  # the index's CRC32, before the footer
    else:
        z[0] += z[1][:20]
    stream = bomb[:1] + b"".join(lay(x) for x in z)
    got, peak = run_in_child(_decode_capped, stream, 16, 16, 1, 64 << 20)
    assert got == want
    assert peak < WORKING_SET


def test_the_cap_refuses_what_a_whole_layer_would_take():
    def whole(headroom):
        np.empty((1, 1, 1), np.uint8)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom,) * 2)
        return outcome(lambda: np.ones(256 << 20, np.uint8))

    if SANITIZED:
        pytest.skip("the sanitizer's allocator maps its address space up front")
    assert issubclass(run_in_child(whole, 64 << 20)[0], MemoryError)


def _timed(fn, *args):
    t0 = time.perf_counter()
    got = fn(*args)
    return got, time.perf_counter() - t0



@functools.lru_cache(maxsize=1)
def _layer_2_cases():
    """Streams for 4 channels of 4096 x 4096: layers 0 and 1 complete, layer 2
    cut inside its last stream, one value short, or complete."""
    h = w = 4096
    need = needs(h, w, 4)
    zeros = [lzma.compress(bytes(2 * n), preset=0) for n in need]
    short = lzma.compress(bytes(2 * need[2] - 2), preset=0)
    head = b"\x09" + lay(zeros[0]) + lay(zeros[1])
    return h, w, {"cut": head + lay(zeros[2] + zeros[2][:-1]),
                  "short": head + lay(short),
                  "complete": head + lay(zeros[2])}


@pytest.mark.parametrize("case, want", [
    pytest.param("cut", (lzma.LZMAError, TRUNCATED), marks=pytest.mark.slow),  # seconds of lzma each
    pytest.param("short", (ValueError, "c_decode_lossy: layer 2 holds 50331647 values, but 4 channels of 4096x4096 "
                                       "need 50331648"), marks=pytest.mark.slow),
    ("complete", MemoryError),
])
def test_an_image_too_large_for_memory_waits_for_the_errors_that_come_first(case, want):
    # The cap leaves room for layers 0 and 1 (32 MiB) and one channel's HL and
    # LH bands (16 MiB), not for the 64 MiB image as well: layer 2 is then only
    # counted, and its lzma error or its count comes first.
    if SANITIZED:
        pytest.skip("the sanitizer's allocator maps its address space up front")
    h, w, streams = _layer_2_cases()
    if want is MemoryError:
        # In a new interpreter: a forked worker's heap may hold free space from earlier
        # tests, which the cap does not count and the decode could then use.
        assert _capped_decode_in_new_process(streams[case], w, h, 4, 80 << 20) == "MemoryError"  # NumPy's, for the image
    else:
        got, _ = run_in_child(_decode_capped, streams[case], w, h, 4, 80 << 20)
        assert got == want
        assert outcome(model, streams[case], w, h, 4, {}) == want


@pytest.mark.slow
@pytest.mark.parametrize("n, want", [
    (4_000_000, (lzma.LZMAError, TRUNCATED)),  # 222222 empty streams, then 4 bytes of a header
    (4_000_000 - 4, (ValueError, "c_decode_lossy: layer 0 holds 0 values, but 1 channel of 16x16 needs 16")),
    (16_000_000, (lzma.LZMAError, TRUNCATED)),  # 888888 streams, then 16 bytes
])
def test_zero_filled_megabytes_are_answered_at_once(n, want):
    # lzma.decompress copies what follows each of the n / 18 streams: 14 s for 4 MB.
    stream = b"\x09" + lay(bytes(n)) + lay(lzma.compress(bytes(96))) + lay(lzma.compress(bytes(384)))
    got, seconds = run_in_child(_timed, outcome, decode, stream, 16, 16, 1, {}, timeout=60)
    print(f"{n} zero bytes: {seconds * 1e3:.0f} ms")
    assert got == want


def test_the_zero_stream_pattern_holds_for_lzma():
    assert lzma.decompress(bytes(ZERO_STREAM * 1000)) == b""
    with pytest.raises(lzma.LZMAError, match=f"^{TRUNCATED}$"):
        lzma.decompress(bytes(ZERO_STREAM * 1000 + 4))
    assert [n % ZERO_STREAM for n in (4_000_000, 4_000_000 - 4, 16_000_000)] == [4, 0, 16]


# ---- what the decoder relies on in the decompressor ----

class LyingDecompressor:
    """Reports more data left over than it was given."""
    eof, needs_input = True, False

    def decompress(self, data, max_length=-1):
        self.unused_data = bytes(len(data) + 1)
        return b""


def test_a_decompressor_that_reports_more_than_it_was_given_is_refused(monkeypatch):
    import types
    fake = types.ModuleType("lzma")
    fake.LZMADecompressor, fake.LZMAError = LyingDecompressor, lzma.LZMAError
    monkeypatch.setitem(sys.modules, "lzma", fake)
    with pytest.raises(RuntimeError) as e:
        decode(b"\x09" + lay(b"abc") * 3, 16, 16, 1, {})
    assert str(e.value) == "c_decode_lossy: lzma reports more unused data than it was given"
