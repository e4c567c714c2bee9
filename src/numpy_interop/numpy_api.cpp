#include "numpy_interop/numpy_api.hpp"

#include "binding/py_ref.hpp"

#include <atomic>

namespace mirask::numpy {
namespace {

// Indices into NumPy's API table.
constexpr int kAbiVersionIndex = 0;
constexpr int kArrayTypeIndex = 2;
constexpr int kDescrFromTypeIndex = 45;
constexpr int kNewFromDescrIndex = 94;
constexpr int kEquivTypesIndex = 182;
constexpr int kFeatureVersionIndex = 211;
constexpr int kSetBaseObjectIndex = 282;

// The NumPy versions whose table and array object this layer can read: ABI
// version 0x01000009 (NumPy 1.x) or 0x02000000 (NumPy 2.x), both with the
// leading array fields below at the same offsets, and a C API feature
// version of at least 7 (NumPy 1.7), the first with SetBaseObject; every
// other entry used is older. A later ABI may move the fields or the entries,
// so it is refused.
constexpr unsigned kAbiVersionNumpy1 = 0x01000009;
constexpr unsigned kAbiVersionNumpy2 = 0x02000000;
constexpr unsigned kLeastFeatureVersion = 7;

// NumPy's type numbers; the 64-bit integer types are `long` on LP64
// platforms and `long long` elsewhere (equivalent types either way).
constexpr int kTypeFloat32 = 11;
constexpr int kTypeFloat64 = 12;
constexpr int kTypeInt64 = sizeof(long) == 8 ? 7 : 9;
constexpr int kTypeUInt64 = sizeof(long) == 8 ? 8 : 10;

// Array flags: C-contiguous, aligned, writeable.
constexpr int kFlagsCArray = 0x0001 | 0x0100 | 0x0400;

// The leading fields of NumPy's array object, unchanged since NumPy 1.7.
struct ArrayObjectFields {
    PyObject header;
    char* data;
    int nd;
    Py_intptr_t* dimensions;
    Py_intptr_t* strides;
    PyObject* base;
    PyObject* descr;
};

using VersionQuery = unsigned (*)();
using DescrFromType = PyObject* (*)(int);
using EquivTypes = unsigned char (*)(PyObject*, PyObject*);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const Py_intptr_t*,
                                   const Py_intptr_t*, void*, int, PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);

std::atomic<void**> api_table{nullptr};

void** table() { return api_table.load(std::memory_order_acquire); }

template <class Function>
Function entry(int index) {
    return reinterpret_cast<Function>(table()[index]);
}

int type_number(ElementType type) {
    switch (type) {
        case ElementType::float64: return kTypeFloat64;
        case ElementType::float32: return kTypeFloat32;
        case ElementType::int64: return kTypeInt64;
        case ElementType::uint64: return kTypeUInt64;
    }
    return kTypeFloat64;
}

// The multiarray module: `numpy._core` since NumPy 2, `numpy.core` before.
binding::PyRef import_multiarray() {
    binding::PyRef module = binding::PyRef::steal(PyImport_ImportModule("numpy._core.multiarray"));
    if (module) return module;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return module;
    PyErr_Clear();
    return binding::PyRef::steal(PyImport_ImportModule("numpy.core.multiarray"));
}

// Sets ImportError and returns false unless the table is one this layer can
// use. The feature version is asked only once the ABI is known, as its entry
// is part of the known layouts.
bool check_versions(void** candidate) {
    const unsigned abi = reinterpret_cast<VersionQuery>(candidate[kAbiVersionIndex])();
    if (abi != kAbiVersionNumpy1 && abi != kAbiVersionNumpy2) {
        PyErr_Format(PyExc_ImportError,
                     "mirask supports NumPy 1.x and 2.x (C ABI versions 0x01000009 and 0x02000000); "
                     "the loaded NumPy has C ABI version 0x%08x",
                     abi);
        return false;
    }
    const unsigned feature = reinterpret_cast<VersionQuery>(candidate[kFeatureVersionIndex])();
    if (feature < kLeastFeatureVersion) {
        PyErr_Format(PyExc_ImportError,
                     "mirask needs NumPy's C API feature version 0x7 (NumPy 1.7) or newer; "
                     "the loaded NumPy has 0x%x",
                     feature);
        return false;
    }
    return true;
}

}  // namespace

bool ensure_api() {
    if (table() != nullptr) return true;
    binding::PyRef module = import_multiarray();
    if (!module) return false;
    binding::PyRef capsule = binding::PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_ImportError, "NumPy's _ARRAY_API is not a capsule");
        return false;
    }
    void* pointer = PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get()));
    if (pointer == nullptr) return false;
    if (!check_versions(static_cast<void**>(pointer))) return false;
    // NumPy keeps the table for the life of the process. Two threads that
    // both got here (the import can let another thread run) store the same
    // pointer.
    api_table.store(static_cast<void**>(pointer), std::memory_order_release);
    return true;
}

bool is_array(PyObject* object) {
    return PyObject_TypeCheck(object, static_cast<PyTypeObject*>(table()[kArrayTypeIndex])) != 0;
}

ArrayLayout array_layout(PyObject* array) {
    const auto* fields = reinterpret_cast<const ArrayObjectFields*>(array);
    return {fields->data, fields->nd, fields->dimensions, fields->strides};
}

bool has_element_type(PyObject* array, ElementType type) {
    binding::PyRef wanted =
        binding::PyRef::steal(entry<DescrFromType>(kDescrFromTypeIndex)(type_number(type)));
    if (!wanted) {
        PyErr_Clear();
        return false;
    }
    PyObject* actual = reinterpret_cast<const ArrayObjectFields*>(array)->descr;
    return entry<EquivTypes>(kEquivTypesIndex)(actual, wanted.get()) != 0;
}

PyObject* new_array_over(ElementType type, Py_intptr_t length, void* data, PyObject* owner) {
    binding::PyRef base = binding::PyRef::steal(owner);
    PyObject* descr = entry<DescrFromType>(kDescrFromTypeIndex)(type_number(type));
    if (descr == nullptr) return nullptr;
    const Py_intptr_t shape[1] = {length};
    // Element sizes of the supported types are their C sizes.
    const Py_intptr_t stride = type == ElementType::float32 ? 4 : 8;
    const Py_intptr_t strides[1] = {stride};
    // NewFromDescr takes over the descriptor reference, also on failure.
    binding::PyRef array = binding::PyRef::steal(entry<NewFromDescr>(kNewFromDescrIndex)(
        static_cast<PyTypeObject*>(table()[kArrayTypeIndex]), descr, 1, shape, strides, data,
        kFlagsCArray, nullptr));
    if (!array) return nullptr;
    // SetBaseObject takes over the owner reference, also on failure.
    if (entry<SetBaseObject>(kSetBaseObjectIndex)(array.get(), base.release()) < 0) return nullptr;
    return array.release();
}

}  // namespace mirask::numpy
