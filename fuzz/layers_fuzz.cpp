// The decoder's stream checks, on streams in buffers of exactly their size:
//  - stream_quality and split_layer accept exactly the streams whose quality
//    byte, length prefixes and layers lie inside the data, report the prefix's
//    length and the layer's position, and never read past the end;
//  - band_rows and layer_values_error: a request passes exactly when every
//    layer holds the values chans channels of h x w need (StreamLayout's
//    128-bit counts), for sizes up to 2^31 - 1, with value counts at the boundary.
// Input: four control bytes (w, h, chans, flags; the decoder's seeds fit), then
// the stream.
#include <string>

#include "fuzz_input.hpp"
#include "layer_stream.hpp"
#include "validators.hpp"

namespace {

const int64_t extremes[] = {0, 1, 15, 16, 17, 255, 65535, 65536, 1 << 20, (1 << 24) + 1, 1 << 30,
                            (int64_t(1) << 31) - 16, (int64_t(1) << 31) - 15, (int64_t(1) << 31) - 1};

using u128 = unsigned __int128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t b0 = data[0], b1 = data[1], b2 = data[2], ctl = data[3];
    const size_t n = size - 4;
    fz::Exact<uint8_t> s(n);
    std::memcpy(s.p, data + 4, n);

    int quality = -1;
    const std::string qe = stream_quality(s.p, n, quality);
    fz::expect(qe.empty() == (n >= 1), "stream_quality accepts exactly non-empty streams");
    fz::expect(!qe.empty() || quality == (s[0] >> 4), "stream_quality reads the high four bits");

    uint64_t lengths[3] = {0, 0, 0};
    if (qe.empty()) {
        size_t offset = 1;
        for (int k = 0; k < 3; ++k) {
            size_t start = 12345, length = 67890;
            const std::string e = split_layer(s.p, n, offset, k, start, length);
            const bool prefix_fits = n - offset >= 4;
            uint64_t len = 0;
            if (prefix_fits)
                for (int i = 0; i < 4; ++i) len |= uint64_t(s[offset + i]) << (8 * i);
            const bool fits = prefix_fits && len <= n - offset - 4;
            fz::expect(e.empty() == fits, "split_layer accepts exactly the layers inside the stream");
            if (!fits) {
                fz::expect(start == 12345 && length == 67890, "a refused layer changed start or length");
                break;
            }
            fz::expect(start == offset + 4 && length == len, "split_layer reports the wrong layer");
            lengths[k] = len;
            offset = start + length;
        }
    }

    // Sizes: small ones, or one of them from the table of extremes.
    int64_t w = b0 % 72, h = b1 % 72, chans = b2 % 6;
    if (ctl & 2) {
        int64_t* which[3] = {&w, &h, &chans};
        *which[(ctl >> 2) % 3] = extremes[(b0 ^ b1 ^ b2) % (sizeof extremes / sizeof extremes[0])];
    }
    const int64_t gh = band_rows(h), gw = band_rows(w);
    fz::expect(gh == (h + 15) / 16 * 4 && gw == (w + 15) / 16 * 4, "band_rows");
    const StreamLayout L = StreamLayout::of_image(h, w, chans);
    const u128 need[3] = {L.layer_values(0), L.layer_values(1), L.layer_values(2)};
    // Each layer holds its real value count, or one of need - 1, need, need + 1.
    uint64_t have[3];
    for (int k = 0; k < 3; ++k) {
        const int mode = (ctl >> (4 + k)) & 3;  // bits 4..7 (the last layer shares bit 7)
        u128 v = mode == 0 ? u128(lengths[k] / 2) : need[k] + u128(mode - 2);
        if (mode == 1 && need[k] == 0) v = 0;
        have[k] = v > u128(UINT64_MAX) ? UINT64_MAX : uint64_t(v);
    }
    const bool enough = have[0] >= need[0] && have[1] >= need[1] && have[2] >= need[2];
    fz::expect(layer_values_error(h, w, chans, have).empty() == enough,
               "layer_values_error disagrees with the values the request needs");
    return 0;
}
