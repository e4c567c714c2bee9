#include "forest_module/tree_shap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/support/fatal.hpp"
#include "engine/tree/row_routing.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

// Initial path entries per array (8 bytes each): enough for every chain of a
// forest of ordinary depth; deeper chains grow the arrays on first use.
constexpr uint64_t kInitialPathEntries = uint64_t{1} << 16;
constexpr uint64_t kInitialColdVisits = uint64_t{1} << 12;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? ~uint64_t{0} : sum;
}

// sum over levels i = 0 .. max_depth of (min(i, n_features) + 1), saturating:
// the most path entries a chain of that depth can hold at once.
uint64_t path_entry_bound(uint64_t max_depth, uint64_t n_features) {
    uint64_t levels = saturating_add(max_depth, 1);
    uint64_t bound = levels;
    // Levels 0 .. min(depth, n_features) contribute 0, 1, 2, ...; every later
    // level contributes n_features.
    uint64_t ramp = std::min(max_depth, n_features);
    uint64_t triangle;
    if (__builtin_mul_overflow(ramp, ramp + 1, &triangle)) return ~uint64_t{0};
    bound = saturating_add(bound, triangle / 2);
    uint64_t flat;
    if (__builtin_mul_overflow(max_depth - ramp, n_features, &flat)) return ~uint64_t{0};
    return saturating_add(bound, flat);
}

void grow_path(ShapWorkspace& workspace, uint64_t needed) {
    uint64_t size = std::max<uint64_t>(workspace.path_features.size(), 16);
    while (size < needed) size = saturating_add(size, size);
    workspace.path_features.resize(size);
    workspace.zero_fractions.resize(size);
    workspace.one_fractions.resize(size);
    workspace.pweights.resize(size);
}

// Adds one tree's contribution of a leaf of class `leaf_class` at unique
// depth d: for every feature on the path, the unwound path sum times
// (one fraction - zero fraction).
inline void shap_leaf_step(const uint64_t* features, const double* zeros, const double* ones,
                           const double* pweights, uint64_t d, uint64_t n_classes, uint64_t leaf_class,
                           double* phi) {
    if (d == 0) return;
    const double w = static_cast<double>(d + 1);
    for (uint64_t j = 1; j <= d; ++j) {
        const double one = ones[j];
        const double zero = zeros[j];
        double total = 0.0;
        if (one != 0.0) {
            double next = pweights[d];
            for (uint64_t k = d; k-- > 0;) {
                double t = (next * w) / (static_cast<double>(k + 1) * one);
                total = total + t;
                next = pweights[k] - (static_cast<double>(d - k) * (zero * t)) / w;
            }
        } else {
            for (uint64_t k = d; k-- > 0;) {
                total = total + (pweights[k] / zero) / (static_cast<double>(d - k) / w);
            }
        }
        phi[features[j] * n_classes + leaf_class] += (one - zero) * total;
    }
}

// The recursion indexes the row by split feature; checking every split once
// up front keeps that check out of the hot loop.
void check_split_features(const FlattenedForest& forest, uint64_t n_features, uint64_t n_classes) {
    for (const std::vector<ShapNode>& tree : forest.trees) {
        MIRASK_ASSERT(!tree.empty(), "flattened tree without nodes");
        for (const ShapNode& node : tree) {
            if (node.kind == kShapLeaf) {
                MIRASK_ASSERT(node.class_index < n_classes, "leaf class outside the model");
            } else {
                MIRASK_ASSERT(node.feature >= 0 && static_cast<uint64_t>(node.feature) < n_features,
                              "split feature outside the model");
            }
        }
    }
}

}  // namespace

ShapWorkspace new_shap_workspace(uint64_t max_depth, uint64_t n_features) {
    ShapWorkspace workspace;
    uint64_t entries = std::min(path_entry_bound(max_depth, n_features), kInitialPathEntries);
    workspace.path_features.assign(entries, 0);
    workspace.zero_fractions.assign(entries, 0.0);
    workspace.one_fractions.assign(entries, 0.0);
    workspace.pweights.assign(entries, 0.0);
    workspace.cold_visits.reserve(std::min(saturating_add(max_depth, 1), kInitialColdVisits));
    workspace.row_values.assign(n_features, 0.0);
    return workspace;
}

void tree_expected_value(const std::vector<ShapNode>& nodes, uint64_t node, double* totals) {
    std::vector<uint64_t> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        uint64_t position = stack.back();
        stack.pop_back();
        MIRASK_ASSERT(position < nodes.size(), "flattened node position outside its tree");
        const ShapNode& current = nodes[position];
        if (current.kind == kShapLeaf) {
            totals[current.class_index] += current.cover;
        } else {
            stack.push_back(current.right);
            stack.push_back(current.left);
        }
    }
}

void tree_shap_recurse(const std::vector<ShapNode>& nodes, uint64_t n_classes, double* phi,
                       ShapWorkspace& workspace) {
    const double* row = workspace.row_values.data();
    std::vector<ShapColdVisit>& cold_visits = workspace.cold_visits;
    cold_visits.clear();

    // The visit in progress: node, path level offsets, unique depth d and the
    // entry (zero fraction, one fraction, feature) it extends the path with.
    uint64_t node = 0;
    uint64_t parent_offset = 0;
    uint64_t offset = 0;
    uint64_t d = 0;
    double zero_fraction = 1.0;
    double one_fraction = 1.0;
    uint64_t feature = kNoShapFeature;
    bool has_parent = false;

    for (;;) {
        MIRASK_ASSERT(node < nodes.size(), "flattened node position outside its tree");
        if (offset + d + 1 > workspace.path_features.size()) grow_path(workspace, offset + d + 1);
        uint64_t* features = workspace.path_features.data() + offset;
        double* zeros = workspace.zero_fractions.data() + offset;
        double* ones = workspace.one_fractions.data() + offset;
        double* pweights = workspace.pweights.data() + offset;

        // Positions 0 .. d - 1 come from the parent's level; position d is
        // written by the extension below, so it is not copied.
        if (has_parent && d > 0) {
            std::memcpy(features, workspace.path_features.data() + parent_offset, d * sizeof(uint64_t));
            std::memcpy(zeros, workspace.zero_fractions.data() + parent_offset, d * sizeof(double));
            std::memcpy(ones, workspace.one_fractions.data() + parent_offset, d * sizeof(double));
            std::memcpy(pweights, workspace.pweights.data() + parent_offset, d * sizeof(double));
        }

        // EXTEND the path by (zero_fraction, one_fraction, feature).
        features[d] = feature;
        zeros[d] = zero_fraction;
        ones[d] = one_fraction;
        if (d == 0) {
            pweights[0] = 1.0;
        } else {
            const double depth_plus_one = static_cast<double>(d + 1);
            pweights[d] = 0.0;
            for (uint64_t k = d; k-- > 0;) {
                pweights[k + 1] =
                    (static_cast<double>(k + 1) * (pweights[k] * one_fraction)) / depth_plus_one + pweights[k + 1];
                pweights[k] = (static_cast<double>(d - k) * (pweights[k] * zero_fraction)) / depth_plus_one;
            }
        }

        const ShapNode& current = nodes[node];
        if (current.kind == kShapLeaf) {
            shap_leaf_step(features, zeros, ones, pweights, d, n_classes, current.class_index, phi);
            if (cold_visits.empty()) return;
            const ShapColdVisit& cold = cold_visits.back();
            node = cold.node;
            parent_offset = cold.parent_offset;
            offset = cold.offset;
            d = cold.unique_depth;
            zero_fraction = cold.zero_fraction;
            one_fraction = 0.0;
            feature = cold.feature;
            has_parent = true;
            cold_visits.pop_back();
            continue;
        }

        const uint64_t split_feature = static_cast<uint64_t>(current.feature);
        const double value = row[split_feature];
        const bool greater = std::isnan(value) ? current.missing_left != 0 : value > current.threshold;
        const uint64_t hot = greater ? current.left : current.right;
        const uint64_t cold = greater ? current.right : current.left;
        MIRASK_ASSERT(hot < nodes.size() && cold < nodes.size(), "flattened node position outside its tree");
        const double cover = std::max(current.cover, 1.0);
        const double hot_zero = nodes[hot].cover / cover;
        const double cold_zero = nodes[cold].cover / cover;

        // Position 0 holds the root's no-feature entry, so the search starts
        // at 1.
        uint64_t found = 0;
        for (uint64_t o = 1; o <= d; ++o) {
            if (features[o] == split_feature) {
                found = o;
                break;
            }
        }
        double incoming_zero = 1.0;
        double incoming_one = 1.0;
        uint64_t child_depth = d + 1;
        if (found != 0) {
            // UNWIND the feature's earlier entry; the children extend it
            // again with the product of the fractions.
            incoming_zero = zeros[found];
            incoming_one = ones[found];
            const double depth_plus_one = static_cast<double>(d + 1);
            if (incoming_one != 0.0) {
                double next = pweights[d];
                for (uint64_t k = d; k-- > 0;) {
                    double t = pweights[k];
                    pweights[k] = (next * depth_plus_one) / (static_cast<double>(k + 1) * incoming_one);
                    next = t - (static_cast<double>(d - k) * (pweights[k] * incoming_zero)) / depth_plus_one;
                }
            } else {
                for (uint64_t k = 0; k < d; ++k) {
                    pweights[k] = (pweights[k] * depth_plus_one) / (static_cast<double>(d - k) * incoming_zero);
                }
            }
            for (uint64_t o = found; o < d; ++o) {
                features[o] = features[o + 1];
                zeros[o] = zeros[o + 1];
                ones[o] = ones[o + 1];
            }
            child_depth = d;
        }

        const uint64_t child_offset = offset + d + 1;
        cold_visits.push_back(
            ShapColdVisit{cold, offset, child_offset, child_depth, cold_zero * incoming_zero, split_feature});
        node = hot;
        parent_offset = offset;
        offset = child_offset;
        d = child_depth;
        zero_fraction = hot_zero * incoming_zero;
        one_fraction = incoming_one;
        feature = split_feature;
        has_parent = true;
    }
}

ShapRowReader::ShapRowReader(const TrainingData& record) : record_(&record) {
    const BinEdges* edges = record.bin_edges.get();
    if (record.storage.kind == StorageKind::Binned) {
        missing_codes_.assign(record.n_features, 256);
        if (edges) {
            MIRASK_ASSERT(edges->size() == record.n_features, "bin edges do not cover the record's features");
            for (uint64_t f = 0; f < record.n_features; ++f) {
                missing_codes_[f] = static_cast<uint16_t>((*edges)[f].size() + 1);
            }
        }
    } else if (record.storage.kind == StorageKind::Csr) {
        absent_values_.assign(record.n_features, 0.0);
        if (edges) {
            MIRASK_ASSERT(edges->size() == record.n_features, "bin edges do not cover the record's features");
            for (uint64_t f = 0; f < record.n_features; ++f) {
                absent_values_[f] = static_cast<double>(bin_code((*edges)[f], 0.0));
            }
        }
    }
}

void ShapRowReader::read(uint64_t row, double* out) const {
    const TrainingData& record = *record_;
    const uint64_t n_features = record.n_features;
    const StorageKind kind = record.storage.kind;
    if (kind == StorageKind::Dense && !record.column_major && record.storage.dense->tag == DenseTag::F64) {
        std::memcpy(out, record.storage.dense->f64.data() + row * n_features, n_features * sizeof(double));
    } else if (kind == StorageKind::Binned && !record.column_major) {
        const uint8_t* codes = record.storage.codes->data() + row * n_features;
        for (uint64_t f = 0; f < n_features; ++f) {
            out[f] = codes[f] == missing_codes_[f] ? NAN : static_cast<double>(codes[f]);
        }
    } else if (kind == StorageKind::Csr) {
        const CsrMatrix& csr = *record.storage.csr;
        const BinEdges* edges = record.bin_edges.get();
        std::memcpy(out, absent_values_.data(), n_features * sizeof(double));
        for (uint64_t p = csr.indptr[row]; p < csr.indptr[row + 1]; ++p) {
            const uint64_t f = csr.indices[p];
            const double v = csr.data[p];
            // The number of edges strictly below v, as routing re-bins it;
            // NaN stays NaN.
            out[f] = (edges && !std::isnan(v)) ? static_cast<double>(bin_code((*edges)[f], v)) : v;
        }
    } else {
        // Layouts that prediction records never use.
        for (uint64_t f = 0; f < n_features; ++f) out[f] = feature_value_for_tree(record, row, f);
    }
}

FlattenedForest flatten_forest_for_shap(const std::vector<Tree>& trees) {
    FlattenedForest forest;
    forest.trees.resize(trees.size());
    for (uint64_t t = 0; t < trees.size(); ++t) {
        flatten_tree_for_shap(trees[t], trees[t].root, forest.trees[t]);
        forest.max_depth = std::max(forest.max_depth, flattened_tree_depth(forest.trees[t]));
    }
    return forest;
}

TreeShapValues tree_shap_values(const FlattenedForest& forest, const TrainingData& record, uint64_t n_features,
                                uint64_t n_classes) {
    check_split_features(forest, n_features, n_classes);
    TreeShapValues result;
    const double tree_count = static_cast<double>(forest.trees.size());

    result.base_values.assign(n_classes, 0.0);
    std::vector<double> expected(n_classes);
    for (const std::vector<ShapNode>& tree : forest.trees) {
        expected.assign(n_classes, 0.0);
        tree_expected_value(tree, 0, expected.data());
        const double root_cover = std::max(tree[0].cover, 1.0);
        for (uint64_t c = 0; c < n_classes; ++c) {
            result.base_values[c] = expected[c] / root_cover + result.base_values[c];
        }
    }
    for (double& base : result.base_values) base /= tree_count;

    uint64_t cells;
    if (__builtin_mul_overflow(n_features, n_classes, &cells)) throw std::bad_alloc();
    uint64_t total_values;
    if (__builtin_mul_overflow(record.n_rows, cells, &total_values)) throw std::bad_alloc();
    result.values.resize(total_values);

    ShapWorkspace workspace = new_shap_workspace(forest.max_depth, n_features);
    ShapRowReader reader(record);
    std::vector<double> phi(cells);
    for (uint64_t r = 0; r < record.n_rows; ++r) {
        std::fill(phi.begin(), phi.end(), 0.0);
        reader.read(r, workspace.row_values.data());
        for (const std::vector<ShapNode>& tree : forest.trees) {
            tree_shap_recurse(tree, n_classes, phi.data(), workspace);
        }
        double* out = result.values.data() + r * cells;
        for (uint64_t i = 0; i < cells; ++i) out[i] = phi[i] / tree_count;
    }
    return result;
}

std::vector<double> shap_importance_worker(const ShapImportanceTask& task) {
    const uint64_t n_features = task.n_features;
    const uint64_t n_classes = task.n_classes;
    const double tree_count = static_cast<double>(task.forest->trees.size());
    const double class_count = static_cast<double>(n_classes);
    ShapWorkspace workspace = new_shap_workspace(task.max_depth, n_features);
    ShapRowReader reader(*task.record);
    uint64_t cells;
    if (__builtin_mul_overflow(n_features, n_classes, &cells)) throw std::bad_alloc();
    std::vector<double> phi(cells);
    std::vector<double> sums(n_features, 0.0);
    for (uint64_t r = task.first_row; r < task.end_row; ++r) {
        std::fill(phi.begin(), phi.end(), 0.0);
        reader.read(r, workspace.row_values.data());
        for (const std::vector<ShapNode>& tree : task.forest->trees) {
            tree_shap_recurse(tree, n_classes, phi.data(), workspace);
        }
        for (uint64_t f = 0; f < n_features; ++f) {
            const double* entry = phi.data() + f * n_classes;
            double sum = sums[f];
            for (uint64_t c = 0; c < n_classes; ++c) sum = std::fabs(entry[c] / tree_count) / class_count + sum;
            sums[f] = sum;
        }
    }
    return sums;
}

std::vector<double> shap_importances(const FlattenedForest& forest, const TrainingData& record,
                                     uint64_t n_features, uint64_t n_classes, uint64_t n_jobs) {
    const uint64_t rows = record.n_rows;
    MIRASK_ASSERT(rows > 0, "TreeSHAP importances need at least one row");
    check_split_features(forest, n_features, n_classes);
    const uint64_t threads = platform::cap_threads(n_jobs == 0 ? 1 : n_jobs, rows);
    const uint64_t chunk = rows / threads + (rows % threads != 0 ? 1 : 0);
    const uint64_t workers = rows / chunk + (rows % chunk != 0 ? 1 : 0);

    std::vector<std::vector<double>> partial(workers);
    platform::run_scoped_threads(workers, [&](uint64_t k) {
        ShapImportanceTask task{n_features, n_classes, &forest, &record, forest.max_depth,
                                k * chunk, std::min(rows, (k + 1) * chunk)};
        partial[k] = shap_importance_worker(task);
    });

    std::vector<double> result(n_features, 0.0);
    for (const std::vector<double>& sums : partial) {
        for (uint64_t f = 0; f < n_features; ++f) result[f] = result[f] + sums[f];
    }
    double total = 0.0;
    for (double value : result) total += value;
    if (total > 0.0) {
        for (double& value : result) value /= total;
    }
    return result;
}

}  // namespace mirask
