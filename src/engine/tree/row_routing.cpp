#include "engine/tree/row_routing.hpp"

#include <cmath>
#include <utility>

#include "engine/forest/profile_counters.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/headroom_growth.hpp"
#include "engine/tree/feature_readers.hpp"
#include "engine/tree/sparse_routing.hpp"
#include "engine/tree/sparse_row_scatter.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

// A sparse cell re-binned by its feature's edges: NaN stays NaN, a feature
// without edges reads 0.0, anything else the number of edges strictly below.
struct SparseBinnedReader {
    static constexpr bool kDirect = false;
    SparseFeatureReader cells;
    const double* edges;
    uint64_t n_edges;
    double operator()(uint64_t row) const { return sparse_value_in_tree_space(edges, n_edges, cells(row)); }
};

// Calls visit(reader) with the reader of the trees' threshold space for the
// record's storage kind; every missing value reads NaN.
template <class Visit>
void with_tree_reader(const TrainingData& data, uint64_t feature, Visit&& visit) {
    MIRASK_ASSERT(feature < data.n_features, "index out of range: split feature beyond the record");
    const uint64_t stride = feature_stride(data);
    const uint64_t start = feature_start(data, feature);
    switch (data.storage.kind) {
        case StorageKind::Dense: {
            const DenseValues& values = *data.storage.dense;
            if (values.tag == DenseTag::F64) visit(DenseFeatureReader<double>{values.f64.data() + start, stride});
            else visit(DenseFeatureReader<float>{values.f32.data() + start, stride});
            return;
        }
        case StorageKind::Binned: {
            uint64_t missing_code = 256;
            if (data.bin_edges) {
                MIRASK_ASSERT(feature < data.bin_edges->size(), "index out of range: feature beyond bin edges");
                missing_code = (*data.bin_edges)[feature].size() + 1;
            }
            visit(CodeFeatureReader{data.storage.codes->data() + start, stride, missing_code});
            return;
        }
        case StorageKind::Csr: {
            const CsrMatrix& csr = *data.storage.csr;
            const SparseFeatureReader cells{csr.indptr.data(), csr.indices.data(), csr.data.data(), feature};
            if (!data.bin_edges) {
                visit(cells);
                return;
            }
            MIRASK_ASSERT(feature < data.bin_edges->size(), "index out of range: feature beyond bin edges");
            const std::vector<double>& edges = (*data.bin_edges)[feature];
            visit(SparseBinnedReader{cells, edges.data(), edges.size()});
            return;
        }
    }
}

// One spare mask per pool thread, owned by the pool: a plan takes it and its
// consumer gives it back, so steady-state routing allocates no mask. Outside a
// pool every plan allocates its own.
std::vector<uint8_t> take_mask(uint64_t n) {
    std::vector<uint8_t> mask;
    if (std::vector<uint8_t>* spare = platform::worker_byte_buffer()) mask = std::exchange(*spare, {});
    resize_with_headroom(mask, n);
    return mask;
}

void give_back_mask(std::vector<uint8_t>&& mask) {
    std::vector<uint8_t>* spare = platform::worker_byte_buffer();
    if (spare != nullptr && mask.capacity() > spare->capacity()) *spare = std::move(mask);
}

// Rows ahead whose cells are prefetched: row lists are in no particular
// order, so the reads would otherwise miss the cache one after the other.
constexpr size_t kPrefetchDistance = 16;

template <bool HasMissing, class Reader>
void fill_mask(Reader read, RowSpan rows, double pivot, bool missing_left, uint8_t* mask) {
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Reader::kDirect) {
            if (i + kPrefetchDistance < n) __builtin_prefetch(read.cell(rows[i + kPrefetchDistance]));
        }
        const double v = read(rows[i]);
        bool left = pivot < v;
        if constexpr (HasMissing) left = std::isnan(v) ? missing_left : left;
        mask[i] = left ? 1 : 0;
    }
}

void fill_routing_mask(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot, bool missing_left,
                       bool has_missing, uint8_t* mask) {
    if (fill_sparse_routing_mask(data, rows, feature, pivot, missing_left, has_missing, mask)) return;
    with_tree_reader(data, feature, [&](auto reader) {
        if (has_missing) fill_mask<true>(reader, rows, pivot, missing_left, mask);
        else fill_mask<false>(reader, rows, pivot, missing_left, mask);
    });
}

// Stable two-way scatter by the mask; the outputs are sized first so the
// loop writes without a branch on the decision.
void scatter_by_mask(RowSpan rows, const uint8_t* mask, std::vector<uint64_t>& left_rows,
                     std::vector<uint64_t>& right_rows) {
    const size_t n = rows.size();
    size_t n_left = 0;
    for (size_t i = 0; i < n; ++i) n_left += mask[i];
    left_rows.clear();
    right_rows.clear();
    left_rows.resize(n_left);
    right_rows.resize(n - n_left);
    uint64_t* left = left_rows.data();
    uint64_t* right = right_rows.data();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t row = rows[i];
        const bool goes_left = mask[i] != 0;
        uint64_t* out = goes_left ? left : right;
        *out = row;
        left += goes_left ? 1 : 0;
        right += goes_left ? 0 : 1;
    }
}

void record_partition_time(const PartitionPlan& plan) {
    if (plan.started_at.has_value() && plan.partition_counter != nullptr) {
        profile_add(*plan.partition_counter, platform::elapsed_ns(*plan.started_at));
    }
}

}  // namespace

double feature_value_for_tree(const TrainingData& data, uint64_t row, uint64_t feature) {
    double value = 0.0;
    with_tree_reader(data, feature, [&](auto reader) { value = reader(row); });
    return value;
}

bool goes_left_single(const TrainingData& data, uint64_t row, uint64_t feature, double pivot, bool missing_left) {
    const double v = feature_value_for_tree(data, row, feature);
    if (data.has_missing && std::isnan(v)) return missing_left;
    return pivot < v;
}

PartitionPlan goes_left_mask(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                             bool missing_left) {
    PartitionPlan plan;
    if (data.profile_counters) {
        plan.started_at = platform::monotonic_now();
        plan.partition_counter = &data.profile_counters->partition_ns;
    }
    plan.data = &data;
    plan.rows = rows;
    plan.feature = feature;
    plan.pivot = pivot;
    if (data.labels && !data.has_missing) {
        plan.direct = true;
        return plan;
    }
    if (rows.empty()) return plan;
    plan.mask = take_mask(rows.size());
    fill_routing_mask(data, rows, feature, pivot, missing_left, data.has_missing, plan.mask.data());
    return plan;
}

void materialize_mask(PartitionPlan& plan) {
    if (!plan.direct) return;
    plan.direct = false;
    if (plan.rows.empty()) return;
    plan.mask = take_mask(plan.rows.size());
    fill_routing_mask(*plan.data, plan.rows, plan.feature, plan.pivot, false, false, plan.mask.data());
}

void finish_partition(PartitionPlan&& plan) {
    give_back_mask(std::move(plan.mask));
    record_partition_time(plan);
}

void partition_rows(RowSpan rows, PartitionPlan&& plan, std::vector<uint64_t>& left_rows,
                    std::vector<uint64_t>& right_rows) {
    if (plan.direct) {
        // Decisions read each value once, then the scatter places the rows.
        plan.rows = rows;
        materialize_mask(plan);
    }
    MIRASK_ASSERT(plan.mask.size() == rows.size(), "partition mask does not match its row list");
    scatter_by_mask(rows, plan.mask.data(), left_rows, right_rows);
    finish_partition(std::move(plan));
}

}  // namespace mirask
