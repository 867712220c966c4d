// One level of the 2-D Haar wavelet on row-major float32 planes.
#pragma once
#include <cstdint>

#include "export.hpp"

// Analysis of an h x w plane `b` into four bands of oh = h/2 rows by ow = w/2
// values (row stride ow), one value per 2x2 block a b_v / c d:
//   s = a + b_v, t = a - b_v
//   ll = ((s + c) + d) * 0.25    hl = ((t + c) - d) * 0.25
//   lh = ((s - c) - d) * 0.25    hh = ((t - c) + d) * 0.25
// each operation rounded to single precision on its own. An odd last row or
// column is never read; with h < 2 or w < 2 nothing is written. The five
// buffers are distinct; the plane holds fewer than 2^31 samples.
ZORV_C_EXPORT void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w);

// Synthesis of a 2*oh x 2*ow plane `b` (row stride 2*ow) from four oh x ow bands:
//   s = L + H, t = L - H
//   top left (s + V) + D, top right (t + V) - D, bottom left (s - V) - D, bottom right (t - V) + D
// with no scaling. With oh <= 0 or ow <= 0 nothing is written. `b` is distinct
// from the bands; the output plane holds fewer than 2^31 samples.
ZORV_C_EXPORT void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
                                int oh, int ow);

// haar_2d_raw, then ihaar_2d_raw, on n planes one after another: plane p of
// the full-resolution planes starts p*h*w (or 4*p*oh*ow) samples in, plane p
// of each band p*oh*ow values in (oh = h/2, ow = w/2 for the analysis). n >= 0.
void haar_level_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t n, int h, int w);
void ihaar_level_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t n, int oh,
                     int ow);

// Plain per-block versions: the reference that the vector paths are tested against.
void haar_2d_scalar(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w);
void ihaar_2d_scalar(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int oh, int ow);
