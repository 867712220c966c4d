// The feeding of one layer of a lossy stream to the interpreter's lzma module,
// in pieces, so that the decoder sees the layer's bytes as they are made.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "codec.hpp"

// Decompresses the n bytes at p exactly as lzma.decompress(bytes) would, with
// the same result length and the same exceptions, handing its bytes to `o` in
// order. The layer stays in the caller's bytes object, read through views.
void decompress_layer(const pybind11::module_& lzma, const uint8_t* p, size_t n, LayerSink& o);
