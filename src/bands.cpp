// The per-channel kernels of the lossy codec: the one-pass analysis and quantiser of a channel, the
// synthesis of its output rows strip by strip, and their plain scalar references.
#include "bands.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <emmintrin.h>

#include "byteorder.hpp"
#include "haar.hpp"
#include "haar_lanes.hpp"

// The vector stores write int16 lanes in host order, which on x86 is the
// little-endian order of the layers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the band stores assume a little-endian host");

namespace {

inline int16_t low16(int32_t v) { return int16_t(uint16_t(uint32_t(v))); }

// roundf (half away from zero), then the conversion to int32 as the hardware
// makes it, keeping the low 16 bits: NaN and values outside the range become
// INT_MIN, whose low 16 bits are 0. Without a library call: the truncated value
// and the fractional part q - trunc(q) are both exact in float32, and a
// fraction of at least one half moves the result one step away from zero (the
// same as roundf for every one of the 2^32 inputs).
inline int16_t round_low16(float q) {
    if (!(q >= -2147483648.0f && q < 2147483648.0f)) return 0;
    int32_t t = int32_t(q);
    const float d = q - float(t);
    t += int32_t(d >= 0.5f) - int32_t(d <= -0.5f);  // |q| >= 2^23 has d = 0: no overflow
    return low16(t);
}

inline int16_t quant(float v, float step, float nf) {
    return nf > std::fabs(v) ? int16_t(0) : round_low16(v / step);
}

// Four lanes of round_low16, as 32-bit lanes whose low 16 bits are the result.
// cvttps gives INT_MIN for NaN and out-of-range lanes; those are forced to 0
// (an exact -2^31 also rounds to INT_MIN, whose low bits are 0 as well).
inline __m128i round_ps(__m128 q) {
    const __m128i t = _mm_cvttps_epi32(q);
    const __m128 d = _mm_sub_ps(q, _mm_cvtepi32_ps(t));
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(d, _mm_set1_ps(0.5f)));     // -1 where true
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(d, _mm_set1_ps(-0.5f)));  // -1 where true
    const __m128i r = _mm_add_epi32(_mm_sub_epi32(t, up), down);
    return _mm_andnot_si128(_mm_cmpeq_epi32(t, _mm_set1_epi32(INT_MIN)), r);
}

inline __m128i quant_ps(__m128 v, __m128 step, __m128 nf) {
    const __m128 dead = _mm_cmpgt_ps(nf, _mm_andnot_ps(_mm_set1_ps(-0.0f), v));  // false for NaN
    return _mm_andnot_si128(_mm_castps_si128(dead), round_ps(_mm_div_ps(v, step)));
}

// Eight int16 lanes from the low 16 bits of two sets of four 32-bit lanes
// (sign-extended first, so the saturating pack keeps them unchanged).
inline __m128i pack_low16(__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

// One row of n Haar blocks over input rows r0, r1. The detail bands are
// quantised into hq, vq, dq (little-endian int16, no alignment needed); the LL
// band goes to llf as float (level 1, the input of level 2) or, with kRoundLL,
// rounded into llq (level 2's band 0).
template <bool kRoundLL>
void analyse_row(const float* r0, const float* r1, ptrdiff_t n, float* llf, uint8_t* llq, uint8_t* hq, uint8_t* vq,
                 uint8_t* dq, float step, float nf) {
    const __m128 st = _mm_set1_ps(step), th = _mm_set1_ps(nf);
    ptrdiff_t x = 0;
    for (; x + 8 <= n; x += 8) {
        __m128i li[2], hi[2], vi[2], di[2];
        for (int g = 0; g < 2; ++g) {
            const Bands4 k = analyse4(r0 + 2 * (x + 4 * g), r1 + 2 * (x + 4 * g));
            if (kRoundLL)
                li[g] = round_ps(k.ll);
            else
                _mm_storeu_ps(llf + x + 4 * g, k.ll);
            hi[g] = quant_ps(k.hl, st, th);
            vi[g] = quant_ps(k.lh, st, th);
            di[g] = quant_ps(k.hh, st, th);
        }
        if (kRoundLL) _mm_storeu_si128(reinterpret_cast<__m128i*>(llq + 2 * x), pack_low16(li[0], li[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hq + 2 * x), pack_low16(hi[0], hi[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vq + 2 * x), pack_low16(vi[0], vi[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dq + 2 * x), pack_low16(di[0], di[1]));
    }
    for (; x < n; ++x) {
        float v[4];
        analyse1(r0[2 * x], r0[2 * x + 1], r1[2 * x], r1[2 * x + 1], v);
        if (kRoundLL)
            write_i16le(llq + 2 * x, round_low16(v[0]));
        else
            llf[x] = v[0];
        write_i16le(hq + 2 * x, quant(v[1], step, nf));
        write_i16le(vq + 2 * x, quant(v[2], step, nf));
        write_i16le(dq + 2 * x, quant(v[3], step, nf));
    }
}

}  // namespace

void process_channel_to_bands_scalar(const float* input, int h, int w, ChannelBands& out, float q1, float q2,
                                     float nf) {
    h = std::max(h, 0);
    w = std::max(w, 0);
    const size_t sz_l1 = size_t(h / 2) * size_t(w / 2), sz_l2 = size_t(h / 4) * size_t(w / 4);
    std::vector<float> l1_ll(sz_l1), l1_hl(sz_l1), l1_lh(sz_l1), l1_hh(sz_l1);
    std::vector<float> l2_ll(sz_l2), l2_hl(sz_l2), l2_lh(sz_l2), l2_hh(sz_l2);
    haar_2d_scalar(input, l1_ll.data(), l1_hl.data(), l1_lh.data(), l1_hh.data(), h, w);
    haar_2d_scalar(l1_ll.data(), l2_ll.data(), l2_hl.data(), l2_lh.data(), l2_hh.data(), h / 2, w / 2);
    const std::vector<float>* src[7] = {&l2_ll, &l2_hl, &l2_lh, &l2_hh, &l1_hl, &l1_lh, &l1_hh};
    for (int k = 0; k < 7; ++k) {
        std::vector<int16_t>& slot = out.bands[size_t(k)];
        const std::vector<float>& v = *src[k];
        slot.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            slot[i] = k == 0 ? round_low16(v[i]) : quant(v[i], k < 4 ? q2 : q1, nf);
    }
}

// One pass over the input: each pair of level-1 rows leaves its two LL rows in
// a small buffer, from which the level-2 row follows at once, so no working
// plane is ever made. Every band value is written exactly once.
void analyse_channel(const float* input, int h, int w, uint8_t* const band[7], float q1, float q2, float nf) {
    const ptrdiff_t h1 = std::max(h, 0) / 2, w1 = std::max(w, 0) / 2, w2 = w1 / 2;
    if (h1 == 0 || w1 == 0) return;
    std::vector<float> ll(2 * size_t(w1));  // level-1 LL rows 2y and 2y + 1, the input of level-2 row y
    for (ptrdiff_t y = 0; y < h1; ++y) {
        const float* r0 = input + 2 * y * ptrdiff_t(w);
        const ptrdiff_t o1 = 2 * y * w1;  // byte offset of level-1 row y
        analyse_row<false>(r0, r0 + w, w1, ll.data() + (y & 1) * w1, nullptr, band[4] + o1, band[5] + o1,
                           band[6] + o1, q1, nf);
        if (y & 1) {  // y / 2 < h1 / 2 for every odd y < h1
            const ptrdiff_t o2 = 2 * (y / 2) * w2;
            analyse_row<true>(ll.data(), ll.data() + w1, w2, nullptr, band[0] + o2, band[1] + o2, band[2] + o2,
                              band[3] + o2, q2, nf);
        }
    }
}

void process_channel_to_bands(const float* input, int h, int w, ChannelBands& out, float q1, float q2, float nf) {
    const size_t h1 = size_t(std::max(h, 0) / 2), w1 = size_t(std::max(w, 0) / 2);
    const size_t sz_l1 = h1 * w1, sz_l2 = (h1 / 2) * (w1 / 2);  // below 2^60
    uint8_t* band[7];
    for (size_t k = 0; k < 7; ++k) {
        out.bands[k].resize(k < 4 ? sz_l2 : sz_l1);
        band[k] = reinterpret_cast<uint8_t*>(out.bands[k].data());  // int16 in host order: little-endian
    }
    analyse_channel(input, h, w, band, q1, q2, nf);
}

// ---- decoder side ----

namespace {

inline float clamp_ref(float v) { return v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v; }

inline uint8_t to_u8(float v) {
    if (!(v >= 0.0f)) return 0;  // below 0, or NaN
    return v > 255.0f ? 255 : uint8_t(v);
}

// Four little-endian int16 values at p, as float32 lanes.
inline __m128 load4_i16(const uint8_t* p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

// Level-2 synthesis of one band row of n values into two level-1 LL rows.
void synth2_row(const uint8_t* L, const uint8_t* H, const uint8_t* V, const uint8_t* D, ptrdiff_t n, float q2,
                float* top, float* bot) {
    const __m128 st = _mm_set1_ps(q2);
    ptrdiff_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 l = load4_i16(L + 2 * x), hv = _mm_mul_ps(load4_i16(H + 2 * x), st);
        const __m128 vv = _mm_mul_ps(load4_i16(V + 2 * x), st), dv = _mm_mul_ps(load4_i16(D + 2 * x), st);
        store_blocks4(synthesise4(l, hv, vv, dv), top + 2 * x, bot + 2 * x);
    }
    for (; x < n; ++x) {
        const float l = float(read_i16le(L + 2 * x)), hv = float(read_i16le(H + 2 * x)) * q2;
        const float vv = float(read_i16le(V + 2 * x)) * q2, dv = float(read_i16le(D + 2 * x)) * q2;
        float v[4];
        synthesise1(l, hv, vv, dv, v);
        top[2 * x] = v[0];
        top[2 * x + 1] = v[1];
        bot[2 * x] = v[2];
        bot[2 * x + 1] = v[3];
    }
}

// Clamped samples of eight float lanes (a then b) as the low eight bytes.
inline __m128i clamp8(__m128 a, __m128 b) {
    const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f);
    a = _mm_min_ps(_mm_max_ps(a, lo), hi);  // max(NaN, 0) is 0
    b = _mm_min_ps(_mm_max_ps(b, lo), hi);
    const __m128i p = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
    return _mm_packus_epi16(p, p);
}

// Stores the first m (<= 8) bytes of v at o, o + step, o + 2 step, ...
inline void store8(uint8_t* o, int64_t step, __m128i v, int64_t m) {
    if (step == 1 && m == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
        return;
    }
    alignas(16) uint8_t t[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
    for (int64_t k = 0; k < m; ++k) o[k * step] = t[k];
}

// Level-1 synthesis of n positions of one band row: the level-1 LL row `ll`
// and the detail rows H, V, D give the output rows o0 and, when o1 is not null,
// o1; only columns below w are stored, `chans` bytes apart.
void synth1_row(const float* ll, const uint8_t* H, const uint8_t* V, const uint8_t* D, ptrdiff_t n, float q1,
                uint8_t* o0, uint8_t* o1, int64_t w, int64_t chans) {
    const __m128 st = _mm_set1_ps(q1);
    ptrdiff_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 l = _mm_loadu_ps(ll + x), hv = _mm_mul_ps(load4_i16(H + 2 * x), st);
        const __m128 vv = _mm_mul_ps(load4_i16(V + 2 * x), st), dv = _mm_mul_ps(load4_i16(D + 2 * x), st);
        const Block4 k = synthesise4(l, hv, vv, dv);
        const int64_t m = std::min<int64_t>(8, w - 2 * x);
        store8(o0 + 2 * x * chans, chans, clamp8(_mm_unpacklo_ps(k.tl, k.tr), _mm_unpackhi_ps(k.tl, k.tr)), m);
        if (o1) store8(o1 + 2 * x * chans, chans, clamp8(_mm_unpacklo_ps(k.bl, k.br), _mm_unpackhi_ps(k.bl, k.br)), m);
    }
    for (; x < n; ++x) {
        const float l = ll[x], hv = float(read_i16le(H + 2 * x)) * q1;
        const float vv = float(read_i16le(V + 2 * x)) * q1, dv = float(read_i16le(D + 2 * x)) * q1;
        float v[4];
        synthesise1(l, hv, vv, dv, v);
        const int64_t c0 = 2 * x;
        o0[c0 * chans] = to_u8(v[0]);  // 2x < w for every position computed
        if (c0 + 1 < w) o0[(c0 + 1) * chans] = to_u8(v[1]);
        if (o1) {
            o1[c0 * chans] = to_u8(v[2]);
            if (c0 + 1 < w) o1[(c0 + 1) * chans] = to_u8(v[3]);
        }
    }
}

}  // namespace

// A level-2 row makes two level-1 LL rows in `work`, each of which with its
// detail rows makes two output rows, clamped and stored at once. Rows and
// columns beyond the image are not computed.
void reconstruct_rows(const uint8_t* const row2[4], const uint8_t* const row1[3], int64_t gw, float q1, float q2,
                      float* work, uint8_t* out, int64_t rows, int64_t row_step, int64_t w, int64_t chans) {
    const int64_t w1 = 2 * gw;       // level-1 band width
    const int64_t n1 = (w + 1) / 2;  // level-1 positions that reach a column below w
    float* ll[2] = {work, work + w1};
    synth2_row(row2[0], row2[1], row2[2], row2[3], gw, q2, ll[0], ll[1]);
    for (int64_t r = 0; r < 2 && 2 * r < rows; ++r) {
        const int64_t o1 = 2 * r * w1;  // byte offset of the second level-1 row
        uint8_t* out0 = out + 2 * r * row_step;
        uint8_t* out1 = 2 * r + 1 < rows ? out0 + row_step : nullptr;
        synth1_row(ll[r], row1[0] + o1, row1[1] + o1, row1[2] + o1, n1, q1, out0, out1, w, chans);
    }
}

void reconstruct_channel_scalar(const uint8_t* const band[7], int64_t gh, int64_t gw, float q1, float q2,
                                uint8_t* out, int64_t h, int64_t w, int64_t chans) {
    const size_t sz_l0 = size_t(gh) * size_t(gw), sz_l1 = 4 * sz_l0, sz_l2 = 16 * sz_l0;
    std::vector<float> r2_ll(sz_l0), r2_hl(sz_l0), r2_lh(sz_l0), r2_hh(sz_l0);
    std::vector<float> r1_ll(sz_l1), r1_hl(sz_l1), r1_lh(sz_l1), r1_hh(sz_l1), r_full(sz_l2);
    for (size_t i = 0; i < sz_l0; ++i) {
        r2_ll[i] = float(read_i16le(band[0] + 2 * i));
        r2_hl[i] = float(read_i16le(band[1] + 2 * i)) * q2;
        r2_lh[i] = float(read_i16le(band[2] + 2 * i)) * q2;
        r2_hh[i] = float(read_i16le(band[3] + 2 * i)) * q2;
    }
    ihaar_2d_scalar(r2_ll.data(), r2_hl.data(), r2_lh.data(), r2_hh.data(), r1_ll.data(), int(gh), int(gw));
    for (size_t i = 0; i < sz_l1; ++i) {
        r1_hl[i] = float(read_i16le(band[4] + 2 * i)) * q1;
        r1_lh[i] = float(read_i16le(band[5] + 2 * i)) * q1;
        r1_hh[i] = float(read_i16le(band[6] + 2 * i)) * q1;
    }
    ihaar_2d_scalar(r1_ll.data(), r1_hl.data(), r1_lh.data(), r1_hh.data(), r_full.data(), int(2 * gh), int(2 * gw));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const float v = r_full[size_t(y * 4 * gw + x)];
            out[(y * w + x) * chans] = v != v ? 0 : uint8_t(clamp_ref(v));
        }
}
