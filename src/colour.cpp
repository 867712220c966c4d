#include "colour.hpp"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

// Pixels are loaded and stored through memcpy: the data need not be aligned.
void ycocg_forward_scalar(int32_t* d, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 3) {
        int32_t px[3];
        std::memcpy(px, d, sizeof px);
        const int32_t r = px[0], g = px[1], b = px[2];
        const int32_t co = r - b;
        const int32_t t = b + (co >> 1);
        const int32_t cg = g - t;
        const int32_t out[3] = {t + (cg >> 1), co, cg};
        std::memcpy(d, out, sizeof out);
    }
}

void ycocg_forward_strided(uint8_t* d, int64_t h, int64_t w, const int64_t s[3]) {
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = d + y * s[0] + x * s[1];
            int32_t r, g, b;
            std::memcpy(&r, p, 4);
            std::memcpy(&g, p + s[2], 4);
            std::memcpy(&b, p + 2 * s[2], 4);
            const int32_t co = r - b;
            const int32_t t = b + (co >> 1);
            const int32_t cg = g - t;
            const int32_t yy = t + (cg >> 1);
            std::memcpy(p, &yy, 4);  // y, co, cg stored in that order
            std::memcpy(p + s[2], &co, 4);
            std::memcpy(p + 2 * s[2], &cg, 4);
        }
}

void ycocg_inverse_scalar(float* d, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 3) {
        float px[3];
        std::memcpy(px, d, sizeof px);
        const float y = px[0], co = px[1], cg = px[2];
        const float t = y - std::floor(cg * 0.5f);
        const float g = cg + t;
        const float b = t - std::floor(co * 0.5f);
        const float out[3] = {b + co, g, b};
        std::memcpy(d, out, sizeof out);
    }
}

namespace {

// Four interleaved triples in three registers, v0 = [x0 y0 z0 x1],
// v1 = [y1 z1 x2 y2], v2 = [z2 x3 y3 z3], to one register per component.
inline void deinterleave3(__m128 v0, __m128 v1, __m128 v2, __m128& x, __m128& y, __m128& z) {
    const __m128 x12 = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 1, 2, 2));  // x2 x2 x3 x3
    x = _mm_shuffle_ps(v0, x12, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 y01 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
    const __m128 y23 = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 2, 3, 3));  // y2 y2 y3 y3
    y = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 z01 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
    z = _mm_shuffle_ps(z01, v2, _MM_SHUFFLE(3, 0, 2, 0));
}

// The inverse of deinterleave3.
inline void interleave3(__m128 x, __m128 y, __m128 z, __m128& v0, __m128& v1, __m128& v2) {
    const __m128 a0 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0));  // x0 x0 y0 y0
    const __m128 b0 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    v0 = _mm_shuffle_ps(a0, b0, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 a1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));  // y1 y1 z1 z1
    const __m128 b1 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2));  // x2 x2 y2 y2
    v1 = _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 a2 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));  // z2 z2 x3 x3
    const __m128 b2 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
    v2 = _mm_shuffle_ps(a2, b2, _MM_SHUFFLE(2, 0, 2, 0));
}

// Single-precision floor without SSE4.1, bit-identical to floorf: below 2^23 in
// magnitude the truncated value is lowered by one where it lies above x; larger
// magnitudes, infinities and NaN are already integral and pass unchanged; the
// sign of x is kept, so floor(-0) = -0.
inline __m128 floor_ps(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, x), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    const __m128 r = _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, x));
    return _mm_or_ps(r, _mm_and_ps(sign, x));
}

}  // namespace

void ycocg_forward_raw(int32_t* d, size_t w, size_t h) {
    const size_t n = w * h;
    size_t i = 0;
#pragma GCC unroll 4
    for (; i + 4 <= n; i += 4) {
        float* f = reinterpret_cast<float*>(d + 3 * i);
        __m128 fr, fg, fb;
        deinterleave3(_mm_loadu_ps(f), _mm_loadu_ps(f + 4), _mm_loadu_ps(f + 8), fr, fg, fb);
        const __m128i r = _mm_castps_si128(fr), g = _mm_castps_si128(fg), b = _mm_castps_si128(fb);
        const __m128i co = _mm_sub_epi32(r, b);
        const __m128i t = _mm_add_epi32(b, _mm_srai_epi32(co, 1));
        const __m128i cg = _mm_sub_epi32(g, t);
        const __m128i y = _mm_add_epi32(t, _mm_srai_epi32(cg, 1));
        __m128 v0, v1, v2;
        interleave3(_mm_castsi128_ps(y), _mm_castsi128_ps(co), _mm_castsi128_ps(cg), v0, v1, v2);
        _mm_storeu_ps(f, v0);
        _mm_storeu_ps(f + 4, v1);
        _mm_storeu_ps(f + 8, v2);
    }
    ycocg_forward_scalar(d + 3 * i, n - i);
}

void ycocg_inverse_raw(float* d, size_t n) {
    const __m128 half = _mm_set1_ps(0.5f);
    size_t i = 0;
#pragma GCC unroll 4
    for (; i + 4 <= n; i += 4) {
        float* f = d + 3 * i;
        __m128 y, co, cg;
        deinterleave3(_mm_loadu_ps(f), _mm_loadu_ps(f + 4), _mm_loadu_ps(f + 8), y, co, cg);
        const __m128 t = _mm_sub_ps(y, floor_ps(_mm_mul_ps(cg, half)));
        const __m128 g = _mm_add_ps(cg, t);
        const __m128 b = _mm_sub_ps(t, floor_ps(_mm_mul_ps(co, half)));
        const __m128 r = _mm_add_ps(b, co);
        __m128 v0, v1, v2;
        interleave3(r, g, b, v0, v1, v2);
        _mm_storeu_ps(f, v0);
        _mm_storeu_ps(f + 4, v1);
        _mm_storeu_ps(f + 8, v2);
    }
    ycocg_inverse_scalar(d + 3 * i, n - i);
}
