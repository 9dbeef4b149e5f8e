#include "lib/slate_class.hpp"

#include <string>

#include "lib/convert.hpp"
#include "lib/fatal.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/packet_class.hpp"
#include "lib/text.hpp"
#include "slate/slot_protocol.hpp"

namespace qel::py {

namespace {

struct SlateObject {
    PyObject_HEAD
    SlateRegion* region;
    Py_ssize_t access;
};

SlateObject* as_slate(PyObject* object) { return reinterpret_cast<SlateObject*>(object); }

constexpr CallDescription SLATE_NEW{"PySharedSlate", "__new__", {"name"}, 1};
constexpr CallDescription WRITE_SLOT{"PySharedSlate", "write_slot", {"slot_id", "packet"}, 2};
constexpr CallDescription WAIT_FOR_SLOT{"PySharedSlate", "wait_for_slot", {"slot_id", "last_seen_version"}, 2};

Result<AccessGuard> receiver(PyObject* self, Access access) {
    if (!slate_class().instance(self)) {
        return type_test_failure(self, slate_class().name());
    }
    return AccessGuard::take(as_slate(self)->access, access);
}

Result<std::uint32_t> check_slot(std::uint32_t slot_id) {
    if (slot_id >= SLOT_COUNT) {
        return fail(PyExc_ValueError, "Slot ID out of bounds.");
    }
    return slot_id;
}

// The creation failure keeps its fixed message; the platform's reason, when it
// gave one, is chained as the cause: an OSError that carries the system's code
// (errno, on Windows winerror) when there is one.
PyObject* platform_cause(const platform::OpenFailure& failure) {
    PyObject* cause_text = new_text(failure.cause);
    PyObject* cause_error = nullptr;
    if (failure.code == 0) {
        cause_error = PyObject_CallFunctionObjArgs(PyExc_OSError, cause_text, nullptr);
    } else {
#ifdef _WIN32
        // OSError(errno, strerror, filename, winerror) derives errno and the
        // subclass from winerror.
        cause_error = PyObject_CallFunction(PyExc_OSError, "iOOi", 0, cause_text, Py_None, failure.code);
#else
        cause_error = PyObject_CallFunction(PyExc_OSError, "iO", failure.code, cause_text);
#endif
    }
    Py_DECREF(cause_text);
    return required(cause_error);
}

Result<PyObject*> creation_failure(const platform::OpenFailure& failure) {
    PyObject* message = new_text("Failed to initialize Shared Memory Slate.");
    PyObject* error = required(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message, nullptr));
    Py_DECREF(message);
    if (!failure.cause.empty()) {
        PyException_SetCause(error, platform_cause(failure));
    }
    PyErr_SetObject(PyExc_RuntimeError, error);
    Py_DECREF(error);
    return fail_pending();
}

PyObject* slate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return invoke(SLATE_NEW, args, kwargs, [type](const BoundArguments& bound) -> Result<PyObject*> {
        Result<std::string> name = convert_argument(bound, 0, to_text);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        if (const auto nul = name->find('\0'); nul != std::string::npos) {
            return fail(PyExc_ValueError, "slate name must not contain a NUL character (found one at byte " +
                                              std::to_string(nul) + "); pass a str without '\\x00'");
        }
        auto region = open_slate(*name);
        if (!region) {
            return creation_failure(region.error());
        }
        auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* object = allocate(type, 0);
        if (object == nullptr) {
            return fail_pending();
        }
        as_slate(object)->region = *region;
        as_slate(object)->access = 0;
        return object;
    });
}

PyObject* write_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke(WRITE_SLOT, args, kwargs, [self](const BoundArguments& bound) -> Result<PyObject*> {
        Result<AccessGuard> access = receiver(self, Access::Exclusive);
        if (!access) {
            return std::unexpected(std::move(access.error()));
        }
        Result<std::uint32_t> slot_id = convert_argument(bound, 0, to_u32);
        if (!slot_id) {
            return std::unexpected(std::move(slot_id.error()));
        }
        Result<QelPacket> record = convert_argument(bound, 1, borrow_packet);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        if (Result<std::uint32_t> checked = check_slot(*slot_id); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        SlateRegion& region = *as_slate(self)->region;
        without_interpreter_lock([&]() noexcept { publish(region, *slot_id, *record); });
        Py_RETURN_NONE;
    });
}

PyObject* wait_for_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke(WAIT_FOR_SLOT, args, kwargs, [self](const BoundArguments& bound) -> Result<PyObject*> {
        Result<AccessGuard> access = receiver(self, Access::Shared);
        if (!access) {
            return std::unexpected(std::move(access.error()));
        }
        Result<std::uint32_t> slot_id = convert_argument(bound, 0, to_u32);
        if (!slot_id) {
            return std::unexpected(std::move(slot_id.error()));
        }
        Result<std::uint32_t> last_seen = convert_argument(bound, 1, to_u32);
        if (!last_seen) {
            return std::unexpected(std::move(last_seen.error()));
        }
        if (Result<std::uint32_t> checked = check_slot(*slot_id); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        SlateRegion& region = *as_slate(self)->region;
        const SlotSnapshot snapshot = without_interpreter_lock([&]() noexcept { return await(region, *slot_id, *last_seen); });
        PyObject* packet = wrap_packet(snapshot.record);
        PyObject* version = required(PyLong_FromUnsignedLong(snapshot.version));
        PyObject* result = required(PyTuple_New(2));
        PyTuple_SetItem(result, 0, packet);
        PyTuple_SetItem(result, 1, version);
        return result;
    });
}

PyMethodDef slate_methods[] = {
    {"write_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_slot)),
     METH_VARARGS | METH_KEYWORDS, "write_slot($self, slot_id, packet)\n--\n\nWrites packet with ZERO-GIL overhead!"},
    {"wait_for_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_for_slot)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_for_slot($self, slot_id, last_seen_version)\n--\n\nWaits for slot with ZERO-GIL overhead! "
     "(Python sleeps while the native code waits)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slate_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(slate_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(release_instance)},
    {Py_tp_doc, const_cast<char*>("PySharedSlate(name)\n--\n\nNative Python Wrapper for Shared Slate")},
    {Py_tp_methods, slate_methods},
    {0, nullptr},
};

PyType_Spec slate_spec = {
    "builtins.PySharedSlate", static_cast<int>(sizeof(SlateObject)), 0, Py_TPFLAGS_DEFAULT, slate_slots,
};

}  // namespace

ClassCell& slate_class() {
    static ClassCell cell("PySharedSlate", slate_spec);
    return cell;
}

}  // namespace qel::py
