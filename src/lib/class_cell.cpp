#include "lib/class_cell.hpp"

#include <string>

#include "lib/fatal.hpp"
#include "lib/frame.hpp"
#include "lib/interface_text.hpp"
#include "lib/reference.hpp"

namespace qel::py {

Result<PyTypeObject*> ClassCell::create() {
    Reference created = Reference::steal(PyType_FromSpec(&layout_));
    if (!created) {
        PendingError reason = take_pending_error();
        if (reason.traceback && reason.value) {
            PyException_SetTraceback(reason.value.get(), reason.traceback.get());
        }
        return raise_with_cause(PyExc_RuntimeError, std::string(fixed::CLASS_INITIALISATION_FAILED) + class_name_,
                                std::move(reason.value));
    }
    // Another thread may have made it meanwhile; the first one stored stays.
    if (object_ == nullptr) {
        object_ = reinterpret_cast<PyTypeObject*>(created.release());  // kept for the life of the process
    }
    return object_;
}

PyTypeObject* ClassCell::create_or_die() {
    Result<PyTypeObject*> type = get();
    if (!type) {
        if (PyErr_Occurred() != nullptr) {
            PyErr_PrintEx(0);
        }
        internal_failure(std::string(fixed::TYPE_OBJECT_FAILED) + class_name_);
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
    Py_DECREF(type);  // the instance's reference to its heap type
}

}  // namespace qel::py
