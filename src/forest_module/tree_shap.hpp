#pragma once
// Path-dependent TreeSHAP for the forest's vote probabilities: every tree is
// one model whose output for class c is 1 when a row reaches a leaf of class
// c, and the forest's values are the mean over its trees. The background
// distribution comes from the trees' own sample covers.
//
// The recursion of the published algorithm (EXTEND, UNWIND and the unwound
// path sums at each leaf) is run with an explicit stack: the hot child (the
// one the row follows) is entered first and each cold child waits on the
// stack, so the floating-point operations happen in exactly the recursive
// order while a tree of any depth uses no native stack.

#include <cstdint>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/support/outcome.hpp"
#include "forest_module/shap_tree_arrays.hpp"

namespace mirask {

// The root's path entry carries no feature.
inline constexpr uint64_t kNoShapFeature = ~uint64_t{0};

// A flattened node as the recursion reads it. In preorder the greater-than
// child of a split is always the next position, so only the other child is
// stored; the children's zero fractions cover(child) / max(cover, 1.0) are
// divided out once per call instead of once per row.
struct ShapWalkNode {
    double threshold = 0.0;
    double greater_zero = 0.0;
    double lesser_zero = 0.0;
    // A split's less-or-equal child, or a leaf's class.
    uint64_t lesser_or_class = 0;
    int32_t feature = -1;  // -1 for a leaf
    uint8_t missing_greater = 0;
};

std::vector<ShapWalkNode> shap_walk_nodes(const std::vector<ShapNode>& nodes);

// One entry of a unique path.
struct ShapPathEntry {
    uint64_t feature;
    double zero_fraction;
    double one_fraction;
    double pweight;
};

// A cold child still to visit: its node, where its parent's path level lies
// and where its own level goes, and the path entry it extends with (its one
// fraction is always 0).
struct ShapColdVisit {
    uint64_t node;
    uint64_t parent_offset;
    uint64_t offset;
    uint64_t unique_depth;
    double zero_fraction;
    uint64_t feature;
};

// Buffers of one thread, reused for every tree and row.
//
// The unique paths of the levels on the current root-to-node chain are
// stacked in one flat array: a level at offset o with unique depth d uses
// entries o .. o + d, and its child level starts at o + d + 1. A level only
// needs its d + 1 used entries (d <= min(level, n_features)), so the memory is
// the sum of the unique depths along the deepest visited chain, not
// (depth + 2) x (min(n_features, depth) + 2) entries: a 100000-deep chain
// over a few features needs a few megabytes. The array starts at the bound
// for the forest's depth (capped at two megabytes) and grows by doubling only
// when a chain needs more, after which the grown size serves every later row.
struct ShapWorkspace {
    std::vector<ShapPathEntry> path;
    std::vector<ShapColdVisit> cold_visits;
    // The current row in the trees' value space, one entry per feature.
    std::vector<double> row_values;
    // counts[i] = i as f64 for every count a formula meets (up to the
    // largest unique depth + 1), so the hot loops convert no integers.
    std::vector<double> counts;
    // The leaf step's per-entry sums in two padded groups of lanes (entries
    // with a non-zero one fraction first); room for the largest unique depth
    // plus padding.
    std::vector<double> leaf_next;
    std::vector<double> leaf_total;
    std::vector<double> leaf_one;
    std::vector<double> leaf_zero;
    std::vector<uint64_t> leaf_feature;
};

ShapWorkspace new_shap_workspace(uint64_t max_depth, uint64_t n_features);

// Adds, for every leaf of the subtree of `node`, its cover to
// totals[leaf class], in preorder (greater-than subtree first).
void tree_expected_value(const std::vector<ShapNode>& nodes, uint64_t node, double* totals);

// Adds one tree's TreeSHAP values for the row in workspace.row_values into
// phi (feature-major: entry f x n_classes + c), starting at the root. Split
// features must lie inside row_values and leaf classes below n_classes; the
// forest-level functions check that once per call.
void tree_shap_recurse(const std::vector<ShapWalkNode>& nodes, uint64_t n_classes, double* phi,
                       ShapWorkspace& workspace);

// Reads prediction-record rows into the trees' value space exactly as
// feature_value_for_tree does: raw values (f32 widened), bin codes with NaN
// for the missing code, or CSR values (absent cells 0.0) re-binned by the
// record's edges when it carries them.
class ShapRowReader {
public:
    explicit ShapRowReader(const TrainingData& record);
    void read(uint64_t row, double* out) const;

private:
    const TrainingData* record_;
    // Binned storage: per feature the missing code (256, matching no code,
    // without edges). CSR storage: per feature the value of an absent cell.
    std::vector<uint16_t> missing_codes_;
    std::vector<double> absent_values_;
};

// Every stored tree flattened, in stored order, with its walk form, and the
// largest depth D.
struct FlattenedForest {
    std::vector<std::vector<ShapNode>> trees;
    std::vector<std::vector<ShapWalkNode>> walks;
    uint64_t max_depth = 0;
};

FlattenedForest flatten_forest_for_shap(const std::vector<Tree>& trees);

// values: rows x n_features x n_classes (row-major); base_values: n_classes.
struct TreeShapValues {
    std::vector<double> values;
    std::vector<double> base_values;
};

// The planned memory of tree_shap_values and of its Python result (a list per
// row and feature of one float per class), or of shap_importances on up to
// n_jobs workers: a memory failure when it exceeds the process's limit.
Status check_tree_shap_memory(uint64_t rows, uint64_t n_features, uint64_t n_classes);
Status check_shap_importances_memory(uint64_t rows, uint64_t n_features, uint64_t n_classes, uint64_t n_jobs);

// On the calling thread, rows in record order.
TreeShapValues tree_shap_values(const FlattenedForest& forest, const TrainingData& record, uint64_t n_features,
                                uint64_t n_classes);

struct ShapImportanceTask {
    uint64_t n_features;
    uint64_t n_classes;
    const FlattenedForest* forest;
    const TrainingData* record;
    uint64_t max_depth;
    uint64_t first_row;
    uint64_t end_row;  // exclusive
};

// Per feature the sum over the task's rows of the class-averaged absolute
// TreeSHAP values.
std::vector<double> shap_importance_worker(const ShapImportanceTask& task);

// The workers' sums over row chunks, combined in start order and normalised
// to sum 1 (all zeros when every value is 0). One native thread per chunk,
// at most min(n_jobs, processors, rows) of them; n_jobs 0 counts as 1.
std::vector<double> shap_importances(const FlattenedForest& forest, const TrainingData& record,
                                     uint64_t n_features, uint64_t n_classes, uint64_t n_jobs);

}  // namespace mirask
