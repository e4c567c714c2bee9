#pragma once
// A read-only strided two-dimensional view of a caller's array. The engine
// reads caller arrays only through it, so worker threads never touch Python
// objects. Strides are in bytes and may be negative, and neither the data
// address nor the strides need to be multiples of the element size: every read
// is a byte-wise copy, which the compiler turns into one plain load.

#include <cstdint>
#include <cstring>

namespace mirask {

template <class T>
struct MatrixView {
    const char* data = nullptr;
    uint64_t rows = 0;
    uint64_t cols = 0;
    int64_t row_stride = 0;  // bytes from (r, c) to (r + 1, c)
    int64_t col_stride = 0;  // bytes from (r, c) to (r, c + 1)

    // Address of cell (r, 0); the caller keeps r below `rows`.
    const char* row_address(uint64_t r) const {
        return data + static_cast<int64_t>(r) * row_stride;
    }

    T value(uint64_t r, uint64_t c) const {
        return load(row_address(r) + static_cast<int64_t>(c) * col_stride);
    }

    static T load(const char* address) {
        T v;
        std::memcpy(&v, address, sizeof(T));
        return v;
    }
};

// A view of a contiguous row-major block, as a C-ordered NumPy array has.
template <class T>
MatrixView<T> row_major_view(const T* values, uint64_t rows, uint64_t cols) {
    MatrixView<T> view;
    view.data = reinterpret_cast<const char*>(values);
    view.rows = rows;
    view.cols = cols;
    view.row_stride = static_cast<int64_t>(cols * sizeof(T));
    view.col_stride = static_cast<int64_t>(sizeof(T));
    return view;
}

}  // namespace mirask
