"""Every module function called as a typed caller would, checked by `mypy --strict` and pyright
(the results must have exact types, no Any) and run as a script against the module.

    python -m mypy --strict tests/typing
    python tests/typing/usage.py
"""
import os
import tempfile
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

import zorv_cpp

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:
    def assert_type(value, _):
        return value

U8 = NDArray[np.uint8]
F32 = NDArray[np.float32]


def colour() -> None:
    rgb: NDArray[np.int32] = np.arange(2 * 3 * 3, dtype=np.int32).reshape(2, 3, 3)
    assert_type(zorv_cpp.ycocg_forward(rgb), None)
    ycc: F32 = rgb.astype(np.float32)
    assert_type(zorv_cpp.ycocg_inverse(ycc), None)
    assert np.array_equal(ycc, np.arange(18).reshape(2, 3, 3))


def haar() -> None:
    planes = np.ones((1, 3, 8, 8), np.float32)
    bands = zorv_cpp.haar_level(planes)
    assert_type(bands, tuple[F32, F32, F32, F32])
    LL, HL, LH, HH = bands
    back = zorv_cpp.ihaar_level(LL, HL, LH, HH)
    assert_type(back, F32)
    assert np.array_equal(back, planes)
    assert_type(zorv_cpp.haar_level([[[[1.0, 2.0], [3.0, 4.0]]]])[0], F32)  # any array-like input


def lossy() -> None:
    h, w, chans = 20, 30, 3
    image = np.random.default_rng(1).integers(0, 256, (h, w, chans), dtype=np.uint8)
    padded = np.pad(image, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    planes = np.ascontiguousarray(padded.transpose(2, 0, 1), np.float32)
    meta: dict[str, bool] = {}
    stream = zorv_cpp.c_encode_lossy(planes, chans, 12, "Extreme", meta)
    assert_type(stream, bytes)
    out = zorv_cpp.c_decode_lossy(stream, w, h, chans, meta)
    assert_type(out, U8)
    assert out.shape == (h, w, chans)
    first = zorv_cpp.c_decode_lossy(stream, np.int64(w), h, 1, {})  # NumPy integers are accepted
    assert np.array_equal(first[:, :, 0], out[:, :, 0])


def lossless() -> None:
    a = np.arange(12, dtype=np.uint8)
    assert_type(zorv_cpp.calculate_checksum(a), int)
    t = a.copy()
    assert_type(zorv_cpp.block_xor(t, a), None)
    key = bytearray(b"\x01" * 12)
    zorv_cpp.block_xor(key, a)  # a bytearray is changed in place too
    d: F32 = np.zeros(12, np.float32)
    assert_type(zorv_cpp.calculate_frame_diff(a, t, d), None)
    residuals = [np.full((4, 5), k, np.int16) for k in range(4)]
    best = zorv_cpp.select_best_filters(*residuals)
    assert_type(best, U8)
    out: NDArray[np.int16] = np.empty((4, 5), np.int16)
    assert_type(zorv_cpp.paeth_filter(residuals[0], residuals[1], residuals[2], residuals[3], out), None)
    grid = np.zeros((2, 16, 3, 16), np.float32)
    tile: F32 = np.empty((2, 16, 2, 16), np.float32)
    assert_type(zorv_cpp.tile_copy(grid, tile, 0, 1, 2, 2, 3), None)
    assert_type(zorv_cpp.untile_copy(tile, grid, 0, 1, 2, 2, 3), None)


def container() -> None:
    header = np.array([0, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 3, 120, 86, 52, 18], np.uint8)
    fields = zorv_cpp.parse_header(header)
    assert_type(fields, tuple[int, int, int, int])
    assert fields == (16, 32, 3, 305419896)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "f.bin")
        assert_type(zorv_cpp.c_save_file(path, b"\x00\xff"), None)
        assert_type(zorv_cpp.c_load_file(path), bytes)
        assert zorv_cpp.c_load_file(os.fsencode(path)) == b"\x00\xff"


if __name__ == "__main__":
    for step in (colour, haar, lossy, lossless, container):
        step()
    print("typed usage: every function ran")
