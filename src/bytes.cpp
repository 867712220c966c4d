// The byte-block kernels: checksum, block XOR and frame difference, each with its vector path, its
// strided walk and its scalar reference.
#include "bytes.hpp"

#include <cstring>
#include <emmintrin.h>

#include "streaming.hpp"
#include "strided.hpp"

namespace {

constexpr uint64_t checksum_modulus = 4294967295u;  // 2^32 - 1

// Do the byte ranges [a, a + na) and [b, b + nb) share any byte?
bool overlap(const void* a, size_t na, const void* b, size_t nb) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return na && nb && x < y + nb && y < x + na;
}

inline void store_f32(float* d, float v) { std::memcpy(d, &v, sizeof v); }

}  // namespace

uint32_t calculate_checksum_scalar(const uint8_t* data, size_t size) {
    uint64_t sum = 0;  // 255 per byte: no overflow below 2^56 bytes
    for (size_t i = 0; i < size; ++i) sum += data[i];
    return uint32_t(sum % checksum_modulus);
}

uint32_t calculate_checksum_raw(const uint8_t* data, size_t size) {
    // psadbw against zero sums eight bytes into each 64-bit lane: a lane grows
    // by at most 4 * 8 * 255 per step, far from overflow for any real size.
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
        s0 = _mm_add_epi64(s0, _mm_sad_epu8(_mm_loadu_si128(p), zero));
        s1 = _mm_add_epi64(s1, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
        s2 = _mm_add_epi64(s2, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
        s3 = _mm_add_epi64(s3, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
    }
    for (; i + 16 <= size; i += 16)
        s0 = _mm_add_epi64(s0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), zero));
    const __m128i t = _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3));
    uint64_t lanes[2];
    std::memcpy(lanes, &t, sizeof lanes);
    uint64_t sum = lanes[0] + lanes[1];
    for (; i < size; ++i) sum += data[i];
    return uint32_t(sum % checksum_modulus);
}

namespace {

inline void xor_bytes(uint8_t* target, const uint8_t* source, size_t size) {
    for (size_t i = 0; i < size; ++i) target[i] ^= source[i];
}

}  // namespace

void block_xor_scalar(uint8_t* target, const uint8_t* source, size_t size) { xor_bytes(target, source, size); }

namespace {

// The same loop on blocks that share no byte: the compiler may vectorise it
// without checking the distance between them.
void block_xor_disjoint(uint8_t* __restrict target, const uint8_t* __restrict source, size_t size) {
    xor_bytes(target, source, size);
}

}  // namespace

void block_xor_raw(uint8_t* target, const uint8_t* source, size_t size) {
    if (overlap(target, size, source, size))
        block_xor_scalar(target, source, size);
    else
        block_xor_disjoint(target, source, size);
}

void calculate_frame_diff_scalar(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    for (size_t i = 0; i < size; ++i) store_f32(diff + i, float(curr[i]) - float(prev[i]));
}

namespace {

// Sixteen differences from sixteen bytes of each frame, exact in float32: the
// 16-bit lanes 256 + c - p (1..511) become the low halves of 32-bit lanes whose
// high halves are 0x4B00, the floats 2^23 + 256 + (c - p); subtracting
// 2^23 + 256 leaves c - p exactly (+0.0 when c = p, as c - p in floats gives).
struct diff16 {
    __m128 d[4];
};
inline diff16 frame_diff16(const uint8_t* prev, const uint8_t* curr) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), high = _mm_set1_epi16(0x4B00);
    const __m128 bias = _mm_set1_ps(8388608.0f + 256.0f);
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(curr));
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(c, one), _mm_unpacklo_epi8(p, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(c, one), _mm_unpackhi_epi8(p, zero));
    auto f = [&](__m128i v) { return _mm_sub_ps(_mm_castsi128_ps(v), bias); };
    return {{f(_mm_unpacklo_epi16(lo, high)), f(_mm_unpackhi_epi16(lo, high)), f(_mm_unpacklo_epi16(hi, high)),
             f(_mm_unpackhi_epi16(hi, high))}};
}

// diff must share no byte with prev or curr. Sixty-four elements per step, so
// that both inputs are prefetched one line per step and every step writes four
// whole lines of diff once diff is aligned to a line (scalar elements up to
// there, when diff is aligned to a float at all). `stream`: non-temporal stores,
// which need that alignment; the caller makes sure that diff has it.
template <bool stream>
void frame_diff_vector(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    size_t i = 0;
    if (reinterpret_cast<uintptr_t>(diff) % sizeof(float) == 0)
        for (; i < size && reinterpret_cast<uintptr_t>(diff + i) % 64; ++i)
            store_f32(diff + i, float(curr[i]) - float(prev[i]));
    for (; i + 64 <= size; i += 64) {
        prefetch_ahead(prev + i);
        prefetch_ahead(curr + i);
        for (size_t k = i; k < i + 64; k += 16) {
            const diff16 v = frame_diff16(prev + k, curr + k);
            for (int j = 0; j < 4; ++j) {
                if (stream)
                    _mm_stream_ps(diff + k + 4 * j, v.d[j]);
                else
                    _mm_storeu_ps(diff + k + 4 * j, v.d[j]);
            }
        }
    }
    if (stream) _mm_sfence();  // the streamed lines are ordered before any later store
    for (; i < size; ++i) store_f32(diff + i, float(curr[i]) - float(prev[i]));
}

}  // namespace

void frame_diff_cached(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    frame_diff_vector<false>(prev, curr, diff, size);
}

void frame_diff_streamed(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    if (reinterpret_cast<uintptr_t>(diff) % sizeof(float))
        frame_diff_vector<false>(prev, curr, diff, size);  // never aligned to a line
    else
        frame_diff_vector<true>(prev, curr, diff, size);
}

void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff, size_t size) {
    const size_t nd = size * sizeof(float);  // size counts the elements of one array: no wrap
    if (overlap(diff, nd, prev, size) || overlap(diff, nd, curr, size))
        calculate_frame_diff_scalar(prev, curr, diff, size);
    else if (nd >= stream_store_bytes)
        frame_diff_streamed(prev, curr, diff, size);
    else
        frame_diff_cached(prev, curr, diff, size);
}

uint32_t calculate_checksum_strided(const uint8_t* data, nd_layout d) {
    if (d.ndim == 0) return data[0];
    for (int64_t k = 0; k < d.ndim; ++k)
        if (d.shape[k] == 0) return 0;
    // Outer axes walked one index at a time, the last axis as a run.
    const int64_t n = d.shape[d.ndim - 1], s = d.strides[d.ndim - 1];
    walker<const uint8_t> outer(data, nd_layout{d.ndim - 1, d.shape, d.strides});
    int64_t rows = 1;
    for (int64_t k = 0; k + 1 < d.ndim; ++k) rows *= d.shape[k];  // element count of a NumPy array: < 2^63
    uint64_t sum = 0;
    for (int64_t r = 0; r < rows; ++r, outer.next()) {
        const uint8_t* p = outer.at();
        if (s == 1) {
            sum += calculate_checksum_raw(p, size_t(n));
        } else {
            uint64_t run = 0;  // 255 per element: no overflow below 2^56 elements
            for (int64_t i = 0; i < n; ++i) {
                run += *p;
                if (i + 1 < n) p += s;
            }
            sum += run % checksum_modulus;
        }
        sum %= checksum_modulus;  // both terms below 2^32: the sum stays below 2^33
    }
    return uint32_t(sum);
}

void block_xor_strided(uint8_t* t, nd_layout tl, const uint8_t* s, nd_layout sl, size_t n) {
    walker<uint8_t> wt(t, tl);
    walker<const uint8_t> ws(s, sl);
    for (size_t i = 0; i < n; ++i) {
        *wt.at() = uint8_t(*wt.at() ^ *ws.at());
        wt.next();
        ws.next();
    }
}

void calculate_frame_diff_strided(const uint8_t* p, nd_layout pl, const uint8_t* c, nd_layout cl, float* d,
                                  nd_layout dl, size_t n) {
    walker<const uint8_t> wp(p, pl), wc(c, cl);
    walker<uint8_t> wd(reinterpret_cast<uint8_t*>(d), dl);
    for (size_t i = 0; i < n; ++i) {
        const float v = float(*wc.at()) - float(*wp.at());
        std::memcpy(wd.at(), &v, sizeof v);
        wp.next();
        wc.next();
        wd.next();
    }
}
