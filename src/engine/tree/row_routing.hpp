#pragma once
// Routing of rows through splits for every storage kind, the stable two-way
// partition of row lists, the pool of spare row lists, and vote counting.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model_records.hpp"
#include "engine/tree/node_stats.hpp"
#include "platform/clock.hpp"

namespace mirask {

// The cell in the trees' threshold space: raw value (f32 widened), bin code
// (NaN for the missing code when edges are present), or for CSR the raw value
// re-binned by the edges when the record carries edges.
double feature_value_for_tree(const TrainingData& data, uint64_t row, uint64_t feature);

bool goes_left_single(const TrainingData& data, uint64_t row, uint64_t feature, double pivot, bool missing_left);

// The routing decision of one split over one row list: a mask (1 = left) or
// the direct form that decides while partitioning (training records without
// missing values). `rows` is the list the plan was built over; the direct
// form reads its values.
struct PartitionPlan {
    bool direct = false;
    std::vector<uint8_t> mask;
    const TrainingData* data = nullptr;
    RowSpan rows;
    uint64_t feature = 0;
    double pivot = 0.0;
    std::optional<platform::MonotonicInstant> started_at;
    std::atomic<uint64_t>* partition_counter = nullptr;
};

PartitionPlan goes_left_mask(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                             bool missing_left);

// Stable: each output keeps the input order. Adds the elapsed time of plan and
// partition to partition_ns when profiling.
void partition_rows(RowSpan rows, PartitionPlan&& plan, std::vector<uint64_t>& left_rows,
                    std::vector<uint64_t>& right_rows);

// For partitions that consume a plan themselves: turns a direct plan into the
// mask form (entry i decides plan.rows[i]); a mask plan is left as it is.
void materialize_mask(PartitionPlan& plan);

// Gives the plan's mask buffer back for reuse and, when the plan is timed,
// adds the time since the plan was made to partition_ns.
void finish_partition(PartitionPlan&& plan);

// One thread's stack of spare row lists (length 0, capacity kept).
class RowBufferPool {
public:
    std::vector<uint64_t> pop() {
        if (spare_.empty()) return {};
        std::vector<uint64_t> list = std::move(spare_.back());
        spare_.pop_back();
        return list;
    }
    void push(std::vector<uint64_t>&& list) {
        list.clear();
        spare_.push_back(std::move(list));
    }

private:
    std::vector<std::vector<uint64_t>> spare_;
};

// Adds one vote per entry of `rows` at the leaf it reaches below `node`.
void tree_partition_votes(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows,
                          VoteTable& votes, RowBufferPool& pool);

struct SparseWalkCache;

// Every tree's votes for every row of `data`. CSR rows walk the forest's
// walk form (sparse_walk_forest.hpp), which `cache`, when given, keeps from
// one call to the next; without it each call builds its own.
VoteTable count_forest_votes(const std::vector<Tree>& trees, const TrainingData& data,
                             SparseWalkCache* cache = nullptr);

}  // namespace mirask
