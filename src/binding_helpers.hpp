// What the bindings share where NumPy meets the kernels: array arguments, the
// views a kernel can read in place, and the refusal of a call that a pure check
// has described. Binding files only: everything below them takes pointers,
// sizes and strides.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "shape_text.hpp"
#include "strided.hpp"

namespace bind {

namespace py = pybind11;

// The strided kernels read NumPy's shape and stride arrays as they are.
static_assert(std::is_same<py::ssize_t, int64_t>::value, "NumPy extents are 64-bit");

// NumPy's NPY_ARRAY_ALIGNED: the data pointer and every stride are multiples of
// the item size.
constexpr int npy_aligned = 0x0100;

// A pure check (validators.hpp) returns an empty text for a call that may go
// on, else the message, raised as E: ValueError unless the check names another
// exception.
template <typename E = py::value_error>
void raise_if(const std::string& error) {
    if (!error.empty()) throw E(error);
}

// pybind11's own checks, made by its accessors before a binding reads an array.
// An array without exactly N axes: "array has incorrect number of dimensions:
// 2; expected 3" (ValueError).
template <py::ssize_t N, typename T>
void require_ndim(const py::array_t<T>& a) {
    (void)a.template unchecked<N>();
}

// The same, then a read-only array: "array is not writeable" (ValueError).
template <py::ssize_t N, typename T>
void require_ndim_writeable(py::array_t<T>& a) {
    (void)a.template mutable_unchecked<N>();
}

// The data of an array that the kernel writes: "array is not writeable"
// (ValueError) for a read-only one.
template <typename T>
T* require_writeable(py::array_t<T>& a) {
    return a.mutable_data();
}

// The extent of axis `axis`: "invalid axis: 1 (ndim = 1)" (IndexError) for an
// array with no such axis.
inline py::ssize_t require_axis(const py::array& a, py::ssize_t axis) { return a.shape(axis); }

// An array without the element at `index` (one index per leading axis): "too
// many indices for an array: 2 (ndim = 1)" or "index 0 is out of bounds for
// axis 1 with size 0" (IndexError).
template <typename... Ix>
void require_element(const py::array& a, Ix... index) {
    (void)a.data(index...);
}

inline bool c_contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

// The memory orders in which a raw kernel reads an array's elements from its
// data pointer: row-major, or either dense order for a kernel whose result does
// not depend on the order of the elements (a sum).
constexpr int c_order = py::array::c_style, any_order = py::array::c_style | py::array::f_style;

// The choice of the element-wise bindings between their two kernels: raw()
// when every array is dense in an order the raw kernel reads (order), else
// strided(), which walks each array by its strides.
template <typename Raw, typename Strided, typename... Arrays>
decltype(auto) raw_or_strided(int order, Raw&& raw, Strided&& strided, const Arrays&... arrays) {
    if ((((arrays.flags() & order) != 0) && ...)) return raw();
    return strided();
}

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

// The bytes of a bytes object, read in place (bytes are immutable); a TypeError
// for any other object.
inline std::pair<const uint8_t*, size_t> bytes_view(const py::bytes& b) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) != 0) throw py::error_already_set();
    return {reinterpret_cast<const uint8_t*>(p), size_t(n)};
}

inline std::string shape_text(const py::array& a) { return ::shape_text(a.shape(), a.ndim()); }

// The extents and byte strides of `a`, valid while `a` lives.
inline nd_layout layout(const py::array& a) { return nd_layout{a.ndim(), a.shape(), a.strides()}; }

// An array argument of item type T: converted by exactly the rules, and shown
// in the signature line exactly as, a py::array_t<T> argument. An argument that
// already is a plain ndarray with NumPy's own descriptor of T is the array the
// conversion would return (the same object, untouched), so it is taken as it
// is, without the conversion call; and, unlike py::array_t<T>, the argument
// holds no placeholder array before it is loaded.
template <typename T>
class array_arg : public py::array_t<T> {
public:
    using py::array_t<T>::array_t;
};

// Whether `h` is an ndarray of that exact type (no subclass) whose descriptor
// is NumPy's built-in one for T. Nothing is kept between calls: the first call
// of a process may import NumPy, which lets other threads run.
template <typename T>
bool plain_array_of(py::handle h) {
    return Py_TYPE(h.ptr()) == py::detail::npy_api::get().PyArray_Type_ &&
           py::detail::array_proxy(h.ptr())->descr == py::dtype::of<T>().ptr();
}

}  // namespace bind

namespace pybind11 {
namespace detail {

template <typename T>
struct pyobject_caster<bind::array_arg<T>> {
    using type = bind::array_arg<T>;
    static constexpr auto name = handle_type_name<array_t<T>>::name;
    template <typename>
    using cast_op_type = type;

    // What py::array_t<T>'s own caster does, after the shortcut.
    bool load(handle src, bool convert) {
        if (bind::plain_array_of<T>(src)) {
            held_ = reinterpret_borrow<object>(src);
            return true;
        }
        if (!convert && !array_t<T>::check_(src)) return false;
        held_ = array_t<T>::ensure(src);
        return static_cast<bool>(held_);
    }
    operator type() { return reinterpret_steal<type>(held_.release()); }

private:
    object held_;
};

}  // namespace detail
}  // namespace pybind11
