// The Haar butterflies, written once: one block at a time (analyse1,
// synthesise1), the plain scalar reference, which haar_2d_scalar and
// ihaar_2d_scalar loop over and the vector paths use for their tails; and four
// blocks per register (analyse4, synthesise4), the vector version tested
// against it.
// Shared by the Haar kernels and the codec's fused band passes, so that every
// path forms the sums in the same order.
#pragma once
#include <cstddef>
#include <emmintrin.h>

struct Bands4 {
    __m128 ll, hl, lh, hh;
};

// Four 2x2 blocks: eight samples of row r0 (a b_v pairs) over eight of row r1
// (c d pairs). s = a + b_v, t = a - b_v; ll = ((s + c) + d) * 0.25, and so on.
inline Bands4 analyse4(const float* r0, const float* r1) {
    const __m128 t0 = _mm_loadu_ps(r0), t1 = _mm_loadu_ps(r0 + 4);
    const __m128 u0 = _mm_loadu_ps(r1), u1 = _mm_loadu_ps(r1 + 4);
    const __m128 a = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));  // even samples
    const __m128 b_v = _mm_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 c = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 d = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 q = _mm_set1_ps(0.25f);
    const __m128 s = _mm_add_ps(a, b_v), t = _mm_sub_ps(a, b_v);
    return {_mm_mul_ps(_mm_add_ps(_mm_add_ps(s, c), d), q), _mm_mul_ps(_mm_sub_ps(_mm_add_ps(t, c), d), q),
            _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(s, c), d), q), _mm_mul_ps(_mm_add_ps(_mm_sub_ps(t, c), d), q)};
}

// One block a b_v / c d into out[0..3] = ll, hl, lh, hh.
inline void analyse1(float a, float b_v, float c, float d, float out[4]) {
    const float s = a + b_v, t = a - b_v;
    out[0] = ((s + c) + d) * 0.25f;
    out[1] = ((t + c) - d) * 0.25f;
    out[2] = ((s - c) - d) * 0.25f;
    out[3] = ((t - c) + d) * 0.25f;
}

// Four blocks from band values L, H, V, D: s = L + H, t = L - H;
// top left (s + V) + D, top right (t + V) - D, bottom left (s - V) - D, bottom right (t - V) + D.
struct Block4 {
    __m128 tl, tr, bl, br;
};

inline Block4 synthesise4(__m128 L, __m128 H, __m128 V, __m128 D) {
    const __m128 s = _mm_add_ps(L, H), t = _mm_sub_ps(L, H);
    return {_mm_add_ps(_mm_add_ps(s, V), D), _mm_sub_ps(_mm_add_ps(t, V), D), _mm_sub_ps(_mm_sub_ps(s, V), D),
            _mm_add_ps(_mm_sub_ps(t, V), D)};
}

// Writes the four blocks as two rows of eight samples.
inline void store_blocks4(const Block4& k, float* top, float* bot) {
    _mm_storeu_ps(top, _mm_unpacklo_ps(k.tl, k.tr));
    _mm_storeu_ps(top + 4, _mm_unpackhi_ps(k.tl, k.tr));
    _mm_storeu_ps(bot, _mm_unpacklo_ps(k.bl, k.br));
    _mm_storeu_ps(bot + 4, _mm_unpackhi_ps(k.bl, k.br));
}

// One block into out[0..3] = top left, top right, bottom left, bottom right.
inline void synthesise1(float L, float H, float V, float D, float out[4]) {
    const float s = L + H, t = L - H;
    out[0] = (s + V) + D;
    out[1] = (t + V) - D;
    out[2] = (s - V) - D;
    out[3] = (t - V) + D;
}
