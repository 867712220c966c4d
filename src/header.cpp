// The reading of the container header's four numeric fields, through the array's strides.
#include "header.hpp"

#include "byteorder.hpp"

header_fields parse_header_raw(const uint8_t* d, nd_layout l) {
    uint8_t f[header_fields_end];
    walker<const uint8_t> e(d, l);
    for (size_t k = 0; k < header_fields_end; ++k, e.next()) f[k] = *e.at();
    return {read_u32le(f + 4), read_u32le(f + 8), f[12], read_u32le(f + 13)};
}
