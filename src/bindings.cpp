// The module: sixteen functions registered in a fixed order. Each binding takes
// its views (which run pybind11's checks), validates what the kernel relies on,
// allocates any result and makes one kernel call. Checks come before any write,
// so a refused call leaves the caller's arrays as they were.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "byteorder.hpp"
#include "bytes.hpp"
#include "codec_bindings.hpp"
#include "colour.hpp"
#include "fileio.hpp"
#include "filters.hpp"
#include "haar.hpp"
#include "shape_text.hpp"
#include "tiles.hpp"

namespace py = pybind11;

namespace {

std::string shape_text(const py::array& a) { return ::shape_text(a.shape(), a.ndim()); }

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
        // Strided pixels, which may even share memory: one pixel at a time, in place.
        const int64_t s[3] = {a.strides(0), a.strides(1), a.strides(2)};
        ycocg_forward_strided(reinterpret_cast<uint8_t*>(a.mutable_data()), h, w, s);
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

    // The strided walks read NumPy's shape and stride arrays as they are.
    static_assert(std::is_same<py::ssize_t, int64_t>::value, "NumPy extents are 64-bit");

    m.def("calculate_checksum", [](py::array_t<uint8_t> d) {
        const uint8_t* p = d.data();
        if (d.flags() & (py::array::c_style | py::array::f_style))  // the sum does not depend on the order
            return calculate_checksum_raw(p, size_t(d.size()));
        return calculate_checksum_strided(p, nd_layout{d.ndim(), d.shape(), d.strides()});
    });

    m.def("block_xor", [](py::array_t<uint8_t> t, py::array_t<uint8_t> s) {
        uint8_t* pt = t.mutable_data();  // "array is not writeable"
        const uint8_t* ps = s.data();
        const std::string e = block_xor_args_error(t.size(), s.size());
        if (!e.empty()) throw py::value_error(e);
        if (c_contiguous(t) && c_contiguous(s))
            block_xor_raw(pt, ps, size_t(t.size()));
        else
            block_xor_strided(pt, nd_layout{t.ndim(), t.shape(), t.strides()}, ps,
                              nd_layout{s.ndim(), s.shape(), s.strides()}, size_t(t.size()));
    });

    m.def("calculate_frame_diff", [](py::array_t<uint8_t> p, py::array_t<uint8_t> c, py::array_t<float> d) {
        const uint8_t* pp = p.data();
        const uint8_t* pc = c.data();
        float* pd = d.mutable_data();  // "array is not writeable"
        const std::string e = frame_diff_args_error(p.size(), c.size(), d.size());
        if (!e.empty()) throw py::value_error(e);
        if (c_contiguous(p) && c_contiguous(c) && c_contiguous(d))
            calculate_frame_diff_raw(pp, pc, pd, size_t(p.size()));
        else
            calculate_frame_diff_strided(pp, nd_layout{p.ndim(), p.shape(), p.strides()}, pc,
                                         nd_layout{c.ndim(), c.shape(), c.strides()}, pd,
                                         nd_layout{d.ndim(), d.shape(), d.strides()}, size_t(p.size()));
    });

    m.def("select_best_filters", [](py::array_t<int16_t> r0, py::array_t<int16_t> r1, py::array_t<int16_t> r2,
                                    py::array_t<int16_t> r3) {
        const py::ssize_t h = r0.shape(0);  // "invalid axis: 0 (ndim = 0)"
        if (h > INT32_MAX) throw std::overflow_error("filter input is too large");
        const py::ssize_t w = r0.shape(1);  // "invalid axis: 1 (ndim = 1)"
        if (w > INT32_MAX) throw std::overflow_error("filter input is too large");
        py::array_t<int16_t>* r[4] = {&r0, &r1, &r2, &r3};
        int64_t nd[4];
        const int64_t* sh[4];
        for (int i = 0; i < 4; ++i) {
            r[i]->data(0, 0);  // IndexError: fewer than two axes, or axis 0 or 1 empty
            nd[i] = r[i]->ndim();
            sh[i] = r[i]->shape();
        }
        const std::string e = filter_planes_error(nd, sh);
        if (!e.empty()) throw py::value_error(e);
        // The kernel reads flat row-major runs: strided planes go through C-ordered copies.
        py::object keep[4];
        const int16_t* p[4];
        for (int i = 0; i < 4; ++i) {
            if (c_contiguous(*r[i])) {
                p[i] = r[i]->data();
            } else {
                const py::array_t<int16_t> c = c_order(*r[i]);
                p[i] = c.data();
                keep[i] = c;
            }
        }
        py::array_t<uint8_t> best(h);
        select_best_filters_raw(p[0], p[1], p[2], p[3], int32_t(h), int32_t(w), best.mutable_data());
        return best;
    });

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

    m.def("c_encode_lossy", c_encode_lossy);
    m.def("c_decode_lossy", c_decode_lossy);

    m.def("c_save_file", c_save_file);
    m.def("c_load_file", c_load_file);

    m.def("paeth_filter", [](py::array_t<int16_t> arr, py::array_t<int16_t> left, py::array_t<int16_t> above,
                             py::array_t<int16_t> above_left, py::array_t<int16_t> out) {
        // Views in this order, so that a failing check leaves out untouched.
        const auto va = arr.unchecked<2>();
        const auto vl = left.unchecked<2>();
        const auto vb = above.unchecked<2>();
        const auto vc = above_left.unchecked<2>();
        const auto vo = out.mutable_unchecked<2>();  // then "array is not writeable"
        const int64_t shape[5][2] = {{va.shape(0), va.shape(1)}, {vl.shape(0), vl.shape(1)},
                                     {vb.shape(0), vb.shape(1)}, {vc.shape(0), vc.shape(1)},
                                     {vo.shape(0), vo.shape(1)}};
        const std::string e = paeth_shapes_error(shape);
        if (!e.empty()) throw py::value_error(e);
        auto plane = [](const py::array_t<int16_t>& a) { return plane16{a.data(), a.strides(0), a.strides(1)}; };
        paeth_filter_raw(plane(arr), plane(left), plane(above), plane(above_left),
                         plane16_out{out.mutable_data(), out.strides(0), out.strides(1)}, shape[0][0], shape[0][1]);
    });

    // Shape and strides of a four-axis array, once its view has checked the axes.
    auto blocks = [](const py::array_t<float>& a) {
        block_layout l;
        for (int k = 0; k < 4; ++k) {
            l.shape[k] = a.shape(k);
            l.strides[k] = a.strides(k);
        }
        return l;
    };

    m.def("tile_copy", [blocks](py::array_t<float> source, py::array_t<float> target, int ty, int tx, int tile_size,
                                int gh, int gw) {
        source.unchecked<4>();
        target.mutable_unchecked<4>();  // then "array is not writeable"
        const block_layout sl = blocks(source), tl = blocks(target);
        const std::string e = tile_args_error(false, sl, tl, ty, tx, tile_size, gh, gw);
        if (!e.empty()) throw py::value_error(e);
        tile_copy_raw(source.data(), sl.strides, target.mutable_data(), tl.strides, ty, tx, tile_size, gh, gw);
    });

    m.def("untile_copy", [blocks](py::array_t<float> source, py::array_t<float> target, int ty, int tx,
                                  int tile_size, int gh, int gw) {
        source.unchecked<4>();
        target.mutable_unchecked<4>();  // then "array is not writeable"
        const block_layout sl = blocks(source), tl = blocks(target);
        const std::string e = tile_args_error(true, sl, tl, ty, tx, tile_size, gh, gw);
        if (!e.empty()) throw py::value_error(e);
        untile_copy_raw(source.data(), sl.strides, target.mutable_data(), tl.strides, ty, tx, tile_size, gh, gw);
    });
}
