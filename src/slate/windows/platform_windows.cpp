// Windows platform layer: the named paging-file mappings and auto-reset events
// of kernel32, created exactly as every other program that shares a slate
// creates them. windows_wake_state.hpp tells how one signal per write still
// releases every waiter of this module.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "slate/platform.hpp"
#include "slate/windows/platform_windows.hpp"
#include "slate/windows/windows_wake_state.hpp"

namespace qel::platform {

struct Event {
    HANDLE handle;
    // The shared bookkeeping word; null when its mapping could not be had, and
    // then the event is used as a plain auto-reset event with bounded sleeps.
    std::uint64_t* wake_word;
    // The bookkeeping's own mapping handle and view, kept for close_event.
    HANDLE wake_mapping;
    void* wake_view;
};

namespace {

// First word of a bookkeeping mapping, "qWk1" little-endian.
constexpr std::uint32_t WAKE_MAGIC = 0x316B5771u;

struct WakeBlock {
    std::uint32_t magic;
    std::uint32_t unused;
    std::uint64_t word;
};

std::atomic<DWORD> wait_bound_ms{static_cast<DWORD>(DEFAULT_WAIT_BOUND.count())};

// A bookkeeping mapping (WAKE_MAPPING_SIZE) is one page: a slate can never be
// opened on it (no view of a slate's size fits), and it is told apart from a
// slate by the span of its whole view (a slate's covers more than one page).
// A mapping made the way every program sharing it makes one: its handle and
// a view of `view_size` bytes (0: the whole mapping), or the last error.
struct NamedView {
    HANDLE mapping = nullptr;
    void* view = nullptr;
    // This call made the mapping (it did not exist under the name before).
    bool created = false;
    DWORD error = 0;
    const char* failed_call = nullptr;

    explicit operator bool() const noexcept { return view != nullptr; }
    void close() noexcept {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        view = nullptr;
    }
};

NamedView map_named(const char* name, std::size_t size, std::size_t view_size) noexcept {
    NamedView named;
    SetLastError(ERROR_SUCCESS);  // a new mapping need not clear it
    named.mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), name);
    if (named.mapping == nullptr) {
        named.error = GetLastError();
        named.failed_call = "CreateFileMappingA";
        return named;
    }
    named.created = GetLastError() != ERROR_ALREADY_EXISTS;
    named.view = MapViewOfFile(named.mapping, FILE_MAP_ALL_ACCESS, 0, 0, view_size);
    if (named.view == nullptr) {
        named.error = GetLastError();
        named.failed_call = "MapViewOfFile";
        CloseHandle(named.mapping);
    }
    return named;
}

// The views of slates this process opened, one per name: objects of one
// name share the bytes anyway, and a handle per construction would only pile
// up. Never destroyed: daemon threads may still use it while the process exits.
struct MappedName {
    void* view;
    std::size_t size;
};

struct MappedNames {
    std::mutex guard;
    std::unordered_map<std::string, MappedName> views;
};

MappedNames& mapped_names() {
    static MappedNames* const names = new MappedNames;
    return *names;
}

// Files `named` under `key` for good, like the view itself, and lays out a
// mapping this call made; the caller holds `names.guard`.
void* keep_view(MappedNames& names, std::string key, NamedView& named, std::size_t size, FreshMapping on_fresh) {
    try {
        names.views.emplace(std::move(key), MappedName{named.view, size});
    } catch (...) {
        named.close();
        throw;
    }
    if (named.created) {
        on_fresh(named.view);
    }
    return named.view;
}

// Bytes spanned by the view at `view`, rounded up to pages.
std::size_t view_span(void* view) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        return 0;
    }
    return info.RegionSize;
}

// A fresh or already claimed bookkeeping mapping; none (the view null) when
// the name holds anything else: a mapping of another size (say, a slate
// someone gave that name) or one whose first word is not the magic.
NamedView claim_wake_mapping(const char* name) noexcept {
    NamedView named = map_named(name, WAKE_MAPPING_SIZE, 0);  // the whole mapping, whatever its size
    if (!named) {
        return named;
    }
    if (view_span(named.view) != WAKE_MAPPING_SIZE) {
        named.close();
        return named;
    }
    std::uint32_t expected = 0;
    std::atomic_ref<std::uint32_t> magic(static_cast<WakeBlock*>(named.view)->magic);
    if (!magic.compare_exchange_strong(expected, WAKE_MAGIC, std::memory_order_acq_rel) && expected != WAKE_MAGIC) {
        named.close();
    }
    return named;
}

std::atomic_ref<std::uint64_t> wake_word(Event* event) noexcept {
    return std::atomic_ref<std::uint64_t>(*event->wake_word);
}

// Applies `change` (word -> Step) to the shared word atomically; returns the
// step that was applied.
template <typename Change>
wake_state::Step update(Event* event, Change change) noexcept {
    auto word = wake_word(event);
    std::uint64_t old = word.load(std::memory_order_seq_cst);
    for (;;) {
        const wake_state::Step step = change(old);
        if (word.compare_exchange_weak(old, step.word, std::memory_order_seq_cst)) {
            return step;
        }
    }
}

// Same, for a change that never signals.
template <typename Change>
std::uint64_t update_word(Event* event, Change change) noexcept {
    std::uint64_t before = 0;
    update(event, [&](std::uint64_t word) {
        before = word;
        return wake_state::Step{change(word), false};
    });
    return before;
}

DWORD sleep_bound() noexcept {
    return wait_bound_ms.load(std::memory_order_relaxed);
}

}  // namespace

void set_wait_bound(std::chrono::milliseconds bound) noexcept {
    const auto longest = std::chrono::milliseconds(INFINITE - 1);
    wait_bound_ms.store(bound >= longest ? INFINITE : static_cast<DWORD>(std::max<std::int64_t>(bound.count(), 0)),
                        std::memory_order_relaxed);
}

std::string wake_state_name(const char* event_name) {
    return std::string(event_name) + ".waiters";
}

std::expected<void*, OpenFailure> open_mapping(std::string_view name, std::size_t size, FreshMapping on_fresh) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    // kernel32 takes an empty name for none: the mapping would be a private
    // one that no other opener, in this process or another, can find again.
    if (name.empty()) {
        return std::unexpected(
            OpenFailure{"an empty name makes an unnamed mapping that no other opener can find", ERROR_INVALID_NAME});
    }
    try {
        MappedNames& names = mapped_names();
        const std::lock_guard lock(names.guard);
        std::string key(name);
        if (const auto found = names.views.find(key); found != names.views.end()) {
            if (found->second.size != size) {
                return std::unexpected(OpenFailure{"the name is open in this process with another size"});
            }
            return found->second.view;
        }
        NamedView named = map_named(key.c_str(), size, size);
        if (!named) {
            // The code tells why; the usual ones: the name is held by an
            // object of another kind, or by a mapping smaller than `size`.
            return std::unexpected(OpenFailure{std::string(named.failed_call) + ": no read-write view of " +
                                                   std::to_string(size) + " bytes under this name",
                                               static_cast<int>(named.error)});
        }
        return keep_view(names, std::move(key), named, size, on_fresh);
    } catch (const std::bad_alloc&) {
        return std::unexpected(OpenFailure{"out of memory", ERROR_NOT_ENOUGH_MEMORY});
    }
}

// "<name>.<kind>", like the wake bookkeeping beside an event. The whole
// mapping is mapped and must span exactly `size` rounded up to pages, so
// that a slate or anything else someone gave that name is refused.
std::expected<void*, OpenFailure> open_companion_mapping(std::string_view name, std::string_view kind,
                                                         std::size_t size, FreshMapping on_fresh) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    try {
        std::string key(name);
        key += '.';
        key += kind;
        MappedNames& names = mapped_names();
        const std::lock_guard lock(names.guard);
        if (const auto found = names.views.find(key); found != names.views.end()) {
            if (found->second.size != size) {
                return std::unexpected(OpenFailure{"the name is open in this process with another size"});
            }
            return found->second.view;
        }
        NamedView named = map_named(key.c_str(), size, 0);
        if (!named) {
            return std::unexpected(OpenFailure{std::string(named.failed_call) + ": no view of the slate's " +
                                                   std::string(kind) + " mapping",
                                               static_cast<int>(named.error)});
        }
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        const std::size_t page = system.dwPageSize;
        if (view_span(named.view) != (size + page - 1) / page * page) {
            named.close();
            return std::unexpected(OpenFailure{"the name of the slate's " + std::string(kind) +
                                               " mapping holds a mapping of another size"});
        }
        return keep_view(names, std::move(key), named, size, on_fresh);
    } catch (const std::bad_alloc&) {
        return std::unexpected(OpenFailure{"out of memory", ERROR_NOT_ENOUGH_MEMORY});
    }
}

Event* open_event(const char* name) noexcept {
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, name);
    if (handle == nullptr) {
        return nullptr;
    }
    NamedView wake;
    try {
        wake = claim_wake_mapping(wake_state_name(name).c_str());
    } catch (...) {  // the name could not be built: a plain event then
    }
    auto* event = new (std::nothrow)
        Event{handle, wake ? &static_cast<WakeBlock*>(wake.view)->word : nullptr, wake.mapping, wake.view};
    if (event == nullptr) {
        if (wake) {
            wake.close();
        }
        CloseHandle(handle);
    }
    return event;
}

void close_event(Event* event) noexcept {
    if (event->wake_view != nullptr) {
        UnmapViewOfFile(event->wake_view);
        CloseHandle(event->wake_mapping);
    }
    CloseHandle(event->handle);
    delete event;
}

WaitKey prepare_wait(Event* event) noexcept {
    if (event->wake_word == nullptr) {
        return WaitKey(0);
    }
    return WaitKey(wake_state::unpack(update_word(event, wake_state::registered)).epoch);
}

void cancel_wait(Event* event, WaitKey key) noexcept {
    if (event->wake_word == nullptr) {
        return;
    }
    update_word(event, [key](std::uint64_t word) { return wake_state::cancelled(word, key.epoch()); });
}

namespace {

// The sleep bound, shortened to `limit` (rounded up to whole milliseconds).
DWORD sleep_for(std::chrono::nanoseconds limit) noexcept {
    const DWORD bound = sleep_bound();
    if (limit == NO_LIMIT) {
        return bound;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, std::chrono::nanoseconds(0))).count();
    return bound == INFINITE || static_cast<std::uint64_t>(ms) < bound ? static_cast<DWORD>(ms) : bound;
}

// The bookkeeping after a sleep on the event: released when the event woke
// this thread, else timed out.
void end_sleep(Event* event, WaitKey key, bool signalled) noexcept {
    if (event->wake_word == nullptr) {
        return;
    }
    const wake_state::Step step = update(event, [&](std::uint64_t word) {
        return signalled ? wake_state::released(word, key.epoch()) : wake_state::timed_out(word, key.epoch());
    });
    if (step.signal) {
        SetEvent(event->handle);
    }
}

// WaitForMultipleObjects takes this many handles at most; a wait on more
// events takes turns over groups of that size, for GROUP_SLICE each.
constexpr std::size_t GROUP_SIZE = MAXIMUM_WAIT_OBJECTS;
constexpr DWORD GROUP_SLICE_MS = 1;

std::atomic<unsigned> group_turn{0};

}  // namespace

bool wait(Event* event, WaitKey key, std::chrono::nanoseconds limit) noexcept {
    const DWORD outcome = WaitForSingleObject(event->handle, sleep_for(limit));
    end_sleep(event, key, outcome == WAIT_OBJECT_0);
    return false;
}

bool wait_many(Event* const* events, const WaitKey* keys, std::size_t count, std::chrono::nanoseconds limit) noexcept {
    std::size_t first = 0;
    std::size_t size = count;
    DWORD sleep = sleep_for(limit);
    if (count > GROUP_SIZE) {
        const std::size_t groups = (count + GROUP_SIZE - 1) / GROUP_SIZE;
        first = (group_turn.fetch_add(1, std::memory_order_relaxed) % groups) * GROUP_SIZE;
        size = std::min(GROUP_SIZE, count - first);
        sleep = std::min(sleep, GROUP_SLICE_MS);
    }
    std::array<HANDLE, GROUP_SIZE> handles{};
    for (std::size_t i = 0; i < size; ++i) {
        handles[i] = events[first + i]->handle;
    }
    const DWORD outcome = WaitForMultipleObjects(static_cast<DWORD>(size), handles.data(), FALSE, sleep);
    // An auto-reset event gives itself to one waiter: only the one reported
    // woke this thread.
    const std::size_t woken = outcome >= WAIT_OBJECT_0 && outcome < WAIT_OBJECT_0 + size
                                  ? first + (outcome - WAIT_OBJECT_0)
                                  : count;
    for (std::size_t i = 0; i < count; ++i) {
        end_sleep(events[i], keys[i], i == woken);
    }
    return false;
}

void notify_all(Event* event) noexcept {
    bool sleepers = false;
    if (event->wake_word != nullptr) {
        sleepers = wake_state::unpack(update_word(event, wake_state::notified)).sleepers > 0;
    }
    // Always once, for a waiter of another program that this module cannot
    // see; with sleepers of this module once more, so that such a waiter and
    // the first sleeper both get one whichever the event releases first.
    SetEvent(event->handle);
    if (sleepers) {
        SetEvent(event->handle);
    }
}

// No writer CPU is kept on Windows: waiters spin as when it is not known.
void note_writer_cpu(Event*) noexcept {}

bool may_run_elsewhere() noexcept {
    return true;  // asked only where a writer's CPU is noted, which this platform never does
}

std::optional<bool> writer_on_this_cpu(Event*) noexcept {
    return std::nullopt;
}

}  // namespace qel::platform
