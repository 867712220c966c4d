// The lossy codec's per-channel work: the encoder's band decomposition and
// quantiser, and the decoder's dequantisation and synthesis.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "export.hpp"

// The seven quantised bands of one channel, each row-major:
//   slot 0: level-2 LL, slots 1-3: level-2 HL, LH, HH, each (h/4) x (w/4);
//   slots 4-6: level-1 HL, LH, HH, each (h/2) x (w/2).
struct ChannelBands {
    std::array<std::vector<int16_t>, 7> bands;
};

// Two levels of Haar analysis of the h x w plane `input` (row-major, no gaps;
// offsets are 64-bit, so any plane in memory will do), then quantisation into `out`. Every
// slot is resized to its band's size and wholly overwritten, so a record may be
// reused. Slot 0 is the level-2 LL rounded half away from zero; a detail
// coefficient v becomes 0 when nf > |v|, else v / step (q2 for level 2, q1 for
// level 1) in float32, rounded half away from zero. Each rounded value is taken
// as a 32-bit integer and keeps its low 16 bits; NaN and quotients outside the
// 32-bit range give 0. An odd last row or column of a level is not used; with
// h or w below 2 every slot is empty (a negative size counts as 0).
ZORV_EXPORT void process_channel_to_bands(const float* input, int h, int w, ChannelBands& out, float q1, float q2,
                                          float nf);

// process_channel_to_bands writing into buffers of its own: band k (numbered as
// the slots) goes row-major to band[k], two bytes a value, low byte first, with
// no alignment needed; nothing is written for bands that are empty.
void analyse_channel(const float* input, int h, int w, uint8_t* const band[7], float q1, float q2, float nf);

// The plain version, with the eight working planes and the two analysis
// levels as separate passes: the reference that the fused pass is tested against.
void process_channel_to_bands_scalar(const float* input, int h, int w, ChannelBands& out, float q1, float q2,
                                     float nf);

// Floats of work space that reconstruct_rows needs for level-2 bands gw wide.
inline size_t reconstruct_work_floats(int64_t gw) { return 4 * size_t(gw); }

// The decoder's one reconstruction: rows 4 y2 .. 4 y2 + rows - 1 (rows from 1
// to 4) of one channel of an image w columns wide, from the rows of its bands
// that they need, wherever each lies. row2[k] holds row y2 of level-2 band k
// (LL, HL, LH, HH; gw values) and row1[k] rows 2 y2 and 2 y2 + 1 of level-1 band
// HL, LH, HH (k = 0, 1, 2), one after the other (2 gw values each), all as
// little-endian int16 (two bytes a value, no alignment needed). Each detail value
// is dequantised as float32(value) * step (q2 for level 2, q1 for level 1), LL
// as float32(value); two synthesis levels rebuild the strip of the 4gh x 4gw
// padded plane, of which the first w samples of each row are stored as 0 below
// 0 (and for NaN), 255 above 255, else truncated toward zero: sample (r, x) goes
// to out[r * row_step + x * chans]. Requires 0 <= w <= 4gw and chans >= 1;
// `work` holds reconstruct_work_floats(gw) floats, need not be initialised and
// may be reused from strip to strip. Reads only the rows and writes only the
// samples named.
void reconstruct_rows(const uint8_t* const row2[4], const uint8_t* const row1[3], int64_t gw, float q1, float q2,
                      float* work, uint8_t* out, int64_t rows, int64_t row_step, int64_t w, int64_t chans);

// The plain version of a whole channel: dequantised planes, two ihaar_2d_scalar
// passes and a clamping copy, for bands whose padded plane holds fewer than 2^31
// samples. band[0..3] are the level-2 LL, HL, LH, HH (gh x gw values each) and
// band[4..6] the level-1 HL, LH, HH (2gh x 2gw each), as reconstruct_rows reads
// them; sample (y, x) goes to out[(y * w + x) * chans], for y < h <= 4gh and x < w.
void reconstruct_channel_scalar(const uint8_t* const band[7], int64_t gh, int64_t gw, float q1, float q2,
                                uint8_t* out, int64_t h, int64_t w, int64_t chans);
