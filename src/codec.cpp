#include "codec.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// out[x * chans] = row[x] for x < n: one channel's samples into an interleaved
// row, the stride fixed at compile time for two to four channels.
template <int64_t kChans>
void scatter_fixed(const uint8_t* row, int64_t n, uint8_t* out) {
    for (int64_t x = 0; x < n; ++x) out[x * kChans] = row[x];
}

void scatter(const uint8_t* row, int64_t n, int64_t chans, uint8_t* out) {
    switch (chans) {
        case 2: return scatter_fixed<2>(row, n, out);
        case 3: return scatter_fixed<3>(row, n, out);
        case 4: return scatter_fixed<4>(row, n, out);
        default:
            for (int64_t x = 0; x < n; ++x) out[x * chans] = row[x];
    }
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

bool Growable::reserve(size_t n, size_t cap) {
    if (n <= capacity_) return true;
    const size_t grown = std::min(cap, std::max({n, 2 * capacity_, size_t(1) << 16}));
    void* q = std::realloc(data_, grown);
    if (!q) return false;
    data_ = static_cast<uint8_t*>(q);
    capacity_ = grown;
    constexpr size_t huge = size_t(2) << 20;
    if (grown >= huge) {  // the whole 2 MiB pages inside the block
        const uintptr_t first = (reinterpret_cast<uintptr_t>(data_) + huge - 1) & ~(huge - 1);
        const uintptr_t last = (reinterpret_cast<uintptr_t>(data_) + grown) & ~(huge - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
    }
    return true;
}

void LayerBytes::take(const uint8_t* p, size_t n) {
    total_ += uint64_t(n);
    if (n == 0 || size_ >= keep_) return;
    const size_t m = size_t(std::min<uint64_t>(uint64_t(n), keep_ - size_));
    // at most keep_ (a size_t: it is below what has arrived)
    if (!bytes_.reserve(size_ + m, size_t(std::min<uint64_t>(keep_, uint64_t(SIZE_MAX))))) throw std::bad_alloc();
    std::memcpy(bytes_.data() + size_, p, m);
    size_ += m;
}

ChannelStream::ChannelStream(bool rebuild, const StreamLayout& L, const QualitySteps& st, int64_t h, int64_t w,
                             const uint8_t* l0, const uint8_t* l1, std::function<uint8_t*()> image)
    : rebuilding_(rebuild), L_(L), st_(st), h_(h), w_(w), l0_(l0), l1_(l1), image_(std::move(image)) {
    // With layers 0 and 1 in memory, g * chans values exist: no product overflows.
    g_ = rebuild ? uint64_t(L.rows2) * uint64_t(L.cols2) : 0;
    part_ = 24 * g_;
    held_ = 16 * g_;
    strip_ = 8 * uint64_t(L.cols2);
    need_ = part_ * uint64_t(rebuild ? L.chans : 0);
    strips_ = rebuild ? uint64_t(L.chans) * uint64_t((h + 3) / 4) : 0;  // h <= 4 gh
}

void ChannelStream::take(const uint8_t* p, size_t n) {
    uint64_t at = total_;
    total_ += uint64_t(n);
    if (!rebuilding_ || at >= need_) return;
    size_t left = size_t(std::min<uint64_t>(uint64_t(n), need_ - at));
    while (left) {
        const uint64_t c = at / part_, off = at % part_;
        size_t m;
        if (off < held_) {  // HL or LH: held until the channel's HH rows come
            m = size_t(std::min<uint64_t>(left, held_ - off));
            if (!held_bytes_.reserve(size_t(off) + m, size_t(held_))) return stop(Failure::buffer);
            std::memcpy(held_bytes_.data() + off, p, m);
        } else {
            const uint64_t s = (off - held_) / strip_, in = (off - held_) % strip_;
            if (4 * s >= uint64_t(h_)) {  // the rest of this channel's HH rows lie below the image
                m = size_t(std::min<uint64_t>(left, part_ - off));
            } else {
                m = size_t(std::min<uint64_t>(left, strip_ - in));
                const uint8_t* rows = p;  // a whole pair in this piece: read in place
                if (m != strip_) {
                    if (!pair_.reserve(size_t(strip_), size_t(strip_))) return stop(Failure::buffer);
                    std::memcpy(pair_.data() + in, p, m);
                    rows = in + m == strip_ ? pair_.data() : nullptr;
                }
                if (rows && !rebuild_strip(c, s, rows)) return;
            }
        }
        p += m;
        left -= m;
        at += m;
    }
}

// Strip s (output rows 4s .. 4s + 3) of channel c, from HH rows 2s and 2s + 1 at hh.
bool ChannelStream::rebuild_strip(uint64_t c, uint64_t s, const uint8_t* hh) {
    const uint64_t gw = uint64_t(L_.cols2), chans = uint64_t(L_.chans);
    if (!out_ && !(out_ = image_())) {
        stop(Failure::image);
        return false;
    }
    const size_t synth = sizeof(float) * L_.work_floats(), all = synth + (chans > 1 ? 4 * size_t(w_) : 0);
    if (!work_.reserve(all, all)) {
        stop(Failure::buffer);
        return false;
    }
    const uint8_t* row2[4] = {l0_ + 2 * (c * g_ + s * gw), l1_ + 2 * (3 * c * g_ + s * gw),
                              l1_ + 2 * ((3 * c + 1) * g_ + s * gw), l1_ + 2 * ((3 * c + 2) * g_ + s * gw)};
    const uint8_t* row1[3] = {held_bytes_.data() + s * strip_, held_bytes_.data() + 8 * g_ + s * strip_, hh};
    const int64_t rows = std::min<int64_t>(4, h_ - 4 * int64_t(s));
    uint8_t* out = out_ + (4 * s * uint64_t(w_)) * chans + c;
    float* work = reinterpret_cast<float*>(work_.data());
    if (chans == 1) {
        reconstruct_rows(row2, row1, int64_t(gw), st_.q1, st_.q2, work, out, rows, w_, w_, 1);
    } else {  // rebuilt row by row in place, then spread into the interleaved rows
        uint8_t* strip = work_.data() + synth;
        reconstruct_rows(row2, row1, int64_t(gw), st_.q1, st_.q2, work, strip, rows, w_, w_, 1);
        for (int64_t r = 0; r < rows; ++r) scatter(strip + r * w_, w_, int64_t(chans), out + r * w_ * int64_t(chans));
    }
    ++strips_done_;
    return true;
}

void write_stream(int quality, const uint8_t* const packed[3], const size_t n[3], uint8_t* out) {
    *out++ = quality_byte(quality);
    for (int k = 0; k < 3; ++k) {
        write_u32le(out, uint32_t(n[k]));
        std::copy(packed[k], packed[k] + n[k], out + 4);
        out += 4 + n[k];
    }
}
