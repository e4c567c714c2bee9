// Votes of CSR rows counted through the forest's walk form must equal those
// of routing each row through each tree on its own, whatever the trees'
// shapes, the side that cells which are not stored take, missing values and
// fitted edges; both walk orders (whole forest per row, and tree by tree for
// forms beyond the cache) are reached.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tree/row_routing.hpp"
#include "engine/tree/sparse_walk_forest.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

constexpr uint64_t kFeatures = 40;
constexpr uint64_t kClasses = 3;

// A random tree of `n_splits` splits: an open leaf is split at a time, most
// often the newest, so the trees hold long runs as fitted sparse trees do.
// Pivots put the value 0.0 (and the code of 0.0) on either side.
Tree random_tree(std::mt19937_64& gen, uint64_t n_splits) {
    const double pivots[] = {-0.5, 0.0, 0.25, 0.5, 1.5, 2.5};
    Tree tree;
    tree.nodes.push_back(TreeNode::leaf(gen() % kClasses, 1));
    std::vector<uint64_t> open{0};
    for (uint64_t s = 0; s < n_splits; ++s) {
        const uint64_t pick = gen() % 4 == 0 ? gen() % open.size() : open.size() - 1;
        const uint64_t node = open[pick];
        open[pick] = open.back();
        open.pop_back();
        const uint64_t left = tree.nodes.size();
        tree.nodes.push_back(TreeNode::leaf(gen() % kClasses, 1));
        tree.nodes.push_back(TreeNode::leaf(gen() % kClasses, 1));
        tree.nodes[node] = TreeNode::split(gen() % kFeatures, pivots[gen() % 6], 0.1, gen() % 2 == 0, 2, left,
                                           left + 1);
        open.push_back(left);
        open.push_back(left + 1);
    }
    return tree;
}

// Rows of a few stored cells each, explicit zeros and (when asked) NaN among
// them; with `binned`, edges per feature that put 0.0 in code 0, 1 or 2.
TrainingData csr_rows(std::mt19937_64& gen, uint64_t n_rows, bool with_missing, bool binned) {
    const double values[] = {0.0, -1.0, 0.3, 0.75, 1.0, 2.0, 3.0, NAN};
    auto csr = std::make_shared<CsrMatrix>();
    csr->indptr.push_back(0);
    bool has_missing = false;
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t f = 0; f < kFeatures; ++f) {
            if (gen() % 8 != 0) continue;
            const double v = values[gen() % (with_missing ? 8 : 7)];
            has_missing = has_missing || std::isnan(v);
            csr->indices.push_back(f);
            csr->data.push_back(v);
        }
        csr->indptr.push_back(csr->indices.size());
    }
    TrainingData data;
    data.n_rows = n_rows;
    data.n_features = kFeatures;
    data.n_classes = kClasses;
    data.has_missing = has_missing;
    data.storage.kind = StorageKind::Csr;
    data.storage.csr = std::move(csr);
    if (binned) {
        auto edges = std::make_shared<BinEdges>();
        const std::vector<std::vector<double>> choices = {{0.5, 2.0}, {-0.5, 1.0}, {-2.0, -0.5, 2.5}, {}};
        for (uint64_t f = 0; f < kFeatures; ++f) edges->push_back(choices[f % choices.size()]);
        data.bin_edges = std::move(edges);
    }
    return data;
}

struct WalkCase {
    std::string name;
    uint64_t n_trees;
    uint64_t splits_per_tree;
    bool with_missing;
    bool binned;
};

std::ostream& operator<<(std::ostream& out, const WalkCase& c) { return out << c.name; }

class SparseWalkVotes : public testing::TestWithParam<WalkCase> {};

TEST_P(SparseWalkVotes, EqualTheVotesOfRoutingEachRowThroughEachTree) {
    const WalkCase& c = GetParam();
    std::mt19937_64 gen(c.splits_per_tree * 7 + c.with_missing * 2 + c.binned);
    std::vector<Tree> trees;
    for (uint64_t t = 0; t < c.n_trees; ++t) trees.push_back(random_tree(gen, c.splits_per_tree));
    // A tree that is one leaf votes for every row without a walk.
    trees.push_back(random_tree(gen, 0));
    const TrainingData data = csr_rows(gen, 400, c.with_missing, c.binned);

    SparseWalkCache cache;
    const VoteTable votes = count_forest_votes(trees, data, &cache);
    ASSERT_TRUE(cache.forest);
    EXPECT_EQ(votes.counts, fixtures::votes_by_partition(trees, data).counts);
    // A second count reads the kept form and no new one.
    const SparseWalkForest* kept = cache.forest.get();
    EXPECT_EQ(count_forest_votes(trees, data, &cache).counts, votes.counts);
    EXPECT_EQ(cache.forest.get(), kept);
}

// Forms of more than 4 MB (262,144 records) are walked tree by tree.
INSTANTIATE_TEST_SUITE_P(
    Forests, SparseWalkVotes,
    testing::Values(WalkCase{"WholeForest", 12, 300, false, false},
                    WalkCase{"WholeForestMissing", 12, 300, true, false},
                    WalkCase{"WholeForestBinnedMissing", 12, 300, true, true},
                    WalkCase{"TreeByTree", 4, 90000, false, false},
                    WalkCase{"TreeByTreeBinnedMissing", 4, 90000, true, true}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST(SparseWalkVotes, ChainHundredThousandSplitsDeepIsBuiltAndWalked) {
    // Split d sends values above 0.5 of feature d % 3 left to a leaf of class
    // d % 2 and the rest right to split d + 1; the last right child is a leaf
    // of class 2. A row without cells runs the whole chain; a row storing 1.0
    // in feature 1 leaves it at depth 1.
    const uint64_t depth = 100000;
    Tree tree;
    tree.nodes.resize(2 * depth + 1);
    for (uint64_t d = 0; d < depth; ++d) {
        tree.nodes[2 * d] = TreeNode::split(d % 3, 0.5, 0.0, false, 0, 2 * d + 1, 2 * d + 2);
        tree.nodes[2 * d + 1] = TreeNode::leaf(d % 2, 0);
    }
    tree.nodes[2 * depth] = TreeNode::leaf(2, 0);
    TrainingData data;
    data.n_rows = 3;
    data.n_features = 3;
    data.n_classes = 3;
    data.storage.kind = StorageKind::Csr;
    data.storage.csr = std::make_shared<const CsrMatrix>(CsrMatrix{{0, 0, 1, 2}, {1, 2}, {1.0, 0.25}});
    std::vector<Tree> trees;
    trees.push_back(std::move(tree));
    const VoteTable votes = count_forest_votes(trees, data);
    EXPECT_EQ(votes.counts, (std::vector<uint64_t>{0, 0, 1, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace mirask
