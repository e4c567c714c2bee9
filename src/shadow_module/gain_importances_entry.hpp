#pragma once
// The Python face of gain_importances: call matching, argument conversion,
// validation, the canonical row order, and the result tuple around the core.

#include "binding/python.hpp"

namespace mirask::shadow_module {

inline constexpr const char* kGainImportancesDoc =
    "gain_importances(x, y, active, sources, permutations, trees, depth, seed, bins, extra_seed)\n--\n\n";

// METH_FASTCALL | METH_KEYWORDS body; `module` is the bound module.
PyObject* gain_importances(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace mirask::shadow_module
