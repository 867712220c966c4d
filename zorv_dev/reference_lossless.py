"""Independent NumPy references of the lossless kernels.

Whole-array formulations in 64-bit integers (or raw float bits), written
without regard to how the module computes; plus element-by-element models that
read memory as it stands at each step, for arguments that share memory.
"""
import numpy as np

M32 = 4294967295  # checksum modulus, 2^32 - 1


def checksum(d):
    """Sum of the bytes modulo 2^32 - 1, as a Python int."""
    return int(np.asarray(d).astype(np.uint64).sum(dtype=np.uint64)) % M32


def block_xor(t, s):
    """New array: t XOR the first t.size elements of s (row-major), in t's shape."""
    s_flat = np.asarray(s).reshape(-1)[: t.size]
    return np.bitwise_xor(t, s_flat.reshape(t.shape))


def frame_diff(p, c):
    """New float32 array of p.size elements: c_i - p_i in row-major order."""
    n = p.size
    return np.asarray(c).reshape(-1)[:n].astype(np.float32) - np.asarray(p).reshape(-1).astype(np.float32)


def xor_sequential(t, s):
    """t_i ^= s_i for i = 0 .. t.size-1 in row-major order, each read from memory at that step."""
    for i in range(t.size):
        t.flat[i] = t.flat[i] ^ s.flat[i]


def frame_diff_sequential(p, c, d):
    """d_i = c_i - p_i for i = 0 .. p.size-1, each read from memory at that step."""
    for i in range(p.size):
        d.flat[i] = np.float32(int(c.flat[i]) - int(p.flat[i]))


def row_costs(r, h, w):
    """Per-row cost of the first h*w residuals of r (row-major): |low byte as int8| summed."""
    v = np.asarray(r).reshape(-1)[: h * w].astype(np.int64).reshape(h, w)
    t = v & 0xFF
    return np.where(t <= 128, t, 256 - t).sum(axis=1)


def select_best_filters(r0, r1, r2, r3):
    h, w = r0.shape[0], r0.shape[1]
    costs = np.stack([row_costs(r, h, w) for r in (r0, r1, r2, r3)])
    return np.argmin(costs, axis=0).astype(np.uint8)  # argmin takes the first of equal minima


def paeth_predict(a, b, c):
    a, b, c = (np.asarray(x).astype(np.int64) for x in (a, b, c))
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def paeth(arr, left, above, above_left):
    """New int16 plane: arr minus the Paeth prediction, modulo 2^16."""
    r = np.asarray(arr).astype(np.int64) - paeth_predict(left, above, above_left)
    return (r & 0xFFFF).astype(np.uint16).view(np.int16)


def paeth_sequential(arr, left, above, above_left, out):
    """The residuals element by element, row by row, each read from memory at that step."""
    h, w = arr.shape
    for y in range(h):
        for x in range(w):
            pr = int(paeth_predict(left[y, x], above[y, x], above_left[y, x]))
            out[y, x] = np.int16(((int(arr[y, x]) - pr + 32768) & 0xFFFF) - 32768)


def clipped(tile_size, t, g):
    return max(0, min(tile_size, g - t))


def tile_copy(source, target, ty, tx, tile_size, gh, gw):
    """New array: target with the clipped tile cut from the grid `source`, as raw bits."""
    out = target.view(np.uint32).copy()
    ny, nx = clipped(tile_size, ty, gh), clipped(tile_size, tx, gw)
    if ny and nx:
        out[:ny, :16, :nx, :16] = source.view(np.uint32)[ty:ty + ny, :16, tx:tx + nx, :16]
    return out


def untile_copy(source, target, ty, tx, tile_size, gh, gw):
    """New array: the grid `target` with the clipped tile `source` put back, as raw bits."""
    out = target.view(np.uint32).copy()
    ny, nx = clipped(tile_size, ty, gh), clipped(tile_size, tx, gw)
    if ny and nx:
        out[ty:ty + ny, :16, tx:tx + nx, :16] = source.view(np.uint32)[:ny, :16, :nx, :16]
    return out


def tile_sequential(source, target, ty, tx, tile_size, gh, gw, untile):
    """The copy sample by sample in the order y, x, sy, sx, through the arrays' own memory."""
    s, t = source.view(np.uint32), target.view(np.uint32)
    ny, nx = clipped(tile_size, ty, gh), clipped(tile_size, tx, gw)
    for y in range(ny):
        for x in range(nx):
            for sy in range(16):
                for sx in range(16):
                    if untile:
                        t[ty + y, sy, tx + x, sx] = s[y, sy, x, sx]
                    else:
                        t[y, sy, x, sx] = s[ty + y, sy, tx + x, sx]


def _block(a, by, bx):
    """Index of block (by, bx) of a four-axis array, its first 16 rows and columns;
    IndexError when any of it lies outside the array."""
    if not (0 <= by < a.shape[0] and 0 <= bx < a.shape[2] and a.shape[1] >= 16 and a.shape[3] >= 16):
        raise IndexError(f"block ({by}, {bx}) is outside an array of shape {a.shape}")
    return by, slice(0, 16), bx, slice(0, 16)


def tile_loops(source, target, ty, tx, tile_size, gh, gw, untile):
    """New raw bits of target after the copy loops, run literally block by block:
    y while y < tile_size and ty + y < gh, x likewise, each block its first 16 x 16
    samples. IndexError as soon as a block to copy lies outside either array."""
    s, t = source.view(np.uint32), target.view(np.uint32).copy()
    if not (0 < tile_size and tx < gw):
        return t  # the inner loop takes no step for any y
    y = 0
    while y < tile_size and ty + y < gh:
        x = 0
        while x < tile_size and tx + x < gw:
            grid, tile = (ty + y, tx + x), (y, x)
            src, dst = (tile, grid) if untile else (grid, tile)
            t[_block(t, *dst)] = s[_block(s, *src)]
            x += 1
        y += 1
    return t
