#include "engine/forest/oob_permutation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/forest/profile_counters.hpp"
#include "engine/support/fatal.hpp"
#include "engine/tree/row_routing.hpp"
#include "engine/tree/sparse_row_scatter.hpp"

namespace mirask {

void add_running_value(RunningStats& stats, double value) {
    stats.n += 1;
    double d = value - stats.mean;
    stats.mean = d / static_cast<double>(stats.n) + stats.mean;
    stats.m2 = (value - stats.mean) * d + stats.m2;
}

namespace {

// Maps every split feature of the tree to a dense slot.
void assign_feature_slots(const Tree& tree, PermutationScratch& scratch) {
    scratch.slot_features.clear();
    for (const TreeNode& node : tree.nodes) {
        if (node.is_split) scratch.slot_features.push_back(node.feature);
    }
    std::sort(scratch.slot_features.begin(), scratch.slot_features.end());
    scratch.slot_features.erase(std::unique(scratch.slot_features.begin(), scratch.slot_features.end()),
                                scratch.slot_features.end());
    scratch.node_slots.resize(tree.nodes.size());
    for (uint64_t i = 0; i < tree.nodes.size(); ++i) {
        const TreeNode& node = tree.nodes[i];
        if (!node.is_split) continue;
        scratch.node_slots[i] = static_cast<uint64_t>(
            std::lower_bound(scratch.slot_features.begin(), scratch.slot_features.end(), node.feature) -
            scratch.slot_features.begin());
    }
    const uint64_t slots = scratch.slot_features.size();
    scratch.drop_sums.assign(slots, 0);
    scratch.drop_touched.assign(slots, 0);
    scratch.ancestor_counts.assign(slots, 0);
}

void leaf_votes(const TrainingData& data, uint64_t leaf_class, const PermutationFrame& frame,
                PermutationScratch& scratch) {
    MIRASK_ASSERT(leaf_class < data.n_classes, "leaf class outside the class count");
    if (!frame.permuted) {
        for (uint64_t row : frame.rows) scratch.direct_votes[row] = leaf_class;
        return;
    }
    const std::vector<uint64_t>& truth = *data.labels;
    int64_t sum = 0;
    for (uint64_t row : frame.rows) {
        uint64_t direct = scratch.direct_votes[row];
        if (direct == kNoVote) fatal("direct OOB votes must be collected before permutation");
        uint64_t label = truth[row];
        if (leaf_class == direct) continue;
        if (leaf_class == label) {
            if (direct == label) fatal("identical predictions cannot differ");
            sum -= 1;
        } else if (direct == label) {
            sum += 1;
        }
    }
    scratch.drop_sums[frame.permuted_slot] += sum;
    scratch.drop_touched[frame.permuted_slot] = 1;
}

PermutationFrame child_frame(uint64_t node, RowRange rows, RowRange donors, bool permuted, uint64_t permuted_slot) {
    PermutationFrame child;
    child.node = node;
    child.rows = rows;
    child.donors = donors;
    child.permuted = permuted;
    child.permuted_slot = permuted_slot;
    return child;
}

// The walk with an explicit stack in the order of its recursive form: at a
// split, the own-value descent (left, then right), then the permuted descent
// (left, then right), so every row has its direct prediction before any
// permuted leaf reads it. Children that receive no row are not visited.
void permutation_walk(const Tree& tree, const TrainingData& data, RowRange rows, RowRange donors,
                      PermutationScratch& scratch) {
    using Frame = PermutationFrame;
    using Stage = Frame::Stage;
    std::vector<Frame>& frames = scratch.frames;
    frames.clear();
    frames.push_back(child_frame(tree.root, rows, donors, false, 0));

    while (!frames.empty()) {
        Frame& frame = frames.back();
        const TreeNode& node = tree.nodes[frame.node];
        if (!node.is_split) {
            leaf_votes(data, node.class_index, frame, scratch);
            frames.pop_back();
            continue;
        }
        const uint64_t slot = scratch.node_slots[frame.node];
        bool visit_child = false;
        bool child_is_left = false;
        bool child_permuted = frame.permuted;
        uint64_t child_slot = frame.permuted_slot;

        switch (frame.stage) {
            case Stage::Unvisited:
                if (frame.permuted && frame.permuted_slot == slot) {
                    // Below the start of a permuted descent on this feature
                    // the donor's value decides; there is no own-value pass.
                    frame.stage = Stage::Permuted;
                    break;
                }
                scratch.ancestor_counts[slot] += 1;
                frame.n_left = partition_pair_by_mask(
                    frame.rows, frame.donors,
                    goes_left_mask(data, frame.rows, node.feature, node.pivot, node.missing_left()),
                    scratch.partition_scratch);
                frame.stage = Stage::OwnRight;
                visit_child = true;
                child_is_left = true;
                break;
            case Stage::OwnRight:
                frame.stage = Stage::OwnDone;
                visit_child = true;
                break;
            case Stage::OwnDone:
                scratch.ancestor_counts[slot] -= 1;
                frame.stage = Stage::Permuted;
                break;
            case Stage::Permuted: {
                // Only the first node on a feature along a path starts a
                // permuted descent, and no descent starts inside another.
                bool starts = scratch.ancestor_counts[slot] == 0 && (!frame.permuted || frame.permuted_slot == slot);
                if (!starts) {
                    frame.stage = Stage::Done;
                    break;
                }
                frame.n_left = partition_pair_by_mask(
                    frame.rows, frame.donors,
                    goes_left_mask(data, frame.donors, node.feature, node.pivot, node.missing_left()),
                    scratch.partition_scratch);
                frame.stage = Stage::PermutedRight;
                visit_child = true;
                child_is_left = true;
                child_permuted = true;
                child_slot = slot;
                break;
            }
            case Stage::PermutedRight:
                frame.stage = Stage::Done;
                visit_child = true;
                child_permuted = true;
                child_slot = slot;
                break;
            case Stage::Done:
                frames.pop_back();
                break;
        }
        if (!visit_child) continue;
        const RowRange child_rows = child_is_left ? frame.rows.first(frame.n_left) : frame.rows.subspan(frame.n_left);
        if (child_rows.empty()) continue;
        const RowRange child_donors =
            child_is_left ? frame.donors.first(frame.n_left) : frame.donors.subspan(frame.n_left);
        Frame child = child_frame(child_is_left ? node.left : node.right, child_rows, child_donors, child_permuted,
                                  child_slot);
        frames.push_back(std::move(child));
    }
}

// The walk above, row by row, for CSR records: each row is spread once into
// a dense scratch row (the pool thread's spare value buffer) and routed by
// its own values; at the first node of its path on each feature, the row
// walks that subtree again with the feature's cell taken from its donor. A row
// reaches the leaves the partitioned walk sends it to, and every sum is an
// integer count, so the statistics are the same.
void sparse_permutation_walk(const Tree& tree, const TrainingData& data, RowSpan rows, RowSpan donors,
                             PermutationScratch& scratch) {
    if (rows.empty()) return;
    const SparseTreeCells cells = sparse_tree_cells(data);
    std::vector<double> own;
    double* row_values = sparse_scratch_row(cells, own);
    std::vector<uint64_t>& path = scratch.partition_scratch;
    const std::vector<uint64_t>& truth = *data.labels;
    const TreeNode* nodes = tree.nodes.data();
    const uint64_t n_nodes = tree.nodes.size();
    const bool has_missing = data.has_missing;
    const auto goes_left = [has_missing](const TreeNode& node, double v) {
        return (has_missing && std::isnan(v)) ? node.missing_left() : node.pivot < v;
    };
    // The leaf reached from `start` when `feature` reads `donor_value`
    // (no feature does when `feature` is n_features) and every other feature
    // the row's own value; a split on the way goes onto `path` when given.
    const auto leaf_below = [&](uint64_t start, uint64_t feature, double donor_value, std::vector<uint64_t>* on_path) {
        uint64_t node = start;
        for (uint64_t steps = 0;; ++steps) {
            MIRASK_ASSERT(node < n_nodes && steps < n_nodes, "index out of range: node beyond the tree");
            const TreeNode& record = nodes[node];
            if (!record.is_split) return record.class_index;
            MIRASK_ASSERT(record.feature < data.n_features, "index out of range: split feature beyond the record");
            if (on_path != nullptr) on_path->push_back(node);
            const double v = record.feature == feature ? donor_value : row_values[record.feature];
            node = goes_left(record, v) ? record.left : record.right;
        }
    };

    for (uint64_t i = 0; i < rows.size(); ++i) {
        const uint64_t row = rows[i];
        scatter_sparse_row(cells, row, row_values);
        path.clear();
        const uint64_t direct = leaf_below(tree.root, data.n_features, 0.0, &path);
        MIRASK_ASSERT(direct < data.n_classes, "leaf class outside the class count");
        scratch.direct_votes[row] = direct;
        const uint64_t label = truth[row];
        for (uint64_t j = 0; j < path.size(); ++j) {
            const uint64_t slot = scratch.node_slots[path[j]];
            bool first = true;
            for (uint64_t k = 0; k < j && first; ++k) first = scratch.node_slots[path[k]] != slot;
            if (!first) continue;
            const uint64_t feature = nodes[path[j]].feature;
            const uint64_t permuted = leaf_below(path[j], feature, feature_value_for_tree(data, donors[i], feature),
                                                 nullptr);
            MIRASK_ASSERT(permuted < data.n_classes, "leaf class outside the class count");
            scratch.drop_touched[slot] = 1;
            if (permuted == direct) continue;
            if (permuted == label) scratch.drop_sums[slot] -= 1;
            else if (direct == label) scratch.drop_sums[slot] += 1;
        }
        clear_sparse_row(cells, row, row_values);
    }
}

}  // namespace

void tree_oob_permutation(const Tree& tree, const TrainingData& data, RowSpan out_of_bag, TreeRng& rng,
                          PermutationStats& stats, OobVotes* oob_votes, PermutationScratch& scratch) {
    if (!data.labels) fatal("prediction input cannot be used for training");
    const uint64_t n = out_of_bag.size();
    if (scratch.direct_votes.size() != data.n_rows) scratch.direct_votes.assign(data.n_rows, kNoVote);

    std::vector<uint64_t>& donors = scratch.donors;
    donors.assign(out_of_bag.begin(), out_of_bag.end());
    if (n >= 2) {
        for (uint64_t i = 0; i + 1 < n; ++i) {
            uint64_t j = i + below(rng, n - i);
            std::swap(donors[i], donors[j]);
        }
    }
    scratch.rows.assign(out_of_bag.begin(), out_of_bag.end());
    assign_feature_slots(tree, scratch);
    // Timed records count partition time, which only the partitioned walk has.
    if (data.storage.kind == StorageKind::Csr && !data.profile_counters) {
        sparse_permutation_walk(tree, data, scratch.rows, donors, scratch);
    } else {
        permutation_walk(tree, data, scratch.rows, donors, scratch);
    }

    for (uint64_t slot = 0; slot < scratch.slot_features.size(); ++slot) {
        if (!scratch.drop_touched[slot]) continue;
        double value = static_cast<double>(scratch.drop_sums[slot]) / static_cast<double>(n);
        add_running_value(stats[scratch.slot_features[slot]], value);
    }
    if (oob_votes != nullptr) {
        for (uint64_t row : out_of_bag) {
            uint64_t vote = scratch.direct_votes[row];
            if (vote == kNoVote) fatal("direct OOB vote must be available");
            oob_votes->row(row)[vote] += 1;
        }
    }
    // Only out-of-bag rows received a vote; clearing them leaves every slot
    // empty for the next tree.
    for (uint64_t row : out_of_bag) scratch.direct_votes[row] = kNoVote;
}

}  // namespace mirask
