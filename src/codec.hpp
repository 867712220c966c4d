// The lossy codec without Python: the serialised layers the encoder hands to
// lzma, the image the decoder rebuilds from the decompressed layers, the part
// of a decompressed layer that a request keeps, and the stream around the
// compressed layers. The bindings call lzma between these steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer_stream.hpp"

// Writes the serialised layers of L.chans planes of H x W (L the layout
// StreamLayout::of_planes gives for them; H, W below 2^31): plane c starts at
// planes + c * plane_stride and is row-major without gaps. layer[l] holds the
// 2 * L.layer_values(l) bytes of layer l, all of which are written: each band
// of process_channel_to_bands goes where the layout puts it, its int16 values
// two bytes each, low byte first. No alignment is needed.
void encode_layers(const float* planes, int64_t plane_stride, int64_t H, int64_t W, const StreamLayout& L,
                   const QualitySteps& st, uint8_t* const layer[3]);

// Rebuilds the interleaved uint8 image of h rows, w columns and L.chans
// channels (all >= 1; L the layout StreamLayout::of_image gives for them) into
// `out`, sample (y, x) of channel c at out[(y * w + x) * chans + c], each
// channel as reconstruct_channel makes it from its seven bands where the
// layout puts them. layer[l] holds at least L.layer_values(l) little-endian
// int16 values (layer_values_error); no alignment is needed. Four output rows
// at a time, each channel's rows are rebuilt into a small strip, then every
// output row is written in one pass that interleaves the channels.
void decode_layers(const uint8_t* const layer[3], const StreamLayout& L, const QualitySteps& st, uint8_t* out,
                   int64_t h, int64_t w);

// What the decoder keeps of a decompressed layer: of its `total` bytes only the
// first `keep`, whatever the layer's real size, in storage that grows by
// doubling but never beyond what the request reads. It grows by realloc, which
// for large blocks moves the pages instead of copying them.
class LayerBytes {
public:
    LayerBytes() = default;
    ~LayerBytes() { std::free(data_); }
    LayerBytes(const LayerBytes&) = delete;
    LayerBytes& operator=(const LayerBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }     // min(total, keep)
    uint64_t total() const { return total_; }  // bytes the layer decompresses to

    // Counts the next n bytes of the layer, at p, and keeps what the request
    // still reads of them; throws std::bad_alloc when the storage cannot grow.
    void take(const uint8_t* p, size_t n, uint64_t keep);
    // Forgets what came after a point where size() was `size` and total() `count`.
    void drop_after(size_t size, uint64_t count) {
        size_ = size;
        total_ = count;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    uint64_t total_ = 0;
};

// The stream of three compressed layers of n[0], n[1], n[2] bytes (each below
// 2^32): one quality byte, then each layer behind its 32-bit length.
inline size_t stream_bytes(const size_t n[3]) { return 1 + (4 + n[0]) + (4 + n[1]) + (4 + n[2]); }

// Writes that stream, of stream_bytes(n) bytes, to `out`.
void write_stream(int quality, const uint8_t* const packed[3], const size_t n[3], uint8_t* out);
