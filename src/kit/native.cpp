// qelkit._native: the calls qel's fixed surface lacks (waits that end, reads
// that do not wait, writes that tell their version, packet bytes), made on
// qel's own objects. It reads qel's instances through lib/instances.hpp after
// an exact type check against the classes of the imported qel, and runs every
// slate operation through the one core library that qel uses too.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "core/build_id.hpp"
#include "core/core.hpp"
#include "kit/texts.hpp"
#include "lib/convert.hpp"
#include "lib/fatal.hpp"
#include "lib/fork_handler.hpp"
#include "lib/frame.hpp"
#include "lib/guards.hpp"
#include "lib/instances.hpp"
#include "lib/reference.hpp"
#include "lib/text.hpp"
#include "lib/thread_end.hpp"

namespace qel::kit {

using namespace qel::py;
using Clock = std::chrono::steady_clock;

namespace {

// A wait on the main thread comes back for the interpreter's signals at least
// this often, in case a signal did not interrupt its sleep (it went to another
// thread, or the platform's sleeps are not interrupted): signal handlers then
// run within this time.
constexpr std::chrono::milliseconds SIGNAL_CHECK_EVERY{50};

// qel's classes, as the imported qel made them; kept for the life of the process.
PyTypeObject* packet_type = nullptr;
PyTypeObject* slate_type = nullptr;
unsigned long main_thread = 0;
PyObject* module_cell = nullptr;

bool is_packet(PyObject* object) { return Py_TYPE(object) == packet_type; }
bool is_slate(PyObject* object) { return Py_TYPE(object) == slate_type; }

std::string type_name_of(PyObject* object) {
    return type_qualname(object);
}

// --- The main thread's wait, for the console control handler ---------------------------

// The cancel of every wait the main thread makes: a console control event
// (Ctrl-C, Ctrl-Break, closing the console) sets it, which wakes the wait so
// that it runs the signal handlers the event trips. Set while no wait is in
// progress, it only makes the next wait look at the signals once more. Never
// destroyed: the handler runs on a thread of its own, at any time.
constinit WaitCancel main_cancel;

void wake_main_wait() noexcept {
    core::cancel_wait(main_cancel);
}

#ifdef _WIN32
// Returns FALSE, so that the handlers registered before it (CPython's own,
// which trips SIGINT or SIGBREAK) still run.
BOOL WINAPI console_handler(DWORD) noexcept {
    wake_main_wait();
    return FALSE;
}
#endif

// --- Arguments ------------------------------------------------------------------------

// The slate argument: a PySharedSlate, or a name to open one by.
Result<Reference> to_slate(PyObject* object) {
    if (is_slate(object)) {
        return Reference::borrow(object);
    }
    if (PyUnicode_Check(object)) {
        Reference slate = Reference::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(slate_type), object, nullptr));
        if (!slate) {
            return fail_pending();
        }
        return slate;
    }
    return fail(PyExc_TypeError, std::string(SLATE_EXPECTED) + type_name_of(object));
}

Result<PyObject*> to_packet(PyObject* object) {
    if (!is_packet(object)) {
        return fail(PyExc_TypeError, std::string(PACKET_EXPECTED) + type_name_of(object));
    }
    return object;
}

Result<std::uint32_t> to_slot(PyObject* object) {
    Result<std::uint32_t> slot_id = to_u32(object);
    if (slot_id && *slot_id >= SLOT_COUNT) {
        return fail(PyExc_ValueError, fixed::SLOT_OUT_OF_BOUNDS);
    }
    return slot_id;
}

// None, or a number of seconds from now.
Result<Clock::time_point> to_deadline(PyObject* object) {
    if (object == nullptr || object == Py_None) {
        return Clock::time_point::max();
    }
    const double seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
        return fail_pending();
    }
    if (std::isnan(seconds) || seconds < 0) {
        return fail(PyExc_ValueError, TIMEOUT_NEGATIVE);
    }
    const Clock::time_point now = Clock::now();
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    if (seconds >= room) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Converts with `convert`, tagging a failure with the parameter's index.
template <class Convert>
auto argument(PyObject* object, int index, Convert&& convert) -> decltype(convert(object)) {
    auto converted = convert(object);
    if (!converted) {
        converted.error().argument = index;
    }
    return converted;
}

PyObject* new_packet(const QelPacket& record) {
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(packet_type, Py_tp_alloc));
    PyObject* object = allocate(packet_type, 0);
    if (object != nullptr) {
        fill_packet(object, record);
    }
    return object;
}

// (packet, version), or (slot_id, packet, version) when `with_slot`.
Result<PyObject*> snapshot_tuple(const WaitOutcome& outcome, bool with_slot) {
    Reference packet = Reference::steal(new_packet(outcome.snapshot.record));
    if (!packet) {
        return fail_pending();
    }
    Reference version = Reference::steal(PyLong_FromUnsignedLong(outcome.snapshot.version));
    if (!version) {
        return fail_pending();
    }
    if (!with_slot) {
        PyObject* result = PyTuple_Pack(2, packet.get(), version.get());
        return result != nullptr ? Result<PyObject*>(result) : fail_pending();
    }
    Reference slot = Reference::steal(PyLong_FromUnsignedLong(outcome.slot_id));
    if (!slot) {
        return fail_pending();
    }
    PyObject* result = PyTuple_Pack(3, slot.get(), packet.get(), version.get());
    return result != nullptr ? Result<PyObject*>(result) : fail_pending();
}

// --- Waits ----------------------------------------------------------------------------

// What the slots of one wait_any are and where its turn starts.
struct Watches {
    // Only the first `count` are set: the rest is never read, nor zeroed.
    std::array<SlotWatch, SLOT_COUNT> watches;
    std::size_t count = 0;
    std::size_t first = 0;
};

// The slot each thread was given last by wait_any: the next turn starts after it.
thread_local std::uint32_t last_given = SLOT_COUNT - 1;

Result<Watches> to_watches(PyObject* given) {
    // A mapping of another type is copied into a dict first.
    Reference copy;
    PyObject* versions = given;
    if (!PyDict_Check(given)) {
        if (PyObject_HasAttrString(given, "keys") == 0) {
            return fail(PyExc_TypeError, std::string(VERSIONS_NOT_MAPPING) + type_name_of(given));
        }
        copy = Reference::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), given, nullptr));
        if (!copy) {
            return fail_pending();
        }
        versions = copy.get();
    }
    Watches result;  // NOLINT: filled up to count
    std::array<bool, SLOT_COUNT> seen{};
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(versions, &position, &key, &value)) {
        // Converting runs no Python code for int keys; for others it may, so
        // the dict is held meanwhile by the caller's reference.
        Result<std::uint32_t> slot_id = to_slot(key);
        if (!slot_id) {
            return failure_of(slot_id);
        }
        Result<std::uint32_t> last_seen = to_u32(value);
        if (!last_seen) {
            return failure_of(last_seen);
        }
        if (!seen[*slot_id]) {  // keys equal as ints (1 and True) count once
            seen[*slot_id] = true;
            result.watches[result.count++] = SlotWatch{*slot_id, *last_seen};
        }
    }
    if (result.count == 0) {
        return fail(PyExc_ValueError, NOTHING_TO_WAIT_FOR);
    }
    std::sort(result.watches.begin(), result.watches.begin() + static_cast<std::ptrdiff_t>(result.count),
              [](const SlotWatch& a, const SlotWatch& b) { return a.slot_id < b.slot_id; });
    const auto after = std::find_if(result.watches.begin(), result.watches.begin() + static_cast<std::ptrdiff_t>(result.count),
                                    [](const SlotWatch& w) { return w.slot_id > last_given; });
    result.first = static_cast<std::size_t>(after - result.watches.begin()) % result.count;
    return result;
}

enum class Kind { One, Any, Read };

// The wait loop shared by every call that waits: the core waits with the
// interpreter lock released until the slot moves, the deadline passes, the
// `cancel` is set from outside (then: Cancelled), or, on the main thread, a
// signal or SIGNAL_CHECK_EVERY comes, when the signal handlers run here.
Result<WaitOutcome> wait_loop(SlateRegion& region, Kind kind, const Watches& watches, Clock::time_point deadline,
                              WaitCancel* outside) {
    const bool on_main = PyThread_get_thread_ident() == main_thread;
    // Other threads run no signal handlers: their waits end only by the slot,
    // the deadline or the caller's cancel.
    WaitCancel* const cancel = outside != nullptr ? outside : on_main ? &main_cancel : nullptr;
    for (;;) {
        const WaitStop stop{cancel, deadline, on_main, on_main ? SIGNAL_CHECK_EVERY : std::chrono::nanoseconds::max()};
        const WaitOutcome outcome = without_interpreter_lock([&]() noexcept {
            switch (kind) {
            case Kind::One:
                return core::await_until(region, watches.watches[0], stop);
            case Kind::Read:
                return core::read_now(region, watches.watches[0].slot_id, stop);
            case Kind::Any:
                break;
            }
            return core::await_any(region, watches.watches.data(), watches.count, watches.first, stop);
        });
        if (outcome.end == WaitEnd::Arrived) {
            return outcome;
        }
        if (outcome.end == WaitEnd::Cancelled && outside != nullptr &&
            outside->requested.load(std::memory_order_seq_cst) != 0) {
            return outcome;
        }
        if (PyErr_CheckSignals() < 0) {
            return fail_pending();
        }
        if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
            return fail(PyExc_TimeoutError, TIMED_OUT);
        }
        // Woken by the console handler: wait on once the signals ran.
        main_cancel.requested.store(0, std::memory_order_seq_cst);
    }
}

// The calls: each binds its arguments, converts them in order, takes the
// slate's access as the method would, then waits.
struct WaitCall {
    PyObject* slate;
    PyObject* slot_or_versions;
    PyObject* last_seen;
    PyObject* timeout;
};

Result<PyObject*> run_wait(const CallDescription& call, Kind kind, const WaitCall& args, WaitCancel* outside) {
    Result<Reference> slate = argument(args.slate, 0, to_slate);
    if (!slate) {
        return failure_of(slate);
    }
    const Reference held = std::move(*slate);  // kept for the whole call
    Result<AccessGuard> access = AccessGuard::take(as_slate(held.get())->access, Access::Shared);
    if (!access) {
        return failure_of(access);
    }
    Watches watches;
    if (kind == Kind::Any) {
        Result<Watches> converted = argument(args.slot_or_versions, 1, to_watches);
        if (!converted) {
            return failure_of(converted);
        }
        watches.count = converted->count;
        watches.first = converted->first;
        std::copy_n(converted->watches.begin(), converted->count, watches.watches.begin());
    } else {
        Result<std::uint32_t> slot_id = argument(args.slot_or_versions, 1, to_slot);
        if (!slot_id) {
            return failure_of(slot_id);
        }
        std::uint32_t last_seen = 0;
        if (kind == Kind::One) {
            Result<std::uint32_t> converted = argument(args.last_seen, 2, to_u32);
            if (!converted) {
                return failure_of(converted);
            }
            last_seen = *converted;
        }
        watches.watches[0] = SlotWatch{*slot_id, last_seen};
        watches.count = 1;
    }
    Result<Clock::time_point> deadline = to_deadline(args.timeout);
    if (!deadline) {
        return failure_of(deadline);
    }
    (void)call;
    Result<WaitOutcome> outcome = wait_loop(*as_slate(held.get())->region, kind, watches, *deadline, outside);
    if (!outcome) {
        return failure_of(outcome);
    }
    if (outcome->end != WaitEnd::Arrived) {
        Py_RETURN_NONE;  // cancelled from outside
    }
    if (kind == Kind::Any) {
        last_given = outcome->slot_id;
    }
    return snapshot_tuple(*outcome, kind == Kind::Any);
}

constexpr CallDescription WAIT_FOR_SLOT{nullptr, "wait_for_slot", {"slate", "slot_id", "last_seen_version"}, 3};
constexpr CallDescription WAIT_ANY{nullptr, "wait_any", {"slate", "versions", "timeout"}, 3};
constexpr CallDescription READ_SLOT{nullptr, "read_slot", {"slate", "slot_id"}, 2};
constexpr CallDescription WRITE_SLOT{nullptr, "write_slot", {"slate", "slot_id", "packet"}, 3};
constexpr CallDescription PACKET_BYTES{nullptr, "packet_bytes", {"packet"}, 1};
constexpr CallDescription PACKET_FROM_BYTES{nullptr, "packet_from_bytes", {"data"}, 1};

char SLATE_KW[] = "slate";
char SLOT_KW[] = "slot_id";
char LAST_SEEN_KW[] = "last_seen_version";
char TIMEOUT_KW[] = "timeout";
char VERSIONS_KW[] = "versions";
char PACKET_KW[] = "packet";
char DATA_KW[] = "data";

template <class Body>
PyObject* finish(const CallDescription& call, Body&& body) {
    Result<PyObject*> result = body();
    if (!result) {
        return raise(&call, std::move(result.error()));
    }
    return *result;
}

// Positional arguments only, `required` to `required + optional` of them:
// bound here without the general parser, which costs as much as a whole
// wait that finds its slot moved.
template <std::size_t N>
bool bind_positional(PyObject* args, PyObject* kwargs, Py_ssize_t required, std::array<PyObject**, N> slots) {
    if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
        return false;
    }
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < required || given > static_cast<Py_ssize_t>(N)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        *slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    }
    return true;
}

PyObject* wait_for_slot_with(PyObject* args, PyObject* kwargs, WaitCancel* outside) {
    static char* names[] = {SLATE_KW, SLOT_KW, LAST_SEEN_KW, TIMEOUT_KW, nullptr};
    WaitCall call{nullptr, nullptr, nullptr, nullptr};
    if (!bind_positional<4>(args, kwargs, 3, {&call.slate, &call.slot_or_versions, &call.last_seen, &call.timeout}) &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:wait_for_slot", names, &call.slate, &call.slot_or_versions,
                                     &call.last_seen, &call.timeout)) {
        return nullptr;
    }
    return finish(WAIT_FOR_SLOT, [&] { return run_wait(WAIT_FOR_SLOT, Kind::One, call, outside); });
}

PyObject* wait_any_with(PyObject* args, PyObject* kwargs, WaitCancel* outside) {
    static char* names[] = {SLATE_KW, VERSIONS_KW, TIMEOUT_KW, nullptr};
    WaitCall call{nullptr, nullptr, nullptr, nullptr};
    if (!bind_positional<3>(args, kwargs, 2, {&call.slate, &call.slot_or_versions, &call.timeout}) &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:wait_any", names, &call.slate, &call.slot_or_versions,
                                     &call.timeout)) {
        return nullptr;
    }
    return finish(WAIT_ANY, [&] { return run_wait(WAIT_ANY, Kind::Any, call, outside); });
}

PyObject* wait_for_slot(PyObject*, PyObject* args, PyObject* kwargs) {
    return wait_for_slot_with(args, kwargs, nullptr);
}

PyObject* wait_any(PyObject*, PyObject* args, PyObject* kwargs) {
    return wait_any_with(args, kwargs, nullptr);
}

PyObject* read_slot(PyObject*, PyObject* args, PyObject* kwargs) {
    static char* names[] = {SLATE_KW, SLOT_KW, nullptr};
    WaitCall call{nullptr, nullptr, nullptr, nullptr};
    if (!bind_positional<2>(args, kwargs, 2, {&call.slate, &call.slot_or_versions}) &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_slot", names, &call.slate, &call.slot_or_versions)) {
        return nullptr;
    }
    return finish(READ_SLOT, [&] { return run_wait(READ_SLOT, Kind::Read, call, nullptr); });
}

PyObject* write_slot(PyObject*, PyObject* args, PyObject* kwargs) {
    static char* names[] = {SLATE_KW, SLOT_KW, PACKET_KW, nullptr};
    PyObject* slate_arg = nullptr;
    PyObject* slot_arg = nullptr;
    PyObject* packet_arg = nullptr;
    if (!bind_positional<3>(args, kwargs, 3, {&slate_arg, &slot_arg, &packet_arg}) &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:write_slot", names, &slate_arg, &slot_arg, &packet_arg)) {
        return nullptr;
    }
    return finish(WRITE_SLOT, [&]() -> Result<PyObject*> {
        Result<Reference> slate = argument(slate_arg, 0, to_slate);
        if (!slate) {
            return failure_of(slate);
        }
        const Reference held = std::move(*slate);
        Result<AccessGuard> access = AccessGuard::take(as_slate(held.get())->access, Access::Exclusive);
        if (!access) {
            return failure_of(access);
        }
        Result<std::uint32_t> slot_id = argument(slot_arg, 1, to_slot);
        if (!slot_id) {
            return failure_of(slot_id);
        }
        Result<PyObject*> packet = argument(packet_arg, 2, to_packet);
        if (!packet) {
            return failure_of(packet);
        }
        Result<AccessGuard> packet_access = AccessGuard::take(as_packet(*packet)->access, Access::Shared);
        if (!packet_access) {
            return failure_of(packet_access);
        }
        const QelPacket record = record_of(as_packet(*packet));
        SlateRegion& region = *as_slate(held.get())->region;
        const std::uint32_t slot = *slot_id;
        const std::uint32_t made =
            without_interpreter_lock([&]() noexcept { return core::publish(region, slot, record); });
        PyObject* version = PyLong_FromUnsignedLong(made);
        return version != nullptr ? Result<PyObject*>(version) : fail_pending();
    });
}

PyObject* packet_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    static char* names[] = {PACKET_KW, nullptr};
    PyObject* packet_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:packet_bytes", names, &packet_arg)) {
        return nullptr;
    }
    return finish(PACKET_BYTES, [&]() -> Result<PyObject*> {
        Result<PyObject*> packet = argument(packet_arg, 0, to_packet);
        if (!packet) {
            return failure_of(packet);
        }
        Result<AccessGuard> access = AccessGuard::take(as_packet(*packet)->access, Access::Shared);
        if (!access) {
            return failure_of(access);
        }
        const auto& record = as_packet(*packet)->record;
        PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record.data()),
                                                    static_cast<Py_ssize_t>(record.size()));
        return bytes != nullptr ? Result<PyObject*>(bytes) : fail_pending();
    });
}

PyObject* packet_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    static char* names[] = {DATA_KW, nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:packet_from_bytes", names, &data)) {
        return nullptr;
    }
    return finish(PACKET_FROM_BYTES, [&]() -> Result<PyObject*> {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
            return fail_pending();
        }
        QelPacket record;
        const bool fits = view.len == static_cast<Py_ssize_t>(sizeof record);
        if (fits) {
            std::memcpy(&record, view.buf, sizeof record);
        }
        const Py_ssize_t length = view.len;
        PyBuffer_Release(&view);
        if (!fits) {
            return fail(PyExc_ValueError, std::string(PACKET_SIZE) + std::to_string(length));
        }
        PyObject* packet = new_packet(record);
        return packet != nullptr ? Result<PyObject*>(packet) : fail_pending();
    });
}

PyObject* console_event(PyObject*, PyObject* arg) {
    const unsigned long event = PyLong_AsUnsignedLong(arg);
    if (event == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
#ifdef _WIN32
    return PyBool_FromLong(console_handler(static_cast<DWORD>(event)));
#else
    wake_main_wait();
    Py_RETURN_FALSE;
#endif
}

// --- Waiter ---------------------------------------------------------------------------

struct WaiterObject {
    PyObject_HEAD
    WaitCancel cancel;
    bool busy;
};

WaiterObject* as_waiter(PyObject* object) { return reinterpret_cast<WaiterObject*>(object); }

PyTypeObject* waiter_type = nullptr;

PyObject* waiter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* names[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Waiter", names)) {
        return nullptr;
    }
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = allocate(type, 0);
    if (object != nullptr) {
        new (&as_waiter(object)->cancel) WaitCancel();
        as_waiter(object)->busy = false;
    }
    return object;
}

void waiter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_waiter(self)->cancel.~WaitCancel();
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

// One wait per waiter at a time; the waiter is held for it.
template <class Wait>
PyObject* waiter_wait(PyObject* self, Wait&& wait) {
    WaiterObject* waiter = as_waiter(self);
    if (waiter->busy) {
        return raise(nullptr, Error{PyExc_RuntimeError, std::string(fixed::ALREADY_BORROWED)});
    }
    const Reference held = Reference::borrow(self);
    waiter->busy = true;
    PyObject* result = wait(&waiter->cancel);
    if (!thread_ended_by_interpreter()) {
        waiter->busy = false;
    }
    return result;
}

PyObject* waiter_wait_for_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return waiter_wait(self, [&](WaitCancel* cancel) { return wait_for_slot_with(args, kwargs, cancel); });
}

PyObject* waiter_wait_any(PyObject* self, PyObject* args, PyObject* kwargs) {
    return waiter_wait(self, [&](WaitCancel* cancel) { return wait_any_with(args, kwargs, cancel); });
}

PyObject* waiter_cancel(PyObject* self, PyObject*) {
    WaitCancel& cancel = as_waiter(self)->cancel;
    without_interpreter_lock([&]() noexcept { core::cancel_wait(cancel); });
    Py_RETURN_NONE;
}

template <auto Function>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

PyMethodDef waiter_methods[] = {
    {"wait_for_slot", with_keywords<waiter_wait_for_slot>(), METH_VARARGS | METH_KEYWORDS, WAITER_WAIT_FOR_SLOT_DOC},
    {"wait_any", with_keywords<waiter_wait_any>(), METH_VARARGS | METH_KEYWORDS, WAITER_WAIT_ANY_DOC},
    {"cancel", waiter_cancel, METH_NOARGS, WAITER_CANCEL_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot waiter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(waiter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(waiter_dealloc)},
    {Py_tp_doc, const_cast<char*>(WAITER_DOC)},
    {Py_tp_methods, waiter_methods},
    {0, nullptr},
};

PyType_Spec waiter_spec = {
    "qelkit._native.Waiter", static_cast<int>(sizeof(WaiterObject)), 0, Py_TPFLAGS_DEFAULT, waiter_slots,
};

// --- The module -----------------------------------------------------------------------

PyMethodDef module_functions[] = {
    {"wait_for_slot", with_keywords<wait_for_slot>(), METH_VARARGS | METH_KEYWORDS, WAIT_FOR_SLOT_DOC},
    {"read_slot", with_keywords<read_slot>(), METH_VARARGS | METH_KEYWORDS, READ_SLOT_DOC},
    {"wait_any", with_keywords<wait_any>(), METH_VARARGS | METH_KEYWORDS, WAIT_ANY_DOC},
    {"write_slot", with_keywords<write_slot>(), METH_VARARGS | METH_KEYWORDS, WRITE_SLOT_DOC},
    {"packet_bytes", with_keywords<packet_bytes>(), METH_VARARGS | METH_KEYWORDS, PACKET_BYTES_DOC},
    {"packet_from_bytes", with_keywords<packet_from_bytes>(), METH_VARARGS | METH_KEYWORDS, PACKET_FROM_BYTES_DOC},
    {"_console_event", console_event, METH_O, CONSOLE_EVENT_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, MODULE_NAME, MODULE_DOC, 0, module_functions, nullptr, nullptr, nullptr, nullptr,
};

// The build of the imported qel, from its docstring's version text.
Result<std::string> qel_build(PyObject* qel) {
    const Reference doc = Reference::steal(PyObject_GetAttrString(qel, "__doc__"));
    if (!doc) {
        return fail_pending();
    }
    const std::string text = PyUnicode_Check(doc.get()) ? utf8_of(doc.get()).value_or("") : "";
    const std::string_view prefix = QEL_DOC_PREFIX;
    const std::size_t plus = text.find('+');
    const std::size_t colon = text.find(':');
    if (!text.starts_with(prefix) || plus == std::string::npos || colon == std::string::npos || colon < plus) {
        return std::string("(none)");
    }
    return text.substr(plus + 1, colon - plus - 1);
}

Result<Reference> qel_class(PyObject* qel, const char* name) {
    Reference type = Reference::steal(PyObject_GetAttrString(qel, name));
    if (!type) {
        return fail_pending();
    }
    if (!PyType_Check(type.get())) {
        return fail(PyExc_ImportError, std::string("qel.") + name + " is not a class");
    }
    return type;
}

Result<void> check_builds_and_take_classes() {
    const Reference qel = Reference::steal(PyImport_ImportModule(QEL_MODULE));
    if (!qel) {
        return fail_pending();
    }
    Result<std::string> qel_id = qel_build(qel.get());
    if (!qel_id) {
        return failure_of(qel_id);
    }
    const std::string_view own_id = QEL_BUILD_ID;
    const std::string_view core_id = core::build_id();
    if (*qel_id != own_id || core_id != own_id) {
        return fail(PyExc_ImportError, std::string(BUILD_MISMATCH) + "qelkit._native " + std::string(own_id) +
                                           ", core " + std::string(core_id) + ", qel " + *qel_id);
    }
    Result<Reference> packet = qel_class(qel.get(), PACKET_CLASS);
    if (!packet) {
        return failure_of(packet);
    }
    Result<Reference> slate = qel_class(qel.get(), SLATE_CLASS);
    if (!slate) {
        return failure_of(slate);
    }
    // Kept for the life of the process, as qel keeps them.
    packet_type = reinterpret_cast<PyTypeObject*>(packet->release());
    slate_type = reinterpret_cast<PyTypeObject*>(slate->release());
    return {};
}

Result<void> take_main_thread() {
    const Reference threading = Reference::steal(PyImport_ImportModule("threading"));
    if (!threading) {
        return fail_pending();
    }
    const Reference main = Reference::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) {
        return fail_pending();
    }
    const Reference ident = Reference::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) {
        return fail_pending();
    }
    main_thread = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred() != nullptr) {
        return fail_pending();
    }
    return {};
}

PyObject* initialise() {
    if (module_cell != nullptr) {
        return Reference::borrow(module_cell).release();
    }
    if (Result<void> done = check_builds_and_take_classes(); !done) {
        return raise(nullptr, std::move(done.error()));
    }
    if (Result<void> done = take_main_thread(); !done) {
        return raise(nullptr, std::move(done.error()));
    }
#ifndef _WIN32
    // The accesses this module's calls hold are listed apart from qel's.
    if (Result<void> done = register_fork_handler(); !done) {
        return raise(nullptr, std::move(done.error()));
    }
#endif
    Reference module = Reference::steal(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
    if (!module) {
        return nullptr;
    }
    Reference waiter = Reference::steal(PyType_FromSpec(&waiter_spec));
    if (!waiter || PyModule_AddObjectRef(module.get(), "Waiter", waiter.get()) < 0) {
        return nullptr;
    }
    waiter_type = reinterpret_cast<PyTypeObject*>(waiter.release());
#ifdef _WIN32
    SetConsoleCtrlHandler(console_handler, TRUE);
#endif
    module_cell = module.release();  // kept for the life of the process
    return Reference::borrow(module_cell).release();
}

}  // namespace

}  // namespace qel::kit

PyMODINIT_FUNC PyInit__native() { return qel::kit::initialise(); }
