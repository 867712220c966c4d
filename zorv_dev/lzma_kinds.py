"""Every kind of stream that lzma.decompress reads, made to end where a test wants.

lzma.compress writes .xz streams (with any integrity check) and legacy .lzma
streams with an unknown size and an end marker; `record_size` turns the latter
into streams whose header records the size, the marker kept. The other legacy
kinds (a recorded size without a marker; neither, which lzma refuses) come from
`LiteralEncoder`, a minimal LZMA1 encoder that codes every byte as a literal
and can finish its stream either way at any point, so that it reaches every
length. `fit` finds how much of FILLER a stream needs to reach a given
length; `piece_ends` lists where the decoder cuts a stream's input.

Shared by tests/test_lossy_untrusted.py and the lzma_layers harness (fuzz/targets.py).
"""
import lzma
import random
import struct

# The decoder feeds every stream to lzma in pieces of 64, 128, ... bytes,
# doubling up to 64 KiB.
FEED_FIRST, FEED_MAX = 64, 64 << 10
UNKNOWN = 0xFFFF_FFFF_FFFF_FFFF  # the size field of a .lzma header that records none

FILLER = random.Random(15).randbytes(1 << 18)  # incompressible: each byte lengthens a stream by about one


def piece_ends(limit):
    """Offsets from a stream's start at which its input pieces end, up to `limit`."""
    out, at, piece = [], 0, FEED_FIRST
    while at + piece <= limit:
        at += piece
        out.append(at)
        piece = min(2 * piece, FEED_MAX)
    return out


def record_size(stream, size):
    """A legacy .lzma stream of lzma.compress with `size` in its header (its end marker kept)."""
    return stream[:5] + struct.pack("<Q", size) + stream[13:]


def fit(make, length, limit=len(FILLER)):
    """The smallest m <= limit with len(make(FILLER[:m])) >= length, or limit:
    stream lengths grow with the payload, by about one byte a byte."""
    lo, hi = 0, limit
    while lo < hi:
        mid = (lo + hi) // 2
        if len(make(FILLER[:mid])) >= length:
            hi = mid
        else:
            lo = mid + 1
    return lo


class LiteralEncoder:
    """A legacy .lzma stream coded literal by literal: lc = 3, lp = 0, pb = 0 (the
    properties byte 3), a 64 KiB dictionary. The range coder and the literal
    coder are those of the format; every byte is one literal, so the state stays
    0 and only one is-match probability is used. `stream` finishes a copy of the
    coder, so bytes may be added after it."""

    def __init__(self):
        self.low, self.range, self.cache, self.pending = 0, 0xFFFF_FFFF, 0, 1
        self.out = bytearray()
        self.is_match = 1024
        self.literal = [[1024] * 0x100 for _ in range(8)]  # one tree per context: the top 3 bits of the last byte
        self.prev = 0
        self.count = 0

    # The range coder on an explicit state, so that a copy of it can finish a stream.
    @staticmethod
    def _shift(st, out):
        low = st[0]
        if low < 0xFF00_0000 or low >= 1 << 32:
            carry, byte = low >> 32, st[2]
            while True:
                out.append((byte + carry) & 0xFF)
                byte = 0xFF
                st[3] -= 1
                if not st[3]:
                    break
            st[2] = (low >> 24) & 0xFF
        st[3] += 1
        st[0] = (low & 0x00FF_FFFF) << 8

    @classmethod
    def _bit(cls, st, out, probs, i, bit):
        p = probs[i]
        bound = (st[1] >> 11) * p
        if bit:
            st[0] += bound
            st[1] -= bound
            probs[i] = p - (p >> 5)
        else:
            st[1] = bound
            probs[i] = p + ((2048 - p) >> 5)
        while st[1] < 1 << 24:
            st[1] <<= 8
            cls._shift(st, out)

    @classmethod
    def _tree(cls, st, out, probs, bits, value):
        m = 1
        for i in range(bits - 1, -1, -1):
            b = (value >> i) & 1
            cls._bit(st, out, probs, m, b)
            m = (m << 1) | b

    def add(self, data):
        st = [self.low, self.range, self.cache, self.pending]
        out, flag = self.out, [self.is_match]
        for byte in data:
            self._bit(st, out, flag, 0, 0)
            self._tree(st, out, self.literal[self.prev >> 5], 8, byte)
            self.prev = byte
        self.low, self.range, self.cache, self.pending = st
        self.is_match = flag[0]
        self.count += len(data)
        return self

    def _tail(self, marker):
        st, out = [self.low, self.range, self.cache, self.pending], bytearray()
        if marker:  # a match of length 2 at distance 2^32: the end of payload marker
            self._bit(st, out, [self.is_match], 0, 1)
            self._bit(st, out, [1024], 0, 0)  # not a repeated match
            self._bit(st, out, [1024], 0, 0)  # the shortest lengths
            self._tree(st, out, [1024] * 8, 3, 0)  # length 2
            self._tree(st, out, [1024] * 64, 6, 63)  # distance slot 63
            for _ in range(26):  # direct bits, all set
                st[1] >>= 1
                st[0] += st[1]
                while st[1] < 1 << 24:
                    st[1] <<= 8
                    self._shift(st, out)
            probs, m = [1024] * 16, 1
            for _ in range(4):  # the four aligned bits, lowest first, all set
                self._bit(st, out, probs, m, 1)
                m = (m << 1) | 1
        for _ in range(5):
            self._shift(st, out)
        return out

    def length(self, marker):
        return 13 + len(self.out) + len(self._tail(marker))

    def stream(self, sized, marker):
        head = bytes([3]) + struct.pack("<IQ", 1 << 16, self.count if sized else UNKNOWN)
        return head + bytes(self.out) + bytes(self._tail(marker))


def literal_stream(data, sized, marker, length=0):
    """The literal-coded stream of `data`, followed by as much of FILLER as makes
    it at least `length` bytes long."""
    enc = LiteralEncoder().add(data)
    used = 0
    while used < len(FILLER) and enc.length(marker) < length:
        step = max(1, length - 40 - len(enc.out))  # a finished stream is 18 to 35 bytes longer than `out`
        enc.add(FILLER[used:used + step])
        used += step
    return enc.stream(sized, marker)


# The kinds of stream, each as make(data) -> stream.
KINDS = {
    "xz, no check": lambda d: lzma.compress(d, preset=0, check=lzma.CHECK_NONE),
    "xz, crc32": lambda d: lzma.compress(d, preset=0, check=lzma.CHECK_CRC32),
    "xz, crc64": lambda d: lzma.compress(d, preset=0, check=lzma.CHECK_CRC64),
    "xz, sha256": lambda d: lzma.compress(d, preset=0, check=lzma.CHECK_SHA256),
    "lzma, no size, marker": lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE, preset=0),
    "lzma, size, marker": lambda d: record_size(lzma.compress(d, format=lzma.FORMAT_ALONE, preset=0), len(d)),
    "literals, size, marker": lambda d: literal_stream(d, True, True),
    "literals, size, no marker": lambda d: literal_stream(d, True, False),
    "literals, no size, marker": lambda d: literal_stream(d, False, True),
    "literals, no size, no marker": lambda d: literal_stream(d, False, False),  # lzma refuses it
}
