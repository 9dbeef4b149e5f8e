#include "lib/class_cell.hpp"

#include <string>

#include "lib/fatal.hpp"
#include "lib/text.hpp"

namespace qel::py {

Result<PyTypeObject*> ClassCell::get() {
    if (object_ != nullptr) {
        return object_;
    }
    PyObject* created = PyType_FromSpec(&layout_);
    if (created == nullptr) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr && value != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyObject* text = new_text(std::string("An error occurred while initializing class ") + class_name_);
        PyObject* error = required(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text, nullptr));
        Py_DECREF(text);
        if (value != nullptr) {
            PyException_SetCause(error, value);
        }
        PyErr_SetObject(PyExc_RuntimeError, error);
        Py_DECREF(error);
        return fail_pending();
    }
    // Another thread may have made it meanwhile; the first one stored stays.
    if (object_ == nullptr) {
        object_ = reinterpret_cast<PyTypeObject*>(created);
    } else {
        Py_DECREF(created);
    }
    return object_;
}

PyTypeObject* ClassCell::get_or_die() {
    Result<PyTypeObject*> type = get();
    if (!type) {
        if (PyErr_Occurred() != nullptr) {
            PyErr_PrintEx(0);
        }
        internal_failure(std::string("failed to create type object for ") + class_name_);
    }
    return *type;
}

bool ClassCell::instance(PyObject* object) {
    PyTypeObject* type = get_or_die();
    return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

void release_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_instance(self);
    Py_DECREF(type);
}

}  // namespace qel::py
