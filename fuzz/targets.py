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
"""
import lzma
import os
import struct

import numpy as np

import zorv_cpp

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
        which = (ctl >> 3) % 3
        sizes[which] = EXTREMES[(b0 + b1 + b2) % len(EXTREMES)] if which else EXTREMES[b0 % len(EXTREMES)]
        w, h, chans = sizes
    return data[4:], w, h, chans, meta


def decode(data):
    args = decode_args(data)
    if args is None:
        return
    stream, w, h, chans, meta = args
    try:
        out = zorv_cpp.c_decode_lossy(stream, w, h, chans, meta)
    except REFUSALS as e:
        _refused(e)
        return
    if min(w, h, chans) < 0:
        raise AssertionError(f"negative size ({w}, {h}, {chans}) decoded without error")
    if not (isinstance(out, np.ndarray) and out.dtype == np.uint8 and out.shape == (h, w, chans)
            and out.flags.c_contiguous and out.flags.owndata):
        raise AssertionError(f"wrong result for ({w}, {h}, {chans}): {type(out)} "
                             f"{getattr(out, 'dtype', None)} {getattr(out, 'shape', None)}")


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
