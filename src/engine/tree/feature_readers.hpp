#pragma once
// Readers of one feature over a node's rows, one type per storage kind, so a
// search picks its reader once per call and its row loop has no branch on the
// storage kind or the layout. Each reader returns what `feature_value` returns.

#include <cmath>
#include <cstdint>

#include "engine/data/training_data.hpp"

namespace mirask {

// Readers with kDirect set hold each cell at one address (`cell`), which a
// loop can prefetch ahead of use.

// Dense values of either width and layout: the cell of `row` is
// base[row * stride] (stride 1 per feature, n_features row-major).
template <class T>
struct DenseFeatureReader {
    static constexpr bool kDirect = true;
    const T* base;
    uint64_t stride;
    const T* cell(uint64_t row) const { return base + row * stride; }
    double operator()(uint64_t row) const { return static_cast<double>(base[row * stride]); }
};

// Bin codes as numbers; the missing code reads NaN when the record has
// missing values (otherwise missing_code is out of the u8 range).
struct CodeFeatureReader {
    static constexpr bool kDirect = true;
    const uint8_t* base;
    uint64_t stride;
    uint64_t missing_code;
    const uint8_t* cell(uint64_t row) const { return base + row * stride; }
    double operator()(uint64_t row) const {
        const uint8_t code = base[row * stride];
        return code == missing_code ? NAN : static_cast<double>(code);
    }
};

struct SparseFeatureReader {
    static constexpr bool kDirect = false;
    const uint64_t* indptr;
    const uint64_t* indices;
    const double* data;
    uint64_t feature;
    double operator()(uint64_t row) const {
        uint64_t lo = indptr[row];
        uint64_t hi = indptr[row + 1];
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            const uint64_t column = indices[mid];
            if (column == feature) return data[mid];
            if (column < feature) lo = mid + 1;
            else hi = mid;
        }
        return 0.0;
    }
};

inline uint64_t feature_stride(const TrainingData& data) { return data.column_major ? 1 : data.n_features; }

inline uint64_t feature_start(const TrainingData& data, uint64_t feature) {
    return data.column_major ? feature * data.n_rows : feature;
}

// Calls visit(reader) with the reader of the record's storage kind.
template <class Visit>
decltype(auto) with_feature_reader(const TrainingData& data, uint64_t feature, Visit&& visit) {
    const uint64_t stride = feature_stride(data);
    const uint64_t start = feature_start(data, feature);
    switch (data.storage.kind) {
        case StorageKind::Dense: {
            const DenseValues& values = *data.storage.dense;
            if (values.tag == DenseTag::F64) return visit(DenseFeatureReader<double>{values.f64.data() + start, stride});
            return visit(DenseFeatureReader<float>{values.f32.data() + start, stride});
        }
        case StorageKind::Binned: {
            uint64_t missing_code = 256;
            if (data.has_missing && data.bin_edges) missing_code = (*data.bin_edges)[feature].size() + 1;
            return visit(CodeFeatureReader{data.storage.codes->data() + start, stride, missing_code});
        }
        case StorageKind::Csr:
        default: {
            const CsrMatrix& csr = *data.storage.csr;
            return visit(SparseFeatureReader{csr.indptr.data(), csr.indices.data(), csr.data.data(), feature});
        }
    }
}

}  // namespace mirask
