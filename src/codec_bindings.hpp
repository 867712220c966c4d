// The lossy codec's two module functions: the binding layer between Python
// (arguments, the interpreter's lzma module, the result objects) and the pure
// codec code (codec.hpp).
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

// Encodes planes 0 .. chans-1 of the float32 array `input` (planes, H, W) into
// a lossy layer stream: quality byte, then three length-prefixed .xz layers
// compressed with preset 9 for "Extreme", else 2. Refuses, in this order and
// before any work, chans above the number of planes, H or W of 2^31 or more and
// a quality outside 0..15 (ValueError); planes whose rows are not contiguous are
// read through a contiguous copy.
pybind11::bytes c_encode_lossy(pybind11::array_t<float> input, int chans, int quality, std::string preset,
                               pybind11::dict meta);

// Decodes a lossy layer stream into a new uint8 array (h, w, chans). Refuses
// (ValueError) a stream that ends before a length prefix or inside a layer, and
// layers that hold fewer values than chans channels of h x w need; exceptions
// of lzma pass through unchanged, and negative sizes fail as NumPy fails them
// once the three layers are decompressed. Each layer decompresses to what
// lzma.decompress gives for it and fails as that fails, but only the bytes the
// request reads are held: memory is bounded by the request, while time still
// grows with the decompressed size.
pybind11::array_t<uint8_t> c_decode_lossy(pybind11::bytes data_bytes, int w, int h, int chans, pybind11::dict meta);
