#pragma once
// A read-only view of an N-dimensional array: a base pointer, the shape and
// the byte strides of each dimension. No Python in here, so engine code and
// worker threads can read the view directly.
//
// Strides may be negative, zero or not a multiple of the element size, and
// the data may be unaligned: every element is read with memcpy, which the
// compiler turns into a plain load where the target allows one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mirask::numpy {

template <class T, size_t N>
struct StridedView {
    static_assert(N == 1 || N == 2, "views are one- or two-dimensional");

    const char* data = nullptr;  // the element at index (0, ..., 0)
    std::array<uint64_t, N> shape{};
    std::array<int64_t, N> strides{};  // in bytes

    uint64_t size() const {
        uint64_t count = 1;
        for (uint64_t extent : shape) count *= extent;
        return count;
    }

    T operator[](uint64_t i) const
        requires(N == 1)
    {
        return load(data + static_cast<ptrdiff_t>(i) * strides[0]);
    }

    T operator()(uint64_t row, uint64_t column) const
        requires(N == 2)
    {
        return load(data + static_cast<ptrdiff_t>(row) * strides[0] +
                    static_cast<ptrdiff_t>(column) * strides[1]);
    }

    // Whether the elements lie back to back in logical (row-major) order.
    bool is_contiguous() const {
        int64_t expected = static_cast<int64_t>(sizeof(T));
        for (size_t d = N; d-- > 0;) {
            if (shape[d] != 1 && strides[d] != expected) return false;
            expected *= static_cast<int64_t>(shape[d]);
        }
        return true;
    }

    // The same elements without the repeats of broadcast dimensions: every
    // dimension of stride 0 keeps one index (none when it is empty). A scan
    // that asks whether some element has a property may run over this view;
    // its cost then follows the memory behind the array, not the shape the
    // array claims.
    StridedView without_repeats() const {
        StridedView distinct = *this;
        for (size_t d = 0; d < N; ++d) {
            if (strides[d] == 0 && shape[d] > 1) distinct.shape[d] = 1;
        }
        return distinct;
    }

    // All elements in logical row-major order.
    std::vector<T> to_vector() const {
        std::vector<T> values(size());
        if (values.empty()) return values;
        if (is_contiguous()) {
            std::memcpy(values.data(), data, values.size() * sizeof(T));
            return values;
        }
        if constexpr (N == 1) {
            for (uint64_t i = 0; i < shape[0]; ++i) values[i] = (*this)[i];
        } else {
            T* out = values.data();
            for (uint64_t r = 0; r < shape[0]; ++r) {
                for (uint64_t c = 0; c < shape[1]; ++c) *out++ = (*this)(r, c);
            }
        }
        return values;
    }

    static T load(const char* address) {
        T value;
        std::memcpy(&value, address, sizeof(T));
        return value;
    }
};

}  // namespace mirask::numpy
