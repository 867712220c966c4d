// Tile copies between a grid of 16x16 blocks and a square tile of such blocks.
#pragma once
#include <algorithm>
#include <cstdint>

// A four-axis float32 block array: axis 0 block row, axis 1 row within the
// block, axis 2 block column, axis 3 column within the block. Element
// [by, sy, bx, sx] lies at byte offset by*strides[0] + sy*strides[1] +
// bx*strides[2] + sx*strides[3] from the data pointer (any sign, no alignment).
struct block_layout {
    int64_t shape[4];
    int64_t strides[4];
};

// Rows and columns of a block.
constexpr int64_t tile_block_edge = 16;

// Blocks taking part along one axis: the tile's first tile_size blocks that
// stay below the grid edge g, counted from the position t (0 when none).
inline int64_t tile_blocks_clipped(int32_t tile_size, int32_t t, int32_t g) {
    const int64_t n = std::min<int64_t>(tile_size, int64_t(g) - t);
    return n > 0 ? n : 0;
}

// tile_copy (untile false) and untile_copy (untile true): for y < tile_size
// with ty + y < gh, x < tile_size with tx + x < gw, then sy, sx in 0..15, in
// that nesting order (y outermost):
//   tile_copy:   target[y, sy, x, sx]           = source[ty + y, sy, tx + x, sx]
//   untile_copy: target[ty + y, sy, tx + x, sx] = source[y, sy, x, sx]
// Samples move bit for bit (negative zero, NaN payloads). Blocks outside the
// clipped range are left alone. When the two arrays' touched memory overlaps,
// the copy is done one sample at a time in that order. `ss`, `ts`: the byte
// strides of source and target. The arguments must have passed tile_args_error.
void tile_blocks_raw(bool untile, const float* source, const int64_t ss[4], float* target, const int64_t ts[4],
                     int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);

// The plain one-sample-at-a-time version of the loop above: the reference.
void tile_blocks_scalar(bool untile, const float* source, const int64_t ss[4], float* target, const int64_t ts[4],
                        int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);
