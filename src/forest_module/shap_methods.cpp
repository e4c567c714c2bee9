// TreeSHAP: the exported tree arrays, the per-row values and the global
// importances of the stored forest.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/native_call.hpp"
#include "binding/py_ref.hpp"
#include "binding/result_builders.hpp"
#include "engine/data/prediction_data_builders.hpp"
#include "forest_module/input_conversion.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"
#include "forest_module/shap_tree_arrays.hpp"
#include "forest_module/tree_shap.hpp"
#include "platform/worker_pool.hpp"

#include <cstdint>
#include <utility>

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<1> kTreeShapSignature{"NativeForest.tree_shap()", {{{"x", true}}}};
constexpr binding::Signature<2> kShapImportancesSignature{
    "NativeForest.shap_importances()", {{{"x", true}, {"n_jobs", false}}}};

using binding::PyRef;

// Builds Python ints from 32-bit values. On any failure it returns an empty reference with the
// Python error set, and the partly filled list is released along with its PyRef. PyList_SetItem
// takes the item's reference even when it fails.
PyRef int32_list(const std::vector<int32_t>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return list;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromLong(values[i]);
        if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return PyRef();
    }
    return list;
}

// The seven arrays in a fixed order: children_left, children_right, feature, threshold, cover,
// node_values, missing_goes_left. The first two are already in sklearn's orientation.
PyRef export_tuple(const ShapTreeArrays& arrays) {
    return binding::tuple_of({int32_list(arrays.children_left), int32_list(arrays.children_right),
                              int32_list(arrays.feature), binding::float_list(arrays.threshold),
                              binding::float_list(arrays.cover), binding::float_list(arrays.node_values),
                              int32_list(arrays.missing_goes_left)});
}

// values[r][f][c] from the flat row-major block.
PyRef shap_value_lists(const std::vector<double>& values, uint64_t rows, uint64_t n_features, uint64_t n_classes) {
    // values holds rows * n_features * n_classes doubles, one block of n_features * n_classes per
    // row, so with 4 features and 3 classes row r starts at index 12r.
    PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) return outer;
    const double* row_values = values.data();
    for (uint64_t r = 0; r < rows; ++r, row_values += n_features * n_classes) {
        PyRef row = binding::nested_float_list(row_values, n_features, n_classes);
        // release hands the row to PyList_SetItem, which steals it.
        if (!row || PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(r), row.release()) < 0) return PyRef();
    }
    return outer;
}

// Steps shared by tree_shap and shap_importances once the forest is known to
// be fitted: convert `x`, check its columns (and, for the importances, its
// rows) and build the prediction record as predict does.
bool prediction_record_for(const NativeForestState& state, PyObject* x, bool require_rows, TrainingData& record) {
    ConvertedMatrix matrix;
    if (!convert_input_matrix(x, nullptr, matrix)) return false;
    if (matrix.n_cols != state.n_features) {
        binding::raise_value_error("X has a different number of features");
        return false;
    }
    // Only shap_importances asks for rows, because it splits the rows among workers and asserts
    // there is at least one. tree_shap returns empty value lists for zero rows.
    if (require_rows && matrix.n_rows == 0) {
        binding::raise_value_error("X must contain at least one row");
        return false;
    }
    // The fit's edges re-bin the new rows the way the training rows were binned; they are null
    // after an exact fit.
    const std::shared_ptr<const BinEdges>& edges = state.bin_edges;
    Outcome<TrainingData> built =
        matrix.sparse ? build_sparse_prediction_data(std::move(matrix.indptr), std::move(matrix.indices),
                                                     std::move(matrix.data), matrix.n_rows, matrix.n_cols,
                                                     state.n_classes, edges)
                      : build_dense_prediction_data(std::move(matrix.row_major_values), matrix.n_rows,
                                                    matrix.n_cols, state.n_classes, edges);
    // On failure the Python error must be set, because every caller returns nullptr on false.
    return binding::take_outcome(std::move(built), &record);
}

}  // namespace

PyObject* native_forest_shap_tree_arrays(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        // A shared borrow: the export can run alongside predictions but not alongside fit, which
        // replaces the forest.
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        const std::vector<Tree>& trees = state.forest->trees.trees();
        const BinEdges* edges = state.bin_edges.get();
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(trees.size())));
        if (!list) return nullptr;
        for (size_t t = 0; t < trees.size(); ++t) {
            // With bin edges the thresholds leave bin-code space for raw edge values. After an
            // exact fit the edges are null and the thresholds pass through unchanged.
            PyRef tuple = export_tuple(shap_tree_arrays(trees[t], state.n_classes, edges));
            if (!tuple || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(t), tuple.release()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

PyObject* native_forest_tree_shap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        platform::SeparateRegions separate;
        binding::MatchedArguments<1> arguments;
        if (!binding::match_arguments(kTreeShapSignature, args, nargs, kwnames, arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        TrainingData record;
        if (!prediction_record_for(state, arguments[0], false, record)) return nullptr;
        // Checked before the forest is flattened or any value is computed, so a request too large
        // for the budget raises instead of allocating.
        const Status memory = check_tree_shap_memory(record.n_rows, state.n_features, state.n_classes);
        if (!memory) return binding::raise_outcome(memory);
        TreeShapValues values;
        {
            // Scoped so the flattened forest is freed before the Python lists are built, which
            // lowers the peak.
            FlattenedForest forest = flatten_forest_for_shap(state.forest->trees.trees());
            values = tree_shap_values(forest, record, state.n_features, state.n_classes);
        }
        const uint64_t rows = record.n_rows;
        // The prediction data is no longer needed. Freeing it before the list conversion, and the
        // flat values right after it, keeps the doubles and their Python copies from all living at
        // once.
        record = TrainingData{};
        PyRef value_lists = shap_value_lists(values.values, rows, state.n_features, state.n_classes);
        if (!value_lists) return nullptr;
        values.values = {};
        return binding::tuple_of({value_lists, binding::float_list(values.base_values)}).release();
    });
}

PyObject* native_forest_shap_importances(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<2> arguments;
        if (!binding::match_arguments(kShapImportancesSignature, args, nargs, kwnames, arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        // n_jobs is converted before the fitted check; 0 counts as 1.
        uint64_t n_jobs = 1;
        if (!binding::convert_u64(arguments[1], "n_jobs", n_jobs)) return nullptr;
        if (n_jobs == 0) n_jobs = 1;
        if (!state.forest) return raise_not_fitted();
        TrainingData record;
        if (!prediction_record_for(state, arguments[0], true, record)) return nullptr;
        // Made before the plan, which sizes its workers by the count the call
        // reads here.
        binding::NativeCall call(n_jobs);
        // The plan counts one set of tables per worker, capped by the row count the way
        // shap_importances caps its threads, so an n_jobs above the row count does not inflate it.
        const Status memory = check_shap_importances_memory(record.n_rows, state.n_features, state.n_classes, n_jobs);
        if (!memory) return binding::raise_outcome(memory);
        // The borrow stays held through the run, so fit cannot replace the forest that the lambda
        // reads.
        return call.run([&] {
            FlattenedForest forest = flatten_forest_for_shap(state.forest->trees.trees());
            std::vector<double> importances =
                shap_importances(forest, record, state.n_features, state.n_classes, n_jobs);
            return binding::float_list(importances).release();
        });
    });
}

}  // namespace mirask::forest_module
