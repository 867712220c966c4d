"""Numeric core of the zorv image codec.

Every function takes positional arguments only; a keyword argument, a wrong
count or an argument that does not convert raises TypeError. Array arguments
are converted to the dtype named: an ndarray (or buffer) of exactly that dtype
is used as it is, anything else becomes a temporary copy. So an in-place target
is changed only when it already has the dtype; otherwise the temporary is
written and the caller's object stays as it was, without an error. Integer
arguments are 32-bit signed: a float, or a value outside that range, is a
TypeError. Results are new arrays owned by the caller.
"""

from typing import Any, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def ycocg_forward(a: NDArray[np.int32], /) -> None:
    """RGB to YCoCg-R in place, in wrapping 32-bit integer arithmetic.

    `a` holds pixels (R, G, B) in shape (h, w, 3) and receives (Y, Co, Cg):
    Co = R - B, t = B + (Co >> 1), Cg = G - t, Y = t + (Cg >> 1).
    Only an int32 array is changed in place; a list or an int64 array is
    converted to a temporary and the caller's object stays as it was.

    Raises ValueError for a shape other than (h, w, 3) or a read-only int32
    array.
    """

def ycocg_inverse(b: NDArray[np.float32], /) -> None:
    """YCoCg-R to RGB in place, in float32 arithmetic.

    `b` is a writable C-contiguous buffer of float32 items (a float32 array, or
    an array.array("f")), read as consecutive (Y, Co, Cg) triples; one or two
    items after the last whole triple are left as they are. Nothing is
    converted: the caller's memory is always the target. Undoes ycocg_forward
    exactly on its int32 results cast to float32, within +-2**24.

    Raises TypeError for an object without the buffer protocol or with items
    that are not float32; ValueError for a read-only or non-contiguous buffer.
    """

def haar_level(
    b: ArrayLike, /
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]:
    """One level of the 2-D Haar analysis of every plane of `b`.

    `b` is converted to float32 of shape (n, c, h, w). Returns new arrays
    (LL, HL, LH, HH), each (n, c, h // 2, w // 2), one value per 2x2 block
    a b / c d: LL = (a + b + c + d) / 4 (the block mean), HL = (a - b + c - d) / 4
    (left minus right), LH = (a + b - c - d) / 4 (top minus bottom),
    HH = (a - b - c + d) / 4. An odd last row or column is not used.

    Raises ValueError unless `b` has 4 dimensions, or for planes of 2**31
    samples or more.
    """

def ihaar_level(LL: ArrayLike, HL: ArrayLike, LH: ArrayLike, HH: ArrayLike, /) -> NDArray[np.float32]:
    """Inverse of haar_level: planes rebuilt from their four bands.

    The bands are converted to float32, all of one shape (n, c, h, w). Returns
    a new float32 array (n, c, 2 * h, 2 * w); integer samples below 2**20 in
    magnitude come back exactly.

    Raises ValueError for a band without 4 dimensions, bands of different
    shapes, or output planes of 2**31 samples or more.
    """

def calculate_checksum(d: ArrayLike, /) -> int:
    """Sum of the bytes of `d` modulo 2**32 - 1, an int in 0 .. 4294967294.

    `d` is converted to uint8, any shape; the order of the bytes does not
    change the sum.
    """

def block_xor(t: NDArray[np.uint8] | bytearray, s: ArrayLike, /) -> None:
    """t ^= s, byte by byte, in place.

    Elements are paired in row-major order; `s` (converted to uint8) needs at
    least as many elements as `t`, and the rest are not used. Only a uint8
    array or a bytearray `t` is changed in place: another dtype is converted
    to a temporary and the caller's object stays as it was.

    Raises ValueError for a read-only `t` or an `s` shorter than `t`.
    """

def calculate_frame_diff(p: ArrayLike, c: ArrayLike, d: NDArray[np.float32], /) -> None:
    """d = c - p, element by element, as exact float32 values in -255 .. 255.

    `p` (previous frame) and `c` (current frame) are converted to uint8 and
    paired with `d` in row-major order; the count is that of `p`, `c` and `d`
    need at least as many elements, and `d`'s further elements are untouched.
    Only a float32 array `d` is written in place: another dtype is converted
    to a temporary and the caller's array stays as it was.

    Raises ValueError for a read-only `d`, or a `c` or `d` shorter than `p`.
    """

def select_best_filters(r0: ArrayLike, r1: ArrayLike, r2: ArrayLike, r3: ArrayLike, /) -> NDArray[np.uint8]:
    """Index of the lowest-cost residual plane for every row.

    `r0` .. `r3` are converted to int16 and share one shape (h, w). A row costs
    the sum of |v| over its residuals, each taken as its low byte read as a
    signed byte (200 costs 56, 255 costs 1, 256 costs 0). Returns a new uint8
    array of h entries in 0 .. 3; ties go to the lowest index.

    Raises IndexError for fewer than 2 dimensions or an empty axis, ValueError
    for planes of different shapes, OverflowError for a side of 2**31 or more.
    """

def parse_header(d: ArrayLike, /) -> tuple[int, int, int, int]:
    """The header fields (w, h, byte 12, m_len), none validated.

    `d` is converted to uint8; its first 17 elements in row-major order are the
    header: w is the unsigned 32-bit little-endian field at offset 4, h at 8,
    then the byte at 12 and m_len at 13. Bytes 0 to 3 and from 17 on are not
    read.

    Raises IndexError for a 0-dimensional or empty `d`, ValueError for fewer
    than 17 bytes.
    """

def c_encode_lossy(
    input: ArrayLike, chans: SupportsIndex, quality: SupportsIndex, preset: str, meta: dict[Any, Any], /
) -> bytes:
    """The lossy layer stream of planes 0 .. chans - 1 of `input`.

    `input` is converted to float32 planes (planes, H, W): one channel per
    plane, each padded to H and W multiples of 16 (the size the decoder
    rebuilds), samples in 0 .. 255 for an 8-bit image.
    `quality` is 0 .. 15, finer steps as it rises; without "bit10", 10 to 15
    all give the finest steps (1, with no dead zone).
    `preset` "Extreme" (spelled exactly so) is lzma preset 9: streams 11 to 27 %
    smaller on photographs, for about 9 times the encode time; any other text
    is preset 2.
    `meta` holding the key "bit10", whatever its value, starts the steps at
    four times their size (at quality 0: 64 and 32 with a dead zone of 8,
    against 16 and 8 with 2); only the key's presence is read.
    The stream records the quality, but neither the image size, nor the
    channel count, nor "bit10": keep them with it for c_decode_lossy.

    Raises ValueError for an input without 3 dimensions, `chans` above the
    number of planes, or `quality` outside 0 .. 15; OverflowError for a
    compressed layer of 2**32 bytes or more; lzma's errors unchanged.
    """

def c_decode_lossy(
    data: bytes, w: SupportsIndex, h: SupportsIndex, chans: SupportsIndex, meta: dict[Any, Any], /
) -> NDArray[np.uint8]:
    """The image of a lossy layer stream: a new uint8 array (h, w, chans).

    Width before height. `w`, `h` and whether `meta` holds "bit10" must be
    those of the encoded image: the stream does not record them, and other
    values give a wrong image or an error. `chans` up to the encoded count
    decodes the first `chans` channels. Samples are clamped to 0 .. 255 and
    truncated.

    Each layer is read as lzma.decompress reads it, but only the bytes the
    requested image needs are kept: memory is bounded by the request, time
    grows with what the layers decompress to.

    Raises ValueError for a stream that ends early or layers too short for the
    requested image, or a negative size; lzma.LZMAError for a corrupt layer.
    """

def c_save_file(path: str | bytes, data: bytes, /) -> None:
    """Writes `data` to `path` as the whole content of the file.

    A regular file, new or existing, is replaced through a new file in the
    directory that holds it, flushed to disk and renamed over it (permission
    bits, set-id bits included, owner and group kept; a symbolic link stays a
    link): a failed save leaves the old file exactly as it was and no
    temporary file behind, and a file a reader holds never changes. Written in
    place instead: where the directory's permissions or a read-only mount
    allow no new file, the owner cannot be kept, the file has other hard
    links or cannot be renamed over (a mount point); a device, a FIFO with a
    reader, a descriptor's link such as /dev/stdout. Never waits for a FIFO's
    reader.

    Raises RuntimeError "Could not open file for writing." (a missing
    directory, no permission, a directory, a FIFO without a reader) or "File
    write error." (a full disk, no free descriptors or inodes); ValueError for
    a path holding a zero byte.
    """

def c_load_file(path: str | bytes, /) -> bytes:
    """The whole content of the file at `path`.

    Raises RuntimeError "Could not open file for reading." (a missing file, no
    permission, anything but a regular file: a directory, FIFO, socket or
    device, refused at once) or "File read error." (the file shrank while it
    was read); ValueError for a path holding a zero byte.
    """

def paeth_filter(
    arr: ArrayLike, left: ArrayLike, above: ArrayLike, above_left: ArrayLike, out: NDArray[np.int16], /
) -> None:
    """Paeth residuals: out = arr - prediction, wrapping to int16.

    All five are int16 planes of one shape (h, w); element (y, x) of `left`,
    `above` and `above_left` holds that neighbour of sample (y, x) (the caller
    shifts and pads them). The prediction is whichever of a = left, b = above,
    c = above_left lies closest to a + b - c, ties going to a, then b. Only an
    int16 array `out` is written in place: another dtype is converted to a
    temporary and the caller's array stays as it was.

    Raises ValueError for a plane without 2 dimensions, planes of different
    shapes, or a read-only `out`.
    """

def tile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None:
    """Copies the tile_size x tile_size blocks at block (ty, tx) of the grid
    `source` into the tile `target`.

    Both arrays hold 16x16 blocks of float32 samples as (block row, 16, block
    column, 16): a plane of 16 * gh rows by 16 * gw columns reshaped to
    (gh, 16, gw, 16). Blocks beyond the grid's gh rows or gw columns are not
    copied, and those tile blocks keep their content. Samples are copied bit
    for bit. Only a float32 array `target` is written in place: another dtype
    is converted to a temporary and the caller's array stays as it was.

    Raises ValueError for an array without 4 dimensions or a read-only
    `target`, and, when at least one block is copied, for axes 1 or 3 shorter
    than 16 (longer ones: the first 16 are copied), a negative ty or tx, copied
    blocks beyond the grid array's extents, or a tile smaller than the blocks
    copied. A call that copies nothing is never refused.
    """

def untile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None:
    """Copies the tile `source` back into the grid `target` at block (ty, tx):
    the reverse of tile_copy, with the same arguments.

    Tile blocks beyond the grid's gh rows or gw columns are ignored; the other
    grid blocks are untouched. Only a float32 array `target` is written in
    place: another dtype is converted to a temporary and the caller's array
    stays as it was.

    Raises ValueError as tile_copy does, with the roles of the arrays swapped.
    """
