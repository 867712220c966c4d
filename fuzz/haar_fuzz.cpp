// One Haar level on planes of 1 to 256 rows and columns, every buffer of
// exactly its size:
//  - analysis and synthesis equal their scalar references bit for bit (any NaN
//    counts as equal to any NaN);
//  - analysis then synthesis restores integer samples below 2^20 exactly (the
//    even part of the plane; an odd last row or column is dropped).
// Input: h - 1, w - 1, flags, one unused byte, then float32 samples (missing
// ones are 0); with flags bit 0 each sample becomes (its bits & 0xFFFFF) - 2^19.
#include "fuzz_input.hpp"
#include "haar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Reader r(data, size);
    const int h = r.u8() + 1, w = r.u8() + 1;
    const uint8_t flags = r.u8();
    r.u8();
    const size_t n = size_t(h) * size_t(w), oh = size_t(h / 2), ow = size_t(w / 2), nb = oh * ow;

    fz::Exact<float> b(n);
    b.fill_from(r.rest(), r.left());
    if (flags & 1)
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &b[i], 4);
            b[i] = float(int32_t(bits & 0xFFFFF) - (1 << 19));
        }

    fz::Exact<float> ll(nb), hl(nb), lh(nb), hh(nb), ll2(nb), hl2(nb), lh2(nb), hh2(nb);
    haar_2d_raw(b.p, ll.p, hl.p, lh.p, hh.p, h, w);
    haar_2d_scalar(b.p, ll2.p, hl2.p, lh2.p, hh2.p, h, w);
    for (size_t i = 0; i < nb; ++i)
        fz::expect(fz::same_float(ll[i], ll2[i]) && fz::same_float(hl[i], hl2[i]) &&
                       fz::same_float(lh[i], lh2[i]) && fz::same_float(hh[i], hh2[i]),
                   "haar_2d_raw differs from haar_2d_scalar");

    fz::Exact<float> out(4 * nb), out2(4 * nb);
    ihaar_2d_raw(ll.p, hl.p, lh.p, hh.p, out.p, int(oh), int(ow));
    if (flags & 1)
        for (size_t y = 0; y < 2 * oh; ++y)
            for (size_t x = 0; x < 2 * ow; ++x)
                fz::expect(out[y * 2 * ow + x] == b[y * size_t(w) + x], "analysis then synthesis is not exact");

    // Synthesis of arbitrary bands: the plane's samples taken as four bands.
    ihaar_2d_raw(b.p, b.p + nb, b.p + 2 * nb, b.p + 3 * nb, out.p, int(oh), int(ow));
    ihaar_2d_scalar(b.p, b.p + nb, b.p + 2 * nb, b.p + 3 * nb, out2.p, int(oh), int(ow));
    for (size_t i = 0; i < 4 * nb; ++i)
        fz::expect(fz::same_float(out[i], out2[i]), "ihaar_2d_raw differs from ihaar_2d_scalar");
    return 0;
}
