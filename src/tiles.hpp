// Tile copies between a grid of 16x16 blocks and a square tile of such blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A four-axis float32 block array: axis 0 block row, axis 1 row within the
// block, axis 2 block column, axis 3 column within the block. Element
// [by, sy, bx, sx] lies at byte offset by*strides[0] + sy*strides[1] +
// bx*strides[2] + sx*strides[3] from the data pointer (any sign, no alignment).
struct block_layout {
    int64_t shape[4];
    int64_t strides[4];
};

// Argument check of tile_copy (untile false) and untile_copy (untile true)
// once both arrays have four axes and the target is writeable. The grid array
// is the source of tile_copy and the target of untile_copy; the other one is
// the tile. The loops below copy ny x nx blocks, ny = min(tile_size, gh - ty)
// and nx = min(tile_size, gw - tx) (none when either is 0 or below): grid
// blocks [ty, ty + ny) x [tx, tx + nx) and tile blocks [0, ny) x [0, nx), the
// first 16 rows and columns of each. A call that copies nothing is accepted
// whatever the arrays. Otherwise, in this order: axes 1 and 3 of source, then
// of target, must be at least 16; ty and tx must not be negative; the grid
// array must hold block rows up to ty + ny - 1 and block columns up to
// tx + nx - 1 (gh and gw themselves may exceed its extents); and the tile
// array must hold ny x nx blocks. Strides are not examined: NumPy keeps every
// in-range index inside the array whatever they are. Returns the message of
// the first failure, or an empty string when the copy stays inside both
// arrays. Pure.
std::string tile_args_error(bool untile, const block_layout& source, const block_layout& target, int32_t ty,
                            int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);

// For y < tile_size with ty + y < gh, x < tile_size with tx + x < gw, then
// sy, sx in 0..15, in that nesting order (y outermost):
//   tile_copy:   target[y, sy, x, sx]           = source[ty + y, sy, tx + x, sx]
//   untile_copy: target[ty + y, sy, tx + x, sx] = source[y, sy, x, sx]
// Samples move bit for bit (negative zero, NaN payloads). Blocks outside the
// clipped range are left alone. When the two arrays' touched memory overlaps,
// the copy is done one sample at a time in that order. `ss`, `ts`: the byte
// strides of source and target. The arguments must have passed tile_args_error.
void tile_copy_raw(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                   int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);
void untile_copy_raw(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                     int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);

// The plain one-sample-at-a-time versions of the loop above: the reference.
void tile_copy_scalar(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                      int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);
void untile_copy_scalar(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                        int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);
