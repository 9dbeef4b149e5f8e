#include "lib/text.hpp"

#include "lib/fatal.hpp"

namespace qel::py {

std::optional<std::string> utf8_of(PyObject* text) {
    if (text == nullptr || !PyUnicode_Check(text)) {
        return std::nullopt;
    }
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (bytes == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    std::optional<std::string> result;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) {
        result.emplace(data, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(bytes);
    return result;
}

std::string display(PyObject* object) {
    PyObject* text = PyObject_Str(object);
    if (text != nullptr) {
        std::optional<std::string> utf8 = utf8_of(text);
        Py_DECREF(text);
        if (utf8) {
            return *utf8;
        }
    } else {
        PyErr_WriteUnraisable(object);
    }
    std::string name = "?";
    if (PyObject* type_name = PyType_GetName(Py_TYPE(object)); type_name != nullptr) {
        name = utf8_of(type_name).value_or(name);
        Py_DECREF(type_name);
    } else {
        PyErr_Clear();
    }
    return "<unprintable " + name + " object>";
}

std::string type_qualname(PyObject* object) {
    PyObject* qualname = PyType_GetQualName(Py_TYPE(object));
    if (qualname == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    std::optional<std::string> utf8 = utf8_of(qualname);
    Py_DECREF(qualname);
    return utf8.value_or("<failed to extract type name>");
}

PyObject* new_text(const std::string& utf8) {
    return required(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

}  // namespace qel::py
