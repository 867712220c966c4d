// Row filter selection and the Paeth residual, each with its vector path and its scalar reference.
#include "filters.hpp"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

#include "streaming.hpp"

namespace {

inline int16_t load16(const void* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(void* p, int16_t v) { std::memcpy(p, &v, sizeof v); }

// |low byte read as int8|, 0..128: t for t <= 128, else 256 - t.
inline uint32_t byte_cost(int16_t v) {
    const uint32_t t = uint8_t(v);
    return t <= 128 ? t : 256 - t;
}

inline const uint8_t* at(plane16 p, int64_t y, int64_t x) {
    return reinterpret_cast<const uint8_t*>(p.data) + y * p.sy + x * p.sx;
}
inline uint8_t* at(plane16_out p, int64_t y, int64_t x) {
    return reinterpret_cast<uint8_t*>(p.data) + y * p.sy + x * p.sx;
}

// The index of the smallest of four row costs; strictly less, so ties go to the lowest index.
inline uint8_t lowest_cost(const int64_t c[4]) {
    uint8_t b = 0;
    int64_t min_c = c[0];
    for (int i = 1; i < 4; ++i)
        if (c[i] < min_c) {
            min_c = c[i];
            b = uint8_t(i);
        }
    return b;
}

}  // namespace

void select_best_filters_scalar(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3,
                                int32_t h, int32_t w, uint8_t* best) {
    const int16_t* r[4] = {r0, r1, r2, r3};
    for (int32_t y = 0; y < h; ++y) {
        int64_t c[4] = {0, 0, 0, 0};
        for (int32_t x = 0; x < w; ++x) {
            const uint64_t off = uint64_t(y) * uint64_t(w) + uint64_t(x);
            for (int i = 0; i < 4; ++i) c[i] += byte_cost(load16(r[i] + off));
        }
        best[y] = lowest_cost(c);
    }
}

namespace {

// 128 minus the cost of each of sixteen residuals, summed into two 64-bit lanes:
// the low bytes t packed into one register (masked first, so that the unsigned
// saturation of packus keeps them exact), then psadbw against 128 adds
// |t - 128| = 128 - |t as int8| over eight of them into each lane.
inline __m128i cost_complement16(const int16_t* r) {
    const __m128i lo = _mm_set1_epi16(0xff), mid = _mm_set1_epi8(char(0x80));
    const __m128i v0 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)), lo);
    const __m128i v1 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 8)), lo);
    return _mm_sad_epu8(_mm_packus_epi16(v0, v1), mid);
}

inline int64_t lanes_sum(__m128i v) {
    int64_t l[2];
    std::memcpy(l, &v, sizeof l);
    return l[0] + l[1];
}

}  // namespace

void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2, const int16_t* r3, int32_t h,
                             int32_t w, uint8_t* best) {
    for (int32_t y = 0; y < h; ++y) {
        const uint64_t row = uint64_t(y) * uint64_t(w);
        const int16_t* p[4] = {r0 + row, r1 + row, r2 + row, r3 + row};
        __m128i s[4];
        for (int i = 0; i < 4; ++i) s[i] = _mm_setzero_si128();  // lanes grow by <= 16 * 128 per step
        int32_t x = 0;
        for (; x + 32 <= w; x += 32)  // one line of each plane per step
            for (int i = 0; i < 4; ++i) {
                prefetch_ahead(p[i] + x);
                s[i] = _mm_add_epi64(s[i], _mm_add_epi64(cost_complement16(p[i] + x), cost_complement16(p[i] + x + 16)));
            }
        for (; x + 16 <= w; x += 16)
            for (int i = 0; i < 4; ++i) s[i] = _mm_add_epi64(s[i], cost_complement16(p[i] + x));
        int64_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = 128 * int64_t(x) - lanes_sum(s[i]);
        for (; x < w; ++x)
            for (int i = 0; i < 4; ++i) c[i] += byte_cost(load16(p[i] + x));
        best[y] = lowest_cost(c);
    }
}

void paeth_filter_scalar(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                         int64_t w) {
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const int32_t a = load16(at(left, y, x)), b = load16(at(above, y, x)), c = load16(at(above_left, y, x));
            const int32_t v = load16(at(arr, y, x));
            store16(at(out, y, x), int16_t(v - paeth_predict(a, b, c)));
        }
}

namespace {

// Eight Paeth residuals at once, in 16-bit lanes. With lo = min(a, b),
// hi = max(a, b), dl = max(c - lo, 0) and dh = max(hi - c, 0) (exact in
// unsigned 16 bits: saturating differences of the values moved into unsigned
// order), the prediction is hi when 2 dl <= dh, lo when 2 dh <= dl, else c:
//  - c < lo: pa = |b - c| <= pb = |a - c| exactly when b <= a, and
//    pc = pa + pb is never nearer, so the scalar choice is hi; here dl = 0.
//  - c > hi: likewise lo; dh = 0.
//  - lo <= c <= hi: p - c = dh - dl, so pc = |dh - dl|, and the endpoint
//    farther from c wins exactly when its distance to p is at most pc:
//    2 dl <= dh for hi, 2 dh <= dl for lo (ties to a over b over c agree:
//    both hold only when lo = hi = c).
// 2 dl saturates at 65535 only for dl >= 32768, and then dh < 65535 (dh = 65535
// needs c = -32768, where dl = 0), so the test stays false as it should; the
// same for 2 dh. pr = c + (dh where hi) - (dl where lo), wrapping in 16 bits.
inline __m128i paeth8(__m128i v, __m128i a, __m128i b, __m128i c) {
    const __m128i order = _mm_set1_epi16(-0x8000), zero = _mm_setzero_si128();
    const __m128i lo = _mm_min_epi16(a, b), hi = _mm_max_epi16(a, b);
    const __m128i cu = _mm_xor_si128(c, order);
    const __m128i dl = _mm_subs_epu16(cu, _mm_xor_si128(lo, order));
    const __m128i dh = _mm_subs_epu16(_mm_xor_si128(hi, order), cu);
    const __m128i to_hi = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_adds_epu16(dl, dl), dh), zero);
    const __m128i to_lo = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_adds_epu16(dh, dh), dl), zero);
    const __m128i pr = _mm_sub_epi16(_mm_add_epi16(c, _mm_and_si128(dh, to_hi)), _mm_and_si128(dl, to_lo));
    return _mm_sub_epi16(v, pr);
}

inline __m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void paeth1(const int16_t* v, const int16_t* a, const int16_t* b, const int16_t* c, int16_t* o) {
    store16(o, int16_t(load16(v) - paeth_predict(load16(a), load16(b), load16(c))));
}

// o[i] = residual of v[i] from a[i], b[i], c[i] for i < n; all runs contiguous.
// With `ahead`, the runs lie in the planes themselves and the inputs are
// prefetched, one line per 32 samples. With `stream`, o is written with
// non-temporal stores from its first 16-byte boundary on (o must be aligned to
// an int16); the caller fences them.
template <bool ahead, bool stream>
void paeth_run(const int16_t* v, const int16_t* a, const int16_t* b, const int16_t* c, int16_t* o, int64_t n) {
    int64_t i = 0;
    if (stream)
        for (; i < n && reinterpret_cast<uintptr_t>(o + i) % 16; ++i) paeth1(v + i, a + i, b + i, c + i, o + i);
    auto put = [&](int64_t k) {
        const __m128i r = paeth8(load8(v + k), load8(a + k), load8(b + k), load8(c + k));
        if (stream)
            _mm_stream_si128(reinterpret_cast<__m128i*>(o + k), r);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), r);
    };
    for (; i + 32 <= n; i += 32) {
        if (ahead) {
            prefetch_ahead(v + i);
            prefetch_ahead(a + i);
            prefetch_ahead(b + i);
            prefetch_ahead(c + i);
        }
        for (int64_t k = i; k < i + 32; k += 8) put(k);
    }
    for (; i + 8 <= n; i += 8) put(i);
    for (; i < n; ++i) paeth1(v + i, a + i, b + i, c + i, o + i);
}

// n samples of row y from column x0 as a contiguous run: the plane's own
// memory when its columns are adjacent, else gathered into buf.
const int16_t* run(plane16 p, int64_t y, int64_t x0, int64_t n, int16_t* buf) {
    const uint8_t* q = at(p, y, x0);
    if (p.sx == int64_t(sizeof(int16_t))) return reinterpret_cast<const int16_t*>(q);
    int64_t i = 0;
    if (p.sx == 2 * int64_t(sizeof(int16_t))) {
        // Every second sample: of eight, four lie in the low halves of the
        // 32-bit lanes of bytes 0..15 and four in the high halves of bytes
        // 14..29, so no byte outside the eight samples' span is read.
        for (; i + 8 <= n; i += 8) {
            const uint8_t* r = q + i * p.sx;
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 14));
            const __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(hi, 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + i), v);  // packs is exact: all in int16 range
        }
    }
    for (; i < n; ++i) buf[i] = load16(q + i * p.sx);
    return buf;
}

// Lowest and one past the highest byte of an h x w plane (h, w >= 1).
void span(const void* data, int64_t sy, int64_t sx, int64_t h, int64_t w, uintptr_t& lo, uintptr_t& hi) {
    const int64_t ey = (h - 1) * sy, ex = (w - 1) * sx;
    lo = reinterpret_cast<uintptr_t>(data) + uintptr_t(std::min<int64_t>(0, ey) + std::min<int64_t>(0, ex));
    hi = reinterpret_cast<uintptr_t>(data) + uintptr_t(std::max<int64_t>(0, ey) + std::max<int64_t>(0, ex)) +
         sizeof(int16_t);
}

// Would reading a run of `in` ahead of writing the same run of out differ from
// going element by element? Not when they share no memory; nor when `in` is
// out itself (same start and strides) and the elements of a row lie at least
// one element apart, so that no two of them share a byte: then each element is
// read just before it is written, and no other write of its row touches it.
// Columns closer than that (a stride of 0 or 1 byte) overlap: a write changes
// what the next element of the run reads.
bool conflicts(plane16_out out, plane16 in, int64_t h, int64_t w) {
    const int64_t item = int64_t(sizeof(int16_t));
    if (in.data == out.data && in.sy == out.sy && in.sx == out.sx && (out.sx >= item || out.sx <= -item))
        return false;
    uintptr_t olo, ohi, ilo, ihi;
    span(out.data, out.sy, out.sx, h, w, olo, ohi);
    span(in.data, in.sy, in.sx, h, w, ilo, ihi);
    return olo < ihi && ilo < ohi;
}

constexpr int64_t chunk = 256;  // samples per gathered run: five runs stay in L1

}  // namespace

void paeth_filter_raw(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                      int64_t w) {
    if (h <= 0 || w <= 0) return;
    // h * w is the element count of arr: far below 2^62.
    paeth_filter_vector(arr, left, above, above_left, out, h, w,
                        uint64_t(h) * uint64_t(w) * sizeof(int16_t) >= stream_store_bytes);
}

void paeth_filter_vector(plane16 arr, plane16 left, plane16 above, plane16 above_left, plane16_out out, int64_t h,
                         int64_t w, bool stream) {
    if (h <= 0 || w <= 0) return;
    // Each run of the inputs is read before the run of out is written.
    if (conflicts(out, arr, h, w) || conflicts(out, left, h, w) || conflicts(out, above, h, w) ||
        conflicts(out, above_left, h, w)) {
        paeth_filter_scalar(arr, left, above, above_left, out, h, w);
        return;
    }
    const int64_t s16 = int64_t(sizeof(int16_t));
    // Prefetching pays when the four inputs are walked sample by sample.
    const bool dense = arr.sx == s16 && left.sx == s16 && above.sx == s16 && above_left.sx == s16;
    const bool direct = out.sx == s16;
    // Streamed stores need rows of out that reach a 16-byte boundary.
    stream = stream && direct && reinterpret_cast<uintptr_t>(out.data) % s16 == 0 && out.sy % s16 == 0;
    auto residuals = [&](const int16_t* v, const int16_t* a, const int16_t* b, const int16_t* c, int16_t* o,
                         int64_t n) {
        if (stream)
            dense ? paeth_run<true, true>(v, a, b, c, o, n) : paeth_run<false, true>(v, a, b, c, o, n);
        else
            dense ? paeth_run<true, false>(v, a, b, c, o, n) : paeth_run<false, false>(v, a, b, c, o, n);
    };
    // Runs that lie in the planes themselves need no buffer: whole rows.
    const int64_t step = dense && direct ? w : chunk;
    int16_t bv[chunk], ba[chunk], bb[chunk], bc[chunk], bo[chunk];
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x0 = 0; x0 < w; x0 += step) {
            const int64_t n = std::min(step, w - x0);
            uint8_t* o = at(out, y, x0);
            const int16_t *v = run(arr, y, x0, n, bv), *a = run(left, y, x0, n, ba), *b = run(above, y, x0, n, bb),
                          *c = run(above_left, y, x0, n, bc);
            if (direct) {
                residuals(v, a, b, c, reinterpret_cast<int16_t*>(o), n);
            } else {
                residuals(v, a, b, c, bo, n);  // stream is false here
                for (int64_t i = 0; i < n; ++i) store16(o + i * out.sx, bo[i]);
            }
        }
    if (stream) _mm_sfence();  // the streamed lines are ordered before any later store
}
