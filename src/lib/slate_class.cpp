#include "lib/slate_class.hpp"

#include <string>

#include "lib/convert.hpp"
#include "lib/fatal.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/instances.hpp"
#include "lib/interface_text.hpp"
#include "lib/reference.hpp"
#include "lib/packet_class.hpp"
#include "lib/text.hpp"
#include "lib/thread_end.hpp"
#include "core/core.hpp"

namespace qel::py {

namespace {

constexpr CallDescription SLATE_NEW{fixed::SLATE_CLASS, "__new__", {"name"}, 1};
constexpr CallDescription WRITE_SLOT{fixed::SLATE_CLASS, "write_slot", {"slot_id", "packet"}, 2};
constexpr CallDescription WAIT_FOR_SLOT{fixed::SLATE_CLASS, "wait_for_slot", {"slot_id", "last_seen_version"}, 2};

Result<AccessGuard> receiver(PyObject* self, Access access) {
    if (!slate_class().instance(self)) {
        return type_test_failure(self, slate_class().name());
    }
    return AccessGuard::take(as_slate(self)->access, access);
}

Result<void> check_slot(std::uint32_t slot_id) {
    if (slot_id >= SLOT_COUNT) {
        return fail(PyExc_ValueError, fixed::SLOT_OUT_OF_BOUNDS);
    }
    return {};
}

Result<void> check_no_nul(const std::string& name) {
    if (const auto nul = name.find('\0'); nul != std::string::npos) {
        return fail(PyExc_ValueError,
                    std::string(own::NUL_IN_NAME) + std::to_string(nul) + std::string(own::NUL_IN_NAME_END));
    }
    return {};
}

// The creation failure keeps its fixed message; the platform's reason, when it
// gave one, is chained as the cause: an OSError that carries the system's code
// (errno, on Windows winerror) when there is one, and the path of the file it
// is about as its filename.
Reference platform_cause(const core::OpenResult& failure) {
    Reference text = Reference::steal(new_text(std::string(failure.cause)));
    if (failure.code == 0) {
        return Reference::steal(required(PyObject_CallFunctionObjArgs(PyExc_OSError, text.get(), nullptr)));
    }
    Reference path = failure.path[0] == '\0' ? Reference::borrow(Py_None) : Reference::steal(new_text(std::string(failure.path)));
#ifdef _WIN32
    // OSError(errno, strerror, filename, winerror) derives errno and the
    // subclass from winerror.
    return Reference::steal(
        required(PyObject_CallFunction(PyExc_OSError, "iOOi", 0, text.get(), path.get(), failure.code)));
#else
    return Reference::steal(
        required(PyObject_CallFunction(PyExc_OSError, "iOO", failure.code, text.get(), path.get())));
#endif
}

std::unexpected<Error> creation_failure(const core::OpenResult& failure) {
    Reference reason;
    if (failure.cause[0] != '\0') {
        reason = platform_cause(failure);
    }
    return raise_with_cause(PyExc_RuntimeError, fixed::SLATE_CREATION_FAILED, std::move(reason));
}

PyObject* slate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return invoke(SLATE_NEW, args, kwargs, [type](const BoundArguments& bound) -> Result<PyObject*> {
        auto converted = convert_arguments(bound, to_text);
        if (!converted) {
            return failure_of(converted);
        }
        const auto& [name] = *converted;
        if (Result<void> checked = check_no_nul(name); !checked) {
            return failure_of(checked);
        }
        // Without the interpreter lock: the open may wait for another
        // process (a reset or a removal in progress) while this process's
        // other threads run. Opens of one name within the process still take
        // turns, in the platform layer.
        const core::OpenResult opened =
            without_interpreter_lock([&]() noexcept { return core::open_slate(name.data(), name.size()); });
        if (opened.region == nullptr) {
            return creation_failure(opened);
        }
        auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* object = allocate(type, 0);
        if (object == nullptr) {
            return fail_pending();
        }
        as_slate(object)->region = opened.region;
        as_slate(object)->access = 0;
        return object;
    });
}

PyObject* write_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke(WRITE_SLOT, args, kwargs, [self](const BoundArguments& bound) -> Result<PyObject*> {
        Result<AccessGuard> access = receiver(self, Access::Exclusive);
        if (!access) {
            return failure_of(access);
        }
        auto converted = convert_arguments(bound, to_u32, borrow_packet);
        if (!converted) {
            return failure_of(converted);
        }
        const auto& [slot_id, record] = *converted;
        if (Result<void> checked = check_slot(slot_id); !checked) {
            return failure_of(checked);
        }
        SlateRegion& region = *as_slate(self)->region;
        without_interpreter_lock([&]() noexcept { core::publish(region, slot_id, record); });
        Py_RETURN_NONE;
    });
}

PyObject* wait_for_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke(WAIT_FOR_SLOT, args, kwargs, [self](const BoundArguments& bound) -> Result<PyObject*> {
        Result<AccessGuard> access = receiver(self, Access::Shared);
        if (!access) {
            return failure_of(access);
        }
        auto converted = convert_arguments(bound, to_u32, to_u32);
        if (!converted) {
            return failure_of(converted);
        }
        const auto& [slot_id, last_seen] = *converted;
        if (Result<void> checked = check_slot(slot_id); !checked) {
            return failure_of(checked);
        }
        SlateRegion& region = *as_slate(self)->region;
        const SlotSnapshot snapshot =
            without_interpreter_lock([&]() noexcept { return core::await(region, slot_id, last_seen); });
        Reference packet = Reference::steal(wrap_packet(snapshot.record));
        Reference version = Reference::steal(required(PyLong_FromUnsignedLong(snapshot.version)));
        // CPython 3.11 may collect garbage here, running Python code.
        PyObject* result = required(may_end_thread([] { return PyTuple_New(2); }));
        PyTuple_SetItem(result, 0, packet.release());  // steals
        PyTuple_SetItem(result, 1, version.release());
        return result;
    });
}

PyMethodDef slate_methods[] = {
    {"write_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_slot)),
     METH_VARARGS | METH_KEYWORDS, fixed::WRITE_SLOT_DOC},
    {"wait_for_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_for_slot)),
     METH_VARARGS | METH_KEYWORDS, fixed::WAIT_FOR_SLOT_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slate_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(slate_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(release_instance)},
    {Py_tp_doc, const_cast<char*>(fixed::SLATE_DOC)},
    {Py_tp_methods, slate_methods},
    {0, nullptr},
};

PyType_Spec slate_spec = {
    fixed::SLATE_TYPE, static_cast<int>(sizeof(SlateObject)), 0, Py_TPFLAGS_DEFAULT, slate_slots,
};

}  // namespace

ClassCell& slate_class() {
    static ClassCell cell(fixed::SLATE_CLASS, slate_spec);
    return cell;
}

}  // namespace qel::py
