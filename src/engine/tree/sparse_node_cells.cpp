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
// Cells of one node that it may hand down to its children. The lists handed
// down and waiting are disjoint parts of the topmost node that handed down,
// so with the children's lists being made, a worker holds at most twice this
// many cells and runs at once.
constexpr uint64_t kMaxHandedCells = uint64_t{1} << 17;

inline bool row_marked(const uint64_t* bits, uint64_t row) { return (bits[row >> 6] >> (row & 63)) & 1u; }

// Walks the node's CSR rows in entry order: marks the features they store
// and buckets their cells by feature.
void bucket_node_cells(const TrainingData& data, RowSpan rows, SparseNodeScratch& scratch) {
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    const double* values = csr.data.data();
    SparseNodeScratch::FeatureBucket* buckets = scratch.feature_buckets.data();
    std::vector<SparseFeatureRun>& runs = scratch.runs;
    const uint32_t stamp = scratch.stamp;
    const uint64_t n = rows.size();
    runs.clear();
    uint64_t cells = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0 && rows[i] == rows[i - 1]) continue;
        for (uint64_t p = indptr[rows[i]]; p < indptr[rows[i] + 1]; ++p) {
            const uint64_t f = indices[p];
            SparseNodeScratch::FeatureBucket& bucket = buckets[f];
            if (bucket.mark != stamp) {
                bucket.mark = stamp;
                bucket.count = 0;
                runs.push_back(SparseFeatureRun{static_cast<uint32_t>(f), 0, 0});
                scratch.stored_bits[f >> 6] |= uint64_t{1} << (f & 63);
            }
            bucket.count += 1;
            cells += 1;
        }
    }
    uint32_t position = 0;
    for (SparseFeatureRun& run : runs) {
        SparseNodeScratch::FeatureBucket& bucket = buckets[run.feature];
        run.start = bucket.start = position;
        run.count = bucket.count;
        position += bucket.count;
        bucket.count = 0;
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
    for (const SparseFeatureRun& run : scratch.runs) scratch.stored_bits[run.feature >> 6] = 0;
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
    scratch.kept_rows = nullptr;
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

bool adopt_inherited_cells(InheritedNodeCells&& inherited, RowSpan rows, SparseNodeScratch& scratch) {
    if (!sparse_node_ready(scratch, rows) || scratch.features_marked || inherited.n_entries != rows.size()) {
        return false;
    }
    for (const SparseFeatureRun& run : inherited.runs) {
        scratch.feature_buckets[run.feature] = SparseNodeScratch::FeatureBucket{scratch.stamp, run.start, run.count};
        scratch.stored_bits[run.feature >> 6] |= uint64_t{1} << (run.feature & 63);
    }
    scratch.runs.swap(inherited.runs);
    scratch.bucketed.swap(inherited.cells);
    // The scratch's former lists go with the record, not kept twice.
    std::vector<SparseNodeCell>().swap(inherited.cells);
    std::vector<SparseFeatureRun>().swap(inherited.runs);
    scratch.features_marked = true;
    return true;
}

void keep_walked_cells(RowSpan rows, SparseNodeScratch& scratch) {
    if (!scratch.features_marked || !sparse_node_ready(scratch, rows)) return;
    scratch.kept_rows = rows.data();
    scratch.kept_entries = rows.size();
}

bool hand_down_sparse_cells(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                            bool missing_left, bool to_left, bool to_right, SparseNodeScratch& scratch,
                            InheritedNodeCells& left, InheritedNodeCells& right) {
    if (scratch.kept_rows != rows.data() || scratch.kept_entries != rows.size() || data.bin_edges) return false;
    scratch.kept_rows = nullptr;
    if (!to_left && !to_right) return false;
    uint64_t total_cells = 0;
    for (const SparseFeatureRun& run : scratch.runs) total_cells += run.count;
    if (total_cells > kMaxHandedCells) return false;
    const uint64_t n = rows.size();
    // Each entry's side as the routing decides it: +0.0 unless the split
    // feature's cells say otherwise (1 = left).
    auto side_of = [&](double v) -> uint8_t {
        if (data.has_missing && std::isnan(v)) return missing_left ? 1 : 0;
        return pivot < v ? 1 : 0;
    };
    std::vector<uint8_t>& sides = scratch.entry_sides;
    sides.assign(n, side_of(0.0));
    const SparseNodeScratch::FeatureBucket& split_bucket = scratch.feature_buckets[feature];
    if (split_bucket.mark == scratch.stamp) {
        for (uint32_t c = 0; c < split_bucket.count; ++c) {
            const SparseNodeCell& cell = scratch.bucketed[split_bucket.start + c];
            std::fill_n(sides.begin() + cell.first, cell.count, side_of(cell.value));
        }
    }
    std::vector<uint32_t>& child_entries = scratch.child_entries;
    child_entries.resize(n);
    uint32_t sizes[2] = {0, 0};
    for (uint64_t i = 0; i < n; ++i) {
        child_entries[i] = sizes[sides[i]];
        sizes[sides[i]] += 1;
    }
    // The node's cells lie in `bucketed` feature after feature from its
    // start, however they were bucketed.
    const SparseNodeCell* cells = scratch.bucketed.data();
    uint64_t left_cells = 0;
    for (uint64_t c = 0; c < total_cells; ++c) left_cells += sides[cells[c].first];
    // Every cell is written to both lists and kept by the one of its side
    // (its side is unpredictable): one spare cell each, and a child that is
    // not handed cells writes to one cell over and over.
    InheritedNodeCells* children[2] = {&right, &left};
    const uint32_t wanted[2] = {to_right ? 1u : 0u, to_left ? 1u : 0u};
    const uint64_t counts[2] = {total_cells - left_cells, left_cells};
    for (int s = 0; s < 2; ++s) {
        children[s]->runs.clear();
        children[s]->cells.resize(wanted[s] ? counts[s] + 1 : 1);
        children[s]->n_entries = sizes[s];
    }
    SparseNodeCell* out_right = right.cells.data();
    SparseNodeCell* out_left = left.cells.data();
    // Counts in registers: the cell stores' positions depend on them.
    uint32_t filled_right = 0;
    uint32_t filled_left = 0;
    const uint32_t keep_right = wanted[0];
    const uint32_t keep_left = wanted[1];
    const uint8_t* side_of_entry = sides.data();
    const uint32_t* entry_in_child = child_entries.data();
    for (const SparseFeatureRun& run : scratch.runs) {
        const uint32_t f = run.feature;
        const uint32_t right_begun = filled_right;
        const uint32_t left_begun = filled_left;
        const SparseNodeCell* run_cells = cells + run.start;
        for (uint32_t c = 0; c < run.count; ++c) {
            const SparseNodeCell cell = run_cells[c];
            const uint32_t side = side_of_entry[cell.first];
            const SparseNodeCell moved{cell.value, entry_in_child[cell.first], cell.count};
            out_right[filled_right] = moved;
            out_left[filled_left] = moved;
            filled_right += (side ^ 1u) & keep_right;
            filled_left += side & keep_left;
        }
        if (filled_right > right_begun) right.runs.push_back(SparseFeatureRun{f, right_begun, filled_right - right_begun});
        if (filled_left > left_begun) left.runs.push_back(SparseFeatureRun{f, left_begun, filled_left - left_begun});
    }
    for (int s = 0; s < 2; ++s) {
        if (wanted[s]) {
            children[s]->cells.pop_back();
        } else {
            std::vector<SparseNodeCell>().swap(children[s]->cells);
            children[s]->n_entries = UINT64_MAX;
        }
    }
    return true;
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
