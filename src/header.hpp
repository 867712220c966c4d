// The codec header's four numeric fields, which follow its first four bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "strided.hpp"

// The fields end at byte 17: w at bytes 4..7, h at 8..11, an unnamed byte at
// 12 and m_len at 13..16, the 32-bit fields unsigned little-endian.
constexpr size_t header_fields_end = 17;

struct header_fields {
    uint32_t w, h;
    uint8_t byte12;
    uint32_t m_len;
};

// The fields from the first header_fields_end elements of the uint8 array at
// `d` in row-major index order, walked through its strides: a contiguous array
// gives its first 17 bytes, any other only what it holds. The array holds at
// least that many elements.
header_fields parse_header_raw(const uint8_t* d, nd_layout l);
