// The lossy stream's quantisation steps, its quality byte and its reader of length-prefixed layers.
#include "layer_stream.hpp"

#include <algorithm>

#include "byteorder.hpp"

// At quality 12 without bit10 the differences are -2, -1 and about -0.4, so the limits give 1, 1
// and 0; with bit10 they stay at 46, 23 and about 5.6.
QualitySteps quality_steps(int quality, bool bit10) {
    const float ds = bit10 ? 4.0f : 1.0f;
    const float qf = float(quality);
    return {std::max(1.0f, 16.0f * ds - 1.5f * qf), std::max(1.0f, 8.0f * ds - 0.75f * qf),
            std::max(0.0f, 2.0f * ds - 0.2f * qf)};
}

// The narrowing cast discards higher bits: 20 becomes 0x49, which stream_quality reads back as 4.
uint8_t quality_byte(int quality) { return uint8_t(unsigned(quality) << 4 | 9u); }

std::string stream_quality(const uint8_t* data, size_t size, int& quality) {
    if (size < 1) return "c_decode_lossy: the stream is empty";
    quality = data[0] >> 4;
    return {};
}

std::string split_layer(const uint8_t* data, size_t size, size_t offset, int k, size_t& start, size_t& length) {
    const size_t left = size - offset;  // offset <= size
    if (left < 4)
        return "c_decode_lossy: the stream ends inside the length of layer " + std::to_string(k) + ": " +
               std::to_string(left) + " of its 4 bytes remain";
    const uint32_t n = read_u32le(data + offset);
    // Comparing with left - 4, which cannot wrap after the check above, avoids a sum that might
    // overflow. With left = 10, n = 6 passes and 7 is refused.
    if (n > left - 4)
        return "c_decode_lossy: layer " + std::to_string(k) + " is " + std::to_string(n) +
               " bytes long, but only " + std::to_string(left - 4) + " bytes remain in the stream";
    start = offset + 4;
    length = n;
    return {};
}
