// The module: sixteen functions registered in a fixed order. Each binding takes
// its views (which run pybind11's checks), validates what the kernel relies on,
// allocates any result and makes one kernel call. Checks come before any write,
// so a refused call leaves the caller's arrays as they were.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "byteorder.hpp"
#include "codec.hpp"
#include "colour.hpp"
#include "fileio.hpp"
#include "haar.hpp"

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

// A C-ordered copy of `a` (the elements in row-major index order).
template <typename T>
py::array_t<T> c_order(const py::array_t<T>& a) {
    return py::array_t<T, py::array::c_style | py::array::forcecast>(a);
}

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

    m.def("haar_level", [](py::array_t<float> b) {
        b.unchecked<4>();  // four dimensions
        const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
        const py::ssize_t lim = py::ssize_t(1) << 31;  // the kernel's sizes and offsets are 32-bit
        if (h >= lim || w >= lim || h * w >= lim)
            throw py::value_error("haar_level: planes of " + std::to_string(h) + "x" + std::to_string(w) +
                                  " samples are too large: height, width and sample count must be below 2^31");
        const py::ssize_t oh = h / 2, ow = w / 2;
        py::array_t<float> LL({n, c, oh, ow}), HL({n, c, oh, ow}), LH({n, c, oh, ow}), HH({n, c, oh, ow});
        if (LL.size() == 0) return py::make_tuple(LL, HL, LH, HH);
        constexpr int aligned = 0x0100;  // NPY_ARRAY_ALIGNED
        if (!c_contiguous(b) || !(b.flags() & aligned))
            b = py::array_t<float, py::array::c_style | py::array::forcecast | aligned>(b);
        for (py::ssize_t p = 0; p < n * c; ++p) {  // planes in C order, whatever the strides of unit axes
            const py::ssize_t o = p * oh * ow;
            haar_2d_raw(b.data() + p * h * w, LL.mutable_data() + o, HL.mutable_data() + o, LH.mutable_data() + o,
                        HH.mutable_data() + o, int(h), int(w));
        }
        return py::make_tuple(LL, HL, LH, HH);
    });

    m.def("ihaar_level", [](py::array_t<float> LL, py::array_t<float> HL, py::array_t<float> LH,
                            py::array_t<float> HH) {
        LL.unchecked<4>();  // four dimensions each, in argument order
        HL.unchecked<4>();
        LH.unchecked<4>();
        HH.unchecked<4>();
        const char* names[3] = {"HL", "LH", "HH"};
        const py::array_t<float>* bands[3] = {&HL, &LH, &HH};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 4; ++d)
                if (bands[k]->shape(d) != LL.shape(d))
                    throw py::value_error(std::string("ihaar_level: ") + names[k] + " has shape " +
                                          shape_text(*bands[k]) + ", but LL has shape " + shape_text(LL));
        const py::ssize_t n = LL.shape(0), c = LL.shape(1), h = LL.shape(2), w = LL.shape(3);
        const py::ssize_t lim = py::ssize_t(1) << 30;  // output sides 2h, 2w and 4hw samples below 2^31
        if (h >= lim || w >= lim || h * w >= lim / 2)
            throw py::value_error("ihaar_level: output planes of " + std::to_string(2 * h) + "x" +
                                  std::to_string(2 * w) +
                                  " samples are too large: height, width and sample count must be below 2^31");
        py::array_t<float> b({n, c, 2 * h, 2 * w});
        if (b.size() == 0) return b;
        constexpr int aligned = 0x0100;  // NPY_ARRAY_ALIGNED
        for (py::array_t<float>* a : {&LL, &HL, &LH, &HH})
            if (!c_contiguous(*a) || !(a->flags() & aligned))
                *a = py::array_t<float, py::array::c_style | py::array::forcecast | aligned>(*a);
        for (py::ssize_t p = 0; p < n * c; ++p) {
            const py::ssize_t o = p * h * w;
            ihaar_2d_raw(LL.data() + o, HL.data() + o, LH.data() + o, HH.data() + o, b.mutable_data() + 4 * o,
                         int(h), int(w));
        }
        return b;
    });

    // calculate_checksum, block_xor, calculate_frame_diff, select_best_filters

    m.def("parse_header", [](py::array_t<uint8_t> d) {
        const uint8_t* p = d.data(0);  // IndexError for no axis or an empty axis 0
        py::array_t<uint8_t> c;
        if (!c_contiguous(d)) {
            c = c_order(d);
            p = c.data();
        }
        if (d.size() < 17)
            throw py::value_error("parse_header: the header fields end at byte 17, but the array holds " +
                                  std::to_string(d.size()) + " bytes");
        return py::make_tuple(read_u32le(p + 4), read_u32le(p + 8), p[12], read_u32le(p + 13));
    });

    m.def("c_encode_lossy", c_encode_lossy);
    m.def("c_decode_lossy", c_decode_lossy);

    m.def("c_save_file", c_save_file);
    m.def("c_load_file", c_load_file);

    // paeth_filter, tile_copy, untile_copy
}
