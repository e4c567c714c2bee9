// The three plain accessors: no arguments, a shared borrow, no fitted check.

#include "binding/borrow_counter.hpp"
#include "binding/errors.hpp"
#include "binding/result_builders.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"
#include "numpy_interop/numpy_api.hpp"
#include "numpy_interop/owned_array.hpp"

namespace mirask::forest_module {

PyObject* native_forest_fit_profile(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        return binding::float_dict(state.profile).release();
    });
}

PyObject* native_forest_is_fitted(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        return binding::bool_object(state.forest.has_value()).release();
    });
}

// A new array over a private copy, so writing into it never reaches the
// object.
PyObject* native_forest_training_order(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!numpy::ensure_api()) return nullptr;
        binding::PyRef array = numpy::owned_u64_array(state.training_order);
        if (!array) {
            // NumPy's own MemoryError may come without a message.
            PyObject* error = PyErr_Occurred();
            if (error != nullptr && !PyErr_GivenExceptionMatches(error, PyExc_MemoryError)) return nullptr;
            PyErr_Clear();
            return binding::raise(PyExc_MemoryError, "cannot allocate the training-order array");
        }
        return array.release();
    });
}

}  // namespace mirask::forest_module
