/* The lossy decoder's reconstruction arithmetic as one SSE2 pass over the
   decompressed layers of a three-channel image, the floor of the decoder's own
   work: per block of four output rows by sixteen columns, each channel's bands
   dequantised, two inverse Haar levels, then (with `colour`) the inverse YCoCg
   transform of the three channels, and the clamp to 8 bits into the interleaved
   image. Without `colour` the image is c_decode_lossy's, bit for bit. Built and
   called by bench/bench_lossy.py; a benchmark peer only, not part of the module.

   Layers as the stream lays them out: l0 the level-2 LL band of channel 0, 1, 2
   (gh x gw int16 each), l1 their level-2 HL, LH, HH, l2 their level-1 HL, LH, HH
   (2gh x 2gw each); gw a multiple of 4, h <= 4 gh, w <= 4 gw. `work` holds 192
   floats: a block's samples of each channel, all in L1. The floor of the inverse
   colour takes |value| < 2^31, which reconstructed photographs keep to. */
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

static inline __m128 load4(const uint8_t *p) {
    const __m128i v = _mm_loadl_epi64((const __m128i *)p);
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

/* Four blocks: top-left, top-right, bottom-left, bottom-right. */
static inline void synth(__m128 L, __m128 H, __m128 V, __m128 D, __m128 out[4]) {
    const __m128 s = _mm_add_ps(L, H), t = _mm_sub_ps(L, H);
    out[0] = _mm_add_ps(_mm_add_ps(s, V), D);
    out[1] = _mm_sub_ps(_mm_add_ps(t, V), D);
    out[2] = _mm_sub_ps(_mm_sub_ps(s, V), D);
    out[3] = _mm_add_ps(_mm_sub_ps(t, V), D);
}

/* The top rows of four blocks to `top`, the bottom ones `step` floats on. */
static inline void put_blocks(const __m128 b[4], float *top, int64_t step) {
    _mm_storeu_ps(top, _mm_unpacklo_ps(b[0], b[1]));
    _mm_storeu_ps(top + 4, _mm_unpackhi_ps(b[0], b[1]));
    _mm_storeu_ps(top + step, _mm_unpacklo_ps(b[2], b[3]));
    _mm_storeu_ps(top + step + 4, _mm_unpackhi_ps(b[2], b[3]));
}

static inline __m128 floor4(__m128 v) {
    const __m128 f = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
    return _mm_sub_ps(f, _mm_and_ps(_mm_cmpgt_ps(f, v), _mm_set1_ps(1.0f)));
}

static float floor1(float v) {
    const float f = (float)(int32_t)v;
    return f > v ? f - 1.0f : f;
}

/* 0 below 0 and for NaN, 255 above 255, else truncated: one sample, sixteen. */
static uint8_t to_u8(float v) { return !(v >= 0.0f) ? 0 : v > 255.0f ? 255 : (uint8_t)v; }

static inline __m128i clamp16(const float *v) {
    const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f);
    __m128i i[4];
    for (int k = 0; k < 4; ++k) i[k] = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(v + 4 * k), lo), hi));
    return _mm_packus_epi16(_mm_packs_epi32(i[0], i[1]), _mm_packs_epi32(i[2], i[3]));
}

/* Four pixels r | g << 8 | b << 16 in 32-bit lanes to their twelve bytes, in
   the low twelve: the odd pixel of each half joins the even one, then the upper
   half the lower. */
static inline __m128i pack_pixels(__m128i q) {
    const __m128i even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i odd = _mm_set_epi32(0xFFFF, (int)0xFF000000, 0xFFFF, (int)0xFF000000);
    const __m128i halves = _mm_or_si128(_mm_and_si128(q, even), _mm_and_si128(_mm_srli_epi64(q, 8), odd));
    const __m128i low = _mm_set_epi32(0, 0, -1, -1);
    return _mm_or_si128(_mm_and_si128(halves, low), _mm_srli_si128(_mm_andnot_si128(low, halves), 2));
}

/* Sixteen pixels of three float rows (colour inverted first when asked) into
   48 bytes at o; with `last` (the end of a row), no byte past them is written. */
static void store16(float *a, float *b, float *c, int colour, uint8_t *o, int last) {
    if (colour)
        for (int k = 0; k < 16; k += 4) {
            const __m128 y = _mm_loadu_ps(a + k), co = _mm_loadu_ps(b + k), cg = _mm_loadu_ps(c + k);
            const __m128 half = _mm_set1_ps(0.5f);
            const __m128 t = _mm_sub_ps(y, floor4(_mm_mul_ps(cg, half)));
            const __m128 bl = _mm_sub_ps(t, floor4(_mm_mul_ps(co, half)));
            _mm_storeu_ps(a + k, _mm_add_ps(bl, co));
            _mm_storeu_ps(b + k, _mm_add_ps(cg, t));
            _mm_storeu_ps(c + k, bl);
        }
    const __m128i r = clamp16(a), g = clamp16(b), bb = clamp16(c), z = _mm_setzero_si128();
    const __m128i rg0 = _mm_unpacklo_epi8(r, g), rg1 = _mm_unpackhi_epi8(r, g);
    const __m128i b0 = _mm_unpacklo_epi8(bb, z), b1 = _mm_unpackhi_epi8(bb, z);
    const __m128i q[4] = {_mm_unpacklo_epi16(rg0, b0), _mm_unpackhi_epi16(rg0, b0), _mm_unpacklo_epi16(rg1, b1),
                          _mm_unpackhi_epi16(rg1, b1)};
    for (int k = 0; k < 3; ++k) _mm_storeu_si128((__m128i *)(o + 12 * k), pack_pixels(q[k]));
    const __m128i t = pack_pixels(q[3]);
    if (!last) {
        _mm_storeu_si128((__m128i *)(o + 36), t);  /* four bytes over, which the next block overwrites */
        return;
    }
    uint8_t tail[16];
    _mm_storeu_si128((__m128i *)tail, t);
    memcpy(o + 36, tail, 12);
}

/* One channel's 4 x 16 samples of a block, blk[r * 16 + x]: four level-2
   positions make two level-1 LL rows of eight, each with its detail rows two
   output rows of sixteen. */
static void block(const uint8_t *L, const uint8_t *H, const uint8_t *V, const uint8_t *D, const uint8_t *H1,
                  const uint8_t *V1, const uint8_t *D1, int64_t w1, float q1, float q2, float *blk) {
    const __m128 s2 = _mm_set1_ps(q2), s1 = _mm_set1_ps(q1);
    __m128 b[4];
    float ll[16];
    synth(load4(L), _mm_mul_ps(load4(H), s2), _mm_mul_ps(load4(V), s2), _mm_mul_ps(load4(D), s2), b);
    put_blocks(b, ll, 8);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) {
            const int64_t o = 2 * (r * w1 + 4 * k);  /* bytes into the detail rows */
            synth(_mm_loadu_ps(ll + 8 * r + 4 * k), _mm_mul_ps(load4(H1 + o), s1), _mm_mul_ps(load4(V1 + o), s1),
                  _mm_mul_ps(load4(D1 + o), s1), b);
            put_blocks(b, blk + 32 * r + 8 * k, 16);
        }
}

/* Columns x0 .. x0 + n - 1 (n < 16) of one output row, sample by sample. */
static void store_tail(const float *a, const float *b, const float *c, int64_t n, int colour, uint8_t *o) {
    for (int64_t x = 0; x < n; ++x) {
        float v[3] = {a[x], b[x], c[x]};
        if (colour) {
            const float t = v[0] - floor1(v[2] * 0.5f), bl = t - floor1(v[1] * 0.5f);
            v[0] = bl + v[1];
            v[1] = v[2] + t;
            v[2] = bl;
        }
        for (int k = 0; k < 3; ++k) o[3 * x + k] = to_u8(v[k]);
    }
}

void reconstruct_floor(const uint8_t *l0, const uint8_t *l1, const uint8_t *l2, int64_t gh, int64_t gw, float q1,
                       float q2, int colour, uint8_t *out, int64_t h, int64_t w, float *work) {
    const int64_t g = gh * gw, w1 = 2 * gw;
    for (int64_t s = 0; s < gh && 4 * s < h; ++s) {
        const int64_t rows = h - 4 * s < 4 ? h - 4 * s : 4;
        for (int64_t x0 = 0; x0 < w; x0 += 16) {
            for (int64_t c = 0; c < 3; ++c) {
                const int64_t o2 = 2 * (s * gw + x0 / 4), o1 = 2 * (2 * s * w1 + x0 / 2);
                const uint8_t *H = l1 + 6 * c * g + o2, *H1 = l2 + 24 * c * g + o1;
                block(l0 + 2 * c * g + o2, H, H + 2 * g, H + 4 * g, H1, H1 + 8 * g, H1 + 16 * g, w1, q1, q2,
                      work + 64 * c);
            }
            const int64_t n = w - x0 < 16 ? w - x0 : 16;
            for (int64_t r = 0; r < rows; ++r) {
                uint8_t *o = out + ((4 * s + r) * w + x0) * 3;
                float *a = work + 16 * r;
                if (n == 16)
                    store16(a, a + 64, a + 128, colour, o, x0 + 16 == w);  /* the next row is written already */
                else
                    store_tail(a, a + 64, a + 128, n, colour, o);
            }
        }
    }
}
