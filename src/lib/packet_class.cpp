#include "lib/packet_class.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/core.hpp"
#include "lib/fatal.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/instances.hpp"
#include "lib/interface_text.hpp"
#include "lib/reference.hpp"
#include "lib/text.hpp"
#include "lib/thread_end.hpp"

namespace qel::py {

namespace {

// Receiver of a getter or method: type test, then shared access.
Result<AccessGuard> receiver(PyObject* self) {
    if (!packet_class().instance(self)) {
        return type_test_failure(self, packet_class().name());
    }
    return AccessGuard::take(as_packet(self)->access, Access::Shared);
}

template <class Read>
PyObject* field_getter(PyObject* self, Read read) {
    Result<AccessGuard> access = receiver(self);
    if (!access) {
        return raise(nullptr, std::move(access.error()));
    }
    return required(read(record_of(as_packet(self))));
}

PyObject* get_scale(PyObject* self, void*) {
    return field_getter(self, [](const QelPacket& r) { return PyFloat_FromDouble(static_cast<double>(r.scale)); });
}

PyObject* get_anchor_id(PyObject* self, void*) {
    return field_getter(self, [](const QelPacket& r) { return PyLong_FromUnsignedLong(r.anchor_id); });
}

PyObject* get_signature(PyObject* self, void*) {
    return field_getter(self, [](const QelPacket& r) { return PyLong_FromUnsignedLong(r.signature); });
}

// 128 references to one +0.0, copied for every dense list: at most nine
// entries of a list differ from it.
PyObject* zero_list() {
    static PyObject* zeros = [] {
        Reference zero = Reference::steal(required(PyFloat_FromDouble(0.0)));
        Reference list = Reference::steal(required(PyList_New(static_cast<Py_ssize_t>(DENSE_WIDTH))));
        for (std::size_t j = 0; j < DENSE_WIDTH; ++j) {
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), Reference::borrow(zero.get()).release());  // steals
        }
        return list.release();  // kept for the life of the process
    }();
    return zeros;
}

PyObject* decompress_to_npu(PyObject* self, PyObject*) {
    Result<AccessGuard> access = receiver(self);
    if (!access) {
        return raise(nullptr, std::move(access.error()));
    }
    const PacketObject* packet = as_packet(self);
    // The record never changes and this call holds a reference and shared
    // access, so it may be read without the interpreter lock.
    const StoredEntries entries = without_interpreter_lock([packet]() noexcept { return core::stored_entries(record_of(packet)); });
    // CPython 3.11 may collect garbage here, running Python code.
    PyObject* list = required(
        may_end_thread([] { return PyList_GetSlice(zero_list(), 0, static_cast<Py_ssize_t>(DENSE_WIDTH)); }));
    for (std::uint32_t k = 0; k < entries.count; ++k) {
        if (std::bit_cast<std::uint32_t>(entries.values[k]) == 0) {
            continue;  // +0.0 is already there
        }
        PyObject* value = required(PyFloat_FromDouble(static_cast<double>(entries.values[k])));
        PyList_SetItem(list, entries.positions[k], value);  // steals; replaces a reference to the shared zero
    }
    return list;
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    std::string name(fixed::UNKNOWN_CLASS_NAME);
    if (Reference value = Reference::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"))) {
        name = utf8_of(value.get()).value_or(name);
    } else {
        PyErr_Clear();
    }
    return raise(nullptr, Error{PyExc_TypeError, std::string(fixed::NO_CONSTRUCTOR) + name});
}

PyGetSetDef packet_getters[] = {
    {"scale", get_scale, nullptr, fixed::GETTER_DOC, nullptr},
    {"anchor_id", get_anchor_id, nullptr, fixed::GETTER_DOC, nullptr},
    {"signature", get_signature, nullptr, fixed::GETTER_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef packet_methods[] = {
    {"decompress_to_npu", decompress_to_npu, METH_NOARGS, fixed::DECOMPRESS_TO_NPU_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot packet_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(release_instance)},
    {Py_tp_doc, const_cast<char*>(fixed::PACKET_DOC)},
    {Py_tp_getset, packet_getters},
    {Py_tp_methods, packet_methods},
    {0, nullptr},
};

PyType_Spec packet_spec = {
    fixed::PACKET_TYPE, static_cast<int>(sizeof(PacketObject)), 0, Py_TPFLAGS_DEFAULT, packet_slots,
};

}  // namespace

ClassCell& packet_class() {
    static ClassCell cell(fixed::PACKET_CLASS, packet_spec);
    return cell;
}

PyObject* wrap_packet(const QelPacket& record) {
    PyTypeObject* type = packet_class().get_or_die();
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = allocate(type, 0);
    if (object == nullptr) {
        std::string reason(own::NO_ERROR_PENDING);
        if (PyErr_Occurred() != nullptr) {
            const PendingError pending = take_pending_error();
            PyObject* value = pending.value.get();
            reason = value != nullptr ? type_qualname(value) + ": " + display(value) : std::string(own::UNKNOWN_ERROR);
        }
        internal_failure(std::string(own::PACKET_ALLOCATION_FAILED) + reason);
    }
    fill_packet(object, record);
    return object;
}

Result<QelPacket> borrow_packet(PyObject* object) {
    if (!packet_class().instance(object)) {
        return type_test_failure(object, packet_class().name());
    }
    // The copy runs no Python code and keeps the interpreter lock.
    if (Result<void> access = AccessGuard::available(as_packet(object)->access, Access::Shared); !access) {
        return failure_of(access);
    }
    return record_of(as_packet(object));
}

}  // namespace qel::py
