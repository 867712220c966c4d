// What the bindings share where NumPy meets the kernels: the views a kernel can
// read in place, and the refusal of a call that a pure check has described.
// Binding files only: everything below them takes pointers, sizes and strides.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "shape_text.hpp"
#include "strided.hpp"

namespace bind {

namespace py = pybind11;

// The strided kernels read NumPy's shape and stride arrays as they are.
static_assert(std::is_same<py::ssize_t, int64_t>::value, "NumPy extents are 64-bit");

// NumPy's NPY_ARRAY_ALIGNED: the data pointer and every stride are multiples of
// the item size.
constexpr int npy_aligned = 0x0100;

// A pure check returns an empty text for a call that may go on, else the message.
inline void raise_if(const std::string& error) {
    if (!error.empty()) throw py::value_error(error);
}

inline bool c_contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

// `a` itself where its elements are C-contiguous and aligned, else a C-ordered,
// aligned copy (the elements in row-major index order).
template <typename T>
py::array_t<T> contiguous_aligned(const py::array_t<T>& a) {
    if (c_contiguous(a) && (a.flags() & npy_aligned)) return a;
    return py::array_t<T, py::array::c_style | py::array::forcecast | npy_aligned>(a);
}

// `a` itself where its elements are C-contiguous, else a C-ordered copy.
template <typename T>
py::array_t<T> c_ordered(const py::array_t<T>& a) {
    if (c_contiguous(a)) return a;
    return py::array_t<T, py::array::c_style | py::array::forcecast>(a);
}

inline std::string shape_text(const py::array& a) { return ::shape_text(a.shape(), a.ndim()); }

// The extents and byte strides of `a`, valid while `a` lives.
inline nd_layout layout(const py::array& a) { return nd_layout{a.ndim(), a.shape(), a.strides()}; }

}  // namespace bind
