// Band decomposition of one channel, then its reconstruction, on planes of 1 to
// 256 rows and columns, every band and plane in a buffer of exactly its size:
//  - process_channel_to_bands equals its scalar reference slot for slot, and
//    every slot has its band's size ((h/4)(w/4) or (h/2)(w/2) values);
//  - reconstruct_rows, strip after strip, equals the scalar reference of the
//    whole channel byte for byte, for images of any size the bands allow
//    (h <= 4 gh, w <= 4 gw), any channel count and channel, on the encoder's
//    bands or on arbitrary int16 values, and writes only its channel's samples.
// Input: h - 1, w - 1, flags, quality byte (bits 0-3 quality, bit 4 "bit10"),
// then float32 samples (flags bit 0: small integers, as in haar_fuzz), and the
// control bytes of the reconstruction at the end of the plane.
#include <algorithm>
#include <string>

#include "bands.hpp"
#include "fuzz_input.hpp"
#include "layer_stream.hpp"

namespace {

void to_le(const std::vector<int16_t>& v, fz::Exact<uint8_t>& out) {
    for (size_t i = 0; i < v.size(); ++i) {
        out[2 * i] = uint8_t(uint16_t(v[i]));
        out[2 * i + 1] = uint8_t(uint16_t(v[i]) >> 8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Reader r(data, size);
    const int h = r.u8() + 1, w = r.u8() + 1;
    const uint8_t flags = r.u8(), qb = r.u8();
    const size_t n = size_t(h) * size_t(w);
    fz::Exact<float> plane(n);
    plane.fill_from(r.rest(), r.left());
    r.at += 4 * n;
    if (flags & 1)
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &plane[i], 4);
            plane[i] = float(int32_t(bits & 0xFFFFF) - (1 << 19));
        }
    const QualitySteps q = quality_steps(qb & 15, (qb & 16) != 0);

    ChannelBands cb, ref;
    for (auto& s : cb.bands) s.assign(r.u8() % 5, int16_t(-7));  // a reused record
    process_channel_to_bands(plane.p, h, w, cb, q.q1, q.q2, q.nf);
    process_channel_to_bands_scalar(plane.p, h, w, ref, q.q1, q.q2, q.nf);
    const size_t gh = size_t(h / 4), gw = size_t(w / 4), s2 = gh * gw, s1 = size_t(h / 2) * size_t(w / 2);
    for (int k = 0; k < 7; ++k) {
        fz::expect(cb.bands[k] == ref.bands[k], "process_channel_to_bands differs from its scalar reference");
        fz::expect(cb.bands[k].size() == (k < 4 ? s2 : s1), "a slot has the wrong size");
    }

    // Reconstruction: level-2 bands gh x gw and level-1 bands 2gh x 2gw; with the
    // encoder's bands this needs 2gh x 2gw level-1 values, a part of the slot
    // when h or w is not a multiple of 4.
    fz::Exact<uint8_t>* band[7];
    for (int k = 0; k < 7; ++k) band[k] = new fz::Exact<uint8_t>(2 * (k < 4 ? s2 : 4 * s2));
    const bool arbitrary = flags & 2;
    for (int k = 0; k < 7; ++k) {
        if (arbitrary) {
            for (size_t i = 0; i < band[k]->n; ++i) (*band[k])[i] = r.u8();
        } else if (k < 4) {
            to_le(cb.bands[k], *band[k]);
        } else {  // rows of 2gw values out of the (w/2)-wide slot
            const size_t sw = size_t(w / 2);
            for (size_t y = 0; y < 2 * gh; ++y)
                for (size_t x = 0; x < 2 * gw; ++x) {
                    const uint16_t v = uint16_t(cb.bands[k][y * sw + x]);
                    (*band[k])[2 * (y * 2 * gw + x)] = uint8_t(v);
                    (*band[k])[2 * (y * 2 * gw + x) + 1] = uint8_t(v >> 8);
                }
        }
    }
    const uint8_t* bp[7];
    for (int k = 0; k < 7; ++k) bp[k] = band[k]->p;

    const int64_t ih = int64_t(4 * gh) - r.u8() % 17, iw = int64_t(4 * gw) - r.u8() % 17;
    const int64_t chans = 1 + r.u8() % 4, c = r.u8() % chans;
    if (ih >= 0 && iw >= 0) {
        const size_t total = size_t(ih) * size_t(iw) * size_t(chans);
        fz::Exact<uint8_t> out(total), out2(total);
        std::memset(out.p, 0xA5, total);
        std::memset(out2.p, 0xA5, total);
        fz::Exact<float> work(reconstruct_work_floats(int64_t(gw)));
        const uint8_t* row2[4] = {bp[0], bp[1], bp[2], bp[3]};
        const uint8_t* row1[3] = {bp[4], bp[5], bp[6]};
        for (int64_t y = 0; y < ih && iw > 0; y += 4) {  // four output rows from each row of the level-2 bands
            reconstruct_rows(row2, row1, int64_t(gw), q.q1, q.q2, work.p, out.p + c + y * iw * chans,
                             std::min<int64_t>(4, ih - y), iw * chans, iw, chans);
            for (const uint8_t*& p : row2) p += 2 * gw;
            for (const uint8_t*& p : row1) p += 8 * gw;
        }
        reconstruct_channel_scalar(bp, int64_t(gh), int64_t(gw), q.q1, q.q2, out2.p + (total ? c : 0), ih, iw,
                                   chans);
        fz::expect(std::memcmp(out.p, out2.p, total) == 0, "reconstruct_rows differs from its scalar reference");
        for (size_t i = 0; i < total; ++i)
            fz::expect(int64_t(i % size_t(chans)) == c || out[i] == 0xA5, "another channel's sample was written");
    }
    for (int k = 0; k < 7; ++k) delete band[k];
    return 0;
}
