// The reversible YCoCg colour transform, forward and inverse, with its vector, strided and scalar forms.
#include "colour.hpp"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

#include "strided.hpp"

namespace {

// One pixel: out = (y, co, cg) of (r, g, b), in wrapping arithmetic.
inline void forward1(int32_t r, int32_t g, int32_t b, int32_t out[3]) {
    const int32_t co = r - b;
    const int32_t t = b + (co >> 1);
    const int32_t cg = g - t;
    out[0] = t + (cg >> 1);
    out[1] = co;
    out[2] = cg;
}

}  // namespace

// Pixels are loaded and stored through memcpy: the data need not be aligned.
void ycocg_forward_scalar(int32_t* d, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 3) {
        int32_t px[3], out[3];
        std::memcpy(px, d, sizeof px);
        forward1(px[0], px[1], px[2], out);
        std::memcpy(d, out, sizeof out);
    }
}

void ycocg_forward_strided(uint8_t* d, int64_t h, int64_t w, const int64_t s[3]) {
    const int64_t shape[2] = {h, w};
    walker<uint8_t> px(d, nd_layout{2, shape, s});
    for (int64_t i = 0, n = h * w; i < n; ++i, px.next()) {
        uint8_t* p = px.at();
        int32_t r, g, b, out[3];
        std::memcpy(&r, p, 4);
        std::memcpy(&g, p + s[2], 4);
        std::memcpy(&b, p + 2 * s[2], 4);
        forward1(r, g, b, out);
        std::memcpy(p, &out[0], 4);  // y, co, cg stored in that order
        std::memcpy(p + s[2], &out[1], 4);
        std::memcpy(p + 2 * s[2], &out[2], 4);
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
// v1 = [y1 z1 x2 y2], v2 = [z2 x3 y3 z3], to one register per component, in
// five shuffles (two of them shared).
inline void deinterleave3(__m128 v0, __m128 v1, __m128 v2, __m128& x, __m128& y, __m128& z) {
    const __m128 x2y2x3y3 = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 1, 3, 2));
    const __m128 y0z0y1z1 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 2, 1));
    x = _mm_shuffle_ps(v0, x2y2x3y3, _MM_SHUFFLE(2, 0, 3, 0));
    y = _mm_shuffle_ps(y0z0y1z1, x2y2x3y3, _MM_SHUFFLE(3, 1, 2, 0));
    z = _mm_shuffle_ps(y0z0y1z1, v2, _MM_SHUFFLE(3, 0, 3, 1));
}

// The inverse of deinterleave3, in six shuffles: each output register takes
// two adjacent pairs, and the three pair registers hold x with y, z with x and
// y with z.
inline void interleave3(__m128 x, __m128 y, __m128 z, __m128& v0, __m128& v1, __m128& v2) {
    const __m128 xy = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));  // x0 x2 y0 y2
    const __m128 zx = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 1, 2, 0));  // z0 z2 x1 x3
    const __m128 yz = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 1, 3, 1));  // y1 y3 z1 z3
    v0 = _mm_shuffle_ps(xy, zx, _MM_SHUFFLE(2, 0, 2, 0));            // x0 y0 z0 x1
    v1 = _mm_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));            // y1 z1 x2 y2
    v2 = _mm_shuffle_ps(zx, yz, _MM_SHUFFLE(3, 1, 3, 1));            // z2 x3 y3 z3
}

// Single-precision floor without SSE4.1, bit-identical to floorf. The
// truncation t of v, lowered by one where it lies above v, is floor(v) for
// every v the 32-bit conversion holds; min(t, v) then gives v where it is at
// least as low: -0 (t = +0), NaN (min returns its second operand), and v
// below -2^31 (t = -2^31). That leaves v >= 2^31, where the conversion gives
// -2^31: max with v - 1 brings those back, as v - 1 rounds to v there, and
// changes nothing elsewhere, as v - 1 <= floor(v) for every other v (where
// the two are equal they have the same bits: both -1, or both v from 2^24 up).
inline __m128 floor_ps(__m128 v) {
    const __m128 one = _mm_set1_ps(1.0f);
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, v), one));
    return _mm_max_ps(_mm_min_ps(t, v), _mm_sub_ps(v, one));
}

// x is an integer in -2^31 .. 2^31 - 1 other than -0 exactly when its
// truncation i converts back to the same bits; then floor(x * 0.5) = i >> 1,
// which converts exactly (from 2^24 up every such x is even).
inline __m128i integral(__m128 x, __m128i i) {
    return _mm_cmpeq_epi32(_mm_castps_si128(_mm_cvtepi32_ps(i)), _mm_castps_si128(x));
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
        // Integer-valued co and cg (what the forward transform gives) halve
        // by a shift; any other value in the four pixels takes the float floor.
        const __m128i ic = _mm_cvttps_epi32(co), ig = _mm_cvttps_epi32(cg);
        __m128 hc, hg;
        if (_mm_movemask_epi8(_mm_and_si128(integral(co, ic), integral(cg, ig))) == 0xffff) {
            hc = _mm_cvtepi32_ps(_mm_srai_epi32(ic, 1));
            hg = _mm_cvtepi32_ps(_mm_srai_epi32(ig, 1));
        } else {
            hc = floor_ps(_mm_mul_ps(co, half));
            hg = floor_ps(_mm_mul_ps(cg, half));
        }
        const __m128 t = _mm_sub_ps(y, hg);
        const __m128 g = _mm_add_ps(cg, t);
        const __m128 b = _mm_sub_ps(t, hc);
        const __m128 r = _mm_add_ps(b, co);
        __m128 v0, v1, v2;
        interleave3(r, g, b, v0, v1, v2);
        _mm_storeu_ps(f, v0);
        _mm_storeu_ps(f + 4, v1);
        _mm_storeu_ps(f + 8, v2);
    }
    ycocg_inverse_scalar(d + 3 * i, n - i);
}
