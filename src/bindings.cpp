// The module: sixteen functions registered in a fixed order. Each binding takes
// its views (which run pybind11's checks), validates what the kernel relies on,
// allocates any result and makes one kernel call. Checks come before any write,
// so a refused call leaves the caller's arrays as they were.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "byteorder.hpp"
#include "colour.hpp"
#include "fileio.hpp"

namespace py = pybind11;

namespace {

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (k) s += ", ";
        s += std::to_string(a.shape(k));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

bool c_contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

}  // namespace

void c_save_file(const std::string& path, py::bytes data) {
    save_file(path, std::string(data));
}

py::bytes c_load_file(const std::string& path) {
    return py::bytes(load_file(path));
}

PYBIND11_MODULE(zorv_cpp, m) {
    m.def("ycocg_forward", [](py::array_t<int32_t> a) {
        auto v = a.mutable_unchecked<3>();  // dimensions, then writeability
        const py::ssize_t h = v.shape(0), w = v.shape(1);
        if (v.shape(2) != 3)
            throw py::value_error("ycocg_forward: expected an array of shape (h, w, 3), got shape " +
                                  shape_text(a));
        if (c_contiguous(a)) {
            ycocg_forward_raw(a.mutable_data(), size_t(w), size_t(h));
            return;
        }
        // Strided pixels: transform a contiguous copy and write it back.
        std::vector<int32_t> tmp(size_t(h) * size_t(w) * 3);
        int32_t* p = tmp.data();
        for (py::ssize_t y = 0; y < h; ++y)
            for (py::ssize_t x = 0; x < w; ++x)
                for (py::ssize_t k = 0; k < 3; ++k) *p++ = v(y, x, k);
        ycocg_forward_raw(tmp.data(), size_t(w), size_t(h));
        p = tmp.data();
        for (py::ssize_t y = 0; y < h; ++y)
            for (py::ssize_t x = 0; x < w; ++x)
                for (py::ssize_t k = 0; k < 3; ++k) v(y, x, k) = *p++;
    });

    m.def("ycocg_inverse", [](py::buffer b) {
        py::buffer_info i = b.request();
        if (i.itemsize != 4 || (i.format != "f" && i.format != "<f" && i.format != "=f" && i.format != "@f"))
            throw py::type_error("ycocg_inverse: expected a buffer of float32 items, got format '" +
                                 i.format + "' with item size " + std::to_string(i.itemsize));
        if (i.readonly) throw py::value_error("ycocg_inverse: buffer is not writable");
        py::ssize_t expect = i.itemsize;  // C order: each stride is the size of what follows it
        for (py::ssize_t k = i.ndim - 1; k >= 0; --k) {
            if (i.shape[size_t(k)] > 1 && i.strides[size_t(k)] != expect)
                throw py::value_error("ycocg_inverse: buffer is not C-contiguous");
            expect *= i.shape[size_t(k)];
        }
        ycocg_inverse_raw(static_cast<float*>(i.ptr), size_t(i.size) / 3);
    });

    // haar_level, ihaar_level

    // calculate_checksum, block_xor, calculate_frame_diff, select_best_filters

    m.def("parse_header", [](py::array_t<uint8_t> d) {
        const uint8_t* p = d.data(0);  // IndexError for no axis or an empty axis 0
        if (d.size() < 17)
            throw py::value_error("parse_header: the header fields end at byte 17, but the array holds " +
                                  std::to_string(d.size()) + " bytes");
        // The first 17 elements in row-major index order, walked through the strides:
        // a contiguous array gives its first 17 bytes, any other only what it holds.
        uint8_t f[17];
        std::vector<py::ssize_t> i(size_t(d.ndim()), 0);
        for (size_t k = 0; k < 17; ++k) {
            py::ssize_t off = 0;
            for (py::ssize_t a = 0; a < d.ndim(); ++a) off += i[size_t(a)] * d.strides(a);
            f[k] = p[off];
            for (py::ssize_t a = d.ndim() - 1; a >= 0 && ++i[size_t(a)] == d.shape(a); --a) i[size_t(a)] = 0;
        }
        return py::make_tuple(read_u32le(f + 4), read_u32le(f + 8), f[12], read_u32le(f + 13));
    });

    // c_encode_lossy, c_decode_lossy

    m.def("c_save_file", c_save_file);
    m.def("c_load_file", c_load_file);

    // paeth_filter, tile_copy, untile_copy
}
