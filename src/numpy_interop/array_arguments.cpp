/*
 * Raises the TypeError for an argument that is not a NumPy array, worded differently for None than
 * for other objects.
 */
#include "numpy_interop/array_arguments.hpp"

namespace mirask::numpy {

void raise_not_ndarray(PyObject* object) {
    // None is named by itself rather than by its type, as the header's message format describes.
    if (object == Py_None) {
        binding::raise(PyExc_TypeError, "'None' is not an instance of 'ndarray'");
    } else {
        binding::raise_not_instance(object, "ndarray");
    }
}

}  // namespace mirask::numpy
