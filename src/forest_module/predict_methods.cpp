// predict and predict_proba: hard votes of the stored forest for new rows,
// in the caller's row order.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/errors.hpp"
#include "binding/result_builders.hpp"
#include "engine/data/prediction_data_builders.hpp"
#include "engine/tree/row_routing.hpp"
#include "forest_module/input_conversion.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"
#include "platform/worker_pool.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<1> kPredictSignature{"NativeForest.predict()", {{{"x", true}}}};
constexpr binding::Signature<1> kPredictProbaSignature{"NativeForest.predict_proba()",
                                                       {{{"x", true}}}};

// The steps both methods share: the call shape, the borrow, the fitted check,
// the conversion of x and its feature count, the prediction record and the
// vote count. Then `finish` turns the votes into the result.
template <size_t N, class Finish>
PyObject* predict_with_votes(PyObject* self, const binding::Signature<N>& signature, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, Finish finish) {
    return binding::guarded([&]() -> PyObject* {
        platform::SeparateRegions separate;
        binding::MatchedArguments<1> arguments;
        if (!binding::match_arguments(signature, args, nargs, kwnames, arguments)) return nullptr;
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();

        std::optional<VoteTable> votes;
        {
            ConvertedMatrix matrix;
            if (!convert_input_matrix(arguments[0], nullptr, matrix)) return nullptr;
            if (matrix.n_cols != state.n_features) {
                return binding::raise_value_error("X has " + std::to_string(matrix.n_cols) +
                                                  " features, but the fitted forest expects " +
                                                  std::to_string(state.n_features));
            }
            const std::shared_ptr<const BinEdges>& edges = state.bin_edges;
            Outcome<TrainingData> record =
                matrix.sparse
                    ? build_sparse_prediction_data(std::move(matrix.indptr), std::move(matrix.indices),
                                                   std::move(matrix.data), matrix.n_rows, matrix.n_cols,
                                                   state.n_classes, edges)
                    : build_dense_prediction_data(std::move(matrix.row_major_values), matrix.n_rows,
                                                  matrix.n_cols, state.n_classes, edges);
            if (!record) return binding::raise_value_error(record.message());
            votes.emplace(count_forest_votes(state.forest->trees.trees(), record.value(), &state.sparse_walk));
        }
        return finish(*votes).release();
    });
}

// Per row the class with most votes; ties go to the lowest class index.
binding::PyRef winning_classes(const VoteTable& votes) {
    std::vector<uint64_t> classes(votes.n_rows, 0);
    for (uint64_t r = 0; r < votes.n_rows; ++r) {
        const uint64_t* counts = votes.row(r);
        uint64_t best = 0;
        for (uint64_t c = 1; c < votes.n_classes; ++c) {
            if (counts[c] > counts[best]) best = c;
        }
        classes[r] = best;
    }
    return binding::int_list(classes);
}

// Per row each class's share of the votes: count / total, a true division.
// Every row of a fitted forest sums to the tree count, so the shares take at
// most trees + 1 values: each becomes one float object that all its entries
// share, and a row with another total gets floats of its own.
binding::PyRef vote_fractions(const VoteTable& votes) {
    const uint64_t n_classes = votes.n_classes;
    std::vector<uint64_t> totals(votes.n_rows, 0);
    for (uint64_t r = 0; r < votes.n_rows; ++r) {
        const uint64_t* counts = votes.row(r);
        uint64_t total = 0;
        for (uint64_t c = 0; c < n_classes; ++c) total += counts[c];
        totals[r] = total;
    }
    const uint64_t common_total = votes.n_rows > 0 ? totals[0] : 0;
    std::vector<binding::PyRef> shares(std::min<uint64_t>(common_total, uint64_t{1} << 16) + 1);
    return binding::nested_list(votes.n_rows, n_classes, [&](size_t r, size_t c) -> binding::PyRef {
        const uint64_t total = totals[r];
        if (total == 0) return binding::float_object(0.0);
        const uint64_t count = votes.row(r)[c];
        const double share = static_cast<double>(count) / static_cast<double>(total);
        if (total != common_total || count >= shares.size()) return binding::float_object(share);
        binding::PyRef& cached = shares[count];
        if (!cached) cached = binding::float_object(share);
        return cached;
    });
}

}  // namespace

PyObject* native_forest_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return predict_with_votes(self, kPredictSignature, args, nargs, kwnames, winning_classes);
}

PyObject* native_forest_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return predict_with_votes(self, kPredictProbaSignature, args, nargs, kwnames, vote_fractions);
}

}  // namespace mirask::forest_module
