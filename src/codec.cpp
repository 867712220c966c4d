#include "codec.hpp"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <new>
#include <vector>

#include "bands.hpp"
#include "byteorder.hpp"

namespace {

// Band k of channel c, where the layout puts it in the layers.
template <typename Byte>
void channel_bands(Byte* const layer[3], const StreamLayout& L, int64_t c, Byte* band[7]) {
    for (int k = 0; k < 7; ++k) band[k] = layer[StreamLayout::layer_of(k)] + 2 * L.band_start(c, k);
}

// out[x * chans + c] = planes[c * stride + x] for x < n and c < chans: one
// output row from the rows of its channels. Sixteen samples a step for two,
// three and four channels.
void interleave(const uint8_t* planes, size_t stride, int64_t chans, int64_t n, uint8_t* out) {
    const uint8_t* p0 = planes;
    const uint8_t* p1 = planes + stride;
    int64_t x = 0;
    if (chans == 2) {
        for (; x + 16 <= n; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(a, b));
        }
    } else if (chans == 3) {
        // Each pixel as a 32-bit lane r | g << 8 | b << 16; within each 64-bit
        // half the second pixel moves down a byte, then the upper half two
        // bytes: four pixels in the low 12 bytes.
        const uint8_t* p2 = planes + 2 * stride;
        const __m128i lo24 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF), hi24 = _mm_set_epi32(0xFFFF, 0xFF000000, 0xFFFF, 0xFF000000);
        const __m128i half0 = _mm_set_epi32(0, 0, -1, -1);
        auto pack12 = [&](__m128i v) {
            const __m128i q = _mm_or_si128(_mm_and_si128(v, lo24), _mm_and_si128(_mm_srli_epi64(v, 8), hi24));
            return _mm_or_si128(_mm_and_si128(q, half0), _mm_srli_si128(_mm_andnot_si128(half0, q), 2));
        };
        for (; x + 16 <= n; x += 16) {
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + x));
            const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + x));
            const __m128i z = _mm_setzero_si128();
            const __m128i rg0 = _mm_unpacklo_epi8(r, g), rg1 = _mm_unpackhi_epi8(r, g);
            const __m128i b0 = _mm_unpacklo_epi8(b, z), b1 = _mm_unpackhi_epi8(b, z);
            uint8_t* o = out + 3 * x;
            // Each store writes four bytes beyond its twelve, which the next one overwrites;
            // the last one writes its twelve only.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), pack12(_mm_unpacklo_epi16(rg0, b0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), pack12(_mm_unpackhi_epi16(rg0, b0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), pack12(_mm_unpacklo_epi16(rg1, b1)));
            const __m128i last = pack12(_mm_unpackhi_epi16(rg1, b1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 36), last);
            const uint32_t top = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(last, 8)));
            std::memcpy(o + 44, &top, 4);
        }
    } else if (chans == 4) {
        const uint8_t* p2 = planes + 2 * stride;
        const uint8_t* p3 = planes + 3 * stride;
        for (; x + 16 <= n; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + x));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + x));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + x));
            const __m128i ab0 = _mm_unpacklo_epi8(a, b), ab1 = _mm_unpackhi_epi8(a, b);
            const __m128i cd0 = _mm_unpacklo_epi8(c, d), cd1 = _mm_unpackhi_epi8(c, d);
            __m128i* o = reinterpret_cast<__m128i*>(out + 4 * x);
            _mm_storeu_si128(o, _mm_unpacklo_epi16(ab0, cd0));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(ab0, cd0));
            _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(ab1, cd1));
            _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(ab1, cd1));
        }
    }
    for (; x < n; ++x)
        for (int64_t c = 0; c < chans; ++c) out[x * chans + c] = planes[size_t(c) * stride + size_t(x)];
}

}  // namespace

void encode_layers(const float* planes, int64_t plane_stride, int64_t H, int64_t W, const StreamLayout& L,
                   const QualitySteps& st, uint8_t* const layer[3]) {
    for (int64_t c = 0; c < L.chans; ++c) {
        uint8_t* band[7];
        channel_bands(layer, L, c, band);
        analyse_channel(planes + c * plane_stride, int(H), int(W), band, st.q1, st.q2, st.nf);
    }
}

void decode_layers(const uint8_t* const layer[3], const StreamLayout& L, const QualitySteps& st, uint8_t* out,
                   int64_t h, int64_t w) {
    const int64_t chans = L.chans, gh = L.rows2, gw = L.cols2;
    std::vector<float> work(L.work_floats());  // reused by every channel
    std::vector<const uint8_t*> bands(7 * size_t(chans));
    for (int64_t c = 0; c < chans; ++c) channel_bands(layer, L, c, &bands[7 * size_t(c)]);
    if (chans == 1) {  // the rows go straight to the image
        reconstruct_channel(bands.data(), gh, gw, st.q1, st.q2, work.data(), out, h, w, 1);
        return;
    }
    const size_t stride = size_t(std::min<int64_t>(4, h)) * size_t(w);  // one channel's rows of a strip
    std::vector<uint8_t> strip(size_t(chans) * stride);                 // at most the image's size
    for (int64_t y2 = 0; y2 < gh && 4 * y2 < h; ++y2) {
        const int64_t rows = std::min<int64_t>(4, h - 4 * y2);
        for (int64_t c = 0; c < chans; ++c)
            reconstruct_strip(&bands[7 * size_t(c)], gw, y2, st.q1, st.q2, work.data(), &strip[size_t(c) * stride],
                              rows, w, w, 1);
        for (int64_t r = 0; r < rows; ++r)
            interleave(&strip[size_t(r * w)], stride, chans, w, out + (4 * y2 + r) * w * chans);
    }
}

void LayerBytes::take(const uint8_t* p, size_t n, uint64_t keep) {
    total_ += uint64_t(n);
    if (n == 0 || size_ >= keep) return;
    const size_t m = size_t(std::min<uint64_t>(uint64_t(n), keep - size_));
    if (size_ + m > capacity_) {  // doubling, but never beyond what the request reads
        const uint64_t want = std::max<uint64_t>({size_ + m, 2 * uint64_t(capacity_), uint64_t(1) << 16});
        const size_t grown = size_t(std::min(keep, want));
        void* q = std::realloc(data_, grown);
        if (!q) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(q);
        capacity_ = grown;
    }
    std::memcpy(data_ + size_, p, m);
    size_ += m;
}

void write_stream(int quality, const uint8_t* const packed[3], const size_t n[3], uint8_t* out) {
    *out++ = quality_byte(quality);
    for (int k = 0; k < 3; ++k) {
        write_u32le(out, uint32_t(n[k]));
        std::copy(packed[k], packed[k] + n[k], out + 4);
        out += 4 + n[k];
    }
}
