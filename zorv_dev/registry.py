"""The module's functions, in registration order: what every table of the tree that runs
through all of them is made from, or is checked against (tests/test_registry.py).

Each entry gives the function's name, the kind of each positional parameter (the
words of the calling conventions: "int32 array", "buffer", "int", "str", "bytes",
"dict", ...), the parameters it writes in place, one valid call, the source file of
its kernel (src/NAME.cpp), its test file, the names under which
tests/native/vector_paths.cpp compares its vector paths with their scalar references,
and, for a function that writes in place, its element-by-element reference: the same
call as a loop that reads each element from memory at its step, which views sharing
memory must follow (tests/test_overlapping_views.py).

`example(rng, folder)` gives the arguments of the valid call: fresh arrays of the
declared dtypes, a target written in place starting from values that the call
certainly overwrites (NaN, 999, 12345), and files inside `folder` (the file
functions only; the others ignore it).
"""
import functools
import os
from typing import Callable, NamedTuple, Optional

import numpy as np

import zorv_cpp
from zorv_dev import reference_lossless as ref
from zorv_dev.reference import ycocg_forward_sequential

U8, I16, I32, F32 = np.uint8, np.int16, np.int32, np.float32
ARRAY_KINDS = {"uint8 array", "int16 array", "int32 array", "float32 array", "buffer"}


class Function(NamedTuple):
    name: str
    params: tuple
    written: tuple
    example: Callable
    kernel: str
    tests: str
    vector: tuple = ()
    sequential: Optional[Callable] = None

    @property
    def arity(self):
        return len(self.params)

    @property
    def arrays(self):
        """Indices of the parameters that take arrays (a buffer counts as one)."""
        return tuple(i for i, k in enumerate(self.params) if k in ARRAY_KINDS)


def _i16(g, *s):
    return g.integers(-2**15, 2**15, s).astype(I16)


def _u8(g, *s):
    return g.integers(0, 256, s).astype(U8)


def _f32(g, *s):
    return g.normal(0, 50, s).astype(F32)


def _image(g):
    return g.uniform(0, 255, (2, 16, 32)).astype(F32)


def _saved(g, folder):
    path = os.path.join(folder, "example.bin")
    with open(path, "wb") as f:
        f.write(bytes(_u8(g, 40)))
    return path


TILE = ("float32 array", "float32 array", "int", "int", "int", "int", "int")
FUNCTIONS = [
    Function("ycocg_forward", ("int32 array",), (0,),
             lambda g, _: [g.integers(1, 255, (3, 5, 3)).astype(I32)], "colour", "test_ycocg.py",
             ("ycocg_forward",), ycocg_forward_sequential),
    Function("ycocg_inverse", ("buffer",), (0,), lambda g, _: [_f32(g, 17)], "colour", "test_ycocg.py",
             ("ycocg_inverse",)),
    Function("haar_level", ("float32 array",), (), lambda g, _: [_f32(g, 2, 3, 5, 7)], "haar", "test_haar.py",
             ("haar_2d",)),
    Function("ihaar_level", ("float32 array",) * 4, (), lambda g, _: [_f32(g, 2, 3, 2, 3) for _ in range(4)],
             "haar", "test_haar.py", ("ihaar_2d",)),
    Function("calculate_checksum", ("uint8 array",), (), lambda g, _: [_u8(g, 37)], "bytes", "test_checksum.py",
             ("calculate_checksum",)),
    Function("block_xor", ("uint8 array",) * 2, (0,), lambda g, _: [_u8(g, 37), _u8(g, 37) | 1],
             "bytes", "test_block_xor.py", ("block_xor",), ref.xor_sequential),
    Function("calculate_frame_diff", ("uint8 array", "uint8 array", "float32 array"), (2,),
             lambda g, _: [_u8(g, 37), _u8(g, 37), np.full(37, 999, F32)], "bytes", "test_frame_diff.py",
             ("calculate_frame_diff",), ref.frame_diff_sequential),
    Function("select_best_filters", ("int16 array",) * 4, (), lambda g, _: [_i16(g, 5, 37) for _ in range(4)],
             "filters", "test_select_best_filters.py", ("select_best_filters",)),
    Function("parse_header", ("uint8 array",), (), lambda g, _: [_u8(g, 33)], "header", "test_header.py"),
    Function("c_encode_lossy", ("float32 array", "int", "int", "str", "dict"), (),
             lambda g, _: [_image(g), 2, 5, "", {}], "codec", "test_lossy.py", ("process_channel_to_bands",)),
    Function("c_decode_lossy", ("bytes", "int", "int", "int", "dict"), (),
             lambda g, _: [zorv_cpp.c_encode_lossy(_image(g), 2, 5, "Extreme", {"bit10": None}), 30, 12, 2,
                           {"bit10": None}], "codec", "test_lossy.py", ("reconstruct_rows",)),
    Function("c_save_file", ("str", "bytes"), (), lambda g, folder: [os.path.join(folder, "saved.bin"),
                                                                        bytes(_u8(g, 40))],
             "fileio", "test_fileio.py"),
    Function("c_load_file", ("str",), (), lambda g, folder: [_saved(g, folder)], "fileio", "test_fileio.py"),
    Function("paeth_filter", ("int16 array",) * 5, (4,),
             lambda g, _: [_i16(g, 5, 37) for _ in range(4)] + [np.full((5, 37), 12345, I16)],
             "filters", "test_paeth.py", ("paeth_filter",), ref.paeth_sequential),
    Function("tile_copy", TILE, (1,),
             lambda g, _: [_f32(g, 4, 16, 5, 16), np.full((2, 16, 2, 16), np.nan, F32), 1, 2, 2, 4, 5],
             "tiles", "test_tiles.py", ("tile_copy",),
             functools.partial(ref.tile_sequential, untile=False)),
    Function("untile_copy", TILE, (1,),
             lambda g, _: [_f32(g, 2, 16, 2, 16), np.full((4, 16, 5, 16), np.nan, F32), 1, 2, 2, 4, 5],
             "tiles", "test_tiles.py", ("untile_copy",),
             functools.partial(ref.tile_sequential, untile=True)),
]
BY_NAME = {f.name: f for f in FUNCTIONS}
NAMES = [f.name for f in FUNCTIONS]


def family(*kernels):
    """The names of the functions whose kernels are in the given files of src/, in order."""
    return tuple(f.name for f in FUNCTIONS if f.kernel in kernels)
