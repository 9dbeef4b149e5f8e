#include "lib/compress_function.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/core.hpp"
#include "lib/buffer_elements.hpp"
#include "lib/convert.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/interface_text.hpp"
#include "lib/packet_class.hpp"

namespace qel::py {

namespace {

constexpr CallDescription COMPRESS_SPARSE{nullptr, "compress_sparse", {"floats", "threshold", "anchor_id"}, 3};

// An exact list or tuple whose items are all exact floats, read into `out`
// (the first out.size() of them; the rest are only looked at). Converting an
// exact float can neither fail nor run any code, so the sequence cannot
// change meanwhile, and the values are those the generic conversion gives.
// nullopt at the first other item: the generic conversion then starts over.
std::optional<std::size_t> exact_float_elements(PyObject* sequence, std::span<float> out) {
    const bool is_list = PyList_CheckExact(sequence);
    if (!is_list && !PyTuple_CheckExact(sequence)) {
        return std::nullopt;
    }
    const Py_ssize_t size = is_list ? PyList_Size(sequence) : PyTuple_Size(sequence);
    const std::size_t stored = std::min(static_cast<std::size_t>(size), out.size());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = is_list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);  // borrowed
        if (!PyFloat_CheckExact(item)) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(i) < stored) {
            out[static_cast<std::size_t>(i)] = static_cast<float>(PyFloat_AsDouble(item));
        }
    }
    return stored;
}

// The elements of `floats` for the computation: the common kinds straight into
// `staged`, anything else through the generic conversion into `converted`.
Result<std::span<const float>> stage_elements(PyObject* floats, std::array<float, DENSE_WIDTH>& staged,
                                              std::vector<float>& converted) {
    std::optional<std::size_t> count = exact_float_elements(floats, staged);
    if (!count) {
        count = buffer_elements_into(floats, staged);
    }
    if (count) {
        return std::span<const float>(staged.data(), *count);
    }
    Result<std::vector<float>> elements = to_float_sequence(floats, DENSE_WIDTH);
    if (!elements) {
        return failure_of(elements);
    }
    converted = std::move(*elements);
    return std::span<const float>(converted);
}

PyObject* compress_sparse_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return invoke(COMPRESS_SPARSE, args, kwargs, [](const BoundArguments& bound) -> Result<PyObject*> {
        std::array<float, DENSE_WIDTH> staged;
        std::vector<float> converted;
        auto floats = [&](PyObject* object) { return stage_elements(object, staged, converted); };
        auto arguments = convert_arguments(bound, floats, to_float, to_u32);
        if (!arguments) {
            return failure_of(arguments);
        }
        const auto& [elements, threshold, anchor_id] = *arguments;
        const QelPacket record = without_interpreter_lock([&]() noexcept {
            return core::compress_sparse(elements.data(), elements.size(), threshold, anchor_id);
        });
        return wrap_packet(record);
    });
}

}  // namespace

PyMethodDef& compress_sparse_definition() {
    static PyMethodDef definition = {
        "compress_sparse",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress_sparse_entry)),
        METH_VARARGS | METH_KEYWORDS,
        fixed::COMPRESS_SPARSE_DOC,
    };
    return definition;
}

}  // namespace qel::py
