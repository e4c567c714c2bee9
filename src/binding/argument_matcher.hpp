#pragma once
// Matching a call's positional and keyword arguments to a fixed parameter
// list. Every parameter may be passed by position or by keyword; the required
// ones come first.
//
// A call that does not fit raises TypeError. When several things are wrong,
// the first of these is reported:
//   1. more positional arguments than parameters;
//   2. the keywords in the order they were passed: an unknown name, or a
//      parameter that a positional argument or an earlier keyword already
//      gave;
//   3. every required parameter still missing, named in one message.

#include "binding/python.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace mirask::binding {

struct Parameter {
    const char* name;
    bool required;
};

// A function's parameters and its label in messages, e.g.
// "NativeForest.fit()" or "gain_importances()".
template <size_t N>
struct Signature {
    const char* label;
    std::array<Parameter, N> parameters;
};

// The matched arguments, one borrowed reference per parameter in parameter
// order; nullptr where the caller gave none.
template <size_t N>
using MatchedArguments = std::array<PyObject*, N>;

// The untyped core of the two forms below.
bool match_vectorcall(const char* label, std::span<const Parameter> parameters,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
bool match_tuple_and_dict(const char* label, std::span<const Parameter> parameters,
                          PyObject* args, PyObject* kwargs, PyObject** out);

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS): `nargs` positional
// arguments, followed in `args` by one value per name in the tuple `kwnames`
// (which may be nullptr). Returns false with TypeError set when the call does
// not fit.
template <size_t N>
bool match_arguments(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, MatchedArguments<N>& out) {
    return match_vectorcall(signature.label, signature.parameters, args, nargs, kwnames,
                            out.data());
}

// Tuple-and-dict form (tp_new, tp_call); `kwargs` may be nullptr.
template <size_t N>
bool match_arguments(const Signature<N>& signature, PyObject* args, PyObject* kwargs,
                     MatchedArguments<N>& out) {
    return match_tuple_and_dict(signature.label, signature.parameters, args, kwargs, out.data());
}

}  // namespace mirask::binding
