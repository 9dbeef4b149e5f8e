#include "lib/compress_function.hpp"

#include <span>
#include <vector>

#include "codec/compress.hpp"
#include "lib/convert.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/packet_class.hpp"

namespace qel::py {

namespace {

constexpr CallDescription COMPRESS_SPARSE{nullptr, "compress_sparse", {"floats", "threshold", "anchor_id"}, 3};

PyObject* compress_sparse_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return invoke(COMPRESS_SPARSE, args, kwargs, [](const BoundArguments& bound) -> Result<PyObject*> {
        Result<std::vector<float>> elements = convert_argument(bound, 0, [](PyObject* floats) { return to_float_sequence(floats, DENSE_WIDTH); });
        if (!elements) {
            return std::unexpected(std::move(elements.error()));
        }
        Result<float> threshold = convert_argument(bound, 1, to_float);
        if (!threshold) {
            return std::unexpected(std::move(threshold.error()));
        }
        Result<std::uint32_t> anchor_id = convert_argument(bound, 2, to_u32);
        if (!anchor_id) {
            return std::unexpected(std::move(anchor_id.error()));
        }
        const QelPacket record = without_interpreter_lock([&] {
            return compress_sparse(std::span<const float>(*elements), *threshold, *anchor_id);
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
        "compress_sparse(floats, threshold, anchor_id)\n--\n\nNative High-Speed Sparse Compression Function",
    };
    return definition;
}

}  // namespace qel::py
