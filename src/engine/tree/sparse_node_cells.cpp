#include "engine/tree/sparse_node_cells.hpp"

#include <algorithm>
#include <cmath>

#include "engine/data/sparse_columns.hpp"
#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

// Below 2^53 every whole number is a double and so is every sum of them.
constexpr double kExactWholeSums = 9007199254740992.0;

// A column scan costs about one bit test per stored cell of the column; a
// row search costs a binary search in each node row's CSR row, several
// dependent loads per row. Scan when the column holds at most this many
// cells per node entry.
constexpr uint64_t kScanCellsPerEntry = 8;
// What a search costs beside its cells, in the same units: the feature's
// column start and the search's own steps.
constexpr uint64_t kSearchCostPerFeature = 16;
// Cells of one node's rows that may be bucketed (16 bytes each per worker).
constexpr uint64_t kMaxBucketedCells = uint64_t{1} << 20;

inline bool row_marked(const uint64_t* bits, uint64_t row) { return (bits[row >> 6] >> (row & 63)) & 1u; }

// Walks the node's CSR rows in entry order: marks the features they store
// and buckets their cells by feature.
void bucket_node_cells(const TrainingData& data, RowSpan rows, SparseNodeScratch& scratch) {
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    const double* values = csr.data.data();
    SparseNodeScratch::FeatureBucket* buckets = scratch.feature_buckets.data();
    std::vector<uint32_t>& touched = scratch.touched_features;
    const uint32_t stamp = scratch.stamp;
    const uint64_t n = rows.size();
    touched.clear();
    uint64_t cells = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0 && rows[i] == rows[i - 1]) continue;
        for (uint64_t p = indptr[rows[i]]; p < indptr[rows[i] + 1]; ++p) {
            const uint64_t f = indices[p];
            SparseNodeScratch::FeatureBucket& bucket = buckets[f];
            if (bucket.mark != stamp) {
                bucket.mark = stamp;
                bucket.count = 0;
                touched.push_back(static_cast<uint32_t>(f));
                scratch.stored_bits[f >> 6] |= uint64_t{1} << (f & 63);
            }
            bucket.count += 1;
            cells += 1;
        }
    }
    uint32_t position = 0;
    for (const uint32_t f : touched) {
        buckets[f].start = position;
        position += buckets[f].count;
        buckets[f].count = 0;
    }
    if (scratch.bucketed.size() < cells) scratch.bucketed.resize(cells);
    SparseNodeCell* bucketed = scratch.bucketed.data();
    uint64_t i = 0;
    while (i < n) {
        const uint64_t row = rows[i];
        uint64_t count = 1;
        while (i + count < n && rows[i + count] == row) ++count;
        for (uint64_t p = indptr[row]; p < indptr[row + 1]; ++p) {
            SparseNodeScratch::FeatureBucket& bucket = buckets[indices[p]];
            bucketed[bucket.start + bucket.count++] =
                SparseNodeCell{values[p], static_cast<uint32_t>(i), static_cast<uint32_t>(count)};
        }
        i += count;
    }
    scratch.features_marked = true;
}

void gather_cells(const TrainingData& data, RowSpan rows, uint64_t feature, SparseNodeScratch& scratch) {
    const SparseColumns& columns = *data.storage.csc;
    const uint64_t n = rows.size();
    const uint64_t* list = rows.data();
    const uint64_t begin = columns.starts[feature];
    const uint64_t end = columns.starts[feature + 1];
    std::vector<SparseNodeCell>& cells = scratch.cells;
    auto entries_of = [&](uint64_t first) {
        uint64_t last = first + 1;
        while (last < n && list[last] == list[first]) ++last;
        return last - first;
    };
    if (end - begin <= n * kScanCellsPerEntry) {
        // Column rows ascend, so the marked ones come in entry order. The
        // marked cells of each chunk are listed first without a branch
        // (whether a row is the node's is unpredictable), then placed.
        const uint64_t* bits = scratch.row_bits.data();
        const uint64_t* row_entries = scratch.row_entries.data();
        const uint32_t* column_rows = columns.rows.data();
        const double* column_values = columns.values.data();
        constexpr uint64_t kChunk = 256;
        uint32_t hits[kChunk];
        for (uint64_t chunk = begin; chunk < end; chunk += kChunk) {
            const uint64_t chunk_end = std::min(end, chunk + kChunk);
            uint64_t n_hits = 0;
            for (uint64_t p = chunk; p < chunk_end; ++p) {
                hits[n_hits] = static_cast<uint32_t>(p - chunk);
                n_hits += row_marked(bits, column_rows[p]) ? 1 : 0;
            }
            for (uint64_t h = 0; h < n_hits; ++h) {
                const uint64_t p = chunk + hits[h];
                const uint64_t entries = row_entries[column_rows[p]];
                cells.push_back(SparseNodeCell{column_values[p], static_cast<uint32_t>(entries),
                                               static_cast<uint32_t>(entries >> 32)});
            }
        }
        return;
    }
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    const double* values = csr.data.data();
    uint64_t i = 0;
    while (i < n) {
        const uint64_t row = list[i];
        const uint64_t count = entries_of(i);
        const uint64_t* row_begin = indices + indptr[row];
        const uint64_t* row_end = indices + indptr[row + 1];
        const uint64_t* found = std::lower_bound(row_begin, row_end, feature);
        if (found != row_end && *found == feature) {
            cells.push_back(SparseNodeCell{values[found - indices], static_cast<uint32_t>(i),
                                           static_cast<uint32_t>(count)});
        }
        i += count;
    }
}

// Clears the stored-feature bits of the node that bucketed its cells.
void clear_stored_bits(SparseNodeScratch& scratch) {
    if (!scratch.features_marked) return;
    for (const uint32_t f : scratch.touched_features) scratch.stored_bits[f >> 6] = 0;
    scratch.features_marked = false;
}

}  // namespace

bool searches_sparse_columns(const TrainingData& data) {
    return data.storage.kind == StorageKind::Csr && data.storage.csc != nullptr &&
           (data.extra_trees || !data.max_bins.has_value());
}

void begin_sparse_node(const TrainingData& data, RowSpan rows, const NodeStats& stats, SparseNodeScratch& scratch) {
    if (scratch.rows != nullptr) {
        // A node whose feature loop was left without end_sparse_node.
        std::fill(scratch.row_bits.begin(), scratch.row_bits.end(), 0);
        clear_stored_bits(scratch);
        scratch.rows = nullptr;
    }
    scratch.ready = false;
    const uint64_t n = rows.size();
    if (!searches_sparse_columns(data) || n == 0 || n > UINT32_MAX || stats.row_classes.size() != n) return;
    const uint64_t words = data.n_rows / 64 + 1;
    if (scratch.row_bits.size() < words) scratch.row_bits.resize(words, 0);
    if (scratch.row_entries.size() < data.n_rows) scratch.row_entries.resize(data.n_rows);
    if (scratch.feature_buckets.size() < data.n_features) scratch.feature_buckets.resize(data.n_features);
    if (scratch.stored_bits.size() < data.n_features / 64 + 1) scratch.stored_bits.resize(data.n_features / 64 + 1, 0);
    scratch.stamp += 1;
    if (scratch.stamp == 0) {
        for (SparseNodeScratch::FeatureBucket& bucket : scratch.feature_buckets) bucket.mark = 0;
        scratch.stamp = 1;
    }
    uint64_t* bits = scratch.row_bits.data();
    uint64_t* row_entries = scratch.row_entries.data();
    const double* weights = data.sample_weight->data();
    const uint64_t* indptr = data.storage.csr->indptr.data();
    bool ascending = true;
    bool whole = true;
    uint64_t previous = rows[0];
    uint64_t stored = indptr[previous + 1] - indptr[previous];
    constexpr uint64_t kOneEntry = uint64_t{1} << 32;
    row_entries[previous] = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t row = rows[i];
        const double w = weights[row];
        whole &= w == std::floor(w);
        ascending &= row >= previous;
        bits[row >> 6] |= uint64_t{1} << (row & 63);
        if (row != previous) {
            stored += indptr[row + 1] - indptr[row];
            row_entries[row] = i;
        }
        row_entries[row] += kOneEntry;
        previous = row;
    }
    scratch.rows = rows.data();
    scratch.n_entries = n;
    scratch.ready = ascending;
    scratch.whole_weights = whole && stats.node_weight < kExactWholeSums;
    scratch.features_marked = false;
    scratch.search_cost = 0;
    // Two passes over the cells; nodes of more cells than the bucket
    // positions hold are never walked.
    scratch.walk_cost = stored <= kMaxBucketedCells ? 2 * stored : UINT64_MAX;
}

void end_sparse_node(SparseNodeScratch& scratch) {
    if (scratch.rows == nullptr) return;
    // Only the node's rows have bits set, so their whole words clear.
    uint64_t* bits = scratch.row_bits.data();
    for (uint64_t i = 0; i < scratch.n_entries; ++i) bits[scratch.rows[i] >> 6] = 0;
    clear_stored_bits(scratch);
    scratch.rows = nullptr;
    scratch.ready = false;
}

bool walk_sparse_node(const TrainingData& data, RowSpan rows, SparseNodeScratch& scratch) {
    if (!sparse_node_ready(scratch, rows)) return false;
    if (!scratch.features_marked && scratch.walk_cost != UINT64_MAX) bucket_node_cells(data, rows, scratch);
    return scratch.features_marked;
}

std::span<const SparseNodeCell> gather_sparse_cells(const TrainingData& data, RowSpan rows, uint64_t feature,
                                                    SparseNodeScratch& scratch) {
    MIRASK_ASSERT(sparse_node_ready(scratch, rows), "sparse cells gathered for a node that was not prepared");
    if (scratch.features_marked) {
        const SparseNodeScratch::FeatureBucket& bucket = scratch.feature_buckets[feature];
        if (bucket.mark != scratch.stamp) return {};
        return {scratch.bucketed.data() + bucket.start, bucket.count};
    }
    scratch.cells.clear();
    gather_cells(data, rows, feature, scratch);
    // Work spent on the feature, against the walk that would serve every
    // later search of the node.
    const SparseColumns& columns = *data.storage.csc;
    const uint64_t n_cells = columns.starts[feature + 1] - columns.starts[feature];
    scratch.search_cost += std::min(n_cells, rows.size() * kScanCellsPerEntry) + kSearchCostPerFeature;
    if (scratch.search_cost >= scratch.walk_cost) bucket_node_cells(data, rows, scratch);
    return scratch.cells;
}

}  // namespace mirask
