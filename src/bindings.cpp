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
        bind::require_ndim<4>(source);
        bind::require_ndim_writeable<4>(target);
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
        bind::require_ndim_writeable<3>(a);
        raise_if(ycocg_forward_args_error(a.shape()));
        int32_t* d = a.mutable_data();
        bind::raw_or_strided(
            bind::c_order, [&] { ycocg_forward_raw(d, size_t(a.shape(1)), size_t(a.shape(0))); },
            // strided pixels, which may even share memory: one pixel at a time, in place
            [&] { ycocg_forward_strided(reinterpret_cast<uint8_t*>(d), a.shape(0), a.shape(1), a.strides()); }, a);
    });

    m.def("ycocg_inverse", [](py::buffer b) {
        py::buffer_info i = b.request();
        // Not strided: a buffer that is not C-contiguous is refused (the kernel works in place from its first byte).
        raise_if<py::type_error>(ycocg_inverse_format_error(i.format, i.itemsize));
        raise_if(ycocg_inverse_layout_error(i.readonly, i.ndim, i.shape.data(), i.strides.data(), i.itemsize));
        ycocg_inverse_raw(static_cast<float*>(i.ptr), size_t(i.size) / 3);
    });

    m.def("haar_level", [](array_arg<float> b) {
        bind::require_ndim<4>(b);
        const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
        raise_if(haar_level_args_error(h, w));
        const py::ssize_t oh = h / 2, ow = w / 2;
        py::array_t<float> LL({n, c, oh, ow}), HL({n, c, oh, ow}), LH({n, c, oh, ow}), HH({n, c, oh, ow});
        if (LL.size() != 0) {
            // A copy when strided: the butterflies load adjacent samples of two rows four lanes at a time.
            const py::array_t<float> in = bind::contiguous_aligned(b);
            haar_level_raw(in.data(), LL.mutable_data(), HL.mutable_data(), LH.mutable_data(), HH.mutable_data(),
                           n * c, int(h), int(w));
        }
        return py::make_tuple(LL, HL, LH, HH);
    });

    m.def("ihaar_level", [](array_arg<float> LL, array_arg<float> HL, array_arg<float> LH, array_arg<float> HH) {
        bind::require_ndim<4>(LL);  // in argument order
        bind::require_ndim<4>(HL);
        bind::require_ndim<4>(LH);
        bind::require_ndim<4>(HH);
        const int64_t* shapes[4] = {LL.shape(), HL.shape(), LH.shape(), HH.shape()};
        raise_if(ihaar_level_args_error(shapes));
        const py::ssize_t n = LL.shape(0), c = LL.shape(1), h = LL.shape(2), w = LL.shape(3);
        py::array_t<float> b({n, c, 2 * h, 2 * w});
        if (b.size() != 0) {
            // Copies when strided: the butterflies load four adjacent values of each band at a time.
            const py::array_t<float> ll = bind::contiguous_aligned(LL), hl = bind::contiguous_aligned(HL),
                                     lh = bind::contiguous_aligned(LH), hh = bind::contiguous_aligned(HH);
            ihaar_level_raw(ll.data(), hl.data(), lh.data(), hh.data(), b.mutable_data(), n * c, int(h), int(w));
        }
        return b;
    });

    m.def("calculate_checksum", [](array_arg<uint8_t> d) {
        return bind::raw_or_strided(
            bind::any_order, [&] { return calculate_checksum_raw(d.data(), size_t(d.size())); },
            [&] { return calculate_checksum_strided(d.data(), bind::layout(d)); }, d);
    });

    m.def("block_xor", [](array_arg<uint8_t> t, array_arg<uint8_t> s) {
        uint8_t* pt = bind::require_writeable(t);
        raise_if(block_xor_args_error(t.size(), s.size()));
        const size_t n = size_t(t.size());
        bind::raw_or_strided(
            bind::c_order, [&] { block_xor_raw(pt, s.data(), n); },
            [&] { block_xor_strided(pt, bind::layout(t), s.data(), bind::layout(s), n); }, t, s);
    });

    m.def("calculate_frame_diff", [](array_arg<uint8_t> p, array_arg<uint8_t> c, array_arg<float> d) {
        float* pd = bind::require_writeable(d);
        raise_if(frame_diff_args_error(p.size(), c.size(), d.size()));
        const size_t n = size_t(p.size());
        bind::raw_or_strided(
            bind::c_order, [&] { calculate_frame_diff_raw(p.data(), c.data(), pd, n); },
            [&] {
                calculate_frame_diff_strided(p.data(), bind::layout(p), c.data(), bind::layout(c), pd,
                                             bind::layout(d), n);
            },
            p, c, d);
    });

    m.def("select_best_filters", [](array_arg<int16_t> r0, array_arg<int16_t> r1, array_arg<int16_t> r2,
                                    array_arg<int16_t> r3) {
        const py::ssize_t h = bind::require_axis(r0, 0);
        raise_if<std::overflow_error>(filter_extent_error(h));
        const py::ssize_t w = bind::require_axis(r0, 1);
        raise_if<std::overflow_error>(filter_extent_error(w));
        const py::array_t<int16_t>* r[4] = {&r0, &r1, &r2, &r3};
        int64_t nd[4];
        const int64_t* sh[4];
        for (int i = 0; i < 4; ++i) {
            bind::require_element(*r[i], 0, 0);  // fewer than two axes, or axis 0 or 1 empty
            nd[i] = r[i]->ndim();
            sh[i] = r[i]->shape();
        }
        raise_if(filter_planes_error(nd, sh));
        // Copies when strided: the kernel sums each row of four planes at once with vector loads.
        const py::array_t<int16_t> p0 = bind::c_ordered(r0), p1 = bind::c_ordered(r1), p2 = bind::c_ordered(r2),
                                   p3 = bind::c_ordered(r3);
        py::array_t<uint8_t> best(h);
        select_best_filters_raw(p0.data(), p1.data(), p2.data(), p3.data(), int32_t(h), int32_t(w),
                                best.mutable_data());
        return best;
    });

    m.def("parse_header", [](array_arg<uint8_t> d) {
        bind::require_element(d, 0);  // no axis, or an empty axis 0
        const uint8_t* p = d.data();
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
        // In argument order, so that a failing check leaves out untouched.
        bind::require_ndim<2>(arr);
        bind::require_ndim<2>(left);
        bind::require_ndim<2>(above);
        bind::require_ndim<2>(above_left);
        bind::require_ndim_writeable<2>(out);
        const int64_t shape[5][2] = {{arr.shape(0), arr.shape(1)}, {left.shape(0), left.shape(1)},
                                     {above.shape(0), above.shape(1)}, {above_left.shape(0), above_left.shape(1)},
                                     {out.shape(0), out.shape(1)}};
        raise_if(paeth_shapes_error(shape));
        paeth_filter_raw(plane(arr), plane(left), plane(above), plane(above_left),
                         plane16_out{out.mutable_data(), out.strides(0), out.strides(1)}, shape[0][0], shape[0][1]);
    });

    def_tile(m, "tile_copy", false);
    def_tile(m, "untile_copy", true);
}
