// Helpers shared by the pure-code harnesses and the native checks: reading
// control values from the input, exact-size buffers (so that AddressSanitizer
// flags a read or write one element past the end) and bit comparison of float
// results.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fz {

// Takes control values from the front of the input; past its end each is 0.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    Reader(const uint8_t* data, size_t size) : p(data), n(size) {}
    uint8_t u8() { return at < n ? p[at++] : (at++, 0); }
    uint32_t u32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t(u8()) << (8 * k);
        return v;
    }
    template <typename T, size_t N>
    T pick(const T (&table)[N]) { return table[u8() % N]; }
    // The bytes not yet taken.
    const uint8_t* rest() const { return p + (at < n ? at : n); }
    size_t left() const { return at < n ? n - at : 0; }
};

// A heap block of exactly `count` elements of T at `phase` bytes into it: the
// elements end where the block ends (count 0 gives a block that may not be
// touched at all). Through p and [] the phase must be a multiple of the
// alignment of T; bytes(), as(), get() and set() allow any phase. A copy has the
// same count, phase and contents.
template <typename T>
class Exact {
public:
    T* p;
    size_t n;

    explicit Exact(size_t count, size_t phase = 0) : n(count), raw_(allocate(phase + count * sizeof(T))) {
        p = reinterpret_cast<T*>(raw_ + phase);
    }
    Exact(const Exact& o) : Exact(o.n, size_t(o.bytes() - o.raw_)) { std::memcpy(p, o.p, n * sizeof(T)); }
    Exact& operator=(const Exact&) = delete;
    ~Exact() { std::free(raw_); }

    T& operator[](size_t i) const { return p[i]; }
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(p); }
    template <typename U>
    U* as() const { return reinterpret_cast<U*>(p); }
    // Element i of the block read as U, through memcpy.
    template <typename U>
    U get(size_t i) const {
        U v;
        std::memcpy(&v, bytes() + i * sizeof(U), sizeof(U));
        return v;
    }
    template <typename U>
    void set(size_t i, U v) { std::memcpy(bytes() + i * sizeof(U), &v, sizeof(U)); }
    bool same_bytes(const Exact& o) const { return n == o.n && std::memcmp(p, o.p, n * sizeof(T)) == 0; }
    void fill_from(const uint8_t* src, size_t bytes) {
        std::memset(p, 0, n * sizeof(T));
        std::memcpy(p, src, bytes < n * sizeof(T) ? bytes : n * sizeof(T));
    }

private:
    uint8_t* raw_;
    static uint8_t* allocate(size_t bytes) {
        uint8_t* b = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
        if (!b) std::abort();
        return b;
    }
};

inline bool same_float(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // payloads may differ between paths
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A strided array as NumPy lays it out: `ndim` extents and byte strides, in
// a block that spans exactly the bytes its elements cover.
struct Strided {
    std::vector<int64_t> shape, strides;
    uint8_t* block = nullptr;
    uint8_t* data = nullptr;  // the address of element (0, ..., 0)
    int64_t count = 1;

    // Lays out `shape` with elements of `item` bytes: axes in an order and with
    // padding and signs taken from the reader (NumPy's views: transposes,
    // steps, reversals).
    Strided(const std::vector<int64_t>& shp, int64_t item, Reader& r) : shape(shp), strides(shp.size()) {
        const size_t nd = shape.size();
        std::vector<size_t> order(nd);
        for (size_t k = 0; k < nd; ++k) order[k] = nd - 1 - k;  // innermost first
        const uint8_t mode = r.u8();
        if (mode & 1)
            for (size_t k = 0; k + 1 < nd; k += 2) std::swap(order[k], order[k + 1]);
        int64_t step = item * (1 + ((mode >> 1) & 1));  // every other element
        for (size_t k = 0; k < nd; ++k) {
            const size_t ax = order[k];
            strides[ax] = step;
            step *= shape[ax] > 0 ? shape[ax] : 1;
            if (mode & 4 && k == 0) step += item;  // padding after each innermost run
        }
        if (mode & 8 && nd) strides[0] = -strides[0];
        if (mode & 16 && nd > 1) strides[nd - 1] = 0;  // a broadcast axis
        int64_t lo = 0, hi = 0;
        for (size_t k = 0; k < nd; ++k) {
            count *= shape[k];
            const int64_t span = (shape[k] > 0 ? shape[k] - 1 : 0) * strides[k];
            (span < 0 ? lo : hi) += span;
        }
        const size_t bytes = count ? size_t(hi - lo + item) : 0;
        block = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
        if (!block) std::abort();
        for (size_t i = 0; i < bytes; ++i) block[i] = r.u8();
        data = block - lo;
    }
    Strided(const Strided&) = delete;
    Strided& operator=(const Strided&) = delete;
    ~Strided() { std::free(block); }
    bool has_broadcast() const {
        for (size_t k = 0; k < shape.size(); ++k)
            if (strides[k] == 0 && shape[k] > 1) return true;
        return false;
    }
};

}  // namespace fz
