#include "lib/convert.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "lib/buffer_elements.hpp"
#include "lib/frame.hpp"
#include "lib/interface_text.hpp"
#include "lib/reference.hpp"
#include "lib/thread_end.hpp"

namespace qel::py {

namespace {

// A reported length is only a hint; an absurd one must not reserve that much.
constexpr Py_ssize_t MAX_FIRST_RESERVATION = 1 << 16;

Result<std::uint32_t> narrow_u64(unsigned long long value) {
    if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred() != nullptr) {
        return fail_pending();
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(PyExc_OverflowError, fixed::OUT_OF_RANGE);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::string> to_text(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        return type_test_failure(object, own::TEXT_TYPE_NAME);
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        return fail_pending();
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

Result<std::uint32_t> to_u32(PyObject* object) {
    if (PyLong_Check(object)) {
        return narrow_u64(PyLong_AsUnsignedLongLong(object));
    }
    Reference index = Reference::steal(may_end_thread([object] { return PyNumber_Index(object); }));
    if (!index) {
        return fail_pending();
    }
    return narrow_u64(PyLong_AsUnsignedLongLong(index.get()));
}

Result<float> to_float(PyObject* object) {
    const double value = may_end_thread([object] { return PyFloat_AsDouble(object); });
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        return fail_pending();
    }
    // IEEE narrowing: nearest, ties to even; overflow to a signed infinity.
    return static_cast<float>(value);
}

namespace {

// Exact lists and tuples are walked by index, which is what their iterators
// do: the length is re-read before every item, so an item whose conversion
// changes the list sees the same outcome as under iteration.
Result<void> convert_indexed(PyObject* sequence, bool is_list, std::vector<float>& elements) {
    for (Py_ssize_t i = 0;; ++i) {
        const Py_ssize_t size = is_list ? PyList_Size(sequence) : PyTuple_Size(sequence);
        if (i >= size) {
            return {};
        }
        PyObject* borrowed = is_list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);
        // Converting an exact float runs no code that could drop the
        // sequence's reference to it, so it needs no reference of its own.
        const Reference item = PyFloat_CheckExact(borrowed) ? Reference() : Reference::borrow(borrowed);
        Result<float> value = to_float(borrowed);
        if (!value) {
            return failure_of(value);
        }
        elements.push_back(*value);
    }
}

Result<void> convert_iterated(PyObject* object, std::vector<float>& elements) {
    Reference iterator = Reference::steal(may_end_thread([object] { return PyObject_GetIter(object); }));
    if (!iterator) {
        return fail_pending();
    }
    while (true) {
        Reference item = Reference::steal(may_end_thread([&iterator] { return PyIter_Next(iterator.get()); }));
        if (!item) {
            break;
        }
        Result<float> value = to_float(item.get());
        if (!value) {
            return failure_of(value);
        }
        elements.push_back(*value);
    }
    if (PyErr_Occurred() != nullptr) {
        return fail_pending();
    }
    return {};
}

}  // namespace

Result<std::vector<float>> to_float_sequence(PyObject* object, std::size_t needed) {
    if (PyUnicode_Check(object)) {
        return fail(PyExc_TypeError, own::STR_IS_NOT_FLOATS);
    }
    if (!PySequence_Check(object)) {
        return type_test_failure(object, fixed::SEQUENCE_TYPE_NAME);
    }
    try {
        if (std::optional<std::vector<float>> direct = buffer_elements(object, needed)) {
            return std::move(*direct);
        }
        std::vector<float> elements;
        const Py_ssize_t reported = may_end_thread([object] { return PySequence_Size(object); });
        if (reported < 0) {
            PyErr_Clear();
        } else {
            elements.reserve(static_cast<std::size_t>(std::min(reported, MAX_FIRST_RESERVATION)));
        }
        const bool is_list = PyList_CheckExact(object);
        Result<void> converted = is_list || PyTuple_CheckExact(object) ? convert_indexed(object, is_list, elements)
                                                                        : convert_iterated(object, elements);
        if (!converted) {
            return failure_of(converted);
        }
        return elements;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail_pending();
    }
}

}  // namespace qel::py
