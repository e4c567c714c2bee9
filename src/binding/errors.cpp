/*
 * Builds Python exceptions from native text: the type name used in messages, raising a given kind
 * with a message, the not-an-instance TypeError, and attaching a note to the exception already
 * set.
 */
#include "binding/errors.hpp"

namespace mirask::binding {

std::string type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (name) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string(text, static_cast<size_t>(size));
        }
    }
    // Only a type whose name cannot be read gets here; the message must still
    // be built, so the error of the lookup is dropped.
    PyErr_Clear();
    return "object";
}

std::nullptr_t raise(PyObject* kind, std::string_view message) {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // If the message string cannot be created, the error from that creation stays set instead of
    // kind; the return is nullptr either way.
    if (text) PyErr_SetObject(kind, text.get());
    return nullptr;
}

std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected) {
    std::string message = "'";
    message += type_name(object);
    message += "' object is not an instance of '";
    message.append(expected);
    message.push_back('\'');
    return raise(PyExc_TypeError, message);
}

void add_note_to_current_exception(std::string_view note) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Normalising turns a lazily set exception into an instance, which add_note needs; the
    // traceback is attached to that instance so that it is kept.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    if (value != nullptr) {
        PyRef text = PyRef::steal(
            PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
        PyRef result;
        if (text) result = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
        // A failed add_note is discarded, so the original exception, restored below, is what the
        // caller sees.
        if (!result) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace mirask::binding
