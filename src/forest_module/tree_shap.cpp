/*
 * Computes path-dependent TreeSHAP values of the forest's averaged hard votes, where each tree's
 * leaf holds a one-hot vote for its class. flatten_forest_for_shap turns each tree into preorder
 * ShapNodes and a walk form whose nodes carry their children's cover ratios. ShapRowReader copies
 * a row into the workspace in the value space the splits compare against. tree_shap_recurse walks
 * one tree per call, extending and unwinding path weights in the workspace, and shap_leaf_step
 * adds each leaf's share to phi. tree_shap_values keeps every row's values; shap_importances
 * reduces them on worker threads to normalized mean absolute values per feature.
 */
#include "forest_module/tree_shap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <emmintrin.h>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/memory_budget.hpp"
#include "engine/tree/row_routing.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

// Initial path entries (32 bytes each): enough for every chain of a forest
// of ordinary depth; deeper chains grow the array on first use.
constexpr uint64_t kInitialPathEntries = uint64_t{1} << 16;
// Caps the initial reserve of the cold-visit stack; deeper trees grow it through push_back.
constexpr uint64_t kInitialColdVisits = uint64_t{1} << 12;

// Returns all ones on overflow, so the size bounds clamp instead of wrapping.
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
    // With max_depth 3 and 2 features: levels is 4, ramp is 2, triangle is 6 halved to 3, and flat
    // is (3 - 2) * 2 = 2. The bound is 4 + 3 + 2 = 9, the same as 1 + 2 + 3 + 3 summed over the
    // four levels.
    uint64_t triangle;
    if (__builtin_mul_overflow(ramp, ramp + 1, &triangle)) return ~uint64_t{0};
    bound = saturating_add(bound, triangle / 2);
    uint64_t flat;
    if (__builtin_mul_overflow(max_depth - ramp, n_features, &flat)) return ~uint64_t{0};
    return saturating_add(bound, flat);
}

void grow_path(ShapWorkspace& workspace, uint64_t needed) {
    // Doubles from at least 16 entries until `needed` fits. resize keeps the entries already
    // written, so the parent's level survives, but pointers into the old array do not; that is why
    // the recursion takes `level` only after this call.
    uint64_t size = std::max<uint64_t>(workspace.path.size(), 16);
    while (size < needed) size = saturating_add(size, size);
    workspace.path.resize(size);
}

// The leaf step: for every path entry j = 1 .. d of a leaf at unique depth
// d, the unwound path sum times (one fraction - zero fraction) is added to
// the phi entry of the entry's feature and the leaf's class.
//
// Each entry's sum is its own chain of dependent divisions. The entries are
// independent (distinct features), so the chains advance together, one k
// step for all entries at a time, two entries per SSE2 vector: every lane
// performs exactly the scalar operations of its own sum. Entries with a
// non-zero one fraction (NaN included) take the first lanes, the others the
// lanes after them; each group is padded to an even count with harmless
// lanes whose results are dropped.
inline void shap_leaf_step(const ShapPathEntry* path, uint64_t d, uint64_t n_classes, uint64_t leaf_class,
                           double* phi, ShapWorkspace& workspace) {
    const double* counts = workspace.counts.data();
    double* __restrict next = workspace.leaf_next.data();
    double* __restrict total = workspace.leaf_total.data();
    double* __restrict one = workspace.leaf_one.data();
    double* __restrict zero = workspace.leaf_zero.data();
    uint64_t* __restrict feature = workspace.leaf_feature.data();

    // Lane layout example, d = 3 with two non-zero one fractions: the ones take lanes 0 and 1,
    // first_zero_lane is 2, the zero entry takes lane 2, zeros_end is 3 and lane 3 is padding, so
    // lanes is 4. With a single one entry, lane 1 would be padding too.
    uint64_t ones_count = 0;
    for (uint64_t j = 1; j <= d; ++j) ones_count += path[j].one_fraction != 0.0 ? 1 : 0;
    const uint64_t first_zero_lane = (ones_count + 1) & ~uint64_t{1};
    const uint64_t zeros_end = first_zero_lane + (d - ones_count);
    const uint64_t lanes = (zeros_end + 1) & ~uint64_t{1};
    uint64_t front = 0;
    uint64_t back = first_zero_lane;
    for (uint64_t j = 1; j <= d; ++j) {
        const ShapPathEntry& entry = path[j];
        const uint64_t lane = entry.one_fraction != 0.0 ? front++ : back++;
        one[lane] = entry.one_fraction;
        zero[lane] = entry.zero_fraction;
        feature[lane] = entry.feature;
    }
    // Padding lanes get 1.0 in the fraction their group divides by, so their sums stay finite. The
    // final loops stop at front and zeros_end and never read them.
    if (front < first_zero_lane) {
        one[front] = 1.0;
        zero[front] = 0.0;
    }
    if (back < lanes) {
        one[back] = 0.0;
        zero[back] = 1.0;
    }

    // counts[i] equals i, so w is d + 1.
    const double w = counts[d + 1];
    const __m128d w_vector = _mm_set1_pd(w);
    const __m128d top = _mm_set1_pd(path[d].pweight);
    const __m128d zeros = _mm_setzero_pd();
    // Every lane's sum starts at 0, and its running term starts at the top entry's weight.
    for (uint64_t lane = 0; lane < lanes; lane += 2) {
        _mm_storeu_pd(total + lane, zeros);
        _mm_storeu_pd(next + lane, top);
    }
    // k runs from d - 1 down to 0. A one lane adds t = next * (d + 1) / ((k + 1) * one) and
    // carries next = pweight[k] - (d - k) * zero * t / (d + 1) into the next step. A zero lane
    // carries nothing and adds pweight[k] / zero / ((d - k) / (d + 1)).
    for (uint64_t k = d; k-- > 0;) {
        const double d_minus_k = counts[d - k];
        const __m128d k_plus_one = _mm_set1_pd(counts[k + 1]);
        const __m128d d_minus_k_vector = _mm_set1_pd(d_minus_k);
        const __m128d pweight = _mm_set1_pd(path[k].pweight);
        for (uint64_t a = 0; a < first_zero_lane; a += 2) {
            const __m128d t = _mm_div_pd(_mm_mul_pd(_mm_loadu_pd(next + a), w_vector),
                                         _mm_mul_pd(k_plus_one, _mm_loadu_pd(one + a)));
            _mm_storeu_pd(total + a, _mm_add_pd(_mm_loadu_pd(total + a), t));
            const __m128d drop =
                _mm_div_pd(_mm_mul_pd(d_minus_k_vector, _mm_mul_pd(_mm_loadu_pd(zero + a), t)), w_vector);
            _mm_storeu_pd(next + a, _mm_sub_pd(pweight, drop));
        }
        const __m128d share = _mm_set1_pd(d_minus_k / w);
        for (uint64_t b = first_zero_lane; b < lanes; b += 2) {
            const __m128d term = _mm_div_pd(_mm_div_pd(pweight, _mm_loadu_pd(zero + b)), share);
            _mm_storeu_pd(total + b, _mm_add_pd(_mm_loadu_pd(total + b), term));
        }
    }
    // phi is laid out feature-major, with n_classes values per feature, so the leaf's class column
    // is phi_class[f * n_classes]. Only the real lanes of each group contribute.
    double* phi_class = phi + leaf_class;
    for (uint64_t j = 0; j < front; ++j) phi_class[feature[j] * n_classes] += (one[j] - zero[j]) * total[j];
    for (uint64_t j = first_zero_lane; j < zeros_end; ++j) {
        phi_class[feature[j] * n_classes] += (one[j] - zero[j]) * total[j];
    }
}

// The recursion indexes the row by split feature; checking every split once
// up front keeps that check out of the hot loop.
void check_split_features(const FlattenedForest& forest, uint64_t n_features, uint64_t n_classes) {
    // Empty trees are refused as well, because the base values read each tree's node 0.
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
    // The path starts at the bound for the deepest tree, capped at kInitialPathEntries; grow_path
    // covers deeper chains.
    workspace.path.resize(std::min(path_entry_bound(max_depth, n_features), kInitialPathEntries));
    workspace.cold_visits.reserve(std::min(saturating_add(max_depth, 1), kInitialColdVisits));
    workspace.row_values.assign(n_features, 0.0);
    // Unique depths stay at or below min(max_depth, n_features).
    const uint64_t unique_depth = std::min(max_depth, n_features);
    // counts holds 0 .. unique_depth + 1 as doubles; the largest, d + 1, is the w of the deepest
    // leaf step. The walk reads these constants instead of converting integers.
    workspace.counts.resize(unique_depth + 2);
    for (uint64_t i = 0; i < workspace.counts.size(); ++i) workspace.counts[i] = static_cast<double>(i);
    // Two groups of lanes, each padded to an even count.
    workspace.leaf_next.assign(unique_depth + 2, 0.0);
    workspace.leaf_total.assign(unique_depth + 2, 0.0);
    workspace.leaf_one.assign(unique_depth + 2, 0.0);
    workspace.leaf_zero.assign(unique_depth + 2, 0.0);
    workspace.leaf_feature.assign(unique_depth + 2, 0);
    return workspace;
}

std::vector<ShapWalkNode> shap_walk_nodes(const std::vector<ShapNode>& nodes) {
    std::vector<ShapWalkNode> walk(nodes.size());
    for (uint64_t p = 0; p < nodes.size(); ++p) {
        const ShapNode& node = nodes[p];
        ShapWalkNode& out = walk[p];
        if (node.kind == kShapLeaf) {
            out.lesser_or_class = node.class_index;
            continue;
        }
        // Preorder puts the greater child right after its parent, so only the lesser child's
        // position is stored, in the same field that holds a leaf's class.
        MIRASK_ASSERT(node.left == p + 1 && node.right < nodes.size(), "flattened tree not in preorder");
        // Each child's zero fraction is its share of the parent's cover, e.g. 7 / 10 and 3 / 10
        // for a parent of cover 10. A cover below 1 is treated as 1, so a zero cover never
        // divides.
        const double cover = std::max(node.cover, 1.0);
        out.threshold = node.threshold;
        out.greater_zero = nodes[node.left].cover / cover;
        out.lesser_zero = nodes[node.right].cover / cover;
        out.lesser_or_class = node.right;
        out.feature = node.feature;
        out.missing_greater = node.missing_left;
    }
    return walk;
}

// Adds each leaf's cover to its class's total for the subtree at `node`; divided by the root's
// cover, this gives the tree's expected vote. The order of the visits does not change the sums.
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

void tree_shap_recurse(const std::vector<ShapWalkNode>& nodes, uint64_t n_classes, double* phi,
                       ShapWorkspace& workspace) {
    const double* row = workspace.row_values.data();
    const double* counts = workspace.counts.data();
    std::vector<ShapColdVisit>& cold_visits = workspace.cold_visits;
    cold_visits.clear();

    // The visit in progress: node, path level offsets, unique depth d and the
    // entry (zero fraction, one fraction, feature) it extends the path with.
    uint64_t node = 0;
    // Each visit's path level takes d + 1 entries of workspace.path starting at offset. The
    // parent's level sits at parent_offset, below it, and stays untouched while the children read
    // it.
    uint64_t parent_offset = 0;
    uint64_t offset = 0;
    uint64_t d = 0;
    double zero_fraction = 1.0;
    double one_fraction = 1.0;
    uint64_t feature = kNoShapFeature;
    bool has_parent = false;

    // An explicit depth-first walk. The child the row follows (hot) is entered at once; the other
    // (cold) is pushed onto cold_visits and resumed when the hot subtree reaches its last leaf.
    for (;;) {
        MIRASK_ASSERT(node < nodes.size(), "flattened node position outside its tree");
        if (offset + d + 1 > workspace.path.size()) grow_path(workspace, offset + d + 1);
        ShapPathEntry* level = workspace.path.data() + offset;

        // EXTEND the parent's path by (zero_fraction, one_fraction, feature).
        // Entries 0 .. d - 1 come from the parent's level. Of the in-place
        // update (for k = d - 1 .. 0: pweight[k + 1] += one part of
        // pweight[k], then pweight[k] = zero part of pweight[k]), each new
        // weight i is the one part of old weight i - 1 plus the zero part of
        // old weight i, so it is computed straight from the parent's level.
        if (!has_parent) {
            // Only the root has no parent, and every other level has d >= 1.
            level[0] = ShapPathEntry{feature, zero_fraction, one_fraction, 1.0};
        } else {
            const ShapPathEntry* __restrict parent = workspace.path.data() + parent_offset;
            const double depth_plus_one = counts[d + 1];
            // For example, a child of the root at d = 1 gets level[0] = zero_fraction / 2 and
            // level[1] = one_fraction / 2 from the root's weight of 1.
            level[0] = ShapPathEntry{parent[0].feature, parent[0].zero_fraction, parent[0].one_fraction,
                                     (counts[d] * (parent[0].pweight * zero_fraction)) / depth_plus_one};
            for (uint64_t i = 1; i < d; ++i) {
                level[i] = ShapPathEntry{
                    parent[i].feature, parent[i].zero_fraction, parent[i].one_fraction,
                    (counts[i] * (parent[i - 1].pweight * one_fraction)) / depth_plus_one +
                        (counts[d - i] * (parent[i].pweight * zero_fraction)) / depth_plus_one};
            }
            level[d] = ShapPathEntry{feature, zero_fraction, one_fraction,
                                     (counts[d] * (parent[d - 1].pweight * one_fraction)) / depth_plus_one + 0.0};
        }

        const ShapWalkNode& current = nodes[node];
        // Leaves are the walk nodes with a negative feature, and a leaf's class sits in
        // lesser_or_class.
        if (current.feature < 0) {
            // A single-leaf tree (d = 0) adds nothing.
            if (d > 0) shap_leaf_step(level, d, n_classes, current.lesser_or_class, phi, workspace);
            // An empty stack means the whole tree has been walked.
            if (cold_visits.empty()) return;
            const ShapColdVisit& cold = cold_visits.back();
            node = cold.node;
            parent_offset = cold.parent_offset;
            offset = cold.offset;
            d = cold.unique_depth;
            zero_fraction = cold.zero_fraction;
            // The row never reaches a cold child, so its one fraction is 0.
            one_fraction = 0.0;
            feature = cold.feature;
            has_parent = true;
            cold_visits.pop_back();
            continue;
        }

        const uint64_t split_feature = static_cast<uint64_t>(current.feature);
        const double value = row[split_feature];
        // NaN follows the split's missing flag; otherwise strictly greater values take the greater
        // child at node + 1.
        const bool greater = std::isnan(value) ? current.missing_greater != 0 : value > current.threshold;
        const uint64_t hot = greater ? node + 1 : current.lesser_or_class;
        const uint64_t cold = greater ? current.lesser_or_class : node + 1;
        const double hot_zero = greater ? current.greater_zero : current.lesser_zero;
        const double cold_zero = greater ? current.lesser_zero : current.greater_zero;

        // Entry 0 is the root's no-feature entry, so the search starts at 1.
        uint64_t found = 0;
        // A feature met again on the path must not get a second entry; finding it starts the
        // unwind below.
        for (uint64_t o = 1; o <= d; ++o) {
            if (level[o].feature == split_feature) {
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
            incoming_zero = level[found].zero_fraction;
            incoming_one = level[found].one_fraction;
            const double depth_plus_one = counts[d + 1];
            // With a one fraction of 0 the general formula would divide by it, so the second
            // branch uses the zero fraction alone.
            if (incoming_one != 0.0) {
                double next = level[d].pweight;
                for (uint64_t k = d; k-- > 0;) {
                    double t = level[k].pweight;
                    level[k].pweight = (next * depth_plus_one) / (counts[k + 1] * incoming_one);
                    next = t - (counts[d - k] * (level[k].pweight * incoming_zero)) / depth_plus_one;
                }
            } else {
                for (uint64_t k = 0; k < d; ++k) {
                    level[k].pweight = (level[k].pweight * depth_plus_one) / (counts[d - k] * incoming_zero);
                }
            }
            // The weights stay where they are; the rest moves down by one.
            for (uint64_t o = found; o < d; ++o) {
                level[o].feature = level[o + 1].feature;
                level[o].zero_fraction = level[o + 1].zero_fraction;
                level[o].one_fraction = level[o + 1].one_fraction;
            }
            child_depth = d;
        }

        const uint64_t child_offset = offset + d + 1;
        // The cold sibling reuses child_offset. By the time it is popped the hot subtree is
        // finished, and that subtree never wrote the parent level below it. Both children carry
        // the removed entry's fractions multiplied into their own.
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
        // Binned rows mark a missing value with a per-feature code, which is the edge count plus
        // one when edges are known. read turns that code into NaN so the split's missing flag
        // routes it.
        missing_codes_.assign(record.n_features, 256);
        if (edges) {
            MIRASK_ASSERT(edges->size() == record.n_features, "bin edges do not cover the record's features");
            for (uint64_t f = 0; f < record.n_features; ++f) {
                missing_codes_[f] = static_cast<uint16_t>((*edges)[f].size() + 1);
            }
        }
    } else if (record.storage.kind == StorageKind::Csr) {
        // In CSR rows an absent entry is a zero. With edges it becomes the code bin_code gives for
        // 0.0, the value routing would use.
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
    // Dense row-major doubles are copied as they are; other dense element types take the generic
    // path at the end.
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
        // Every feature starts at its absent value, then the row's stored entries overwrite
        // theirs.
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
    // trees[t] and walks[t] describe the same tree. max_depth is the deepest over all of them and
    // sizes every workspace.
    forest.walks.reserve(trees.size());
    for (uint64_t t = 0; t < trees.size(); ++t) {
        flatten_tree_for_shap(trees[t], trees[t].root, forest.trees[t]);
        forest.walks.push_back(shap_walk_nodes(forest.trees[t]));
        forest.max_depth = std::max(forest.max_depth, flattened_tree_depth(forest.trees[t]));
    }
    return forest;
}

namespace {

// A Python float with the list slot that holds it, and a short inner list
// (object, GC header and item array).
constexpr uint64_t kPythonFloatBytes = 32;
constexpr uint64_t kPythonListBytes = 96;

// One walker's per-feature tables: the row's values, the reader's absent
// values or missing codes, and phi (one value per feature and class).
PlannedBytes shap_workspace_bytes(uint64_t n_features, uint64_t n_classes) {
    PlannedBytes planned;
    planned.add(n_features, 16);
    planned.add(saturating_mul(n_features, n_classes), sizeof(double));
    return planned;
}

std::string shap_subject(const char* call, uint64_t rows, uint64_t n_features, uint64_t n_classes) {
    return std::string(call) + " of " + std::to_string(rows) + " rows with " + std::to_string(n_features) +
           " features and " + std::to_string(n_classes) + " classes";
}

}  // namespace

Status check_tree_shap_memory(uint64_t rows, uint64_t n_features, uint64_t n_classes) {
    PlannedBytes planned = shap_workspace_bytes(n_features, n_classes);
    // For 1000 rows, 10 features and 2 classes: 20000 values at 40 bytes each, 10000 inner lists
    // at 96 bytes each and the workspace, giving 800000 + 960000 + 320 = 1760320 bytes.
    const uint64_t values = saturating_mul(rows, saturating_mul(n_features, n_classes));
    planned.add(values, sizeof(double) + kPythonFloatBytes);
    planned.add(saturating_mul(rows, n_features), kPythonListBytes);
    return check_planned_bytes(shap_subject("tree_shap", rows, n_features, n_classes), "the SHAP values", planned);
}

Status check_shap_importances_memory(uint64_t rows, uint64_t n_features, uint64_t n_classes, uint64_t n_jobs) {
    // Planned for the thread count shap_importances derives from the same cap; its worker count
    // never exceeds it.
    const uint64_t workers = platform::cap_threads(n_jobs == 0 ? 1 : n_jobs, rows);
    PlannedBytes per_worker = shap_workspace_bytes(n_features, n_classes);
    per_worker.add(n_features, sizeof(double));
    PlannedBytes planned;
    planned.add(workers, per_worker.bytes);
    // The returned list, with one double and one Python float per feature.
    planned.add(n_features, sizeof(double) + kPythonFloatBytes);
    return check_planned_bytes(shap_subject("shap_importances", rows, n_features, n_classes),
                               "the per-worker SHAP tables", planned);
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
        // Base values are the average expected vote. A tree whose leaves hold cover 6 for class 0
        // and 4 for class 1, under a root of cover 10, adds 0.6 and 0.4 before the division by the
        // tree count.
        const double root_cover = std::max(tree[0].cover, 1.0);
        for (uint64_t c = 0; c < n_classes; ++c) {
            result.base_values[c] = expected[c] / root_cover + result.base_values[c];
        }
    }
    for (double& base : result.base_values) base /= tree_count;

    uint64_t cells;
    // Products that overflow throw bad_alloc instead of sizing the vector from a wrapped count.
    if (__builtin_mul_overflow(n_features, n_classes, &cells)) throw std::bad_alloc();
    uint64_t total_values;
    if (__builtin_mul_overflow(record.n_rows, cells, &total_values)) throw std::bad_alloc();
    result.values.resize(total_values);

    ShapWorkspace workspace = new_shap_workspace(forest.max_depth, n_features);
    ShapRowReader reader(record);
    std::vector<double> phi(cells);
    for (uint64_t r = 0; r < record.n_rows; ++r) {
        // phi is cleared for each row and accumulates over every tree. The division by the tree
        // count then makes the row's values explain the averaged vote.
        std::fill(phi.begin(), phi.end(), 0.0);
        reader.read(r, workspace.row_values.data());
        for (const std::vector<ShapWalkNode>& tree : forest.walks) {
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
    // Each worker builds its own workspace, reader, phi and sums; the forest and the record are
    // only read.
    ShapWorkspace workspace = new_shap_workspace(task.max_depth, n_features);
    ShapRowReader reader(*task.record);
    uint64_t cells;
    if (__builtin_mul_overflow(n_features, n_classes, &cells)) throw std::bad_alloc();
    std::vector<double> phi(cells);
    std::vector<double> sums(n_features, 0.0);
    for (uint64_t r = task.first_row; r < task.end_row; ++r) {
        platform::interruption_point();
        std::fill(phi.begin(), phi.end(), 0.0);
        reader.read(r, workspace.row_values.data());
        for (const std::vector<ShapWalkNode>& tree : task.forest->walks) {
            tree_shap_recurse(tree, n_classes, phi.data(), workspace);
        }
        for (uint64_t f = 0; f < n_features; ++f) {
            const double* entry = phi.data() + f * n_classes;
            double sum = sums[f];
            // Per row, each feature gains the class average of |phi / trees|. With 2 trees, 2
            // classes and phi of 0.4 and -0.4, that is 0.1 + 0.1 = 0.2.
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
    // chunk is rows / threads rounded up, and workers is rows / chunk rounded up, so no worker
    // gets an empty range. 10 rows on 4 threads give chunks of 3 and ranges 0-3, 3-6, 6-9, 9-10,
    // while 9 rows on 4 threads give 3 workers.
    const uint64_t chunk = rows / threads + (rows % threads != 0 ? 1 : 0);
    const uint64_t workers = rows / chunk + (rows % chunk != 0 ? 1 : 0);

    std::vector<std::vector<double>> partial(workers);
    // Each worker writes only partial[k]. The vector is sized before the threads start, so no slot
    // moves.
    platform::run_scoped_threads(workers, [&](uint64_t k) {
        ShapImportanceTask task{n_features, n_classes, &forest, &record, forest.max_depth,
                                k * chunk, std::min(rows, (k + 1) * chunk)};
        partial[k] = shap_importance_worker(task);
    });

    std::vector<double> result(n_features, 0.0);
    // Partial sums are added in worker order, so the result does not depend on which thread
    // finishes first.
    for (const std::vector<double>& sums : partial) {
        for (uint64_t f = 0; f < n_features; ++f) result[f] = result[f] + sums[f];
    }
    double total = 0.0;
    for (double value : result) total += value;
    // Normalized to sum 1. When every value is 0, as when every tree is a single leaf, the zeros
    // are returned unchanged.
    if (total > 0.0) {
        for (double& value : result) value /= total;
    }
    return result;
}

}  // namespace mirask
