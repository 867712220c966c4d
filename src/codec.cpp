// The lossy codec's layers without Python: the layout of each channel's band values into the three
// layers, the streaming decode of layer 2 into the image, and the stream around the compressed layers.
#include "codec.hpp"

#include <algorithm>
#include <cstdint>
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

// Each interleaving below writes out[x * chans + c] = row[c][x] for the x < n
// that a multiple of its step covers, and returns how many x those were.

// Two channels, sixteen samples a step.
int64_t interleave2(const uint8_t* const row[], int64_t n, uint8_t* out) {
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
    return x;
}

// Three channels, sixteen samples a step. Each pixel as a 32-bit lane
// r | g << 8 | b << 16; within each 64-bit half the second pixel moves down a
// byte, then the upper half two bytes: four pixels in the low 12 bytes.
int64_t interleave3(const uint8_t* const row[], int64_t n, uint8_t* out) {
    const __m128i lo24 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF), hi24 = _mm_set_epi32(0xFFFF, 0xFF000000, 0xFFFF, 0xFF000000);
    const __m128i half0 = _mm_set_epi32(0, 0, -1, -1);
    auto pack12 = [&](__m128i v) {
        const __m128i q = _mm_or_si128(_mm_and_si128(v, lo24), _mm_and_si128(_mm_srli_epi64(v, 8), hi24));
        return _mm_or_si128(_mm_and_si128(q, half0), _mm_srli_si128(_mm_andnot_si128(half0, q), 2));
    };
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + x));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[2] + x));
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
    return x;
}

// Four channels, sixteen samples a step.
int64_t interleave4(const uint8_t* const row[], int64_t n, uint8_t* out) {
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[2] + x));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[3] + x));
        const __m128i ab0 = _mm_unpacklo_epi8(a, b), ab1 = _mm_unpackhi_epi8(a, b);
        const __m128i cd0 = _mm_unpacklo_epi8(c, d), cd1 = _mm_unpackhi_epi8(c, d);
        __m128i* o = reinterpret_cast<__m128i*>(out + 4 * x);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(ab0, cd0));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(ab0, cd0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(ab1, cd1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(ab1, cd1));
    }
    return x;
}

// out[x * chans + c] = row[c][x] for x < n and c < chans: one output row from
// the rows of its channels.
void interleave(const uint8_t* const row[], int64_t chans, int64_t n, uint8_t* out) {
    int64_t x = chans == 2 ? interleave2(row, n, out) : chans == 3 ? interleave3(row, n, out)
              : chans == 4 ? interleave4(row, n, out) : 0;
    for (; x < n; ++x)
        for (int64_t c = 0; c < chans; ++c) out[x * chans + c] = row[c][x];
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

void LayerBytes::take(const Piece& piece) {
    total_ += uint64_t(piece.n);
    const uint64_t have = held_.end();
    if (piece.n == 0 || have >= keep_) return;
    const size_t m = size_t(std::min<uint64_t>(uint64_t(piece.n), keep_ - have));  // never beyond what the request reads
    if (!held_.add(piece.p, m, piece.owner)) throw std::bad_alloc();
}

ChannelStream::ChannelStream(bool rebuild, const StreamLayout& L, const QualitySteps& st, int64_t h, int64_t w,
                             const LayerBytes& l0, const LayerBytes& l1, std::function<uint8_t*()> image)
    : rebuilding_(rebuild), L_(L), st_(st), h_(h), w_(w), l0_(l0), l1_(l1), image_(std::move(image)) {
    // With layers 0 and 1 in memory, g * chans values exist: no product overflows.
    g_ = rebuild ? uint64_t(L.rows2) * uint64_t(L.cols2) : 0;
    part_ = 24 * g_;
    held_ = 16 * g_;
    strip_ = 8 * uint64_t(L.cols2);
    need_ = part_ * uint64_t(rebuild ? L.chans : 0);
    strips_ = rebuild ? uint64_t(L.chans) * uint64_t((h + 3) / 4) : 0;  // h <= 4 gh
    rows_.resize(rebuild ? size_t(L.chans) : 0);
}

void ChannelStream::take(const Piece& piece) {
    uint64_t at = total_;
    total_ += uint64_t(piece.n);
    if (!rebuilding_ || at >= need_) return;
    const size_t n = size_t(std::min<uint64_t>(uint64_t(piece.n), need_ - at));
    for (size_t done = 0, m = 0; done < n; done += m, at += m) {
        const uint64_t c = at / part_, off = at % part_;
        const size_t left = n - done;
        if (off < held_) {  // HL or LH: held where it lies until the channel's HH rows come
            m = size_t(std::min<uint64_t>(left, held_ - off));
            if (off == 0) held_bytes_.restart(0);  // a new channel: its part's offsets
            if (!held_bytes_.add(piece.p + done, m, piece.owner)) return stop(Failure::buffer);
            continue;
        }
        const uint64_t s = (off - held_) / strip_, in = (off - held_) % strip_;
        if (4 * s >= uint64_t(h_)) {  // the rest of this channel's HH rows lie below the image
            m = size_t(std::min<uint64_t>(left, part_ - off));
            continue;
        }
        m = size_t(std::min<uint64_t>(left, strip_ - in));
        const uint8_t* rows = hh_pair(in, piece.p + done, m);
        if (!rebuilding_) return;
        if (rows && !rebuild_strip(c, s, rows)) return;
    }
}

// The HH row pair of which the m bytes at p are those from byte `in` on: read in
// place when the piece holds all of it, else put together in pair_ and returned
// once its last byte has come; nullptr before that, or when there is no memory
// for pair_ (which stops rebuilding).
const uint8_t* ChannelStream::hh_pair(uint64_t in, const uint8_t* p, size_t m) {
    if (m == strip_) return p;
    if (!pair_.reserve(size_t(strip_), size_t(strip_))) {
        stop(Failure::buffer);
        return nullptr;
    }
    std::memcpy(pair_.data() + in, p, m);
    return in + m == strip_ ? pair_.data() : nullptr;
}

// The rows of strip s of channel c that layers 0 and 1 and the held HL and LH
// bands give, in place where one piece holds a row, else copied to `split`
// (room for 24 gw bytes).
void ChannelStream::strip_rows(uint64_t c, uint64_t s, uint8_t* split, const uint8_t* row2[4],
                               const uint8_t* row1[2]) const {
    const uint64_t gw = uint64_t(L_.cols2);
    const size_t r2 = 2 * size_t(gw);  // bytes of a level-2 band row
    for (uint64_t k = 0; k < 4; ++k) {
        const uint64_t first = k == 0 ? c * g_ : (3 * c + k - 1) * g_;  // of the band, in values
        row2[k] = (k == 0 ? l0_ : l1_).span(2 * (first + s * gw), r2, split + k * r2);
    }
    for (uint64_t k = 0; k < 2; ++k)
        row1[k] = held_bytes_.span(k * 8 * g_ + s * strip_, size_t(strip_), split + 4 * r2 + k * strip_);
}

// Strip s (output rows 4s .. 4s + 3) of channel c, from HH rows 2s and 2s + 1 at hh.
bool ChannelStream::rebuild_strip(uint64_t c, uint64_t s, const uint8_t* hh) {
    const int64_t gw = L_.cols2, n = L_.chans;
    if (!out_ && !(out_ = image_())) {
        stop(Failure::image);
        return false;
    }
    const size_t synth = sizeof(float) * reconstruct_work_floats(gw), split = 24 * size_t(gw);
    const size_t all = synth + split + (n > 1 ? (4 + n - 1) * size_t(w_) : 0);
    if (!work_.reserve(all, all)) {
        stop(Failure::buffer);
        return false;
    }
    const uint8_t *row2[4], *row1[3];
    strip_rows(c, s, work_.data() + synth, row2, row1);
    row1[2] = hh;
    const int64_t rows = std::min<int64_t>(4, h_ - 4 * int64_t(s)), w = w_;
    float* work = reinterpret_cast<float*>(work_.data());
    // The channels but the last wait in the image itself: row y of all of them
    // is a block of (n - 1) w bytes at h w + y (n - 1) w, the plane of channel
    // k at k w in it. Writing output row y (n w bytes at y n w) in order then
    // never reaches a block still to be read: the block of row y + 1 starts at
    // h w + (y + 1)(n - 1) w >= (y + 1) n w, as y < h. Only row y's own block
    // can overlap its output row, when y > h - n: that block is copied first.
    const int64_t hw = h_ * w, block = (n - 1) * w;
    if (n == 1) {
        reconstruct_rows(row2, row1, gw, st_.q1, st_.q2, work, out_ + 4 * int64_t(s) * w, rows, w, w, 1);
    } else if (int64_t(c) + 1 < n) {
        uint8_t* plane = out_ + hw + 4 * int64_t(s) * block + int64_t(c) * w;
        reconstruct_rows(row2, row1, gw, st_.q1, st_.q2, work, plane, rows, block, w, 1);
    } else {  // the last channel: its rows and the blocks make the output rows
        uint8_t* strip = work_.data() + synth + split;
        reconstruct_rows(row2, row1, gw, st_.q1, st_.q2, work, strip, rows, w, w, 1);
        interleave_strip(s, rows, strip, strip + 4 * w);
    }
    ++strips_done_;
    return true;
}

// Output rows 4s .. 4s + rows - 1 from the last channel's rows (w bytes apart
// at strip) and the other channels' rows waiting in the image; `copy` has room
// for one block of them.
void ChannelStream::interleave_strip(uint64_t s, int64_t rows, const uint8_t* strip, uint8_t* copy) {
    const int64_t w = w_, n = L_.chans, hw = h_ * w, block = (n - 1) * w;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t y = 4 * int64_t(s) + r;
        const uint8_t* b = out_ + hw + y * block;
        if (y + n > h_) b = static_cast<const uint8_t*>(std::memcpy(copy, b, size_t(block)));
        for (int64_t k = 0; k + 1 < n; ++k) rows_[size_t(k)] = b + k * w;
        rows_[size_t(n - 1)] = strip + r * w;
        interleave(rows_.data(), n, w, out_ + y * n * w);
    }
}

void write_stream(int quality, const uint8_t* const packed[3], const size_t n[3], uint8_t* out) {
    *out++ = quality_byte(quality);
    for (int k = 0; k < 3; ++k) {
        write_u32le(out, uint32_t(n[k]));
        std::copy(packed[k], packed[k] + n[k], out + 4);
        out += 4 + n[k];
    }
}
