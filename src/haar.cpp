// One level of the 2-D Haar wavelet, analysis and synthesis, over one plane or many, with the scalar
// references.
#include "haar.hpp"

#include <cstddef>
#include <emmintrin.h>

#include "haar_lanes.hpp"

// Offsets are formed in ptrdiff_t: equal to the 32-bit ones for every plane
// below 2^31 samples, and never wrapping above.

void haar_2d_scalar(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w) {
    // Integer halving drops an odd last row or column: a 5 x 7 plane gives 2 x 3 bands, and row 4
    // and column 6 are never read.
    const ptrdiff_t oh = h / 2, ow = w / 2;
    for (ptrdiff_t y = 0; y < oh; ++y) {
        // Row pairs advance by the full input width, not 2 * ow, because an odd w still leaves its
        // unread sample in every row. With w = 7, block row 1 starts at sample 14.
        const float* r0 = b + 2 * y * ptrdiff_t(w);
        const float* r1 = r0 + w;
        for (ptrdiff_t x = 0; x < ow; ++x) {
            float v[4];
            analyse1(r0[2 * x], r0[2 * x + 1], r1[2 * x], r1[2 * x + 1], v);
            const ptrdiff_t i = y * ow + x;
            ll[i] = v[0];
            hl[i] = v[1];
            lh[i] = v[2];
            hh[i] = v[3];
        }
    }
}

void ihaar_2d_scalar(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int oh, int ow) {
    // The output stride is built from the band width, so it is even even when the plane first
    // analysed had an odd width.
    const ptrdiff_t w = 2 * ptrdiff_t(ow);
    for (ptrdiff_t y = 0; y < oh; ++y) {
        float* r0 = b + 2 * y * w;
        float* r1 = r0 + w;
        for (ptrdiff_t x = 0; x < ow; ++x) {
            const ptrdiff_t i = y * ow + x;
            float v[4];
            synthesise1(ll[i], hl[i], lh[i], hh[i], v);
            r0[2 * x] = v[0];
            r0[2 * x + 1] = v[1];
            r1[2 * x] = v[2];
            r1[2 * x + 1] = v[3];
        }
    }
}

void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w) {
    const ptrdiff_t oh = h / 2, ow = w / 2;
    if (oh <= 0 || ow <= 0) return;
    for (ptrdiff_t y = 0; y < oh; ++y) {
        const float* r0 = b + 2 * y * ptrdiff_t(w);
        const float* r1 = r0 + w;
        const ptrdiff_t o = y * ow;
        ptrdiff_t x = 0;
        // Four blocks take eight samples from each row, and x + 4 <= ow keeps the last one, 2 * x
        // + 7, inside the row. With ow = 6 one step covers blocks 0..3 and the loop below takes 4
        // and 5.
        for (; x + 4 <= ow; x += 4) {
            const Bands4 k = analyse4(r0 + 2 * x, r1 + 2 * x);
            _mm_storeu_ps(ll + o + x, k.ll);
            _mm_storeu_ps(hl + o + x, k.hl);
            _mm_storeu_ps(lh + o + x, k.lh);
            _mm_storeu_ps(hh + o + x, k.hh);
        }
        // analyse1 adds in the same order as analyse4, so a block's values do not depend on which
        // loop reaches it.
        for (; x < ow; ++x) {
            float v[4];
            analyse1(r0[2 * x], r0[2 * x + 1], r1[2 * x], r1[2 * x + 1], v);
            ll[o + x] = v[0];
            hl[o + x] = v[1];
            lh[o + x] = v[2];
            hh[o + x] = v[3];
        }
    }
}

void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int oh, int ow) {
    if (oh <= 0 || ow <= 0) return;
    const ptrdiff_t w = 2 * ptrdiff_t(ow);
    for (ptrdiff_t y = 0; y < oh; ++y) {
        float* r0 = b + 2 * y * w;
        float* r1 = r0 + w;
        const ptrdiff_t o = y * ptrdiff_t(ow);
        ptrdiff_t x = 0;
        // Each step reads four values per band and writes samples 2 * x to 2 * x + 7 of both rows,
        // unaligned.
        for (; x + 4 <= ow; x += 4)
            store_blocks4(synthesise4(_mm_loadu_ps(ll + o + x), _mm_loadu_ps(hl + o + x), _mm_loadu_ps(lh + o + x),
                                      _mm_loadu_ps(hh + o + x)),
                          r0 + 2 * x, r1 + 2 * x);
        for (; x < ow; ++x) {
            float v[4];
            synthesise1(ll[o + x], hl[o + x], lh[o + x], hh[o + x], v);
            r0[2 * x] = v[0];
            r0[2 * x + 1] = v[1];
            r1[2 * x] = v[2];
            r1[2 * x + 1] = v[3];
        }
    }
}

void haar_level_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t n, int h, int w) {
    // Input planes are spaced by their whole size, dropped samples included, while bands are
    // packed: 5 x 7 planes lie 35 samples apart, their bands 6 values apart.
    const ptrdiff_t in = ptrdiff_t(h) * w, out = ptrdiff_t(h / 2) * (w / 2);
    for (int64_t p = 0; p < n; ++p)
        haar_2d_raw(b + p * in, ll + p * out, hl + p * out, lh + p * out, hh + p * out, h, w);
}

void ihaar_level_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t n, int oh,
                     int ow) {
    const ptrdiff_t in = ptrdiff_t(oh) * ow;
    // A synthesised plane holds four samples per band value, hence the factor 4: with 2 x 3 bands,
    // plane 1 reads from value 6 and writes from sample 24.
    for (int64_t p = 0; p < n; ++p)
        ihaar_2d_raw(ll + p * in, hl + p * in, lh + p * in, hh + p * in, b + 4 * p * in, oh, ow);
}
