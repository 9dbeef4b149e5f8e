#include "lib/frame.hpp"

#include "lib/fatal.hpp"
#include "lib/interface_text.hpp"
#include "lib/text.hpp"

namespace qel::py {

namespace {

std::string quoted_list(const std::array<const char*, MAX_PARAMETERS>& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += count == 2 ? fixed::AND_OF_TWO : (i + 1 == count ? fixed::COMMA_AND : fixed::COMMA);
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

std::unexpected<Error> type_error(std::string message) { return fail(PyExc_TypeError, std::move(message)); }

std::string named(const char* parameter, std::string_view message) {
    std::string out(fixed::ARGUMENT_NAMED);
    out += parameter;
    out += fixed::ARGUMENT_NAMED_END;
    out += message;
    return out;
}

// Raises the interpreter's pending error unchanged, or SystemError without one.
void restore_pending() {
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, fixed::NO_ERROR_SET);
    }
}

// argument 'name': str(exc), keeping exc's __cause__ and dropping exc itself.
void rename_type_error(const char* parameter) {
    PendingError pending = take_pending_error();
    PyObject* value = pending.value.get();
    if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_Restore(pending.type.release(), pending.value.release(), pending.traceback.release());
        return;
    }
    const std::string message = named(parameter, display(value));
    Reference cause = Reference::steal(PyException_GetCause(value));
    pending = {};
    (void)raise_with_cause(PyExc_TypeError, message, std::move(cause));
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

Result<void> bind(const CallDescription& call, PyObject* args, PyObject* kwargs, BoundArguments& bound) {
    const Py_ssize_t given = PyTuple_Size(args);
    const std::size_t positional = static_cast<std::size_t>(given);
    for (std::size_t i = 0; i < positional && i < call.count; ++i) {
        bound.fill_positional(i, required(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i))));
    }
    if (positional > call.count) {
        std::string message = call.full_name();
        message += fixed::TAKES;
        message += std::to_string(call.count);
        message += fixed::POSITIONAL_ARGUMENTS_BUT;
        message += std::to_string(positional);
        message += positional == 1 ? fixed::WAS_GIVEN : fixed::WERE_GIVEN;
        return type_error(std::move(message));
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
                return type_error(call.full_name() + std::string(fixed::UNEXPECTED_KEYWORD) + display(key) + "'");
            }
            if (bound.filled(slot)) {
                return type_error(call.full_name() + std::string(fixed::MULTIPLE_VALUES) + call.parameters[slot] + "'");
            }
            bound.fill_keyword(slot, value);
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
            std::string message = call.full_name();
            message += fixed::MISSING;
            message += std::to_string(count);
            message += fixed::REQUIRED_POSITIONAL;
            message += count == 1 ? fixed::ARGUMENT : fixed::ARGUMENTS;
            message += ": ";
            message += quoted_list(missing, count);
            return type_error(std::move(message));
        }
    }
    return {};
}

std::unexpected<Error> type_test_failure(PyObject* object, std::string_view expected) {
    std::string message = "'";
    message += type_qualname(object);
    message += fixed::CANNOT_BE_CONVERTED;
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
    if (parameter != nullptr && error.type == PyExc_TypeError) {
        error.message = named(parameter, error.message);
    }
    Reference text = Reference::steal(new_text(error.message));
    PyErr_SetObject(error.type, text.get());
    return nullptr;
}

PendingError take_pending_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != nullptr) {
        PyErr_NormalizeException(&type, &value, &traceback);
    }
    return {Reference::steal(type), Reference::steal(value), Reference::steal(traceback)};
}

std::unexpected<Error> raise_with_cause(PyObject* type, std::string_view message, Reference cause) {
    Reference text = Reference::steal(new_text(std::string(message)));
    Reference error = Reference::steal(required(PyObject_CallFunctionObjArgs(type, text.get(), nullptr)));
    if (cause) {
        PyException_SetCause(error.get(), cause.release());  // steals the cause
    }
    PyErr_SetObject(type, error.get());
    return fail_pending();
}

}  // namespace qel::py
