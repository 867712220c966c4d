#include "haar.hpp"

#include <cstddef>
#include <emmintrin.h>

// Offsets are formed in ptrdiff_t: equal to the 32-bit ones for every plane
// below 2^31 samples, and never wrapping above.

void haar_2d_scalar(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w) {
    const ptrdiff_t oh = h / 2, ow = w / 2;
    for (ptrdiff_t y = 0; y < oh; ++y) {
        const float* r0 = b + 2 * y * ptrdiff_t(w);
        const float* r1 = r0 + w;
        for (ptrdiff_t x = 0; x < ow; ++x) {
            const float a = r0[2 * x], b_v = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
            const float s = a + b_v, t = a - b_v;
            const ptrdiff_t i = y * ow + x;
            ll[i] = ((s + c) + d) * 0.25f;
            hl[i] = ((t + c) - d) * 0.25f;
            lh[i] = ((s - c) - d) * 0.25f;
            hh[i] = ((t - c) + d) * 0.25f;
        }
    }
}

void ihaar_2d_scalar(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int oh, int ow) {
    const ptrdiff_t w = 2 * ptrdiff_t(ow);
    for (ptrdiff_t y = 0; y < oh; ++y) {
        float* r0 = b + 2 * y * w;
        float* r1 = r0 + w;
        for (ptrdiff_t x = 0; x < ow; ++x) {
            const ptrdiff_t i = y * ow + x;
            const float L = ll[i], H = hl[i], V = lh[i], D = hh[i];
            const float s = L + H, t = L - H;
            r0[2 * x] = (s + V) + D;
            r0[2 * x + 1] = (t + V) - D;
            r1[2 * x] = (s - V) - D;
            r1[2 * x + 1] = (t - V) + D;
        }
    }
}

void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w) {
    const ptrdiff_t oh = h / 2, ow = w / 2;
    if (oh <= 0 || ow <= 0) return;
    const __m128 q = _mm_set1_ps(0.25f);
    for (ptrdiff_t y = 0; y < oh; ++y) {
        const float* r0 = b + 2 * y * ptrdiff_t(w);
        const float* r1 = r0 + w;
        const ptrdiff_t o = y * ow;
        ptrdiff_t x = 0;
        for (; x + 4 <= ow; x += 4) {
            // Four blocks: even samples are a (c), odd ones b_v (d).
            const __m128 t0 = _mm_loadu_ps(r0 + 2 * x), t1 = _mm_loadu_ps(r0 + 2 * x + 4);
            const __m128 u0 = _mm_loadu_ps(r1 + 2 * x), u1 = _mm_loadu_ps(r1 + 2 * x + 4);
            const __m128 a = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 b_v = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 c = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 d = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 s = _mm_add_ps(a, b_v), t = _mm_sub_ps(a, b_v);
            _mm_storeu_ps(ll + o + x, _mm_mul_ps(_mm_add_ps(_mm_add_ps(s, c), d), q));
            _mm_storeu_ps(hl + o + x, _mm_mul_ps(_mm_sub_ps(_mm_add_ps(t, c), d), q));
            _mm_storeu_ps(lh + o + x, _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(s, c), d), q));
            _mm_storeu_ps(hh + o + x, _mm_mul_ps(_mm_add_ps(_mm_sub_ps(t, c), d), q));
        }
        for (; x < ow; ++x) {
            const float a = r0[2 * x], b_v = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
            const float s = a + b_v, t = a - b_v;
            ll[o + x] = ((s + c) + d) * 0.25f;
            hl[o + x] = ((t + c) - d) * 0.25f;
            lh[o + x] = ((s - c) - d) * 0.25f;
            hh[o + x] = ((t - c) + d) * 0.25f;
        }
    }
}

void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int oh, int ow) {
    if (oh <= 0 || ow <= 0) return;
    const ptrdiff_t w = 2 * ptrdiff_t(ow);
    for (ptrdiff_t y = 0; y < oh; ++y) {
        float* r0 = b + 2 * y * w;
        float* r1 = r0 + w;
        const ptrdiff_t o = y * ptrdiff_t(ow);
        ptrdiff_t x = 0;
        for (; x + 4 <= ow; x += 4) {
            const __m128 L = _mm_loadu_ps(ll + o + x), H = _mm_loadu_ps(hl + o + x);
            const __m128 V = _mm_loadu_ps(lh + o + x), D = _mm_loadu_ps(hh + o + x);
            const __m128 s = _mm_add_ps(L, H), t = _mm_sub_ps(L, H);
            const __m128 tl = _mm_add_ps(_mm_add_ps(s, V), D), tr = _mm_sub_ps(_mm_add_ps(t, V), D);
            const __m128 bl = _mm_sub_ps(_mm_sub_ps(s, V), D), br = _mm_add_ps(_mm_sub_ps(t, V), D);
            _mm_storeu_ps(r0 + 2 * x, _mm_unpacklo_ps(tl, tr));
            _mm_storeu_ps(r0 + 2 * x + 4, _mm_unpackhi_ps(tl, tr));
            _mm_storeu_ps(r1 + 2 * x, _mm_unpacklo_ps(bl, br));
            _mm_storeu_ps(r1 + 2 * x + 4, _mm_unpackhi_ps(bl, br));
        }
        for (; x < ow; ++x) {
            const float L = ll[o + x], H = hl[o + x], V = lh[o + x], D = hh[o + x];
            const float s = L + H, t = L - H;
            r0[2 * x] = (s + V) + D;
            r0[2 * x + 1] = (t + V) - D;
            r1[2 * x] = (s - V) - D;
            r1[2 * x + 1] = (t - V) + D;
        }
    }
}
