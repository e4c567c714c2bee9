// The importance accessors and the out-of-bag probabilities, all read from
// the stored forest without new data.

#include "binding/borrow_counter.hpp"
#include "binding/errors.hpp"
#include "binding/result_builders.hpp"
#include "forest_module/forest_importances.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"

namespace mirask::forest_module {
namespace {

// The common start of these methods: a shared borrow and a fitted forest.
template <class Body>
PyObject* with_fitted_forest(PyObject* self, Body&& body) {
    // The shared borrow is taken before the fitted check, so a call that cannot borrow returns
    // nullptr without looking at the forest. An unfitted forest raises through raise_not_fitted,
    // and only a fitted one reaches body.
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return body(state);
    });
}

}  // namespace

PyObject* native_forest_feature_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState& state) {
        // Built from the stored trees and state.n_features; release hands the new list reference
        // to the caller.
        return binding::float_list(feature_importances(state.forest->trees.trees(), state.n_features)).release();
    });
}

PyObject* native_forest_gain_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState& state) {
        return binding::float_list(gain_importances(state.forest->trees.trees(), state.n_features)).release();
    });
}

PyObject* native_forest_tree_normalized_gain_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState& state) {
        return binding::float_list(tree_normalized_gain_importances(state.forest->trees.trees(), state.n_features))
            .release();
    });
}

PyObject* native_forest_permutation_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState& state) {
        const ForestResult& forest = *state.forest;
        // forest.trees.len() supplies the tree count that scales each stored mean.
        return binding::float_list(
                   permutation_importances(forest.permutation_stats, forest.trees.len(), state.n_features))
            .release();
    });
}

PyObject* native_forest_oob_predict_proba(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState& state) -> PyObject* {
        const std::optional<OobVotes>& votes = state.forest->oob_votes;
        // A fit that kept no out-of-bag votes raises RuntimeError here instead of returning zeros.
        if (!votes) return binding::raise(PyExc_RuntimeError, "out-of-bag predictions are unavailable");
        std::vector<double> probabilities = oob_probabilities(*votes);
        // The flat probabilities become n_rows lists of n_classes floats each.
        return binding::nested_float_list(probabilities.data(), votes->n_rows, votes->n_classes).release();
    });
}

}  // namespace mirask::forest_module
