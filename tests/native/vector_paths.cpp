// Every vector path of the kernels beside its plain scalar reference, compared
// bit for bit (a NaN equals any NaN: payloads may differ between the paths).
//  - Inputs mix random bits, image-like samples and special values (signed
//    zeros, infinities, NaN, rounding ties, the integer limits).
//  - Sizes lie on both sides of every vector width and chunk, so that tails of
//    every length run.
//  - Every buffer is a heap block of exactly its size, starting at any phase of a
//    16-byte line (any byte where the kernel assumes no alignment): under the
//    sanitizer build a read or write past either end is reported.
//  - Overlapping and in-place arguments, where a kernel promises the result of
//    going element by element, and strided planes and block arrays.
//  - The whole sweep runs on seeded inputs, then once more per file named on the
//    command line (the fuzz corpora), whose bytes supply the values and choices.
// Prints the cases run per kernel; the exit status is 1 when any comparison
// failed or a kernel ran no case.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_input.hpp"  // Exact, same_float
#include "bands.hpp"
#include "bytes.hpp"
#include "colour.hpp"
#include "filters.hpp"
#include "haar.hpp"
#include "layer_stream.hpp"
#include "streaming.hpp"
#include "tiles.hpp"
#include "validators.hpp"

using fz::same_float;

namespace {

// ---- bookkeeping ----------------------------------------------------------------

std::map<std::string, long> cases;
long failures = 0;

void ran(const char* kernel) { ++cases[kernel]; }

void fail(const char* kernel, const std::string& where) {
    if (failures++ < 25) std::fprintf(stderr, "MISMATCH %s: %s\n", kernel, where.c_str());
}

template <typename... A>
std::string fmt(const char* f, A... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

// ---- inputs ---------------------------------------------------------------------

// Bytes from a seeded generator, or from a file's bytes taken in a cycle.
class Feed {
public:
    explicit Feed(uint64_t seed) : state_(seed) {}
    explicit Feed(const std::vector<uint8_t>& bytes) : bytes_(&bytes) {}

    uint8_t u8() {
        if (bytes_) return bytes_->empty() ? 0 : (*bytes_)[at_++ % bytes_->size()];
        if (left_ == 0) {  // splitmix64
            uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            word_ = z ^ (z >> 31);
            left_ = 8;
        }
        --left_;
        return uint8_t(word_ >> (8 * left_));
    }
    uint16_t u16() { return uint16_t(u8() | unsigned(u8()) << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    size_t below(size_t n) { return n ? u32() % n : 0; }
    template <typename T, size_t N>
    T pick(const T (&table)[N]) { return table[below(N)]; }

private:
    const std::vector<uint8_t>* bytes_ = nullptr;
    size_t at_ = 0;
    uint64_t state_ = 0, word_ = 0;
    int left_ = 0;
};

float from_bits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

float f32(Feed& f) {
    static const float special[] = {
        0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), from_bits(0xFFC00001u), from_bits(0x7F800001u),
        std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0.5f, -0.5f, 1.5f, -2.5f,
        0.49999997f, -0.49999997f, 255.0f, 255.5f, 256.0f, -1.0f, 8388607.5f, 8388608.0f, 16777216.0f,
        2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 32767.5f, -32768.5f, 65536.0f};
    switch (f.u8() % 8) {
    case 0:
    case 1: return from_bits(f.u32());
    case 2: return f.pick(special);
    case 3: return float(int16_t(f.u16())) * 0.5f;   // halves: rounding ties
    case 4: return float(int(f.u8()) - 128) * 0.25f;  // small detail values
    default: return float(f.u8());                    // image samples
    }
}

int32_t i32(Feed& f) {
    static const int32_t special[] = {0, 1, -1, 2, -2, 3, std::numeric_limits<int32_t>::max(),
                                      std::numeric_limits<int32_t>::min(), 1 << 30, -(1 << 30), 255, 256};
    switch (f.u8() % 4) {
    case 0:
    case 1: return int32_t(f.u32());
    case 2: return f.pick(special);
    default: return int32_t(f.u8());
    }
}

int16_t i16(Feed& f) {
    static const int16_t special[] = {0, 1, -1, 127, 128, 129, -127, -128, -129, 255, 256, 257, 300, -300,
                                      32767, -32768, 16384, -16384};
    switch (f.u8() % 4) {
    case 0: return int16_t(f.u16());
    case 1: return f.pick(special);
    case 2: return int16_t(int(f.u8()) - 128);
    default: return int16_t(f.u8());
    }
}

// A heap block of exactly `bytes` bytes after `phase` bytes of lead-in; the data
// ends with the block. Elements are read and written through memcpy (get, set),
// so any phase is allowed.
using Block = fz::Exact<uint8_t>;

size_t phase16(Feed& f) { return f.below(16); }            // any byte
size_t phase_f32(Feed& f) { return 4 * f.below(4); }       // any float of a line
template <typename T>
Block filled(size_t n, size_t phase, Feed& f, T (*gen)(Feed&)) {
    Block b(n * sizeof(T), phase);
    for (size_t i = 0; i < n; ++i) b.set<T>(i, gen(f));
    return b;
}
uint8_t u8v(Feed& f) { return f.u8(); }

bool same_floats(const Block& a, const Block& b) {
    if (a.n != b.n) return false;
    for (size_t i = 0; i < a.n / 4; ++i)
        if (!same_float(a.get<float>(i), b.get<float>(i))) return false;
    return true;
}

// How thorough a pass is: the seeded pass runs every size, a corpus file's pass
// a sample of them.
struct Sweep {
    bool full;
    template <size_t N>
    std::vector<int64_t> sizes(const int64_t (&all)[N]) const {
        std::vector<int64_t> v;
        for (size_t i = 0; i < N; ++i)
            if (full || i % 3 == 0 || i + 1 == N) v.push_back(all[i]);
        return v;
    }
};

// ---- colour -----------------------------------------------------------------------

void check_colour(Feed& f, const Sweep& sw) {
    static const int64_t pixels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 32, 33, 63, 67, 255};
    for (int64_t n : sw.sizes(pixels)) {
        const size_t m = 3 * size_t(n);
        Block a = filled<int32_t>(m, phase_f32(f), f, i32), b(a);
        // The vector path counts w * h pixels: both splits of n.
        size_t w = size_t(n), h = 1;
        if (n && n % 3 == 0) w = size_t(n) / 3, h = 3;
        ycocg_forward_raw(a.as<int32_t>(), w, h);
        ycocg_forward_scalar(b.as<int32_t>(), size_t(n));
        ran("ycocg_forward");
        if (!a.same_bytes(b)) fail("ycocg_forward", fmt("%lld pixels", (long long)n));

        Block c = filled<float>(m, phase_f32(f), f, f32), d(c);
        ycocg_inverse_raw(c.as<float>(), size_t(n));
        ycocg_inverse_scalar(d.as<float>(), size_t(n));
        ran("ycocg_inverse");
        if (!same_floats(c, d)) fail("ycocg_inverse", fmt("%lld pixels", (long long)n));
    }
}

// ---- Haar ---------------------------------------------------------------------------

const int64_t plane_edges[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 15, 16, 17, 18, 31, 33, 40};

void check_haar(Feed& f, const Sweep& sw) {
    for (int64_t h : sw.sizes(plane_edges))
        for (int64_t w : sw.sizes(plane_edges)) {
            const size_t nb = size_t(h / 2) * size_t(w / 2);
            const Block in = filled<float>(size_t(h * w), phase_f32(f), f, f32);
            std::vector<Block> fast, slow;
            for (int k = 0; k < 4; ++k) {
                fast.push_back(filled<float>(nb, phase_f32(f), f, f32));
                slow.push_back(fast.back());
            }
            haar_2d_raw(in.as<float>(), fast[0].as<float>(), fast[1].as<float>(), fast[2].as<float>(),
                        fast[3].as<float>(), int(h), int(w));
            haar_2d_scalar(in.as<float>(), slow[0].as<float>(), slow[1].as<float>(), slow[2].as<float>(),
                           slow[3].as<float>(), int(h), int(w));
            ran("haar_2d");
            for (int k = 0; k < 4; ++k)
                if (!same_floats(fast[size_t(k)], slow[size_t(k)]))
                    fail("haar_2d", fmt("%lld x %lld, band %d", (long long)h, (long long)w, k));
        }
    static const int64_t band_edges[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 17, 20};
    for (int64_t oh : sw.sizes(band_edges))
        for (int64_t ow : sw.sizes(band_edges)) {
            const size_t nb = size_t(oh * ow);
            std::vector<Block> bands;
            for (int k = 0; k < 4; ++k) bands.push_back(filled<float>(nb, phase_f32(f), f, f32));
            Block fast = filled<float>(4 * nb, phase_f32(f), f, f32), slow(fast);
            ihaar_2d_raw(bands[0].as<float>(), bands[1].as<float>(), bands[2].as<float>(), bands[3].as<float>(),
                         fast.as<float>(), int(oh), int(ow));
            ihaar_2d_scalar(bands[0].as<float>(), bands[1].as<float>(), bands[2].as<float>(), bands[3].as<float>(),
                            slow.as<float>(), int(oh), int(ow));
            ran("ihaar_2d");
            if (!same_floats(fast, slow)) fail("ihaar_2d", fmt("%lld x %lld bands", (long long)oh, (long long)ow));
        }
}

// ---- the codec's band passes ----------------------------------------------------------

void check_bands(Feed& f, const Sweep& sw) {
    static const int64_t edges[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 19, 31, 32, 33, 35, 48, 67};
    for (int64_t h : sw.sizes(edges))
        for (int64_t w : sw.sizes(edges)) {
            const size_t n = size_t(std::max<int64_t>(h, 0) * std::max<int64_t>(w, 0));
            const Block in = filled<float>(n, phase_f32(f), f, f32);
            const int quality = int(f.below(16));
            const bool bit10 = f.u8() & 1;
            const QualitySteps q = quality_steps(quality, bit10);
            ChannelBands fast, slow;
            for (auto& s : fast.bands) s.assign(f.below(5), int16_t(-7));  // a reused record
            process_channel_to_bands(in.as<float>(), int(h), int(w), fast, q.q1, q.q2, q.nf);
            process_channel_to_bands_scalar(in.as<float>(), int(h), int(w), slow, q.q1, q.q2, q.nf);
            ran("process_channel_to_bands");
            for (int k = 0; k < 7; ++k)
                if (fast.bands[size_t(k)] != slow.bands[size_t(k)])
                    fail("process_channel_to_bands",
                         fmt("%lld x %lld, quality %d%s, slot %d", (long long)h, (long long)w, quality,
                             bit10 ? " bit10" : "", k));
        }

    static const int64_t grid[] = {1, 2, 3, 4, 5, 8};
    for (int64_t gh : sw.sizes(grid))
        for (int64_t gw : sw.sizes(grid))
            for (int round = 0; round < (sw.full ? 3 : 1); ++round) {
                std::vector<Block> bands;
                const uint8_t* bp[7];
                for (int k = 0; k < 7; ++k) {
                    const size_t values = size_t(gh * gw) * (k < 4 ? 1 : 4);
                    Block b(2 * values, phase16(f));  // little-endian int16, no alignment
                    for (size_t i = 0; i < values; ++i) {
                        const uint16_t v = uint16_t(i16(f));
                        b.bytes()[2 * i] = uint8_t(v);
                        b.bytes()[2 * i + 1] = uint8_t(v >> 8);
                    }
                    bands.push_back(b);
                }
                for (int k = 0; k < 7; ++k) bp[k] = bands[size_t(k)].bytes();
                // Any image the bands allow: up to 16 rows and columns short of the padded plane.
                const int64_t h = round == 2 ? 0 : std::max<int64_t>(0, 4 * gh - int64_t(f.below(17)));
                const int64_t w = std::max<int64_t>(0, 4 * gw - int64_t(f.below(17)));
                const int64_t chans = 1 + int64_t(f.below(4)), c = int64_t(f.below(size_t(chans)));
                const int quality = int(f.below(16));
                const QualitySteps q = quality_steps(quality, f.u8() & 1);
                const size_t total = size_t(h * w * chans);
                Block fast(total, phase16(f));
                std::memset(fast.bytes(), 0xA5, total);
                Block slow(fast);
                Block work = filled<float>(reconstruct_work_floats(gw), phase_f32(f), f, f32);
                // Strip by strip, last to first: each strip reads only its own rows,
                // and the work space carries nothing from one to the next.
                const int64_t strips = w > 0 ? (h + 3) / 4 : 0;  // at most gh
                for (int64_t y2 = strips - 1; y2 >= 0; --y2) {
                    const int64_t o2 = 2 * y2 * gw, o1 = 8 * y2 * gw;  // byte offsets of band rows y2 and 2 y2
                    const uint8_t* row2[4] = {bp[0] + o2, bp[1] + o2, bp[2] + o2, bp[3] + o2};
                    const uint8_t* row1[3] = {bp[4] + o1, bp[5] + o1, bp[6] + o1};
                    uint8_t* strip = fast.bytes() + c + 4 * y2 * w * chans;
                    reconstruct_rows(row2, row1, gw, q.q1, q.q2, work.as<float>(), strip,
                                     std::min<int64_t>(4, h - 4 * y2), w * chans, w, chans);
                }
                reconstruct_channel_scalar(bp, gh, gw, q.q1, q.q2, slow.bytes() + (total ? c : 0), h, w, chans);
                ran("reconstruct_rows");
                if (!fast.same_bytes(slow))
                    fail("reconstruct_rows", fmt("bands %lld x %lld, image %lld x %lld, channel %lld of %lld",
                                                    (long long)gh, (long long)gw, (long long)h, (long long)w,
                                                    (long long)c, (long long)chans));
            }
}

// ---- byte blocks -----------------------------------------------------------------------

const int64_t byte_counts[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 1000, 4097};

void check_checksum(Feed& f, const Sweep& sw) {
    for (int64_t n : sw.sizes(byte_counts)) {
        const Block b = filled<uint8_t>(size_t(n), phase16(f), f, u8v);
        ran("calculate_checksum");
        const uint32_t fast = calculate_checksum_raw(b.bytes(), size_t(n)),
                       slow = calculate_checksum_scalar(b.bytes(), size_t(n));
        if (fast != slow) fail("calculate_checksum", fmt("%lld bytes: %u, reference %u", (long long)n, fast, slow));
    }
    if (!sw.full) return;
    // Sums around the modulus 2^32 - 1: 16843009 bytes of 255 sum to exactly it.
    for (size_t n : {size_t(16843008), size_t(16843009), size_t(16843010), size_t(16843073)}) {
        Block b(n, phase16(f));
        std::memset(b.bytes(), 0xFF, n);
        ran("calculate_checksum");
        const uint32_t fast = calculate_checksum_raw(b.bytes(), n), slow = calculate_checksum_scalar(b.bytes(), n);
        if (fast != slow) fail("calculate_checksum", fmt("%zu bytes of 255: %u, reference %u", n, fast, slow));
    }
}

void check_xor_and_diff(Feed& f, const Sweep& sw) {
    for (int64_t n : sw.sizes(byte_counts)) {
        const size_t m = size_t(n);
        // Separate blocks.
        const Block s = filled<uint8_t>(m, phase16(f), f, u8v), p = filled<uint8_t>(m, phase16(f), f, u8v);
        Block t = filled<uint8_t>(m, phase16(f), f, u8v), t2(t);
        block_xor_raw(t.bytes(), s.bytes(), m);
        block_xor_scalar(t2.bytes(), s.bytes(), m);
        ran("block_xor");
        if (!t.same_bytes(t2)) fail("block_xor", fmt("%zu bytes", m));
        Block d = filled<uint8_t>(4 * m, phase16(f), f, u8v), d2(d);  // floats at any byte
        calculate_frame_diff_raw(p.bytes(), s.bytes(), reinterpret_cast<float*>(d.bytes()), m);
        calculate_frame_diff_scalar(p.bytes(), s.bytes(), reinterpret_cast<float*>(d2.bytes()), m);
        ran("calculate_frame_diff");
        if (!d.same_bytes(d2)) fail("calculate_frame_diff", fmt("%zu bytes", m));

        // Arguments sharing one block, at any distance either way (0: the same bytes).
        for (int round = 0; round < (sw.full ? 4 : 1); ++round) {
            const size_t shift = f.below(std::min<size_t>(m + 2, 40));
            const bool target_first = f.u8() & 1;
            Block a = filled<uint8_t>(m + shift, phase16(f), f, u8v), a2(a);
            const size_t to = target_first ? 0 : shift, so = target_first ? shift : 0;
            block_xor_raw(a.bytes() + to, a.bytes() + so, m);
            block_xor_scalar(a2.bytes() + to, a2.bytes() + so, m);
            ran("block_xor");
            if (!a.same_bytes(a2)) fail("block_xor", fmt("%zu bytes, target at %zu, source at %zu", m, to, so));

            // prev, curr and diff placed anywhere in one block of 6m + 8 bytes.
            const size_t span = 6 * m + 8;
            const size_t po = f.below(span - m + 1), co = f.below(span - m + 1), dof = f.below(span - 4 * m + 1);
            Block g = filled<uint8_t>(span, phase16(f), f, u8v), g2(g);
            calculate_frame_diff_raw(g.bytes() + po, g.bytes() + co, reinterpret_cast<float*>(g.bytes() + dof), m);
            calculate_frame_diff_scalar(g2.bytes() + po, g2.bytes() + co, reinterpret_cast<float*>(g2.bytes() + dof),
                                        m);
            ran("calculate_frame_diff");
            if (!g.same_bytes(g2))
                fail("calculate_frame_diff", fmt("%zu bytes, prev at %zu, curr at %zu, diff at %zu", m, po, co, dof));
        }
    }
}

// Both disjoint paths of the frame difference at every size and phase (the
// streamed one with diff at any byte, aligned to a float or not),
// and the raw kernel once at the size from which it streams.
void check_frame_diff_paths(Feed& f, const Sweep& sw) {
    static const int64_t extra[] = {79, 80, 81, 127, 128, 129, 143, 191, 192, 193, 200};
    std::vector<int64_t> counts = sw.sizes(byte_counts);
    for (int64_t n : sw.sizes(extra)) counts.push_back(n);
    for (int64_t n : counts) {
        const size_t m = size_t(n);
        const Block p = filled<uint8_t>(m, phase16(f), f, u8v), c = filled<uint8_t>(m, phase16(f), f, u8v);
        Block ref = filled<uint8_t>(4 * m, phase16(f), f, u8v);
        calculate_frame_diff_scalar(p.bytes(), c.bytes(), reinterpret_cast<float*>(ref.bytes()), m);
        for (int streamed = 0; streamed < 2; ++streamed) {
            Block d = filled<uint8_t>(4 * m, phase16(f), f, u8v);
            float* out = reinterpret_cast<float*>(d.bytes());
            (streamed ? frame_diff_streamed : frame_diff_cached)(p.bytes(), c.bytes(), out, m);
            ran("calculate_frame_diff");
            if (std::memcmp(d.bytes(), ref.bytes(), 4 * m) != 0)
                fail("calculate_frame_diff", fmt("%zu bytes, %s, diff at phase %zu", m,
                                                 streamed ? "streamed" : "cached",
                                                 size_t(reinterpret_cast<uintptr_t>(out) % 64)));
        }
    }
    if (!sw.full) return;
    const size_t m = stream_store_bytes / sizeof(float) + 37;
    const Block p = filled<uint8_t>(m, phase16(f), f, u8v), c = filled<uint8_t>(m, phase16(f), f, u8v);
    Block d(4 * m, phase_f32(f)), ref(4 * m, 0);
    calculate_frame_diff_raw(p.bytes(), c.bytes(), reinterpret_cast<float*>(d.bytes()), m);
    calculate_frame_diff_scalar(p.bytes(), c.bytes(), reinterpret_cast<float*>(ref.bytes()), m);
    ran("calculate_frame_diff");
    if (std::memcmp(d.bytes(), ref.bytes(), 4 * m) != 0) fail("calculate_frame_diff", fmt("%zu bytes, streamed", m));
}

// ---- filters --------------------------------------------------------------------------

void check_select_best_filters(Feed& f, const Sweep& sw) {
    static const int64_t rows[] = {0, 1, 2, 3, 5};
    static const int64_t cols[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 127, 129};
    for (int64_t h : sw.sizes(rows))
        for (int64_t w : sw.sizes(cols)) {
            const size_t n = size_t(h * w);
            std::vector<Block> planes;
            const int tie = int(f.below(4));  // planes equal to plane 0: ties of every kind
            for (int i = 0; i < 4; ++i) {
                planes.push_back(filled<int16_t>(n, phase16(f), f, i16));
                if (i && i <= tie && (f.u8() & 1)) std::memcpy(planes.back().bytes(), planes[0].bytes(), 2 * n);
            }
            Block fast = filled<uint8_t>(size_t(h), phase16(f), f, u8v), slow(fast);
            const int16_t* r[4];
            for (int i = 0; i < 4; ++i) r[i] = planes[size_t(i)].as<int16_t>();  // no alignment assumed
            select_best_filters_raw(r[0], r[1], r[2], r[3], int32_t(h), int32_t(w), fast.bytes());
            select_best_filters_scalar(r[0], r[1], r[2], r[3], int32_t(h), int32_t(w), slow.bytes());
            ran("select_best_filters");
            if (!fast.same_bytes(slow)) fail("select_best_filters", fmt("%lld x %lld", (long long)h, (long long)w));
        }
}

// Views of blocks for the strided kernels: each view lies in one of a few
// blocks at a byte offset, so that views may be separate, the same, or overlap.
struct View {
    size_t block;
    int64_t offset;  // of element (0, ..., 0), from the block's start
    std::vector<int64_t> shape, strides;
    int64_t item;
};

// Lowest and one past the highest byte of a view, relative to its first element.
void extent(const View& v, int64_t& lo, int64_t& hi) {
    lo = 0, hi = 0;
    for (size_t k = 0; k < v.shape.size(); ++k) {
        if (v.shape[k] == 0) {
            lo = hi = 0;
            return;
        }
        const int64_t s = (v.shape[k] - 1) * v.strides[k];
        (s < 0 ? lo : hi) += s;
    }
    hi += v.item;
}

// Shifts the views of each block so that its lowest byte is the block's first,
// and makes each block exactly as large as its views need, filled from the feed.
std::vector<Block> lay_out(std::vector<View>& views, size_t blocks, Feed& f) {
    std::vector<Block> out;
    for (size_t b = 0; b < blocks; ++b) {
        int64_t lo = 0, hi = 0;
        bool any = false;
        for (const View& v : views)
            if (v.block == b) {
                int64_t l, h;
                extent(v, l, h);
                lo = any ? std::min(lo, v.offset + l) : v.offset + l;
                hi = any ? std::max(hi, v.offset + h) : v.offset + h;
                any = true;
            }
        for (View& v : views)
            if (v.block == b) v.offset -= lo;
        out.push_back(filled<uint8_t>(size_t(hi - lo), phase16(f), f, u8v));
    }
    return out;
}

const int64_t steps[] = {1, 1, 1, 2, 3, -1, -2};  // in elements: contiguous, every other, reversed ...

// Strides of a plane of h x w elements of `item` bytes, in row-major or
// column-major order, columns `step` elements apart, rows padded or reversed.
std::vector<int64_t> plane_strides(Feed& f, int64_t h, int64_t w, int64_t item, bool broadcast_ok) {
    const int64_t sx = item * f.pick(steps), pad = item * int64_t(f.below(3));
    const int64_t row = std::abs(sx) * std::max<int64_t>(w, 1) + pad;
    switch (f.u8() % (broadcast_ok ? 6 : 4)) {
    case 0: return {row, sx};
    case 1: return {-row, sx};
    case 2: return {item, item * std::max<int64_t>(h, 1) + pad};  // column-major
    case 3: return {row, sx};
    case 4: return {0, sx};   // one row repeated
    default: return {row, 0};  // one column repeated
    }
}

void check_paeth(Feed& f, const Sweep& sw) {
    static const int64_t rows[] = {0, 1, 2, 3, 4};
    static const int64_t cols[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 255, 256, 257, 300};
    for (int64_t h : sw.sizes(rows))
        for (int64_t w : sw.sizes(cols))
            for (int round = 0; round < (sw.full ? 4 : 1); ++round) {
                // Views 0..3: arr, left, above, above_left; 4: out. Each in its own
                // block, or in block 0 beside or over another.
                // A plane written to is never a broadcast view (NumPy makes those read-only).
                std::vector<View> v(5);
                const int mode = int(f.below(4));
                for (size_t i = 0; i < 5; ++i) {
                    v[i].shape = {h, w};
                    v[i].item = 2;
                    v[i].strides = plane_strides(f, h, w, 2, i != 4 && !(i == 0 && mode == 1));
                    v[i].block = i;
                    v[i].offset = 0;
                }
                if (mode == 1) v[4] = v[0];  // in place: out is arr
                if (mode >= 2) {             // sharing memory, shifted by a few bytes
                    const size_t other = f.below(4);
                    v[4].block = v[other].block;
                    v[4].offset = int64_t(f.below(9)) - 4;
                    if (mode == 3)
                        for (size_t i = 1; i < 4; ++i)
                            if (f.u8() & 1) v[i].block = 0, v[i].offset = int64_t(f.below(2 * size_t(w) + 3));
                }
                std::vector<Block> slow = lay_out(v, 5, f), fast = slow, streamed = slow;
                auto in = [&](std::vector<Block>& m, size_t i) {
                    return plane16{reinterpret_cast<const int16_t*>(m[v[i].block].bytes() + v[i].offset),
                                   v[i].strides[0], v[i].strides[1]};
                };
                auto out = [&](std::vector<Block>& m) {
                    return plane16_out{reinterpret_cast<int16_t*>(m[v[4].block].bytes() + v[4].offset),
                                       v[4].strides[0], v[4].strides[1]};
                };
                paeth_filter_raw(in(fast, 0), in(fast, 1), in(fast, 2), in(fast, 3), out(fast), h, w);
                paeth_filter_vector(in(streamed, 0), in(streamed, 1), in(streamed, 2), in(streamed, 3),
                                    out(streamed), h, w, true);
                paeth_filter_scalar(in(slow, 0), in(slow, 1), in(slow, 2), in(slow, 3), out(slow), h, w);
                for (const std::vector<Block>* got : {&fast, &streamed}) {
                    ran("paeth_filter");
                    for (size_t b = 0; b < 5; ++b)
                        if (!(*got)[b].same_bytes(slow[b])) {
                            fail("paeth_filter", fmt("%lld x %lld, layout %d, out strides (%lld, %lld), block %zu%s",
                                                     (long long)h, (long long)w, mode, (long long)v[4].strides[0],
                                                     (long long)v[4].strides[1], b,
                                                     got == &streamed ? ", streamed" : ""));
                            break;
                        }
                }
            }
}

// ---- tiles ------------------------------------------------------------------------------

// Strides of a (n0, 16, n1, 16) float block array: C order, blocks in column
// order, samples every other float, axis 0 reversed, or axis 0 repeated.
std::vector<int64_t> block_strides(Feed& f, const std::vector<int64_t>& s, bool broadcast_ok) {
    const int64_t n1 = std::max<int64_t>(s[2], 1), n0 = std::max<int64_t>(s[0], 1);
    switch (f.u8() % (broadcast_ok ? 5 : 4)) {
    case 0: return {16 * n1 * 64, n1 * 64, 64, 4};             // C order
    case 1: return {64, n0 * 64, n0 * 16 * 64, 4};              // block columns outermost
    case 2: return {16 * n1 * 128, n1 * 128, 128, 8};           // every other sample
    case 3: return {-16 * n1 * 64, n1 * 64, 64, 4};            // block rows reversed
    default: return {0, n1 * 64, 64, 4};                        // one block row repeated
    }
}

void check_tiles(Feed& f, const Sweep& sw) {
    const int rounds = sw.full ? 400 : 60;
    static const int32_t odd[] = {-1, -5, 0, 1, 2, 3, 4, 5, 6, 100, 2147483647};
    for (int round = 0; round < rounds; ++round) {
        const bool untile = f.u8() & 1;
        const char* name = untile ? "untile_copy" : "tile_copy";
        const int64_t gy = int64_t(f.below(6)), gx = int64_t(f.below(6));
        const int64_t tyn = int64_t(f.below(5)), txn = int64_t(f.below(5));
        const std::vector<int64_t> grid = {gy, 16, gx, 16}, tile = {tyn, 16, txn, 16};
        const int32_t ty = f.u8() % 8 ? int32_t(f.below(size_t(gy) + 1)) : f.pick(odd);
        const int32_t tx = f.u8() % 8 ? int32_t(f.below(size_t(gx) + 1)) : f.pick(odd);
        const int32_t size = f.u8() % 8 ? int32_t(f.below(5)) : f.pick(odd);
        const int32_t gh = f.u8() % 8 ? int32_t(f.below(size_t(gy) + 1)) : f.pick(odd);
        const int32_t gw = f.u8() % 8 ? int32_t(f.below(size_t(gx) + 1)) : f.pick(odd);
        std::vector<View> v(2);
        v[0].shape = untile ? tile : grid;  // source
        v[1].shape = untile ? grid : tile;  // target
        for (size_t i = 0; i < 2; ++i) {
            v[i].item = 4;
            v[i].strides = block_strides(f, v[i].shape, i == 0);
            v[i].block = i;
            v[i].offset = 0;
        }
        if (f.u8() % 3 == 0) {
            // Both in one block, the copied regions a few floats apart (where the
            // order of the copy decides the result) when the position is small.
            const bool near = ty >= 0 && ty < 8 && tx >= 0 && tx < 8;
            const int64_t src_at = near && !untile ? ty * v[0].strides[0] + tx * v[0].strides[2] : 0;
            const int64_t dst_at = near && untile ? ty * v[1].strides[0] + tx * v[1].strides[2] : 0;
            v[1].block = 0;
            v[1].offset = src_at - dst_at + 4 * (int64_t(f.below(33)) - 16);
        }
        block_layout ls, lt;
        for (int k = 0; k < 4; ++k) {
            ls.shape[k] = v[0].shape[size_t(k)], ls.strides[k] = v[0].strides[size_t(k)];
            lt.shape[k] = v[1].shape[size_t(k)], lt.strides[k] = v[1].strides[size_t(k)];
        }
        if (!tile_args_error(untile, ls, lt, ty, tx, size, gh, gw).empty()) continue;  // refused by the binding
        std::vector<Block> fast = lay_out(v, 2, f), slow = fast;
        auto src = [&](std::vector<Block>& m) { return reinterpret_cast<const float*>(m[v[0].block].bytes() + v[0].offset); };
        auto dst = [&](std::vector<Block>& m) { return reinterpret_cast<float*>(m[v[1].block].bytes() + v[1].offset); };
        tile_blocks_raw(untile, src(fast), ls.strides, dst(fast), lt.strides, ty, tx, size, gh, gw);
        tile_blocks_scalar(untile, src(slow), ls.strides, dst(slow), lt.strides, ty, tx, size, gh, gw);
        ran(name);
        for (size_t b = 0; b < 2; ++b)
            if (!fast[b].same_bytes(slow[b])) {
                fail(name, fmt("grid %lld x %lld, tile %lld x %lld, ty %d tx %d size %d gh %d gw %d, %s",
                               (long long)gy, (long long)gx, (long long)tyn, (long long)txn, ty, tx, size, gh, gw,
                               v[1].block == 0 ? "one block" : "two blocks"));
                break;
            }
    }
}

void sweep(Feed& f, const Sweep& sw) {
    check_colour(f, sw);
    check_haar(f, sw);
    check_bands(f, sw);
    check_checksum(f, sw);
    check_xor_and_diff(f, sw);
    check_frame_diff_paths(f, sw);
    check_select_best_filters(f, sw);
    check_paeth(f, sw);
    check_tiles(f, sw);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    for (uint64_t seed : {20261218u, 7u, 1234567u}) {
        Feed f(seed);
        sweep(f, Sweep{true});
    }
    // The corpora: every file in every folder named on the command line.
    size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> found;
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file()) found.push_back(e.path());
        } else if (fs::is_regular_file(argv[i])) {
            found.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "vector_paths: %s is neither a file nor a folder\n", argv[i]);
            return 2;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& p : found) {
            std::ifstream in(p, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            Feed f(bytes);
            sweep(f, Sweep{false});
            ++files;
        }
    }
    static const char* const kernels[] = {"ycocg_forward", "ycocg_inverse", "haar_2d", "ihaar_2d",
                                          "process_channel_to_bands", "reconstruct_rows", "calculate_checksum",
                                          "block_xor", "calculate_frame_diff", "select_best_filters",
                                          "paeth_filter", "tile_copy", "untile_copy"};
    bool all_ran = true;
    for (const char* k : kernels) {
        std::printf("vector_paths: %-26s %7ld cases, vector path = scalar reference\n", k, cases[k]);
        all_ran &= cases[k] > 0;
    }
    std::printf("vector_paths: seeded inputs and %zu corpus files; %ld mismatches\n", files, failures);
    if (!all_ran) std::fprintf(stderr, "vector_paths: a kernel ran no case\n");
    return failures == 0 && all_ran ? 0 : 1;
}
