// The module's entry point and body: classes and function registered by name.
#include <string>

#include "lib/class_cell.hpp"
#include "lib/compress_function.hpp"
#include "lib/fatal.hpp"
#include "lib/frame.hpp"
#include "lib/packet_class.hpp"
#include "lib/slate_class.hpp"
#include "lib/text.hpp"
#include "lib/version.hpp"

namespace qel::py {

namespace {

PyObject* module_cell = nullptr;

const std::string& module_doc() {
    static const std::string doc =
        std::string(BINDING_LAYER) + " " + std::string(VERSION) + ": native entry point of the qel module";
    return doc;
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "qel", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Result<PyObject*> all_list(PyObject* module) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return fail_pending();
        }
        PyErr_Clear();
        all = required(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return fail_pending();
        }
    }
    if (!PyList_Check(all)) {
        auto failure = type_test_failure(all, LIST_TYPE_NAME);
        Py_DECREF(all);
        return failure;
    }
    return all;
}

Result<void> register_name(PyObject* module, const char* name, PyObject* value) {
    Result<PyObject*> all = all_list(module);
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    PyObject* text = required(PyUnicode_FromString(name));
    const int appended = PyList_Append(*all, text);
    Py_DECREF(text);
    Py_DECREF(*all);
    if (appended < 0) {
        internal_failure("could not append __name__ to __all__");
    }
    if (PyObject_SetAttrString(module, name, value) < 0) {
        return fail_pending();
    }
    return {};
}

Result<void> register_class(PyObject* module, ClassCell& cell) {
    Result<PyTypeObject*> type = cell.get();
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    return register_name(module, cell.name(), reinterpret_cast<PyObject*>(*type));
}

Result<void> register_function(PyObject* module, PyMethodDef& definition) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        return fail_pending();
    }
    PyObject* function = PyCFunction_NewEx(&definition, module, module_name);
    Py_DECREF(module_name);
    if (function == nullptr) {
        return fail_pending();
    }
    Result<void> registered;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    if (name == nullptr) {
        registered = fail_pending();
    } else if (!PyUnicode_Check(name)) {
        registered = type_test_failure(name, TEXT_TYPE_NAME);
    } else {
        const std::string text = utf8_of(name).value_or(definition.ml_name);
        registered = register_name(module, text.c_str(), function);
    }
    Py_XDECREF(name);
    Py_DECREF(function);
    return registered;
}

Result<void> module_body(PyObject* module) {
    if (Result<void> done = register_class(module, packet_class()); !done) {
        return done;
    }
    if (Result<void> done = register_class(module, slate_class()); !done) {
        return done;
    }
    return register_function(module, compress_sparse_definition());
}

PyObject* initialise() {
    if (module_cell != nullptr) {
        return raise(nullptr, Error{PyExc_ImportError,
                                    std::string(BINDING_LAYER) +
                                        " modules compiled for CPython 3.8 or older may only be initialized "
                                        "once per interpreter process"});
    }
    module_definition.m_doc = module_doc().c_str();
    PyObject* module = PyModule_Create2(&module_definition, PYTHON_ABI_VERSION);
    if (module == nullptr) {
        return raise(nullptr, Error{});
    }
    if (Result<void> done = module_body(module); !done) {
        Py_DECREF(module);
        return raise(nullptr, std::move(done.error()));
    }
    if (module_cell == nullptr) {
        module_cell = module;
    } else {
        Py_DECREF(module);
    }
    Py_INCREF(module_cell);
    return module_cell;
}

}  // namespace

}  // namespace qel::py

PyMODINIT_FUNC PyInit_qel() { return qel::py::initialise(); }
