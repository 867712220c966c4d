// The lossy layer stream, without Python: quantisation steps, int16
// little-endian serialisation, the length-prefixed layers and the checks the
// decoder makes before it reads a layer or a band.
//
// Stream layout: one quality byte (bits 7..4 the quality, bits 3..0 the
// constant 9), then three layers, each a 32-bit little-endian byte count N
// followed by N bytes of compressed data. Layer 0 holds the level-2 LL band of
// every channel, layer 1 the level-2 HL, LH, HH bands, layer 2 the level-1 HL,
// LH, HH bands; a layer's content is its int16 values, two bytes each, low byte first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Quantisation steps of one quality: q1 for the level-1 detail bands, q2 for
// the level-2 ones, nf the dead-zone threshold in sample units. With ds = 4
// when `bit10` is set, else 1, and qf = quality as float32, each product and
// difference rounded to float32 once:
//   q1 = max(1, 16 ds - 1.5 qf), q2 = max(1, 8 ds - 0.75 qf), nf = max(0, 2 ds - 0.2f qf)
// where each max keeps its first operand unless the difference is strictly greater.
struct QualitySteps {
    float q1, q2, nf;
};
QualitySteps quality_steps(int quality, bool bit10);

// The stream's first byte: the low four bits of `quality` above the constant 9.
uint8_t quality_byte(int quality);

// Writes n int16 values as 2n bytes, low byte first; `out` holds 2n bytes.
void write_i16le(const int16_t* v, size_t n, uint8_t* out);

inline int16_t read_i16le(const uint8_t* p) { return int16_t(uint16_t(p[0] | unsigned(p[1]) << 8)); }

// The quality of a stream of `size` bytes at `data`, from the high four bits of
// its first byte (the low four are not examined). Returns an empty string and
// sets `quality` on success, or the decoder's error message for an empty stream.
std::string stream_quality(const uint8_t* data, size_t size, int& quality);

// Locates layer `k` (0, 1 or 2) whose length prefix starts at byte `offset` of a
// stream of `size` bytes (offset <= size). On success returns an empty string and
// sets `start` to the offset of the layer's first byte and `length` to its byte
// count; the next layer's prefix then starts at start + length <= size. When the
// four prefix bytes or the layer bytes they announce do not lie wholly inside
// the stream, returns the decoder's error message naming the layer and the
// bytes that remain, and leaves `start` and `length` unchanged. Reads only the
// prefix bytes, and only those that lie inside the stream.
std::string split_layer(const uint8_t* data, size_t size, size_t offset, int k, size_t& start, size_t& length);

// Band geometry of an image of h rows and w columns (h, w >= 0): the level-2
// bands have gh x gw values, the image rounded up to a multiple of 16 and
// quartered: gh = ((h + 15) / 16) * 4, gw likewise. For h, w < 2^31 each is
// below 2^30, so gh * gw and the products below stay under 2^63.
inline int64_t band_rows(int64_t h) { return (h + 15) / 16 * 4; }

// Values that chans channels of h x w (all three >= 0, each below 2^31) take from
// layer k (0, 1, 2): gh*gw, 3*gh*gw and 12*gh*gw per channel, below 12 * 2^91.
unsigned __int128 layer_values_needed(int64_t h, int64_t w, int64_t chans, int k);

// The bytes of layer k that such a request reads, two per value, capped at 2^64 - 1.
uint64_t layer_bytes_read(int64_t h, int64_t w, int64_t chans, int k);

// Checks that decompressed layers of have[0], have[1], have[2] int16 values
// suffice for `chans` channels of h x w (all three >= 0, each below 2^31): each
// channel takes gh*gw values from layer 0, 3*gh*gw from layer 1 and 12*gh*gw from
// layer 2. The counts are formed in 128-bit arithmetic, so no size overflows.
// Returns an empty string when every layer holds enough, else the decoder's
// message for the first layer that falls short, naming the values it holds and
// the values needed.
std::string check_layer_values(int64_t h, int64_t w, int64_t chans, const uint64_t have[3]);
