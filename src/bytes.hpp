// Byte-block kernels: additive checksum, in-place XOR, signed frame difference.
#pragma once
#include <cstddef>
#include <cstdint>

#include "export.hpp"
#include "strided.hpp"

// Sum of the `size` bytes at `data` (each 0..255) modulo 4294967295, so the
// result lies in 0..4294967294. With size 0 the pointer is not read.
ZORV_C_EXPORT uint32_t calculate_checksum_raw(const uint8_t* data, size_t size);

// target[i] ^= source[i] for i = 0 .. size-1, one byte at a time in ascending
// order: blocks that overlap in memory give exactly that sequential result (the
// same block as both gives zeros). `source` is only read through its own bytes.
ZORV_C_EXPORT void block_xor_raw(uint8_t* target, const uint8_t* source, size_t size);

// diff[i] = float(curr[i]) - float(prev[i]) for i = 0 .. size-1, an exact integer
// in -255..255 (equal bytes give +0.0). Element by element in ascending order
// when `diff` overlaps `prev` or `curr`. No alignment is assumed for `diff`.
// Outputs larger than the caches bypass them (non-temporal stores, fenced
// before the kernel returns).
ZORV_EXPORT void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size);

// Plain one-element-at-a-time versions: the reference for the fast paths above.
uint32_t calculate_checksum_scalar(const uint8_t* data, size_t size);
void block_xor_scalar(uint8_t* target, const uint8_t* source, size_t size);
void calculate_frame_diff_scalar(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size);

// The two vector paths of calculate_frame_diff_raw for `diff` sharing no byte
// with `prev` or `curr`, at any size: through the caches, and with
// non-temporal stores (which the raw kernel takes for outputs of
// stream_store_bytes and more). Both give the reference's results.
void frame_diff_cached(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size);
void frame_diff_streamed(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size);

// The checksum of every element of an arbitrarily strided uint8 array.
uint32_t calculate_checksum_strided(const uint8_t* data, nd_layout d);

// The first n elements of t and s in row-major index order are paired, and
// t_i ^= s_i is done for i = 0 .. n-1 in that order, each element read as memory
// holds it at that moment: the sequential result also for views that share
// memory. n must not exceed the element count of either array.
void block_xor_strided(uint8_t* t, nd_layout tl, const uint8_t* s, nd_layout sl, size_t n);

// d_i = float(c_i) - float(p_i) for the first n elements of each array in
// row-major index order, i = 0 .. n-1 in that order (sequential as above).
void calculate_frame_diff_strided(const uint8_t* p, nd_layout pl, const uint8_t* c, nd_layout cl, float* d,
                                  nd_layout dl, size_t n);
