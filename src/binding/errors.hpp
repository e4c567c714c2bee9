#pragma once
// Raising Python exceptions from native code, and the fence that keeps C++
// exceptions out of the interpreter.
//
// Convention of the whole binding layer: a function that fails sets the
// Python error and reports the failure through its return value (nullptr, an
// empty PyRef or optional, or false); a caller that sees a failure returns
// at once and never overwrites the error that is set.

#include "binding/python.hpp"
#include "binding/py_ref.hpp"
#include "engine/support/memory_budget.hpp"
#include "engine/support/outcome.hpp"
#include "platform/worker_pool.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirask::binding {

// The `__name__` of the object's type, as error messages name it.
std::string type_name(PyObject* object);

// Sets `kind` with the message; returns nullptr so that a method can write
// `return raise(PyExc_ValueError, text);`.
std::nullptr_t raise(PyObject* kind, std::string_view message);

// An engine message text becomes a ValueError with that text unchanged.
inline std::nullptr_t raise_value_error(std::string_view message) {
    return raise(PyExc_ValueError, message);
}

// An engine failure: MemoryError for the memory kind, else ValueError, with
// the message unchanged.
inline std::nullptr_t raise_failure(FailureKind kind, std::string_view message) {
    return raise(kind == FailureKind::Memory ? PyExc_MemoryError : PyExc_ValueError, message);
}

template <class T>
std::nullptr_t raise_outcome(const Outcome<T>& outcome) {
    return raise_failure(outcome.kind(), outcome.message());
}

// TypeError "'{type}' object is not an instance of '{expected}'" for a value
// of the wrong kind.
std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected);

// Adds `note` to the exception that is currently set, through its
// `add_note` method; a failure to add it leaves the original exception as it
// was. Does nothing when no exception is set.
void add_note_to_current_exception(std::string_view note);

// The note that every failed argument conversion carries.
inline void note_argument(std::string_view name) {
    std::string note = "while processing '";
    note.append(name);
    note.push_back('\'');
    add_note_to_current_exception(note);
}

// Takes the value of an engine outcome, or raises its failure (see
// raise_outcome) and returns false.
template <class T>
bool take_outcome(Outcome<T>&& outcome, T* value) {
    if (!outcome.ok()) {
        raise_outcome(outcome);
        return false;
    }
    *value = outcome.take();
    return true;
}

inline constexpr std::string_view kAllocationFailed =
    "a native allocation failed: not enough memory for this call";
inline constexpr std::string_view kSizeBeyondAddressSpace =
    "a native buffer size exceeds the addressable memory";

// Runs a method body and converts any C++ exception that escapes it: an
// interrupted call returns with the exception its interrupt check set, memory
// exhaustion (std::bad_alloc, std::length_error from an absurd size) becomes
// MemoryError with a message (a take past the call's memory budget with its
// own), a call left without its workers by a fork RuntimeError, anything
// else SystemError with its text. The body returns a new reference or nullptr
// with the Python error set, and so does this.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const platform::Interrupted& interrupted) {
        if (PyErr_Occurred() != nullptr) return nullptr;
        return raise(PyExc_SystemError, interrupted.what());
    } catch (const platform::WorkersLost& lost) {
        return raise(PyExc_RuntimeError, lost.what());
    } catch (const MemoryBudgetExceeded& exceeded) {
        return raise(PyExc_MemoryError, exceeded.what());
    } catch (const std::bad_alloc&) {
        return raise(PyExc_MemoryError, kAllocationFailed);
    } catch (const std::length_error&) {
        return raise(PyExc_MemoryError, kSizeBeyondAddressSpace);
    } catch (const std::exception& error) {
        return raise(PyExc_SystemError, error.what());
    } catch (...) {
        return raise(PyExc_SystemError, "unexpected native exception");
    }
}

}  // namespace mirask::binding
