// A class object made from its PyType_Spec on first use and kept for the
// life of the process.
#pragma once

#include "lib/error.hpp"

namespace qel::py {

class ClassCell {
public:
    ClassCell(const char* class_name, PyType_Spec& layout) : class_name_(class_name), layout_(layout) {}

    const char* name() const { return class_name_; }

    // The class, created now if needed. Failure: RuntimeError "An error
    // occurred while initializing class NAME" whose __cause__ is the reason.
    Result<PyTypeObject*> get() {
        if (object_ != nullptr) [[likely]] {
            return object_;
        }
        return create();
    }

    // For operations that cannot go on without the class: ends the process on
    // failure ("failed to create type object for NAME"). Every call of every
    // method asks, so the made class costs one load.
    PyTypeObject* get_or_die() {
        if (object_ != nullptr) [[likely]] {
            return object_;
        }
        return create_or_die();
    }

    // True when the object's type is the class or a subclass of it.
    bool instance(PyObject* object);

private:
    Result<PyTypeObject*> create();
    PyTypeObject* create_or_die();

    const char* class_name_;
    PyType_Spec& layout_;
    PyTypeObject* object_ = nullptr;
};

// Deallocation shared by the module's classes: free through the class's free
// function, then drop the instance's reference to its heap type.
void release_instance(PyObject* self);

}  // namespace qel::py
