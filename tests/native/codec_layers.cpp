// The codec's layer passes against the band kernels they are built from,
// compared byte for byte on seeded inputs:
//  - encode_layers against the bands of process_channel_to_bands_scalar (and
//    of process_channel_to_bands), serialised value by value and placed where
//    StreamLayout puts them (band 0 of every channel in layer 0, bands 1-3 of each
//    channel in turn in layer 1, bands 4-6 in layer 2), for 0 to 4 channels of
//    sizes on both sides of the vector widths, odd and below 4 included;
//  - ChannelStream, fed every layer in pieces of every size, against
//    reconstruct_channel_scalar, channel by channel, on arbitrary int16
//    layers, for 1 to 5 channels and images up to 16 rows and columns short of
//    the padded plane;
//  - HeldBytes against a flat copy of what it was given: every span, in place
//    or put together, after pieces of every size and after drops.
// Every layer and image is a heap block of exactly its size, once at the start
// of the block and once one byte into it (no alignment), so that the sanitizer
// build reports a read or write past either end. Exit status 1 on a mismatch.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_input.hpp"  // Exact
#include "bands.hpp"
#include "byteorder.hpp"
#include "codec.hpp"
#include "layer_stream.hpp"

namespace {

long failures = 0, cases = 0;

void fail(const char* what, int64_t chans, int64_t h, int64_t w, int phase) {
    if (failures++ < 25)
        std::fprintf(stderr, "MISMATCH %s: %lld channels of %lld x %lld, phase %d\n", what, (long long)chans,
                     (long long)h, (long long)w, phase);
}

uint64_t state = 0x2545F4914F6CDD1Du;
uint32_t next() {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return uint32_t((state * 0x2545F4914F6CDD1Du) >> 32);
}

using Exact = fz::Exact<uint8_t>;  // n bytes at a phase of 0 or 1 into a block that ends where they end

void check_encode(int64_t chans, int64_t h, int64_t w, int phase) {
    std::vector<float> planes(size_t(chans * h * w));
    for (float& v : planes) v = next() % 4 ? float(int32_t(next() % 512) - 128) + float(next() % 8) * 0.125f
                                           : float(int32_t(next() % 20000) - 10000) * 0.5f;  // ties and extremes
    const QualitySteps st = quality_steps(int(next() % 16), next() & 1);
    const StreamLayout L = StreamLayout::of_planes(h, w, chans);

    // The expected layers, from the slots of the reference kernel.
    std::vector<uint8_t> want[3];
    for (int64_t c = 0; c < chans; ++c) {
        ChannelBands ref, fused;
        process_channel_to_bands_scalar(planes.data() + c * h * w, int(h), int(w), ref, st.q1, st.q2, st.nf);
        process_channel_to_bands(planes.data() + c * h * w, int(h), int(w), fused, st.q1, st.q2, st.nf);
        if (fused.bands != ref.bands) fail("process_channel_to_bands", chans, h, w, phase);
        for (int k = 0; k < 7; ++k) {
            std::vector<uint8_t>& l = want[StreamLayout::layer_of(k)];
            for (int16_t v : ref.bands[size_t(k)]) {
                uint8_t b[2];
                write_i16le(b, v);
                l.insert(l.end(), b, b + 2);
            }
        }
    }
    Exact got0(want[0].size(), phase), got1(want[1].size(), phase), got2(want[2].size(), phase);
    Exact* got[3] = {&got0, &got1, &got2};
    uint8_t* lp[3];
    for (int k = 0; k < 3; ++k) {
        if (size_t(2 * L.layer_values(k)) != want[k].size()) fail("StreamLayout::layer_values", chans, h, w, phase);
        std::memset(got[k]->p, 0xA5, got[k]->n);
        lp[k] = got[k]->p;
    }
    encode_layers(planes.data(), h * w, h, w, L, st, lp);
    ++cases;
    for (int k = 0; k < 3; ++k)
        if (!want[k].empty() && std::memcmp(got[k]->p, want[k].data(), want[k].size()) != 0)
            fail("encode_layers", chans, h, w, phase);
}

void check_decode(int64_t chans, int64_t h, int64_t w, int phase) {
    const int64_t gh = band_rows(h), gw = band_rows(w);
    const StreamLayout L = StreamLayout::of_image(h, w, chans);
    Exact l0(L.layer_bytes(0), phase), l1(L.layer_bytes(1), phase), l2(L.layer_bytes(2), phase);
    Exact* layer[3] = {&l0, &l1, &l2};
    for (Exact* l : layer)
        for (size_t i = 0; i < l->n; ++i) l->p[i] = uint8_t(next());
    const QualitySteps st = quality_steps(int(next() % 16), next() & 1);

    const size_t total = size_t(h * w * chans);
    std::vector<uint8_t> want(total);
    for (int64_t c = 0; c < chans; ++c) {
        const uint8_t* band[7];
        for (int b = 0; b < 7; ++b) band[b] = layer[StreamLayout::layer_of(b)]->p + 2 * L.band_start(c, b);
        reconstruct_channel_scalar(band, gh, gw, st.q1, st.q2, want.data() + c, h, w, chans);
    }
    // Each layer as lzma hands it over: whole, in pieces of 1 to 64 bytes, of up
    // to two HH row pairs (8 gw bytes each), or of up to 8 KiB (some held in
    // place, some copied), so that pieces split values, rows and bands anywhere;
    // then a few surplus bytes, which are only counted.
    auto feed = [](LayerSink& sink, const Exact& l, size_t pair) {
        const uint32_t mode = next() % 4;
        const size_t most = mode == 1 ? 64 : mode == 2 ? 2 * pair : 8192;
        for (size_t at = 0; at < l.n;) {
            const size_t m = mode == 0 ? l.n : std::min(l.n - at, size_t(1 + next() % most));
            sink.take(Piece{l.p + at, m, nullptr});
            at += m;
        }
    };
    LayerBytes kept0(L.layer_bytes(0)), kept1(L.layer_bytes(1));
    feed(kept0, l0, size_t(8 * gw));
    feed(kept1, l1, size_t(8 * gw));
    Exact got(total, phase);
    std::memset(got.p, 0xA5, total);
    int images = 0;
    ChannelStream rest(true, L, st, h, w, kept0, kept1, [&]() {
        ++images;
        return got.p;
    });
    feed(rest, l2, size_t(8 * gw));
    rest.take(Piece{l0.p, std::min<size_t>(l0.n, 3), nullptr});
    ++cases;
    if (!rest.done() || images != 1 || rest.total() != l2.n + std::min<size_t>(l0.n, 3) ||
        std::memcmp(got.p, want.data(), total) != 0)
        fail("ChannelStream", chans, h, w, phase);
}

// Pieces of 1 byte to 3 small_piece sizes, a drop now and then, and spans
// anywhere in what is held, against the same bytes kept flat.
void check_held(int round) {
    std::vector<uint8_t> source(1 << 16);
    for (uint8_t& b : source) b = uint8_t(next());
    HeldBytes held;
    const uint64_t first = next() % 1000;
    held.restart(first);
    std::vector<uint8_t> flat;
    const size_t most = round % 2 ? 64 : 3 * HeldBytes::small_piece;
    for (int k = 0; k < 200; ++k) {
        const size_t n = 1 + next() % most, from = next() % (source.size() - n);
        if (!held.add(source.data() + from, n, nullptr)) fail("HeldBytes::add", 0, 0, 0, round);
        flat.insert(flat.end(), source.begin() + long(from), source.begin() + long(from + n));
        if (next() % 16 == 0) {
            flat.resize(flat.size() - next() % std::min<size_t>(flat.size(), 5000));
            held.drop_after(first + flat.size());
        }
        if (held.end() != first + flat.size()) fail("HeldBytes::end", 0, 0, 0, round);
        if (flat.empty()) continue;
        std::vector<uint8_t> scratch(flat.size());
        for (int q = 0; q < 8; ++q) {
            const size_t at = next() % flat.size(), len = 1 + next() % (flat.size() - at);
            const uint8_t* got = held.span(first + at, len, scratch.data());
            ++cases;
            if (std::memcmp(got, flat.data() + at, len) != 0) fail("HeldBytes::span", 0, 0, 0, round);
        }
    }
}

}  // namespace

int main() {
    for (int round = 0; round < 40; ++round) check_held(round);
    static const int64_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 31, 33, 35, 47, 67};
    for (int phase = 0; phase < 2; ++phase)
        for (int64_t chans = 0; chans <= 4; ++chans)
            for (int64_t h : sizes)
                for (int64_t w : sizes) check_encode(chans, h, w, phase);

    static const int64_t image[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 20, 31, 32, 33, 47, 64, 65, 97};
    for (int phase = 0; phase < 2; ++phase)
        for (int64_t chans = 1; chans <= 5; ++chans)
            for (int64_t h : image)
                for (int64_t w : image) check_decode(chans, h, w, phase);

    std::printf("codec_layers: %ld cases, %ld mismatches\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
