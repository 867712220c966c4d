// Reversible YCoCg colour transform (lifting form) over interleaved triples.
#pragma once
#include <cstddef>
#include <cstdint>

#include "export.hpp"

// In place, w*h pixels of (R, G, B) int32 become (Y, Co, Cg):
//   co = r - b; t = b + (co >> 1); cg = g - t; y = t + (cg >> 1)
// in wrapping 32-bit arithmetic with an arithmetic shift.
ZORV_C_EXPORT void ycocg_forward_raw(int32_t* d, size_t w, size_t h);

// In place, n pixels of (Y, Co, Cg) float32 become (R, G, B):
//   t = y - floor(cg * 0.5); g = cg + t; b = t - floor(co * 0.5); r = b + co
// each operation rounded to single precision on its own.
ZORV_C_EXPORT void ycocg_inverse_raw(float* d, size_t n);

// Plain per-pixel versions: the reference that the vector paths are tested against.
// No alignment is assumed for d, here or in the two kernels above.
void ycocg_forward_scalar(int32_t* d, size_t n);
void ycocg_inverse_scalar(float* d, size_t n);

// The forward transform of an h x w image of int32 pixels laid out by byte
// strides (any sign, no alignment): component k of pixel (y, x) lies at
// d + y*s[0] + x*s[1] + k*s[2]. Pixels go row by row, left to right; each reads
// its three values, then writes y, co, cg in that order, so pixels or
// components that share memory give the result of exactly that sequence.
void ycocg_forward_strided(uint8_t* d, int64_t h, int64_t w, const int64_t s[3]);
