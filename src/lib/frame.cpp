#include "lib/frame.hpp"

#include "lib/fatal.hpp"
#include "lib/text.hpp"

namespace qel::py {

namespace {

std::string quoted_list(const std::array<const char*, MAX_PARAMETERS>& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

std::unexpected<Error> type_error(std::string message) { return fail(PyExc_TypeError, std::move(message)); }

// Raises the interpreter's pending error unchanged, or SystemError without one.
void restore_pending() {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

// argument 'name': str(exc), keeping exc's __cause__ and dropping exc itself.
void rename_type_error(const char* parameter) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    const std::string message = std::string("argument '") + parameter + "': " + display(value);
    PyObject* cause = PyException_GetCause(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    Py_DECREF(value);

    PyObject* text = new_text(message);
    PyObject* renamed = required(PyObject_CallFunctionObjArgs(PyExc_TypeError, text, nullptr));
    Py_DECREF(text);
    if (cause != nullptr) {
        PyException_SetCause(renamed, cause);  // steals cause
    }
    PyErr_SetObject(PyExc_TypeError, renamed);
    Py_DECREF(renamed);
}

}  // namespace

std::string CallDescription::full_name() const {
    std::string name;
    if (class_part != nullptr) {
        name += class_part;
        name += '.';
    }
    name += function_part;
    name += "()";
    return name;
}

Result<BoundArguments> bind(const CallDescription& call, PyObject* args, PyObject* kwargs) {
    BoundArguments bound;
    const Py_ssize_t given = PyTuple_Size(args);
    const std::size_t positional = static_cast<std::size_t>(given);
    for (std::size_t i = 0; i < positional && i < call.count; ++i) {
        bound.fill(i, required(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i))));
    }
    if (positional > call.count) {
        return type_error(call.full_name() + " takes " + std::to_string(call.count) + " positional arguments but " +
                          std::to_string(positional) + (positional == 1 ? " was" : " were") + " given");
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            std::optional<std::string> name;
            if (PyUnicode_Check(key)) {
                Py_ssize_t size = 0;
                if (const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size); utf8 != nullptr) {
                    name.emplace(utf8, static_cast<std::size_t>(size));
                } else {
                    PyErr_Clear();
                }
            }
            std::size_t slot = call.count;
            for (std::size_t i = 0; name && i < call.count; ++i) {
                if (*name == call.parameters[i]) {
                    slot = i;
                    break;
                }
            }
            if (slot == call.count) {
                return type_error(call.full_name() + " got an unexpected keyword argument '" + display(key) + "'");
            }
            if (bound.filled(slot)) {
                return type_error(call.full_name() + " got multiple values for argument '" +
                                  call.parameters[slot] + "'");
            }
            bound.fill(slot, value);
        }
    }
    if (positional < call.count) {
        std::array<const char*, MAX_PARAMETERS> missing{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < call.count; ++i) {
            if (!bound.filled(i)) {
                missing[count++] = call.parameters[i];
            }
        }
        if (count > 0) {
            return type_error(call.full_name() + " missing " + std::to_string(count) + " required positional " +
                              (count == 1 ? "argument" : "arguments") + ": " + quoted_list(missing, count));
        }
    }
    return bound;
}

std::unexpected<Error> type_test_failure(PyObject* object, std::string_view expected) {
    std::string message = "'";
    message += type_qualname(object);
    message += "' object cannot be converted to '";
    message += expected;
    message += '\'';
    return type_error(std::move(message));
}

PyObject* raise(const CallDescription* call, Error error) {
    const char* parameter = nullptr;
    if (call != nullptr && error.argument >= 0 && static_cast<std::size_t>(error.argument) < call->count) {
        parameter = call->parameters[static_cast<std::size_t>(error.argument)];
    }
    if (error.type == nullptr) {
        restore_pending();
        if (parameter != nullptr) {
            rename_type_error(parameter);
        }
        return nullptr;
    }
    std::string message = std::move(error.message);
    if (parameter != nullptr && error.type == PyExc_TypeError) {
        message = std::string("argument '") + parameter + "': " + message;
    }
    PyObject* text = new_text(message);
    PyErr_SetObject(error.type, text);
    Py_DECREF(text);
    return nullptr;
}

}  // namespace qel::py
