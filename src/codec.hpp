// The lossy codec without Python: the serialised layers the encoder hands to
// lzma, the image the decoder rebuilds from the decompressed layers, the part
// of a decompressed layer that a request keeps, and the stream around the
// compressed layers. The bindings call lzma between these steps.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "layer_stream.hpp"
#include "memory.hpp"

// Writes the serialised layers of L.chans planes of H x W (L the layout
// StreamLayout::of_planes gives for them; H, W below 2^31): plane c starts at
// planes + c * plane_stride and is row-major without gaps. layer[l] holds the
// 2 * L.layer_values(l) bytes of layer l, all of which are written: each band
// of process_channel_to_bands goes where the layout puts it, its int16 values
// two bytes each, low byte first. No alignment is needed.
void encode_layers(const float* planes, int64_t plane_stride, int64_t H, int64_t W, const StreamLayout& L,
                   const QualitySteps& st, uint8_t* const layer[3]);

// A layer's bytes, in the order lzma hands them over.
class LayerSink {
public:
    virtual ~LayerSink() = default;
    // The next piece.n bytes of the layer: a sink may hold on to them in place
    // by keeping a copy of piece.owner.
    virtual void take(const Piece& piece) = 0;
    // Forgets every byte after the first `count`: they came from a stream that
    // failed, which ends the layer.
    virtual void drop_after(uint64_t count) = 0;
    uint64_t total() const { return total_; }  // bytes of the layer so far

protected:
    uint64_t total_ = 0;
};

// What the decoder keeps of layers 0 and 1: of their bytes only the first
// `keep`, whatever the layer's real size, held where lzma put them (so at most
// one piece beyond what the request reads, and nothing beyond what has arrived).
class LayerBytes final : public LayerSink {
public:
    explicit LayerBytes(uint64_t keep) : keep_(keep) {}

    uint64_t size() const { return held_.end(); }  // min(total, keep)
    // The n bytes at offset `at` (below size()), in place or copied into scratch.
    const uint8_t* span(uint64_t at, size_t n, uint8_t* scratch) const { return held_.span(at, n, scratch); }

    // Throws std::bad_alloc when there is no memory to hold the piece.
    void take(const Piece& piece) override;
    void drop_after(uint64_t count) override {
        total_ = count;
        held_.drop_after(count);
    }

private:
    HeldBytes held_;
    uint64_t keep_;
};

// Layer 2 as it arrives, rebuilt into the image channel after channel. Of a
// channel's part of layer 2 (its level-1 HL, LH and HH bands, 8 g bytes each,
// g = gh * gw) the HL and LH bands are held where they arrived until the
// channel's HH rows come; its HH band is read where it arrives, two rows at a
// time, each pair with the rows of the other bands making one strip of four
// output rows. Rows are read in place; only a row that two pieces split is put
// together first. Every channel but the last is rebuilt into planes kept in the
// image's own memory; the last one's strips, as they are made, are interleaved
// with them into the image, in order. Memory: layers 0 and 1, which the caller
// keeps, the pieces that hold the 16 g bytes of HL and LH, and a few rows;
// nothing of layer 2 beyond what the image reads is looked at, only counted.
//
// Rebuilding needs h, w, L.chans >= 1 (L = StreamLayout::of_image(h, w, chans))
// and layers 0 and 1 holding their L.layer_values; `image` is then called once,
// when the first strip is ready, for the output (h x w x chans, channels
// interleaved), and returns nullptr when there is no memory for it. Without
// rebuilding (`rebuild` false) the bytes are only counted. Rebuilding stops,
// and only counting goes on, when memory runs out for the image or a buffer;
// failure() then says which.
class ChannelStream final : public LayerSink {
public:
    enum class Failure { none, image, buffer };

    ChannelStream(bool rebuild, const StreamLayout& L, const QualitySteps& st, int64_t h, int64_t w,
                  const LayerBytes& l0, const LayerBytes& l1, std::function<uint8_t*()> image);

    void take(const Piece& piece) override;
    void drop_after(uint64_t count) override { total_ = count; }

    Failure failure() const { return failure_; }
    // Every strip of every channel rebuilt: the image is whole.
    bool done() const { return rebuilding_ && strips_done_ == strips_; }

private:
    const uint8_t* hh_pair(uint64_t in, const uint8_t* p, size_t m);
    void strip_rows(uint64_t c, uint64_t s, uint8_t* split, const uint8_t* row2[4], const uint8_t* row1[2]) const;
    bool rebuild_strip(uint64_t c, uint64_t s, const uint8_t* hh);
    void interleave_strip(uint64_t s, int64_t rows, const uint8_t* strip, uint8_t* copy);
    void stop(Failure f) {
        rebuilding_ = false;
        failure_ = f;
    }

    bool rebuilding_;
    Failure failure_ = Failure::none;
    StreamLayout L_;
    QualitySteps st_;
    int64_t h_, w_;
    const LayerBytes &l0_, &l1_;
    std::function<uint8_t*()> image_;
    uint8_t* out_ = nullptr;
    uint64_t g_, part_, held_, strip_, need_;  // bytes: g values, a channel's part, HL + LH, one HH row pair, all read
    uint64_t strips_ = 0, strips_done_ = 0;
    HeldBytes held_bytes_;  // HL and LH of the current channel
    Growable pair_, work_;  // a split HH row pair; a few rows, and the rows that two pieces split
    std::vector<const uint8_t*> rows_;    // one output row's rows of every channel
};

// The stream of three compressed layers of n[0], n[1], n[2] bytes (each below
// 2^32): one quality byte, then each layer behind its 32-bit length.
inline size_t stream_bytes(const size_t n[3]) { return 1 + (4 + n[0]) + (4 + n[1]) + (4 + n[2]); }

// Writes that stream, of stream_bytes(n) bytes, to `out`.
void write_stream(int quality, const uint8_t* const packed[3], const size_t n[3], uint8_t* out);
