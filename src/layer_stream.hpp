// The lossy layer stream, without Python: quantisation steps, where each band
// of each channel sits in which layer, and the reader of the length-prefixed
// layers, which refuses a stream that ends before the field it reads. (Whether
// the layers hold what a request reads is checked in validators.hpp.)
//
// Stream layout: one quality byte (bits 7..4 the quality, bits 3..0 the
// constant 9), then three layers, each a 32-bit little-endian byte count N
// followed by N bytes of compressed data. Layer 0 holds the level-2 LL band of
// every channel, layer 1 the level-2 HL, LH, HH bands, layer 2 the level-1 HL,
// LH, HH bands; a layer's content is its int16 values, two bytes each, low byte first.
//
// zorv_dev/layer_stream.py is the one place that states this layout again (for the
// Python tests, fuzz targets, benchmarks and the batch demo): a change here goes there too.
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
// below 2^30.
inline int64_t band_rows(int64_t h) { return (h + 15) / 16 * 4; }

// Where the values of a stream's bands lie. Bands are numbered as the slots of
// ChannelBands: 0 the level-2 LL, 1-3 the level-2 HL, LH, HH (rows2 x cols2
// values each), 4-6 the level-1 HL, LH, HH (rows1 x cols1 each). Layer 0 holds
// band 0 of channel 0, 1, ...; layer 1 bands 1, 2, 3 of channel 0, then those of
// channel 1, ...; layer 2 bands 4, 5, 6 likewise. Each band is row-major.
struct StreamLayout {
    int64_t chans;
    int64_t rows2, cols2;  // a level-2 band
    int64_t rows1, cols1;  // a level-1 band

    // What the encoder writes for `chans` planes of H x W (all >= 0): the
    // bands of two analysis levels, H/4 x W/4 and H/2 x W/2 values (an odd last
    // row or column of a level is dropped).
    static StreamLayout of_planes(int64_t H, int64_t W, int64_t chans) { return {chans, H / 4, W / 4, H / 2, W / 2}; }

    // What the decoder reads for `chans` channels of h x w (all three >= 0,
    // each below 2^31): gh x gw level-2 bands and 2gh x 2gw level-1 bands, so a
    // channel takes gh*gw values from layer 0, 3*gh*gw from layer 1 and
    // 12*gh*gw from layer 2.
    static StreamLayout of_image(int64_t h, int64_t w, int64_t chans) {
        const int64_t gh = band_rows(h), gw = band_rows(w);
        return {chans, gh, gw, 2 * gh, 2 * gw};
    }

    static int layer_of(int band) { return band == 0 ? 0 : band < 4 ? 1 : 2; }

    // Values of band `band` of one channel; below 2^62.
    uint64_t band_values(int band) const {
        return band < 4 ? uint64_t(rows2) * uint64_t(cols2) : uint64_t(rows1) * uint64_t(cols1);
    }

    // Values one channel takes from layer `layer`; below 2^64 (3 * 2^62).
    uint64_t channel_values(int layer) const { return (layer == 0 ? 1 : 3) * band_values(layer == 2 ? 4 : 1); }

    // Values of layer `layer` for every channel: below 3 * 2^93, in 128 bits.
    unsigned __int128 layer_values(int layer) const {
        return (unsigned __int128)channel_values(layer) * uint64_t(chans);
    }

    // The bytes of layer `layer` that the channels read, two a value, capped at 2^64 - 1.
    uint64_t layer_bytes(int layer) const {
        const unsigned __int128 n = 2 * layer_values(layer);
        return n > UINT64_MAX ? UINT64_MAX : uint64_t(n);
    }

    // The first value of band `band` of channel c inside its layer; for a layer
    // that is held in memory.
    size_t band_start(int64_t c, int band) const {
        const int first = band == 0 ? 0 : band < 4 ? 1 : 4;
        return size_t(c) * size_t(channel_values(layer_of(band))) + size_t(band - first) * size_t(band_values(band));
    }
};
