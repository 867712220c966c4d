// The module: sixteen functions registered in a fixed order. Each binding takes
// its views (which run pybind11's checks), has the pure check of validators.hpp
// look at what the kernel relies on, allocates any result, makes one kernel call
// and returns the result. Checks come before any write, so a refused call
// leaves the caller's arrays as they were.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "binding_helpers.hpp"
#include "bytes.hpp"
#include "codec_bindings.hpp"
#include "colour.hpp"
#include "fileio.hpp"
#include "filters.hpp"
#include "haar.hpp"
#include "header.hpp"
#include "tiles.hpp"
#include "validators.hpp"

namespace py = pybind11;
using bind::array_arg;
using bind::raise_if;

namespace {

// The first two extents of select_best_filters' r0 are the kernel's 32-bit h and w.
void check_filter_extent(py::ssize_t n) {
    if (n > INT32_MAX) throw std::overflow_error("filter input is too large");
}

plane16 plane(const py::array_t<int16_t>& a) { return plane16{a.data(), a.strides(0), a.strides(1)}; }

// Shape and strides of a four-axis array, once its view has checked the axes.
block_layout blocks(const py::array& a) {
    block_layout l;
    const py::ssize_t *shape = a.shape(), *strides = a.strides();
    for (int k = 0; k < 4; ++k) {
        l.shape[k] = shape[k];
        l.strides[k] = strides[k];
    }
    return l;
}

// tile_copy and untile_copy: one binding, apart from which array is the grid.
void def_tile(py::module_& m, const char* name, bool untile) {
    m.def(name, [untile](array_arg<float> source, array_arg<float> target, int ty, int tx, int tile_size, int gh,
                         int gw) {
        source.unchecked<4>();
        target.mutable_unchecked<4>();  // then "array is not writeable"
        const block_layout sl = blocks(source), tl = blocks(target);
        raise_if(tile_args_error(untile, sl, tl, ty, tx, tile_size, gh, gw));
        tile_blocks_raw(untile, source.data(), sl.strides, target.mutable_data(), tl.strides, ty, tx, tile_size, gh,
                        gw);
    });
}

}  // namespace

void c_save_file(const std::string& path, py::bytes data) {
    save_file(path, std::string(data));
}

py::bytes c_load_file(const std::string& path) {
    return py::bytes(load_file(path));
}

PYBIND11_MODULE(zorv_cpp, m) {
    m.def("ycocg_forward", [](array_arg<int32_t> a) {
        a.mutable_unchecked<3>();  // dimensions, then writeability
        raise_if(ycocg_forward_args_error(a.shape()));
        if (bind::c_contiguous(a))
            ycocg_forward_raw(a.mutable_data(), size_t(a.shape(1)), size_t(a.shape(0)));
        else  // strided pixels, which may even share memory: one pixel at a time, in place
            ycocg_forward_strided(reinterpret_cast<uint8_t*>(a.mutable_data()), a.shape(0), a.shape(1), a.strides());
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

    m.def("haar_level", [](array_arg<float> b) {
        b.unchecked<4>();  // four dimensions
        const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
        raise_if(haar_level_args_error(h, w));
        const py::ssize_t oh = h / 2, ow = w / 2;
        py::array_t<float> LL({n, c, oh, ow}), HL({n, c, oh, ow}), LH({n, c, oh, ow}), HH({n, c, oh, ow});
        if (LL.size() != 0) {  // planes in C order, whatever the strides of unit axes
            const py::array_t<float> in = bind::contiguous_aligned(b);
            haar_level_raw(in.data(), LL.mutable_data(), HL.mutable_data(), LH.mutable_data(), HH.mutable_data(),
                           n * c, int(h), int(w));
        }
        return py::make_tuple(LL, HL, LH, HH);
    });

    m.def("ihaar_level", [](array_arg<float> LL, array_arg<float> HL, array_arg<float> LH, array_arg<float> HH) {
        LL.unchecked<4>();  // four dimensions each, in argument order
        HL.unchecked<4>();
        LH.unchecked<4>();
        HH.unchecked<4>();
        const int64_t* shapes[4] = {LL.shape(), HL.shape(), LH.shape(), HH.shape()};
        raise_if(ihaar_level_args_error(shapes));
        const py::ssize_t n = LL.shape(0), c = LL.shape(1), h = LL.shape(2), w = LL.shape(3);
        py::array_t<float> b({n, c, 2 * h, 2 * w});
        if (b.size() != 0) {
            const py::array_t<float> ll = bind::contiguous_aligned(LL), hl = bind::contiguous_aligned(HL),
                                     lh = bind::contiguous_aligned(LH), hh = bind::contiguous_aligned(HH);
            ihaar_level_raw(ll.data(), hl.data(), lh.data(), hh.data(), b.mutable_data(), n * c, int(h), int(w));
        }
        return b;
    });

    m.def("calculate_checksum", [](array_arg<uint8_t> d) {
        if (d.flags() & (py::array::c_style | py::array::f_style))  // the sum does not depend on the order
            return calculate_checksum_raw(d.data(), size_t(d.size()));
        return calculate_checksum_strided(d.data(), bind::layout(d));
    });

    m.def("block_xor", [](array_arg<uint8_t> t, array_arg<uint8_t> s) {
        uint8_t* pt = t.mutable_data();  // "array is not writeable"
        raise_if(block_xor_args_error(t.size(), s.size()));
        if (bind::c_contiguous(t) && bind::c_contiguous(s))
            block_xor_raw(pt, s.data(), size_t(t.size()));
        else
            block_xor_strided(pt, bind::layout(t), s.data(), bind::layout(s), size_t(t.size()));
    });

    m.def("calculate_frame_diff", [](array_arg<uint8_t> p, array_arg<uint8_t> c, array_arg<float> d) {
        float* pd = d.mutable_data();  // "array is not writeable"
        raise_if(frame_diff_args_error(p.size(), c.size(), d.size()));
        if (bind::c_contiguous(p) && bind::c_contiguous(c) && bind::c_contiguous(d))
            calculate_frame_diff_raw(p.data(), c.data(), pd, size_t(p.size()));
        else
            calculate_frame_diff_strided(p.data(), bind::layout(p), c.data(), bind::layout(c), pd, bind::layout(d),
                                         size_t(p.size()));
    });

    m.def("select_best_filters", [](array_arg<int16_t> r0, array_arg<int16_t> r1, array_arg<int16_t> r2,
                                    array_arg<int16_t> r3) {
        const py::ssize_t h = r0.shape(0);  // "invalid axis: 0 (ndim = 0)"
        check_filter_extent(h);
        const py::ssize_t w = r0.shape(1);  // "invalid axis: 1 (ndim = 1)"
        check_filter_extent(w);
        const py::array_t<int16_t>* r[4] = {&r0, &r1, &r2, &r3};
        int64_t nd[4];
        const int64_t* sh[4];
        for (int i = 0; i < 4; ++i) {
            r[i]->data(0, 0);  // IndexError: fewer than two axes, or axis 0 or 1 empty
            nd[i] = r[i]->ndim();
            sh[i] = r[i]->shape();
        }
        raise_if(filter_planes_error(nd, sh));
        // The kernel reads flat row-major runs: strided planes go through C-ordered copies.
        const py::array_t<int16_t> p0 = bind::c_ordered(r0), p1 = bind::c_ordered(r1), p2 = bind::c_ordered(r2),
                                   p3 = bind::c_ordered(r3);
        py::array_t<uint8_t> best(h);
        select_best_filters_raw(p0.data(), p1.data(), p2.data(), p3.data(), int32_t(h), int32_t(w),
                                best.mutable_data());
        return best;
    });

    m.def("parse_header", [](array_arg<uint8_t> d) {
        const uint8_t* p = d.data(0);  // IndexError for no axis or an empty axis 0
        raise_if(parse_header_args_error(d.size()));
        const header_fields f = parse_header_raw(p, bind::layout(d));
        return py::make_tuple(f.w, f.h, f.byte12, f.m_len);
    });

    m.def("c_encode_lossy", c_encode_lossy);
    m.def("c_decode_lossy", c_decode_lossy);

    m.def("c_save_file", c_save_file);
    m.def("c_load_file", c_load_file);

    m.def("paeth_filter", [](array_arg<int16_t> arr, array_arg<int16_t> left, array_arg<int16_t> above,
                             array_arg<int16_t> above_left, array_arg<int16_t> out) {
        // Views in this order, so that a failing check leaves out untouched.
        const auto va = arr.unchecked<2>();
        const auto vl = left.unchecked<2>();
        const auto vb = above.unchecked<2>();
        const auto vc = above_left.unchecked<2>();
        const auto vo = out.mutable_unchecked<2>();  // then "array is not writeable"
        const int64_t shape[5][2] = {{va.shape(0), va.shape(1)}, {vl.shape(0), vl.shape(1)},
                                     {vb.shape(0), vb.shape(1)}, {vc.shape(0), vc.shape(1)},
                                     {vo.shape(0), vo.shape(1)}};
        raise_if(paeth_shapes_error(shape));
        paeth_filter_raw(plane(arr), plane(left), plane(above), plane(above_left),
                         plane16_out{out.mutable_data(), out.strides(0), out.strides(1)}, shape[0][0], shape[0][1]);
    });

    def_tile(m, "tile_copy", false);
    def_tile(m, "untile_copy", true);
}
