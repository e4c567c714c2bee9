/*
 * Builds the NativeForest Python type from a slot table and hands out one type object per process.
 * An instance's C++ state is placement-constructed in memory from the type's tp_alloc slot and
 * destroyed by hand before tp_free. The method table binds Python names to the native_forest_*
 * handlers: no-argument getters use METH_NOARGS and the calls that take arrays use fastcall plus
 * keywords. native_forest_type_object creates the type on first use and publishes it with a
 * compare-exchange, so threads that arrive together first all get the same object.
 */
#include "forest_module/native_forest_type.hpp"

#include "binding/argument_matcher.hpp"
#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"

#include <atomic>
#include <new>

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<0> kConstructorSignature{"NativeForest.__new__()", {}};

PyObject* native_forest_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<0> none;
        if (!binding::match_arguments(kConstructorSignature, args, kwargs, none)) return nullptr;
        // The allocator comes from the type's own slot. For a type built from a spec without
        // Py_tp_alloc that is the generic allocator, which zero-fills the object and takes a
        // reference on the type that dealloc later gives back.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return nullptr;
        // The allocator yields raw memory, so the vectors, optionals and counter in the state only
        // exist after this placement new. Every method relies on it, and dealloc's explicit
        // destructor call is its counterpart.
        new (&reinterpret_cast<NativeForestObject*>(self)->state) NativeForestState();
        return self;
    });
}

// The object holds no Python references, so it stays out of the garbage
// collector and releasing the state is all there is to do.
void native_forest_dealloc(PyObject* self) {
    // The type is read before the memory is freed, because Py_TYPE reads the object itself.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<NativeForestObject*>(self)->state.~NativeForestState();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    // Each instance of a heap type owns a reference to it, released last, after the object's
    // memory is gone.
    Py_DECREF(type);
}

// The handlers have different signatures (no-argument or fastcall). Passing through void (*)(void)
// lets each be stored in the PyCFunction field, and Python calls it with the signature its flags
// name.
template <class Function>
PyCFunction method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// Each docstring begins with `name($self, ...)`, then `--` and a blank line, the form from which
// Python derives the method's text signature. The all-null entry ends the table.
PyMethodDef native_forest_methods[] = {
    {"fit_profile", method(native_forest_fit_profile), METH_NOARGS, "fit_profile($self)\n--\n\n"},
    {"is_fitted", method(native_forest_is_fitted), METH_NOARGS, "is_fitted($self)\n--\n\n"},
    {"training_order", method(native_forest_training_order), METH_NOARGS,
     "training_order($self)\n--\n\n"},
    {"fit", method(native_forest_fit), kArgs,
     "fit($self, x, y, n_estimators, max_features, random_state, sample_weight=None, "
     "min_leaf_weight=0.0, criterion=\"gini\", max_depth=512, max_leaves=None, "
     "min_samples_split=2, min_samples_leaf=1, min_impurity_decrease=0.0, bootstrap=True, "
     "max_samples=None, oob=False, permutation_importance=False, n_jobs=1, max_bins=None, "
     "balanced_subsample=False, ccp_alpha=0.0, monotonic_cst=None, "
     "binning_strategy=\"exact_sort\", bin_sample_size=200000, binning_seed=6, "
     "extra_trees=False, extra_seed=6, extra_trees_backend=\"exact\")\n--\n\n"},
    {"predict", method(native_forest_predict), kArgs, "predict($self, x)\n--\n\n"},
    {"predict_proba", method(native_forest_predict_proba), kArgs,
     "predict_proba($self, x)\n--\n\n"},
    {"feature_importances", method(native_forest_feature_importances), METH_NOARGS,
     "feature_importances($self)\n--\n\n"},
    {"gain_importances", method(native_forest_gain_importances), METH_NOARGS,
     "gain_importances($self)\n--\n\n"},
    {"tree_normalized_gain_importances", method(native_forest_tree_normalized_gain_importances),
     METH_NOARGS, "tree_normalized_gain_importances($self)\n--\n\n"},
    {"permutation_importances", method(native_forest_permutation_importances), METH_NOARGS,
     "permutation_importances($self)\n--\n\n"},
    {"oob_predict_proba", method(native_forest_oob_predict_proba), METH_NOARGS,
     "oob_predict_proba($self)\n--\n\n"},
    {"shap_tree_arrays", method(native_forest_shap_tree_arrays), METH_NOARGS,
     "shap_tree_arrays($self)\n--\n\n"
     "Export compact tree arrays for the experimental Python TreeSHAP facade.\n"
     "Children are reversed because QUARN's left branch is `value > pivot`,\n"
     "while sklearn tree arrays define left as `value <= threshold`."},
    {"tree_shap", method(native_forest_tree_shap), kArgs,
     "tree_shap($self, x)\n--\n\n"
     "Experimental native TreeSHAP (`tree_path_dependent`) for the forest's\n"
     "vote probabilities. Returns `(values, base_values)`."},
    {"shap_importances", method(native_forest_shap_importances), kArgs,
     "shap_importances($self, x, n_jobs=1)\n--\n\n"
     "Reduce ensemble TreeSHAP values directly to normalized global importances."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot native_forest_slots[] = {
    {Py_tp_doc, const_cast<char*>("NativeForest()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(native_forest_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_forest_dealloc)},
    {Py_tp_methods, native_forest_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
PyType_Spec native_forest_spec = {
    "NativeForest",
    static_cast<int>(sizeof(NativeForestObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    native_forest_slots,
};

// Published once, then shared by every module object for the life of the
// process.
std::atomic<PyObject*> native_forest_type{nullptr};

}  // namespace

PyObject* create_native_forest_type() {
    return binding::type_from_spec_without_module(&native_forest_spec);
}

PyObject* native_forest_type_object() {
    // The acquire load pairs with the acq_rel exchange below, so a thread that sees the pointer
    // also sees the fully built type.
    if (PyObject* type = native_forest_type.load(std::memory_order_acquire)) return type;
    PyObject* type = create_native_forest_type();
    if (type == nullptr) return nullptr;
    // Creating the type runs Python code, which may let another thread get
    // here too; the first type published is the one every module gets.
    PyObject* expected = nullptr;
    // A thread that loses the race drops its own type and returns the winner's. The published
    // object's reference is never released, which keeps the borrowed result valid for the life of
    // the process.
    if (!native_forest_type.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
        Py_DECREF(type);
        return expected;
    }
    return type;
}

PyObject* raise_not_fitted() { return binding::raise(PyExc_RuntimeError, "forest is not fitted"); }

}  // namespace mirask::forest_module
