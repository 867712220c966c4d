#include "tiles.hpp"

#include <algorithm>
#include <cstring>

#include "shape_text.hpp"

namespace {

constexpr int64_t B = 16;  // block edge, fixed

// Blocks taking part: the tile's first n blocks along one axis that stay
// below the grid edge g, counted from the position t (0 when none).
inline int64_t clipped(int32_t tile_size, int32_t t, int32_t g) {
    return std::max<int64_t>(0, std::min<int64_t>(tile_size, int64_t(g) - t));
}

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

}  // namespace

std::string tile_args_error(bool untile, const block_layout& source, const block_layout& target, int32_t ty,
                            int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    // Blocks the loops copy: ny block rows from grid row ty, nx block columns
    // from grid column tx, into or out of the tile's first ny x nx blocks. A call
    // that copies nothing touches neither array and is never refused.
    const int64_t ny = clipped(tile_size, ty, gh), nx = clipped(tile_size, tx, gw);
    if (ny == 0 || nx == 0) return {};
    const std::string fn = untile ? "untile_copy: " : "tile_copy: ";
    // Each block copied is its first 16 rows of 16 samples.
    if (source.shape[1] < B || source.shape[3] < B)
        return fn + "source has shape " + shape_text(source.shape, 4) + "; axes 1 and 3 must be at least 16";
    if (target.shape[1] < B || target.shape[3] < B)
        return fn + "target has shape " + shape_text(target.shape, 4) + "; axes 1 and 3 must be at least 16";
    if (ty < 0) return fn + "ty is " + std::to_string(ty) + "; the tile position must not be negative";
    if (tx < 0) return fn + "tx is " + std::to_string(tx) + "; the tile position must not be negative";
    const block_layout& grid = untile ? target : source;
    const block_layout& tile = untile ? source : target;
    const char* gname = untile ? "target" : "source";
    const char* tname = untile ? "source" : "target";
    // ty, tx >= 0 and ny, nx <= 2^31 here: the ends stay far inside 64 bits.
    if (ty + ny > grid.shape[0])
        return fn + "block rows " + std::to_string(ty) + " to " + std::to_string(ty + ny - 1) +
               " are copied, but " + gname + " has " + std::to_string(grid.shape[0]) + " block rows";
    if (tx + nx > grid.shape[2])
        return fn + "block columns " + std::to_string(tx) + " to " + std::to_string(tx + nx - 1) +
               " are copied, but " + gname + " has " + std::to_string(grid.shape[2]) + " block columns";
    if (tile.shape[0] < ny || tile.shape[2] < nx)
        return fn + std::to_string(ny) + " x " + std::to_string(nx) + " blocks are copied, but " + tname +
               " has shape " + shape_text(tile.shape, 4);
    return {};
}

void tile_copy_scalar(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                      int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_samples(from(source, ss, ty, tx), into(target, ts, 0, 0), clipped(tile_size, ty, gh),
                 clipped(tile_size, tx, gw));
}

void untile_copy_scalar(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                        int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_samples(from(source, ss, 0, 0), into(target, ts, ty, tx), clipped(tile_size, ty, gh),
                 clipped(tile_size, tx, gw));
}

void tile_copy_raw(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                   int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_blocks(from(source, ss, ty, tx), into(target, ts, 0, 0), clipped(tile_size, ty, gh),
                clipped(tile_size, tx, gw));
}

void untile_copy_raw(const float* source, const int64_t ss[4], float* target, const int64_t ts[4], int32_t ty,
                     int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    copy_blocks(from(source, ss, 0, 0), into(target, ts, ty, tx), clipped(tile_size, ty, gh),
                clipped(tile_size, tx, gw));
}
