// The module's entry point and body: classes and function registered by name.
#include <string>

#include "lib/class_cell.hpp"
#include "lib/compress_function.hpp"
#include "lib/fatal.hpp"
#include "lib/fork_handler.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/interface_text.hpp"
#include "lib/packet_class.hpp"
#include "lib/reference.hpp"
#include "lib/slate_class.hpp"
#include "lib/text.hpp"
#include "lib/version.hpp"

namespace qel::py {

namespace {

PyObject* module_cell = nullptr;

const std::string& module_doc() {
    static const std::string doc =
        std::string(own::BINDING_LAYER) + " " + std::string(VERSION_TEXT) + std::string(own::MODULE_DOC_END);
    return doc;
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, fixed::MODULE_NAME, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module's __all__, made empty when missing.
Result<Reference> all_list(PyObject* module) {
    Reference all = Reference::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return fail_pending();
        }
        PyErr_Clear();
        all = Reference::steal(required(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return fail_pending();
        }
    }
    if (!PyList_Check(all.get())) {
        return type_test_failure(all.get(), own::LIST_TYPE_NAME);
    }
    return all;
}

Result<void> register_name(PyObject* module, const char* name, PyObject* value) {
    Result<Reference> found = all_list(module);
    if (!found) {
        return failure_of(found);
    }
    // Out of the expected, whose destructor is noexcept (see frame.hpp, invoke).
    const Reference all = std::move(*found);
    const Reference text = Reference::steal(required(PyUnicode_FromString(name)));
    if (PyList_Append(all.get(), text.get()) < 0) {
        internal_failure(fixed::APPEND_TO_ALL_FAILED);
    }
    if (PyObject_SetAttrString(module, name, value) < 0) {
        return fail_pending();
    }
    return {};
}

Result<void> register_class(PyObject* module, ClassCell& cell) {
    Result<PyTypeObject*> type = cell.get();
    if (!type) {
        return failure_of(type);
    }
    return register_name(module, cell.name(), reinterpret_cast<PyObject*>(*type));
}

Result<void> register_function(PyObject* module, PyMethodDef& definition) {
    const Reference module_name = Reference::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return fail_pending();
    }
    const Reference function = Reference::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
    if (!function) {
        return fail_pending();
    }
    const Reference name = Reference::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) {
        return fail_pending();
    }
    if (!PyUnicode_Check(name.get())) {
        return type_test_failure(name.get(), own::TEXT_TYPE_NAME);
    }
    const std::string text = utf8_of(name.get()).value_or(definition.ml_name);
    return register_name(module, text.c_str(), function.get());
}


Result<void> module_body(PyObject* module) {
    if (Result<void> done = register_class(module, packet_class()); !done) {
        return done;
    }
    if (Result<void> done = register_class(module, slate_class()); !done) {
        return done;
    }
    if (Result<void> done = register_function(module, compress_sparse_definition()); !done) {
        return done;
    }
#ifndef _WIN32
    return register_fork_handler();
#else
    return {};
#endif
}

PyObject* initialise() {
    if (module_cell != nullptr) {
        return raise(nullptr, Error{PyExc_ImportError,
                                    std::string(own::BINDING_LAYER) + " " + std::string(fixed::INITIALISED_TWICE)});
    }
    module_definition.m_doc = module_doc().c_str();
    Reference module = Reference::steal(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
    if (!module) {
        return raise(nullptr, Error{});
    }
    if (Result<void> done = module_body(module.get()); !done) {
        module = {};
        return raise(nullptr, std::move(done.error()));
    }
    // The module body may run Python code; the first module stored stays.
    if (module_cell == nullptr) {
        module_cell = module.release();  // kept for the life of the process
    }
    return Reference::borrow(module_cell).release();
}

}  // namespace

}  // namespace qel::py

PyMODINIT_FUNC PyInit_qel() { return qel::py::initialise(); }
