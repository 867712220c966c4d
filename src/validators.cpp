// The argument checks of the bindings, each returning the message of the first failure it finds.
#include "validators.hpp"

#include "header.hpp"
#include "layer_stream.hpp"
#include "shape_text.hpp"

std::string ycocg_forward_args_error(const int64_t shape[3]) {
    if (shape[2] != 3)
        return "ycocg_forward: expected an array of shape (h, w, 3), got shape " + shape_text(shape, 3);
    return {};
}

std::string ycocg_inverse_format_error(const std::string& format, int64_t itemsize) {
    if (itemsize != 4 || (format != "f" && format != "<f" && format != "=f" && format != "@f"))
        return "ycocg_inverse: expected a buffer of float32 items, got format '" + format + "' with item size " +
               std::to_string(itemsize);
    return {};
}

std::string ycocg_inverse_layout_error(bool readonly, int64_t ndim, const int64_t* shape, const int64_t* strides,
                                       int64_t itemsize) {
    if (readonly) return "ycocg_inverse: buffer is not writable";
    int64_t expect = itemsize;  // C order: each stride is the size of what follows it
    for (int64_t k = ndim - 1; k >= 0; --k) {
        if (shape[k] > 1 && strides[k] != expect) return "ycocg_inverse: buffer is not C-contiguous";
        expect *= shape[k];
    }
    return {};
}

std::string haar_level_args_error(int64_t h, int64_t w) {
    const int64_t lim = int64_t(1) << 31;
    if (h >= lim || w >= lim || h * w >= lim)
        return "haar_level: planes of " + std::to_string(h) + "x" + std::to_string(w) +
               " samples are too large: height, width and sample count must be below 2^31";
    return {};
}

std::string ihaar_level_args_error(const int64_t* const shape[4]) {
    static const char* const names[4] = {"LL", "HL", "LH", "HH"};
    for (int k = 1; k < 4; ++k)
        for (int d = 0; d < 4; ++d)
            if (shape[k][d] != shape[0][d])
                return std::string("ihaar_level: ") + names[k] + " has shape " + shape_text(shape[k], 4) +
                       ", but LL has shape " + shape_text(shape[0], 4);
    const int64_t h = shape[0][2], w = shape[0][3];
    const int64_t lim = int64_t(1) << 30;  // output sides 2h, 2w and 4hw samples below 2^31
    if (h >= lim || w >= lim || h * w >= lim / 2)
        return "ihaar_level: output planes of " + std::to_string(2 * h) + "x" + std::to_string(2 * w) +
               " samples are too large: height, width and sample count must be below 2^31";
    return {};
}

std::string block_xor_args_error(int64_t t_count, int64_t s_count) {
    if (s_count < t_count)
        return "block_xor: s holds " + std::to_string(s_count) + " elements, fewer than the " +
               std::to_string(t_count) + " of t";
    return {};
}

std::string frame_diff_args_error(int64_t p_count, int64_t c_count, int64_t d_count) {
    if (c_count < p_count)
        return "calculate_frame_diff: c holds " + std::to_string(c_count) + " elements, fewer than the " +
               std::to_string(p_count) + " of p";
    if (d_count < p_count)
        return "calculate_frame_diff: d holds " + std::to_string(d_count) + " elements, fewer than the " +
               std::to_string(p_count) + " of p";
    return {};
}

std::string filter_extent_error(int64_t n) {
    if (n > INT32_MAX) return "filter input is too large";
    return {};
}

std::string filter_planes_error(const int64_t ndim[4], const int64_t* const shape[4]) {
    static const char* const names[4] = {"r0", "r1", "r2", "r3"};
    for (int i = 1; i < 4; ++i) {
        bool same = ndim[i] == ndim[0];
        for (int64_t k = 0; same && k < ndim[0]; ++k) same = shape[i][k] == shape[0][k];
        if (!same)
            return std::string("select_best_filters: ") + names[i] + " has shape " + shape_text(shape[i], ndim[i]) +
                   " but r0 has shape " + shape_text(shape[0], ndim[0]);
    }
    // Extents of a NumPy array multiply to its element count, below 2^63; an
    // extent of 0 on a later axis makes the product 0 before any overflow.
    int64_t count = 1;
    for (int64_t k = 0; k < ndim[0]; ++k) count *= shape[0][k];
    const int64_t hw = shape[0][0] * shape[0][1];  // both below 2^31
    if (count < hw)
        return "select_best_filters: r0 of shape " + shape_text(shape[0], ndim[0]) + " holds " +
               std::to_string(count) + " residuals, fewer than the " + std::to_string(hw) +
               " of its first two axes";
    return {};
}

std::string parse_header_args_error(int64_t count) {
    if (count < int64_t(header_fields_end))
        return "parse_header: the header fields end at byte " + std::to_string(header_fields_end) +
               ", but the array holds " + std::to_string(count) + " bytes";
    return {};
}

std::string encode_args_error(int64_t chans, int64_t planes, int64_t H, int64_t W, int64_t quality) {
    if (chans > planes)
        return "c_encode_lossy: chans is " + std::to_string(chans) + ", but the input holds only " +
               std::to_string(planes) + " planes";
    if (H > INT32_MAX || W > INT32_MAX)
        return "c_encode_lossy: planes of " + std::to_string(H) + "x" + std::to_string(W) +
               " samples are too large: the height and the width must be below 2^31";
    if (quality < 0 || quality > 15)
        return "c_encode_lossy: quality is " + std::to_string(quality) + "; it must be in 0..15";
    return {};
}

namespace {

std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v);
    return s;
}

// Whether have[0 .. 2] are the value counts of the three layers that the
// encoder writes for chans planes of H x W.
bool layers_of_planes(const uint64_t have[3], int64_t H, int64_t W, int64_t chans) {
    const StreamLayout l = StreamLayout::of_planes(H, W, chans);
    for (int k = 0; k < 3; ++k)
        if (l.layer_values(k) != have[k]) return false;
    return true;
}

// The likely mistake behind layers that fall short, read from the stream's
// own counts, or nothing. For chans planes of H x W the encoder writes
// chans (H/4)(W/4), 3 chans (H/4)(W/4) and 3 chans (H/2)(W/2) values, and the
// request reads what planes of 4gh x 4gw give (h and w rounded up to multiples
// of 16). Named are exactly the counts of
//  - planes not padded, or padded short of 16: H from h to 4gh and W from w to
//    4gw (at most 16 x 16 sizes);
//  - an interleaved (rows, W, chans) image passed as the planes, of which the
//    encoder read chans rows as planes of W x chans, W from w to 4gw (with
//    fewer than 4 channels, layers 0 and 1 are then empty).
// Both can fit only where a side of the image is short, a few samples
// comparable to chans (the planes then look like the image's rows); the first
// is named then.
std::string short_layers_hint(int64_t h, int64_t w, int64_t chans, const uint64_t have[3]) {
    const int64_t H_max = 4 * band_rows(h), W_max = 4 * band_rows(w);  // each at most 2^31
    for (int64_t H = h; H <= H_max; ++H)
        for (int64_t W = w; W <= W_max; ++W)
            if (layers_of_planes(have, H, W, chans))
                return "; were the planes padded to multiples of 16 before encoding?";
    for (int64_t W = w; W <= W_max; ++W)
        if (layers_of_planes(have, W, chans, chans))
            return "; was an interleaved (h, w, channels) image encoded instead of planes (channels, H, W)?";
    return {};
}

}  // namespace

std::string layer_values_error(int64_t h, int64_t w, int64_t chans, const uint64_t have[3]) {
    const StreamLayout need = StreamLayout::of_image(h, w, chans);
    for (int k = 0; k < 3; ++k) {
        if (have[k] >= need.layer_values(k)) continue;
        return "c_decode_lossy: layer " + std::to_string(k) + " holds " + std::to_string(have[k]) +
               " values, but " + std::to_string(chans) + (chans == 1 ? " channel of " : " channels of ") +
               std::to_string(h) + "x" + std::to_string(w) + (chans == 1 ? " needs " : " need ") +
               u128_text(need.layer_values(k)) + short_layers_hint(h, w, chans, have);
    }
    return {};
}

std::string paeth_shapes_error(const int64_t shape[5][2]) {
    static const char* const names[5] = {"arr", "left", "above", "above_left", "out"};
    for (int i = 1; i < 5; ++i)
        if (shape[i][0] != shape[0][0] || shape[i][1] != shape[0][1])
            return std::string("paeth_filter: ") + names[i] + " has shape " + shape_text(shape[i], 2) +
                   " but arr has shape " + shape_text(shape[0], 2);
    return {};
}

std::string tile_args_error(bool untile, const block_layout& source, const block_layout& target, int32_t ty,
                            int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    // Blocks the loops copy: ny block rows from grid row ty, nx block columns
    // from grid column tx, into or out of the tile's first ny x nx blocks. A call
    // that copies nothing touches neither array and is never refused.
    const int64_t ny = tile_blocks_clipped(tile_size, ty, gh), nx = tile_blocks_clipped(tile_size, tx, gw);
    if (ny == 0 || nx == 0) return {};
    const std::string fn = untile ? "untile_copy: " : "tile_copy: ";
    // Each block copied is its first 16 rows of 16 samples.
    if (source.shape[1] < tile_block_edge || source.shape[3] < tile_block_edge)
        return fn + "source has shape " + shape_text(source.shape, 4) + "; axes 1 and 3 must be at least 16";
    if (target.shape[1] < tile_block_edge || target.shape[3] < tile_block_edge)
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
