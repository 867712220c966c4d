// Tile copies between a grid of 16x16 blocks and a tile, by samples or by whole block rows.
#include "tiles.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr int64_t B = tile_block_edge;

// The copy region of one array: ny x nx blocks from block (oy, ox). Byte is
// const uint8_t for the source, uint8_t for the target.
template <typename Byte>
struct region {
    Byte* base;
    const int64_t* s;
    int64_t oy, ox;

    Byte* at(int64_t by, int64_t sy, int64_t bx, int64_t sx) const {
        return base + (oy + by) * s[0] + sy * s[1] + (ox + bx) * s[2] + sx * s[3];
    }
    // Lowest and one past the highest byte the region touches.
    void span(int64_t ny, int64_t nx, uintptr_t& lo, uintptr_t& hi) const {
        const int64_t first[4] = {oy, 0, ox, 0}, last[4] = {oy + ny - 1, B - 1, ox + nx - 1, B - 1};
        int64_t a = 0, b = 0;
        for (int k = 0; k < 4; ++k) {
            a += std::min(first[k] * s[k], last[k] * s[k]);
            b += std::max(first[k] * s[k], last[k] * s[k]);
        }
        lo = reinterpret_cast<uintptr_t>(base) + uintptr_t(a);
        hi = reinterpret_cast<uintptr_t>(base) + uintptr_t(b) + sizeof(float);
    }
};

// dst block (y, x) = src block (y, x) for y < ny, x < nx, sample by sample;
// each sample is read whole before it is written, so a source and a target
// sample that overlap in part give the sequential result too.
void copy_samples(region<const uint8_t> src, region<uint8_t> dst, int64_t ny, int64_t nx) {
    if (ny <= 0 || nx <= 0) return;  // ny may be near 2^31 while nx is 0
    for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x)
            for (int64_t sy = 0; sy < B; ++sy)
                for (int64_t sx = 0; sx < B; ++sx) {
                    uint32_t v;
                    std::memcpy(&v, src.at(y, sy, x, sx), sizeof v);
                    std::memcpy(dst.at(y, sy, x, sx), &v, sizeof v);
                }
}

void copy_blocks(region<const uint8_t> src, region<uint8_t> dst, int64_t ny, int64_t nx) {
    if (ny <= 0 || nx <= 0) return;
    uintptr_t slo, shi, dlo, dhi;
    src.span(ny, nx, slo, shi);
    dst.span(ny, nx, dlo, dhi);
    if (slo < dhi && dlo < shi) {  // shared memory: keep the sequential order
        copy_samples(src, dst, ny, nx);
        return;
    }
    const int64_t row = B * int64_t(sizeof(float));  // one block row: 64 bytes
    if (src.s[3] != int64_t(sizeof(float)) || dst.s[3] != int64_t(sizeof(float))) {
        copy_samples(src, dst, ny, nx);
        return;
    }
    // Adjacent block columns on both sides, and the 16 rows of a block row at
    // least a tile row apart in the target: no target byte is written twice
    // within one block row, so taking sy before x moves whole tile rows at once
    // with the same result.
    const int64_t wide = nx * row;
    if (src.s[2] == row && dst.s[2] == row && (dst.s[1] >= wide || -dst.s[1] >= wide)) {
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t sy = 0; sy < B; ++sy)
                std::memcpy(dst.at(y, sy, 0, 0), src.at(y, sy, 0, 0), size_t(wide));
        return;
    }
    // Block rows are 64 contiguous bytes on both sides.
    for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x)
            for (int64_t sy = 0; sy < B; ++sy)
                std::memcpy(dst.at(y, sy, x, 0), src.at(y, sy, x, 0), size_t(row));
}

inline region<const uint8_t> from(const float* p, const int64_t* s, int64_t oy, int64_t ox) {
    return {reinterpret_cast<const uint8_t*>(p), s, oy, ox};
}
inline region<uint8_t> into(float* p, const int64_t* s, int64_t oy, int64_t ox) {
    return {reinterpret_cast<uint8_t*>(p), s, oy, ox};
}

// One call: the grid side starts at block (ty, tx), the tile side at block
// (0, 0); the source is the grid for tile_copy, the target for untile_copy.
template <void (*copy)(region<const uint8_t>, region<uint8_t>, int64_t, int64_t)>
void copy_tile(bool untile, const float* source, const int64_t ss[4], float* target, const int64_t ts[4],
               int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    const int64_t sy = untile ? 0 : ty, sx = untile ? 0 : tx, dy = untile ? ty : 0, dx = untile ? tx : 0;
    copy(from(source, ss, sy, sx), into(target, ts, dy, dx), tile_blocks_clipped(tile_size, ty, gh),
         tile_blocks_clipped(tile_size, tx, gw));
}

}  // namespace

void tile_blocks_scalar(bool untile, const float* source, const int64_t ss[4], float* target, const int64_t ts[4],
                        int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_tile<copy_samples>(untile, source, ss, target, ts, ty, tx, tile_size, gh, gw);
}

void tile_blocks_raw(bool untile, const float* source, const int64_t ss[4], float* target, const int64_t ts[4],
                     int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_tile<copy_blocks>(untile, source, ss, target, ts, ty, tx, tile_size, gh, gw);
}
