/*
 * Binds the positional and keyword arguments of a call to a fixed parameter list, writing one
 * borrowed reference or nullptr per parameter into the caller's out array. Both entry points build
 * a Matcher over that array and drive it in one order: the positional count check, then the
 * positional slots, then each keyword, then the missing-parameter check. A keyword finds its slot
 * by name and treats a non-null slot as already given, so the matcher relies on the slots being
 * cleared first and on positional arguments landing before any keyword.
 */
#include "binding/argument_matcher.hpp"

#include "binding/errors.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirask::binding {
namespace {

// One matching run: positional arguments first, then keywords one at a time,
// then the check for missing required parameters.
class Matcher {
public:
    Matcher(const char* label, std::span<const Parameter> parameters, PyObject** out)
        : label_(label), parameters_(parameters), out_(out) {
        // Clearing every slot is what lets keyword() and accept_missing() read nullptr as "not
        // given"; after a failure, out may be left partly filled.
        for (size_t i = 0; i < parameters_.size(); ++i) out_[i] = nullptr;
    }

    // Places positional argument i; call after accept_positional_count.
    void positional(size_t index, PyObject* value) { out_[index] = value; }

    bool accept_positional_count(Py_ssize_t given) {
        // Only too many positional arguments fail here; too few are fine, since keywords may fill
        // the rest and accept_missing reports what is still absent.
        if (static_cast<size_t>(given) <= parameters_.size()) return true;
        size_t required = 0;
        for (const Parameter& parameter : parameters_) required += parameter.required ? 1 : 0;
        std::string message = label_;
        // With 3 parameters of which 1 is required and 5 given, the message reads "... takes from
        // 1 to 3 positional arguments but 5 were given"; when all 3 are required it is "takes 3".
        if (required == parameters_.size()) {
            message += " takes " + std::to_string(parameters_.size());
        } else {
            message += " takes from " + std::to_string(required) + " to " +
                       std::to_string(parameters_.size());
        }
        message += " positional arguments but " + std::to_string(given) +
                   (given == 1 ? " was given" : " were given");
        raise(PyExc_TypeError, message);
        return false;
    }

    bool keyword(PyObject* name, PyObject* value) {
        Py_ssize_t size = 0;
        // PyUnicode_AsUTF8AndSize can fail with its own error set, which is kept; only a name that
        // is not a str gets the TypeError below.
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (text == nullptr) {
            if (!PyErr_Occurred()) raise(PyExc_TypeError, std::string(label_) + " keywords must be strings");
            return false;
        }
        std::string_view given(text, static_cast<size_t>(size));
        // A linear scan by name; the first parameter whose name equals the keyword takes its
        // value.
        for (size_t i = 0; i < parameters_.size(); ++i) {
            if (given != parameters_[i].name) continue;
            // A non-null slot was filled by a positional argument or an earlier keyword, so giving
            // a parameter twice is reported rather than overwritten.
            if (out_[i] != nullptr) {
                return fail_with_name(" got multiple values for argument '", given);
            }
            out_[i] = value;
            return true;
        }
        return fail_with_name(" got an unexpected keyword argument '", given);
    }

    bool accept_missing() {
        std::vector<const char*> missing;
        for (size_t i = 0; i < parameters_.size(); ++i) {
            if (parameters_[i].required && out_[i] == nullptr) missing.push_back(parameters_[i].name);
        }
        if (missing.empty()) return true;
        std::string names;
        // Joins names in English: one name alone, two with " and ", three or more with commas and
        // a final ", and ", e.g. 'a', 'b', and 'c'.
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) {
                if (missing.size() == 2) {
                    names += " and ";
                } else {
                    names += i + 1 == missing.size() ? ", and " : ", ";
                }
            }
            names += "'";
            names += missing[i];
            names += "'";
        }
        std::string message = std::string(label_) + " missing " + std::to_string(missing.size()) +
                              (missing.size() == 1 ? " required positional argument: "
                                                   : " required positional arguments: ") +
                              names;
        raise(PyExc_TypeError, message);
        return false;
    }

private:
    bool fail_with_name(const char* middle, std::string_view name) {
        std::string message = label_;
        message += middle;
        message.append(name);
        message += "'";
        raise(PyExc_TypeError, message);
        return false;
    }

    const char* label_;
    std::span<const Parameter> parameters_;
    PyObject** out_;
};

}  // namespace

bool match_vectorcall(const char* label, std::span<const Parameter> parameters,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    Matcher matcher(label, parameters, out);
    if (!matcher.accept_positional_count(nargs)) return false;
    // Indexing stays within out because accept_positional_count has just checked that nargs does
    // not exceed the parameter count.
    for (Py_ssize_t i = 0; i < nargs; ++i) matcher.positional(static_cast<size_t>(i), args[i]);
    if (kwnames != nullptr) {
        Py_ssize_t count = PyTuple_Size(kwnames);
        if (count < 0) return false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GetItem(kwnames, i);
            // In the vectorcall layout the keyword values follow the positional ones in args, so
            // the value for the i-th name in kwnames is args[nargs + i].
            if (name == nullptr || !matcher.keyword(name, args[nargs + i])) return false;
        }
    }
    return matcher.accept_missing();
}

bool match_tuple_and_dict(const char* label, std::span<const Parameter> parameters,
                          PyObject* args, PyObject* kwargs, PyObject** out) {
    Matcher matcher(label, parameters, out);
    // A null args tuple counts as no positional arguments; a negative size means PyTuple_Size
    // failed and has set the error.
    Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
    if (nargs < 0) return false;
    if (!matcher.accept_positional_count(nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject* value = PyTuple_GetItem(args, i);
        if (value == nullptr) return false;
        matcher.positional(static_cast<size_t>(i), value);
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // Keywords are matched in the dictionary's iteration order, so the first bad one in that
        // order is the one reported.
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (!matcher.keyword(name, value)) return false;
        }
    }
    return matcher.accept_missing();
}

}  // namespace mirask::binding
