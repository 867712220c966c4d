// N-dimensional arrays as NumPy lays them out, walked element by element.
#pragma once
#include <cstdint>

// `ndim` extents and byte strides (any sign, zero allowed). Elements are taken
// in row-major index order. ndim is at most 64, NumPy's own limit; ndim 0 is a
// single element.
struct nd_layout {
    int64_t ndim;
    const int64_t* shape;
    const int64_t* strides;
};

// The elements of an nd_layout in row-major index order; Byte is uint8_t or
// const uint8_t. The pointer only ever moves between addresses of elements,
// never past the array; next() after the last element returns to the first.
template <typename Byte>
class walker {
public:
    walker(Byte* base, nd_layout l) : p_(base), l_(l) {
        for (int64_t k = 0; k < l.ndim; ++k) idx_[k] = 0;
    }
    Byte* at() const { return p_; }
    void next() {
        for (int64_t k = l_.ndim - 1; k >= 0; --k) {
            if (++idx_[k] < l_.shape[k]) {
                p_ += l_.strides[k];
                return;
            }
            p_ -= l_.strides[k] * (l_.shape[k] - 1);
            idx_[k] = 0;
        }
    }

private:
    Byte* p_;
    nd_layout l_;
    int64_t idx_[64];
};
