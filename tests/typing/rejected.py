"""Calls that the module refuses at run time, or that would silently miss the caller's
array, and that `mypy --strict` must report. Each line carries the error code mypy
must give it: --strict includes --warn-unused-ignores, so a call that mypy stops
reporting fails the check; pyright, with pyrightconfig.json here, fails on an unneeded
ignore too. Never run (the functions are not called).
"""
import numpy as np

import zorv_cpp

planes = np.zeros((1, 16, 16), np.float32)
stream = b""


def keywords() -> None:
    zorv_cpp.c_decode_lossy(stream, 16, 16, 1, meta={})  # type: ignore[call-arg]
    zorv_cpp.calculate_checksum(d=planes)  # type: ignore[call-arg]
    zorv_cpp.c_load_file(path="x")  # type: ignore[call-arg]


def counts() -> None:
    zorv_cpp.c_encode_lossy(planes, 1, 5, "")  # type: ignore[call-arg]
    zorv_cpp.parse_header(planes, planes)  # type: ignore[call-arg]


def wrong_types() -> None:
    zorv_cpp.c_encode_lossy(planes, 1, 5.0, "", {})  # type: ignore[arg-type]
    zorv_cpp.c_encode_lossy(planes, 1, 5, "", None)  # type: ignore[arg-type]
    zorv_cpp.c_decode_lossy(bytearray(stream), 16, 16, 1, {})  # type: ignore[arg-type]
    zorv_cpp.c_decode_lossy(memoryview(stream), 16, 16, 1, {})  # type: ignore[arg-type]
    zorv_cpp.c_save_file("x", bytearray(b"data"))  # type: ignore[arg-type]
    zorv_cpp.c_load_file(3)  # type: ignore[arg-type]


def in_place_targets_of_another_dtype() -> None:
    # each would write into a temporary and leave the caller's array as it was
    rgb = np.zeros((2, 2, 3), np.int64)
    zorv_cpp.ycocg_forward(rgb)  # type: ignore[arg-type]
    zorv_cpp.ycocg_forward([[[1, 2, 3]]])  # type: ignore[arg-type]
    d = np.zeros(4, np.float64)
    zorv_cpp.ycocg_inverse(d)  # type: ignore[arg-type]
    key = np.zeros(4, np.int64)
    zorv_cpp.block_xor(key, planes)  # type: ignore[arg-type]
    zorv_cpp.calculate_frame_diff(planes, planes, d)  # type: ignore[arg-type]
    out = np.zeros((2, 2), np.int32)
    zorv_cpp.paeth_filter(out, out, out, out, out)  # type: ignore[arg-type]
    grid = np.zeros((1, 16, 1, 16), np.float64)
    zorv_cpp.tile_copy(grid, grid, 0, 0, 1, 1, 1)  # type: ignore[arg-type]
    zorv_cpp.untile_copy(grid, grid, 0, 0, 1, 1, 1)  # type: ignore[arg-type]


def results() -> None:
    image: np.ndarray[tuple[int, ...], np.dtype[np.float32]] = zorv_cpp.c_decode_lossy(  # type: ignore[assignment]
        stream, 16, 16, 1, {})
    w: str = zorv_cpp.parse_header(planes)[0]  # type: ignore[assignment]
    LL, HL, LH = zorv_cpp.haar_level(planes)  # type: ignore[misc]
