#include "lib/text.hpp"

#include "lib/fatal.hpp"
#include "lib/interface_text.hpp"
#include "lib/reference.hpp"
#include "lib/thread_end.hpp"

namespace qel::py {

std::optional<std::string> utf8_of(PyObject* text) {
    if (text == nullptr || !PyUnicode_Check(text)) {
        return std::nullopt;
    }
    Reference bytes = Reference::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string display(PyObject* object) {
    // str() and the unraisable hook may run Python code.
    Reference text = Reference::steal(may_end_thread([object] { return PyObject_Str(object); }));
    if (text) {
        if (std::optional<std::string> utf8 = utf8_of(text.get())) {
            return *utf8;
        }
    } else {
        may_end_thread([object] { PyErr_WriteUnraisable(object); });
    }
    std::string name(own::UNREADABLE_NAME);
    if (Reference type_name = Reference::steal(PyType_GetName(Py_TYPE(object)))) {
        name = utf8_of(type_name.get()).value_or(name);
    } else {
        PyErr_Clear();
    }
    return std::string(fixed::UNPRINTABLE) + name + std::string(fixed::UNPRINTABLE_END);
}

std::string type_qualname(PyObject* object) {
    Reference qualname = Reference::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!qualname) {
        PyErr_Clear();
        return std::string(fixed::UNKNOWN_TYPE_NAME);
    }
    return utf8_of(qualname.get()).value_or(std::string(fixed::UNKNOWN_TYPE_NAME));
}

PyObject* new_text(const std::string& utf8) {
    return required(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

}  // namespace qel::py
