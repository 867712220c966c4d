// The argument checks of the lossless bindings, each followed by its kernel on
// arrays laid out exactly as the checked arguments describe (NumPy's strides:
// transposes, steps, reversals, broadcast inputs), every array in a block that
// spans just its elements. What a check accepts must keep the kernel inside the
// arrays (AddressSanitizer), and the fast path must equal the scalar reference.
// Input: a selector byte, then sizes, integers and array contents.
#include <string>
#include <vector>

#include "bytes.hpp"
#include "filters.hpp"
#include "fuzz_input.hpp"
#include "tiles.hpp"
#include "validators.hpp"

namespace {

// Lengths just below, at and above 16 and 32, with 0 and a few short runs, so that full groups of
// elements and leftovers both occur.
const int64_t counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 64, 100};
const int64_t small[] = {0, 1, 2, 3, 4, 5};
// Five of the nine entries are 16 and one is 17, so an edge is long enough in about two draws of
// three. All four edges of a source and target pair then pass in about (2/3)^4, or 20%, of inputs,
// which lets the kernels run often.
const int64_t block_edge[] = {16, 16, 16, 16, 16, 0, 1, 15, 17};
// Both int32 limits are included so that sums such as ty + y leave the 32-bit range.
const int32_t ints[] = {0, 1, 2, 3, 4, 5, -1, -2, 2147483647, -2147483647 - 1, 65536, 1 << 30};

void xor_case(fz::Reader& r) {
    // Three selector values in four keep sc within 2 of tc (tc = 16 gives 14 to 18), so the
    // boundary sc == tc comes up often. The rest draw sc independently.
    const int64_t tc = r.pick(counts), sc = r.u8() % 4 ? tc + int64_t(r.u8() % 5) - 2 : r.pick(counts);
    // tc = 0 with an offset of -2 gives -2, which no array can have and which size_t would turn
    // into a huge allocation.
    if (sc < 0) return;
    const bool ok = block_xor_args_error(tc, sc).empty();
    fz::expect(ok == (sc >= tc), "block_xor_args_error: the source must hold the target's count");
    if (!ok) return;
    // Braces are needed here: with parentheses, t(size_t(tc)) would be parsed as a function
    // declaration.
    fz::Exact<uint8_t> t{size_t(tc)}, t2{size_t(tc)}, s{size_t(sc)};
    for (size_t i = 0; i < t.n; ++i) t[i] = t2[i] = r.u8();
    for (size_t i = 0; i < s.n; ++i) s[i] = r.u8();
    block_xor_raw(t.p, s.p, size_t(tc));
    block_xor_scalar(t2.p, s.p, size_t(tc));
    fz::expect(std::memcmp(t.p, t2.p, t.n) == 0, "block_xor_raw differs from block_xor_scalar");
}

void diff_case(fz::Reader& r) {
    const int64_t pc = r.pick(counts);
    const int64_t cc = r.u8() % 4 ? pc + int64_t(r.u8() % 3) - 1 : r.pick(counts);
    const int64_t dc = r.u8() % 4 ? pc + int64_t(r.u8() % 3) - 1 : r.pick(counts);
    if (cc < 0 || dc < 0) return;
    const bool ok = frame_diff_args_error(pc, cc, dc).empty();
    fz::expect(ok == (cc >= pc && dc >= pc), "frame_diff_args_error: c and d must hold p's count");
    if (!ok) return;
    fz::Exact<uint8_t> p{size_t(pc)}, c{size_t(cc)};
    fz::Exact<float> d{size_t(dc)}, d2{size_t(dc)};
    for (size_t i = 0; i < p.n; ++i) p[i] = r.u8();
    for (size_t i = 0; i < c.n; ++i) c[i] = r.u8();
    // Both outputs start equal, and the comparison below covers all dc elements. With pc = 16 and
    // dc = 17, a write to d[16] by one path alone shows up as a difference.
    for (size_t i = 0; i < d.n; ++i) d[i] = d2[i] = float(r.u8());
    calculate_frame_diff_raw(p.p, c.p, d.p, size_t(pc));
    calculate_frame_diff_scalar(p.p, c.p, d2.p, size_t(pc));
    fz::expect(std::memcmp(d.p, d2.p, d.n * 4) == 0, "calculate_frame_diff_raw differs from its reference");
}

void paeth_case(fz::Reader& r) {
    int64_t shape[5][2];
    shape[0][0] = r.pick(small);
    shape[0][1] = r.pick(counts);
    for (int i = 1; i < 5; ++i) {
        // A redrawn extent can equal the original, so the expected verdict is computed from the
        // shapes below and not from this flag.
        const bool differ = r.u8() % 6 == 0;
        shape[i][0] = differ ? r.pick(small) : shape[0][0];
        shape[i][1] = differ ? r.pick(counts) : shape[0][1];
    }
    bool same = true;
    for (int i = 1; i < 5; ++i) same &= shape[i][0] == shape[0][0] && shape[i][1] == shape[0][1];
    const bool ok = paeth_shapes_error(shape).empty();
    fz::expect(ok == same, "paeth_shapes_error: every plane must have arr's shape");
    if (!ok) return;
    std::vector<fz::Strided*> a;
    // Strided cannot be copied, so the vector holds owning pointers and every return after this
    // point must delete them. Planes 0 to 3 are inputs and plane 4 is the output, with 2-byte
    // elements.
    for (int i = 0; i < 5; ++i) a.push_back(new fz::Strided({shape[i][0], shape[i][1]}, 2, r));
    fz::Strided& out = *a[4];
    if (out.has_broadcast()) {  // a broadcast array is read-only: never an output
        for (auto* x : a) delete x;
        return;
    }
    auto pl = [&](int i) {
        return plane16{reinterpret_cast<const int16_t*>(a[i]->data), a[i]->strides[0], a[i]->strides[1]};
    };
    const plane16_out po{reinterpret_cast<int16_t*>(out.data), out.strides[0], out.strides[1]};
    const int64_t h = shape[0][0], w = shape[0][1];
    // It follows the strides, which may be negative or leave gaps, so padding between elements is
    // not compared.
    auto written = [&] {  // out's elements, row by row
        std::vector<int16_t> v;
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                int16_t e;
                std::memcpy(&e, out.data + y * out.strides[0] + x * out.strides[1], 2);
                v.push_back(e);
            }
        return v;
    };
    // Both paths write to the same output, so the first result must be copied out before the
    // scalar run overwrites it.
    paeth_filter_raw(pl(0), pl(1), pl(2), pl(3), po, h, w);
    const std::vector<int16_t> fast = written();
    paeth_filter_scalar(pl(0), pl(1), pl(2), pl(3), po, h, w);
    fz::expect(fast == written(), "paeth_filter_raw differs from paeth_filter_scalar");
    for (auto* x : a) delete x;
}

// Whether every block the copy loops reach lies inside both arrays, found by
// running the loops literally, block by block (its first 16 x 16 samples).
bool loops_inside(bool untile, const block_layout& s, const block_layout& t, int32_t ty, int32_t tx, int32_t ts,
                  int32_t gh, int32_t gw) {
    // Axes 0 and 2 count blocks; axes 1 and 3 are the rows and columns within a block, of which
    // the copy needs 16 each.
    auto inside = [](const block_layout& a, int64_t by, int64_t bx) {
        return by >= 0 && by < a.shape[0] && bx >= 0 && bx < a.shape[2] && a.shape[1] >= 16 && a.shape[3] >= 16;
    };
    // Without this exit, ts = 2147483647 and an empty inner loop could keep the outer loop turning
    // about 2^31 times, since no block would ever be tested.
    if (!(0 < ts && tx < gw)) return true;  // the inner loop takes no step for any y
    for (int64_t y = 0; y < ts && ty + y < gh; ++y)  // ends at the first block outside: bounded by the extents
        for (int64_t x = 0; x < ts && tx + x < gw; ++x) {
            // The sums are 64-bit: ty = 2147483647 with y = 1 gives 2147483648 instead of
            // overflowing.
            const int64_t gy = ty + y, gx = tx + x;
            // Tiling reads the grid position and writes the tile position; untiling swaps them.
            // With ty = 1, tx = 2, y = 0, x = 1, tiling reads source block (1, 3) and writes
            // target block (0, 1).
            if (untile ? !(inside(s, y, x) && inside(t, gy, gx)) : !(inside(s, gy, gx) && inside(t, y, x)))
                return false;
        }
    return true;
}

void tile_case(fz::Reader& r, bool untile) {
    block_layout ls, lt;
    std::vector<int64_t> ss(4), ts(4);
    for (int k = 0; k < 4; ++k) ss[size_t(k)] = k % 2 ? r.pick(block_edge) : r.pick(small);
    for (int k = 0; k < 4; ++k) ts[size_t(k)] = k % 2 ? r.pick(block_edge) : r.pick(small);
    const int32_t ty = r.pick(ints), tx = r.pick(ints), size = r.pick(ints), gh = r.pick(ints), gw = r.pick(ints);
    fz::Strided src(ss, 4, r), dst(ts, 4, r);
    for (int k = 0; k < 4; ++k) {
        ls.shape[k] = ss[size_t(k)], ls.strides[k] = src.strides[size_t(k)];
        lt.shape[k] = ts[size_t(k)], lt.strides[k] = dst.strides[size_t(k)];
    }
    const bool ok = tile_args_error(untile, ls, lt, ty, tx, size, gh, gw).empty();
    fz::expect(ok == loops_inside(untile, ls, lt, ty, tx, size, gh, gw),
               "tile_args_error must refuse exactly the copies that reach outside an array");
    // Elements along a zero stride share one address, so the result would depend on the order of
    // writes.
    if (!ok || dst.has_broadcast()) return;
    // Run both paths on the same target, restoring it between them.
    int64_t lo = 0, hi = 0;
    // Finds the byte range around element (0, ..., 0) as Strided's constructor does. An axis of 3
    // elements with stride -8 contributes -16 to lo.
    for (int k = 0; k < 4; ++k) {
        const int64_t span = (lt.shape[k] > 0 ? lt.shape[k] - 1 : 0) * lt.strides[k];
        (span < 0 ? lo : hi) += span;
    }
    // The 4 adds the last float's own bytes; an array with no elements has no bytes to save.
    const size_t span = dst.count ? size_t(hi - lo + 4) : 0;
    std::vector<uint8_t> before(dst.block, dst.block + span), fast;
    tile_blocks_raw(untile, reinterpret_cast<const float*>(src.data), ls.strides, reinterpret_cast<float*>(dst.data),
                       lt.strides, ty, tx, size, gh, gw);
    fast.assign(dst.block, dst.block + span);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (span) std::memcpy(dst.block, before.data(), span);
    tile_blocks_scalar(untile, reinterpret_cast<const float*>(src.data), ls.strides, reinterpret_cast<float*>(dst.data),
                          lt.strides, ty, tx, size, gh, gw);
    // The whole block is compared, padding included, so a stray write between elements by one path
    // is noticed too.
    fz::expect(fast == std::vector<uint8_t>(dst.block, dst.block + span),
               "tile copy differs from its scalar reference");
}

void filters_case(fz::Reader& r) {
    int64_t ndim[4];
    std::vector<int64_t> shp[4];
    ndim[0] = 2 + r.u8() % 3;
    // The first two extents are 1 to 6, so h and w are never 0; later ones are 0 to 2, so a plane
    // may still hold no samples.
    for (int64_t k = 0; k < ndim[0]; ++k) shp[0].push_back(k < 2 ? 1 + r.u8() % 6 : r.u8() % 3);
    for (int i = 1; i < 4; ++i) {
        if (r.u8() % 5) {
            shp[i] = shp[0];
        } else {
            const int64_t nd = 2 + r.u8() % 3;
            for (int64_t k = 0; k < nd; ++k) shp[i].push_back(k < 2 ? 1 + r.u8() % 6 : r.u8() % 3);
        }
        ndim[i] = int64_t(shp[i].size());
    }
    const int64_t* shape[4] = {shp[0].data(), shp[1].data(), shp[2].data(), shp[3].data()};
    // Unlike the other cases, this one does not predict the verdict; it only tests what the kernel
    // does with accepted shapes.
    if (!filter_planes_error(ndim, shape).empty()) return;
    const int32_t h = int32_t(shp[0][0]), w = int32_t(shp[0][1]);
    std::vector<fz::Exact<int16_t>*> planes;
    for (int i = 0; i < 4; ++i) {
        int64_t n = 1;
        for (int64_t e : shp[i]) n *= e;
        // Each plane is sized from its own shape, not plane 0's, so accepting a plane that is too
        // small would expose the kernel's read past its end.
        planes.push_back(new fz::Exact<int16_t>(size_t(n)));
        for (size_t j = 0; j < size_t(n); ++j) (*planes.back())[j] = int16_t(r.u8() | r.u8() << 8);
    }
    fz::Exact<uint8_t> best{size_t(h)}, best2{size_t(h)};
    select_best_filters_raw(planes[0]->p, planes[1]->p, planes[2]->p, planes[3]->p, h, w, best.p);
    select_best_filters_scalar(planes[0]->p, planes[1]->p, planes[2]->p, planes[3]->p, h, w, best2.p);
    fz::expect(std::memcmp(best.p, best2.p, best.n) == 0, "select_best_filters_raw differs from its reference");
    for (size_t y = 0; y < best.n; ++y) fz::expect(best[y] < 4, "a row's choice is not 0..3");
    for (auto* p : planes) delete p;
}

void tile_copy_case(fz::Reader& r) { tile_case(r, false); }
void untile_copy_case(fz::Reader& r) { tile_case(r, true); }

// The cases by the value of the selector byte (modulo their number), each named
// after the module function whose checks and kernel it runs.
struct Case {
    const char* function;
    void (*run)(fz::Reader&);
};
// The order gives the selector byte its meaning: 7 % 6 = 1 runs diff_case. Reordering or adding
// entries changes which case a saved input reaches.
const Case cases[] = {
    {"block_xor", xor_case},
    {"calculate_frame_diff", diff_case},
    {"paeth_filter", paeth_case},
    {"tile_copy", tile_copy_case},
    {"untile_copy", untile_copy_case},
    {"select_best_filters", filters_case},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Reader r(data, size);
    // An empty input is valid: the reader returns 0 past the end, so xor_case runs with both
    // counts 0.
    cases[r.u8() % (sizeof cases / sizeof cases[0])].run(r);
    return 0;
}
