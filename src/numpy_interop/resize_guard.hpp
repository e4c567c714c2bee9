#pragma once
// Keeps the buffers of borrowed arrays in place while native work reads them.
// Worker threads read an argument's buffer while the calling thread may run
// Python code (a signal handler, through the interrupt check), and
// `ndarray.resize(..., refcheck=False)` in that code would free the buffer
// under the workers. NumPy refuses to resize an array that has a weak
// reference, whatever refcheck says, so the guard holds one per array for its
// lifetime; the handler then gets NumPy's ValueError instead, and the call
// ends with it.

#include "binding/py_ref.hpp"
#include "binding/python.hpp"

#include <initializer_list>
#include <vector>

namespace mirask::numpy {

class ResizeGuard {
public:
    ResizeGuard() = default;
    ResizeGuard(const ResizeGuard&) = delete;
    ResizeGuard& operator=(const ResizeGuard&) = delete;

    // Adds a weak reference to each array; false with the Python error set
    // when one cannot be made (memory).
    bool hold(std::initializer_list<PyObject*> arrays) {
        for (PyObject* array : arrays) {
            binding::PyRef reference = binding::PyRef::steal(PyWeakref_NewRef(array, nullptr));
            if (!reference) return false;
            references_.push_back(std::move(reference));
        }
        return true;
    }

private:
    std::vector<binding::PyRef> references_;
};

}  // namespace mirask::numpy
