#pragma once
// The state that every NativeForest object carries. Between fits it changes
// only through the store-back of a successful fit, which replaces every field
// together; the exceptions are `profile`, which every fit that gets past
// argument conversion clears, and `sparse_walk`, which the first prediction
// of CSR rows after a fit fills.

#include "binding/borrow_counter.hpp"
#include "binding/python.hpp"
#include "engine/forest/profile_counters.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/sparse_walk_forest.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mirask::forest_module {

struct NativeForestState {
    // Entry i is the row of the caller's `x` that became training row i.
    std::vector<uint64_t> training_order;
    // A binned fit's edges, shared read-only with the records that route new
    // rows; null for an exact fit.
    std::shared_ptr<const BinEdges> bin_edges;
    // Absent until a fit succeeds.
    std::optional<ForestResult> forest;
    // The forest's walk form for CSR rows (engine/tree/sparse_walk_forest.hpp).
    SparseWalkCache sparse_walk;
    FitProfileMap profile;
    uint64_t n_classes = 0;  // largest training label + 1
    uint64_t n_features = 0;
    uint64_t n_rows = 0;
    // Shared by every call but `fit`, which holds it exclusively.
    binding::BorrowCounter borrow{0};
};

struct NativeForestObject {
    PyObject_HEAD
    NativeForestState state;
};

inline NativeForestState& forest_state(PyObject* self) {
    return reinterpret_cast<NativeForestObject*>(self)->state;
}

}  // namespace mirask::forest_module
