// Row filter selection over four residual planes, and Paeth residuals.
#pragma once
#include <cstddef>
#include <cstdint>

// For every row y of h, best[y] = the index 0..3 of the plane whose row costs
// least. Each r_i points at h*w consecutive int16 values in row-major order
// (residual (y, x) is value y*w + x). A residual costs the magnitude of its low
// 8 bits read as a signed byte, 0..128, so 300 costs 44, -1 costs 1, 128 costs
// 128, 255 costs 1, 256 costs 0; a row costs the sum over its w residuals (at
// most 128*w, held in 64 bits). Rows are independent; ties go to the lowest
// index. h, w >= 0; the planes are only read, best[0..h) is written. No
// alignment is assumed for any pointer.
void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3, int32_t h,
                             int32_t w, uint8_t* best);
// The plain one-residual-at-a-time version: the reference for the fast path.
void select_best_filters_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3,
                                int32_t h, int32_t w, uint8_t* best);

// The Paeth predictor of a sample from its left (a), upper (b) and upper-left
// (c) neighbours: of a, b, c the one nearest to p = a + b - c, ties preferring
// a, then b. All in 32 bits: |p| <= 98303, every distance <= 131070.
inline int32_t paeth_predict(int32_t a, int32_t b, int32_t c) {
    const int32_t p = a + b - c;
    const int32_t pa = p > a ? p - a : a - p;
    const int32_t pb = p > b ? p - b : b - p;
    const int32_t pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// An int16 plane: element (y, x) lies at byte data + y*sy + x*sx (strides in
// bytes, any sign, no alignment assumed).
struct plane16 {
    const int16_t* data;
    int64_t sy, sx;
};
struct plane16_out {
    int16_t* data;
    int64_t sy, sx;
};

// out(y, x) = arr(y, x) - paeth_predict(left(y, x), above(y, x), above_left(y, x))
// for the h x w range, stored as the low 16 bits (the residual wraps: -32768
// predicted as 1 gives 32767). Every plane is walked through its own strides.
// The result is always that of going element by element, row by row, left to
// right, each read as memory holds it then: out may be one of the inputs (in
// place), and when it shares memory with an input otherwise (elements of one
// view that overlap each other included), the elements are done one at a time
// in that order. h, w >= 0.
void paeth_filter_raw(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                      int64_t w);
// The vector path of paeth_filter_raw at any size: `stream` writes rows of out
// whose columns are adjacent with non-temporal stores (fenced before return),
// which the raw kernel does from stream_store_bytes of out on. Same results.
void paeth_filter_vector(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                         int64_t w, bool stream);
// The plain element-by-element version in that order: the reference.
void paeth_filter_scalar(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                         int64_t w);
