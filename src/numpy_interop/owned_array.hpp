#pragma once
// NumPy arrays over buffers that the library owns: the buffer moves into a
// small owner object that becomes the array's base, so it lives exactly as
// long as the array (and any view of it).

#include "binding/py_ref.hpp"

#include <cstdint>
#include <vector>

namespace mirask::numpy {

// A new writeable one-dimensional uint64 array holding `values`, element
// stride 8 bytes. An empty PyRef with the Python error set on failure
// (NumPy not importable, or NumPy refused to make the array).
binding::PyRef owned_u64_array(std::vector<uint64_t> values);

}  // namespace mirask::numpy
