#pragma once
// An owned reference to a Python object: the one place where reference
// counts are paired, so every early return drops what it holds.

#include "binding/python.hpp"

#include <utility>

namespace mirask::binding {

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (the result of most C API calls); nullptr
    // stays empty, so `PyRef r = PyRef::steal(call()); if (!r) return ...;`
    // reads the C API's error convention directly.
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference of its own to an object somebody else keeps alive.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    // Hands the reference to the caller (for returning it, or to a C API
    // function that steals it).
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace mirask::binding
