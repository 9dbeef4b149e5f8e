#include "lib/buffer_elements.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/reference.hpp"
#include "lib/text.hpp"

namespace qel::py {

namespace {

enum class Kind { Signed, Unsigned, Floating };

struct ElementFormat {
    Kind kind;
    Py_ssize_t size;
};

// Native-order integer and binary32/binary64 formats only. Anything else (half
// floats, bools, chars, complex, big-endian, structs) iterates into objects
// whose conversion may differ, so it keeps the generic path.
std::optional<ElementFormat> element_format(const Py_buffer& view) {
    std::string_view format = view.format != nullptr ? view.format : "B";
    if (!format.empty() && format.front() == '@') {
        format.remove_prefix(1);
    }
    if (format.size() != 1) {
        return std::nullopt;
    }
    Kind kind;
    switch (format.front()) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind = Kind::Signed; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind = Kind::Unsigned; break;
        case 'f': case 'd': kind = Kind::Floating; break;
        default: return std::nullopt;
    }
    const Py_ssize_t size = view.itemsize;
    const bool valid = kind == Kind::Floating ? (size == 4 || size == 8) : (size == 1 || size == 2 || size == 4 || size == 8);
    if (!valid) {
        return std::nullopt;
    }
    return ElementFormat{kind, size};
}

template <class T>
T load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Iteration would give a Python int or float; its float conversion yields the
// double nearest to it, which is then narrowed. Both steps are kept.
template <class T>
void narrow_all(const char* at, Py_ssize_t stride, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i, at += stride) {
        out[i] = static_cast<float>(static_cast<double>(load<T>(at)));
    }
}

template <class... Candidates>
void narrow_as(Py_ssize_t size, const char* at, Py_ssize_t stride, std::size_t count, float* out) {
    // Picks the candidate of this element size; the format check admits only those.
    ((sizeof(Candidates) == static_cast<std::size_t>(size) ? narrow_all<Candidates>(at, stride, count, out) : void()),
     ...);
}

void narrow_elements(ElementFormat format, const char* at, Py_ssize_t stride, std::size_t count, float* out) {
    switch (format.kind) {
        case Kind::Floating:
            if (format.size == 4 && stride == 4 && count > 0) {
                std::memcpy(out, at, count * sizeof(float));
            } else {
                narrow_as<float, double>(format.size, at, stride, count, out);
            }
            return;
        case Kind::Signed:
            narrow_as<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(format.size, at, stride, count, out);
            return;
        case Kind::Unsigned:
            narrow_as<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(format.size, at, stride, count, out);
            return;
    }
}

// A type found by module and name, looked up once; nullptr when that module
// is not loaded (its objects then cannot exist yet) or it has no such type.
PyTypeObject* loaded_type(const char* module_name, const char* type_name) {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    PyObject* module = modules != nullptr ? PyDict_GetItemString(modules, module_name) : nullptr;  // borrowed
    if (module == nullptr) {
        return nullptr;
    }
    Reference type = Reference::steal(PyObject_GetAttrString(module, type_name));
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyType_Check(type.get())) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type.release());  // kept for the life of the process
}

class KnownType {
public:
    KnownType(const char* module_name, const char* type_name) : module_(module_name), name_(type_name) {}

    bool is(PyTypeObject* type) {
        if (type_ == nullptr) {
            type_ = loaded_type(module_, name_);
        }
        return type_ != nullptr && type == type_;
    }

private:
    const char* module_;
    const char* name_;
    PyTypeObject* type_ = nullptr;
};

bool iterates_as_buffer(PyObject* object) {
    if (PyBytes_CheckExact(object) || PyByteArray_CheckExact(object) || PyMemoryView_Check(object)) {
        return true;
    }
    if (!PyObject_CheckBuffer(object)) {
        return false;  // no module lookup for lists, tuples, ranges...
    }
    static KnownType numpy_array_type("numpy", "ndarray");
    static KnownType array_type("array", "array");
    PyTypeObject* type = Py_TYPE(object);
    return numpy_array_type.is(type) || array_type.is(type);
}

class BufferView {
public:
    explicit BufferView(PyObject* object) : ok_(PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0) {
        if (!ok_) {
            PyErr_Clear();
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (ok_) {
            PyBuffer_Release(&view_);
        }
    }
    const Py_buffer* get() const { return ok_ ? &view_ : nullptr; }

private:
    Py_buffer view_{};
    bool ok_;
};

// Where the usable elements of a view are, or nullopt when its shape or format
// is not one read directly.
struct ElementRun {
    ElementFormat format;
    const char* at;
    Py_ssize_t stride;
    std::size_t count;
};

std::optional<ElementRun> element_run(const Py_buffer* view, std::size_t limit) {
    if (view == nullptr || view->ndim != 1 || view->shape == nullptr) {
        return std::nullopt;
    }
    const std::optional<ElementFormat> format = element_format(*view);
    if (!format) {
        return std::nullopt;
    }
    const Py_ssize_t stride = view->strides != nullptr ? view->strides[0] : view->itemsize;
    const std::size_t count = std::min(static_cast<std::size_t>(view->shape[0]), limit);
    return ElementRun{*format, static_cast<const char*>(view->buf), stride, count};
}

}  // namespace

std::optional<std::vector<float>> buffer_elements(PyObject* object, std::size_t limit) {
    // memoryview subclasses cannot exist; for the other types only the exact
    // type is known to iterate over its buffer.
    if (!iterates_as_buffer(object)) {
        return std::nullopt;
    }
    BufferView buffer(object);
    const std::optional<ElementRun> run = element_run(buffer.get(), limit);
    if (!run) {
        return std::nullopt;
    }
    std::vector<float> elements(run->count);
    narrow_elements(run->format, run->at, run->stride, run->count, elements.data());
    return elements;
}

std::optional<std::size_t> buffer_elements_into(PyObject* object, std::span<float> out) {
    if (!iterates_as_buffer(object)) {
        return std::nullopt;
    }
    BufferView buffer(object);
    const std::optional<ElementRun> run = element_run(buffer.get(), out.size());
    if (!run) {
        return std::nullopt;
    }
    narrow_elements(run->format, run->at, run->stride, run->count, out.data());
    return run->count;
}

}  // namespace qel::py
