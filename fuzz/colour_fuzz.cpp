// The colour transform kernels on pixel runs of every length, each in a buffer
// of exactly its size (so a vector tail that reads one pixel too far is caught):
//  - forward: the vector path equals the scalar reference bit for bit, on any int32;
//  - inverse: the same on any float32 (both NaN counts as equal), and on
//    integer-valued float32 samples with other values among them;
//  - forward, then inverse on the float32 values, restores samples of magnitude
//    below 2^21 exactly;
//  - both kernels give the same results on a copy that is not 4-byte aligned.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "colour.hpp"
#include "fuzz_input.hpp"

using fz::same_float;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size / 12;  // pixels of three 32-bit samples
    const size_t m = 3 * n;

    std::unique_ptr<int32_t[]> a(new int32_t[m]), b(new int32_t[m]);
    std::memcpy(a.get(), data, m * 4);
    std::memcpy(b.get(), data, m * 4);
    ycocg_forward_raw(a.get(), n, 1);
    ycocg_forward_scalar(b.get(), n);
    if (std::memcmp(a.get(), b.get(), m * 4) != 0) std::abort();

    std::unique_ptr<float[]> f(new float[m]), g(new float[m]);
    std::memcpy(f.get(), data, m * 4);
    std::memcpy(g.get(), data, m * 4);
    ycocg_inverse_raw(f.get(), n);
    ycocg_inverse_scalar(g.get(), n);
    for (size_t i = 0; i < m; ++i)
        if (!same_float(f[i], g[i])) std::abort();

    // The same runs one byte past an aligned address: the vector steps and the
    // leftover pixels must load and store without assuming alignment.
    std::unique_ptr<uint8_t[]> odd(new uint8_t[m * 4 + 1]);
    std::memcpy(odd.get() + 1, data, m * 4);
    ycocg_forward_raw(reinterpret_cast<int32_t*>(odd.get() + 1), n, 1);
    if (std::memcmp(odd.get() + 1, a.get(), m * 4) != 0) std::abort();
    std::memcpy(odd.get() + 1, data, m * 4);
    ycocg_inverse_raw(reinterpret_cast<float*>(odd.get() + 1), n);
    for (size_t i = 0; i < m; ++i) {
        float v;
        std::memcpy(&v, odd.get() + 1 + 4 * i, 4);
        if (!same_float(v, f[i])) std::abort();
    }
    // The same on integer-valued samples of every magnitude up to 2^31, one in
    // eight replaced by the input's own float bits: groups of pixels that take
    // the integer shortcut and groups that leave it.
    for (size_t i = 0; i < m; ++i) {
        uint32_t u;
        std::memcpy(&u, data + 4 * i, 4);
        if ((u & 7) == 0)
            std::memcpy(&f[i], &u, 4);
        else
            f[i] = float(int32_t(u) >> ((u >> 3) & 31));
        g[i] = f[i];
    }
    ycocg_inverse_raw(f.get(), n);
    ycocg_inverse_scalar(g.get(), n);
    for (size_t i = 0; i < m; ++i)
        if (!same_float(f[i], g[i])) std::abort();

    // Round trip on samples folded into -2^21 .. 2^21 - 1.
    std::memcpy(b.get(), data, m * 4);
    for (size_t i = 0; i < m; ++i) a[i] = b[i] = int32_t(uint32_t(b[i]) & 0x3FFFFF) - (1 << 21);
    ycocg_forward_raw(a.get(), n, 1);
    for (size_t i = 0; i < m; ++i) f[i] = float(a[i]);
    ycocg_inverse_raw(f.get(), n);
    for (size_t i = 0; i < m; ++i)
        if (f[i] != float(b[i])) std::abort();
    return 0;
}
