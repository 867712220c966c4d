// The argument checks of the bindings, in the order the module registers them.
// Each looks at nothing but its arguments (the extents and counts the binding's
// views have read) and returns the message of the first failure, or an empty
// text when the call may go on; the binding raises it as ValueError unless the
// check says otherwise.
#pragma once
#include <cstdint>
#include <string>

#include "tiles.hpp"

// ycocg_forward, once the array has three axes: the last one holds a pixel's
// three components.
std::string ycocg_forward_args_error(const int64_t shape[3]);

// ycocg_inverse, given its buffer's item format (struct-module syntax) and item
// size: the items must be native float32 ("f", "<f", "=f" or "@f", 4 bytes).
// Raised as TypeError.
std::string ycocg_inverse_format_error(const std::string& format, int64_t itemsize);

// ycocg_inverse, once the items are float32: the buffer must be writable and
// C-contiguous (each stride of an axis longer than one is the byte size of
// what follows it), since the kernel transforms size / 3 pixels in place from
// its first byte. shape and strides hold ndim extents and byte strides.
std::string ycocg_inverse_layout_error(bool readonly, int64_t ndim, const int64_t* shape, const int64_t* strides,
                                       int64_t itemsize);

// haar_level, given the extents h, w of the planes split: the kernel's sizes
// and offsets are 32-bit, so h, w and h*w must be below 2^31.
std::string haar_level_args_error(int64_t h, int64_t w);

// ihaar_level, once all four bands have four axes: shape[0 .. 3] are the shapes
// of LL, HL, LH and HH. HL, LH and HH must have LL's shape, and the output
// planes of 2h x 2w samples (h, w = LL's last two extents) must have sides and
// sample counts below 2^31.
std::string ihaar_level_args_error(const int64_t* const shape[4]);

// block_xor, given the element counts of the target t and the source s: the
// XOR runs over t's count, so s must hold at least as many elements.
std::string block_xor_args_error(int64_t t_count, int64_t s_count);

// calculate_frame_diff, given the element counts of the previous frame p, the
// current frame c and the output d: the difference runs over p's count, so c
// and then d must each hold at least as many elements.
std::string frame_diff_args_error(int64_t p_count, int64_t c_count, int64_t d_count);

// select_best_filters, given one of r0's first two extents (read in turn, each
// after pybind11 has found its axis): the kernel's h and w are 32-bit, so each
// must be below 2^31. Raised as OverflowError ("filter input is too large").
std::string filter_extent_error(int64_t n);

// select_best_filters, once every plane has at least two axes, r0's first two
// extents are 1 .. 2^31-1 and the planes' first two extents are not 0: ndim[i]
// and shape[i][0 .. ndim[i]) describe plane i. The kernel reads h*w values
// (h, w = the first two extents of r0) from each plane, so r1, r2 and r3 must
// have exactly r0's shape, and r0 must hold at least h*w elements (only extra
// axes of extent 0 make it hold fewer).
std::string filter_planes_error(const int64_t ndim[4], const int64_t* const shape[4]);

// parse_header, given the element count of the array once its first element
// exists: the header fields end at byte header_fields_end.
std::string parse_header_args_error(int64_t count);

// c_encode_lossy, once the input has three axes (planes, H, W), given chans
// and quality: in this order, chans must not exceed the planes, H and W must be
// below 2^31 (the band passes' sizes are 32-bit), and the quality, of which the
// stream records four bits, must be in 0..15.
std::string encode_args_error(int64_t chans, int64_t planes, int64_t H, int64_t W, int64_t quality);

// c_decode_lossy, once its three layers are decompressed, for a request of
// chans channels of h x w (all three >= 0, each below 2^31): have[k] is the
// number of int16 values layer k holds. Every layer must hold the values the
// channels read (StreamLayout::of_image); the message names the first layer
// that falls short, what it holds and what the request needs. Where the three
// counts are exactly what the encoder writes for chans planes that were not
// padded to multiples of 16 (H x W, H from h up to h rounded up to a multiple of
// 16, W likewise from w), or for an interleaved (rows, W, chans) image taken as
// chans planes of W x chans (W as before), a question naming that mistake
// follows.
std::string layer_values_error(int64_t h, int64_t w, int64_t chans, const uint64_t have[3]);

// paeth_filter, once all five arrays are two-dimensional: shape[i] holds the
// two extents of arr, left, above, above_left and out in that order. The loop
// runs over arr's h x w range and indexes the other four planes with the same
// indices, so each must have exactly arr's shape; the first that differs is
// named.
std::string paeth_shapes_error(const int64_t shape[5][2]);

// tile_copy (untile false) and untile_copy (untile true), once both arrays have
// four axes and the target is writeable. The grid array is the source of
// tile_copy and the target of untile_copy; the other one is the tile. The loops
// of tile_blocks_raw copy ny x nx blocks, ny = min(tile_size, gh - ty)
// and nx = min(tile_size, gw - tx) (none when either is 0 or below): grid
// blocks [ty, ty + ny) x [tx, tx + nx) and tile blocks [0, ny) x [0, nx), the
// first 16 rows and columns of each. A call that copies nothing is accepted
// whatever the arrays. Otherwise, in this order: axes 1 and 3 of source, then
// of target, must be at least 16; ty and tx must not be negative; the grid
// array must hold block rows up to ty + ny - 1 and block columns up to
// tx + nx - 1 (gh and gw themselves may exceed its extents); and the tile
// array must hold ny x nx blocks. Strides are not examined: NumPy keeps every
// in-range index inside the array whatever they are. An empty text: the copy
// stays inside both arrays.
std::string tile_args_error(bool untile, const block_layout& source, const block_layout& target, int32_t ty,
                            int32_t tx, int32_t tile_size, int32_t gh, int32_t gw);
