// predict and predict_proba: hard votes of the stored forest for new rows.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/errors.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<1> kPredictSignature{"NativeForest.predict()", {{{"x", true}}}};
constexpr binding::Signature<1> kPredictProbaSignature{"NativeForest.predict_proba()",
                                                       {{{"x", true}}}};

}  // namespace

PyObject* native_forest_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<1> arguments;
        if (!binding::match_arguments(kPredictSignature, args, nargs, kwnames, arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return raise_not_implemented(kPredictSignature.label);
    });
}

PyObject* native_forest_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<1> arguments;
        if (!binding::match_arguments(kPredictProbaSignature, args, nargs, kwnames, arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return raise_not_implemented(kPredictProbaSignature.label);
    });
}

}  // namespace mirask::forest_module
