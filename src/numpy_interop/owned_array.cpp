#include "numpy_interop/owned_array.hpp"

#include "numpy_interop/numpy_api.hpp"

#include <atomic>
#include <new>

namespace mirask::numpy {
namespace {

// The owner object: a Python object that holds one buffer.
struct BufferOwner {
    PyObject_HEAD
    std::vector<uint64_t> values;
};

void buffer_owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<BufferOwner*>(self)->values.~vector();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owner of the memory of a NumPy array made by mirask.")},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    "mirask.BufferOwner",
    static_cast<int>(sizeof(BufferOwner)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    buffer_owner_slots,
};

// Created once per process, under the interpreter lock.
std::atomic<PyObject*> buffer_owner_type{nullptr};

PyTypeObject* owner_type() {
    if (PyObject* type = buffer_owner_type.load(std::memory_order_acquire)) {
        return reinterpret_cast<PyTypeObject*>(type);
    }
    PyObject* type = PyType_FromSpec(&buffer_owner_spec);
    if (type == nullptr) return nullptr;
    buffer_owner_type.store(type, std::memory_order_release);
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

binding::PyRef owned_u64_array(std::vector<uint64_t> values) {
    // NumPy allocates memory of its own for a null data pointer; an empty
    // buffer still gets a real address so the array never owns its data.
    if (values.capacity() == 0) values.reserve(1);
    if (!ensure_api()) return {};
    PyTypeObject* type = owner_type();
    if (type == nullptr) return {};
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* owner = alloc(type, 0);
    if (owner == nullptr) return {};
    auto* buffer = reinterpret_cast<BufferOwner*>(owner);
    new (&buffer->values) std::vector<uint64_t>(std::move(values));
    auto length = static_cast<Py_intptr_t>(buffer->values.size());
    void* data = buffer->values.data();
    return binding::PyRef::steal(new_array_over(ElementType::uint64, length, data, owner));
}

}  // namespace mirask::numpy
