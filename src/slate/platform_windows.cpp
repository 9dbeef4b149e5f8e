// Windows platform layer: the named paging-file mappings and auto-reset events
// of kernel32, created exactly as every other program that shares a slate
// creates them. windows_wake_state.hpp tells how one signal per write still
// releases every waiter of this module.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "slate/platform.hpp"
#include "slate/platform_windows.hpp"
#include "slate/windows_wake_state.hpp"

namespace qel::platform {

struct Event {
    HANDLE handle;
    // The shared bookkeeping word; null when its mapping could not be had, and
    // then the event is used as a plain auto-reset event with bounded sleeps.
    std::uint64_t* wake_word;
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

// The key of the wait this thread has prepared, for cancel_wait.
thread_local std::uint32_t prepared_key = 0;

// A bookkeeping mapping (WAKE_MAPPING_SIZE) is one page: a slate can never be
// opened on it (no view of a slate's size fits), and it is told apart from a
// slate by the span of its whole view (a slate's covers more than one page).
// A mapping made the way every program sharing it makes one: its handle and
// a view of `view_size` bytes (0: the whole mapping), or the last error.
struct NamedView {
    HANDLE mapping = nullptr;
    void* view = nullptr;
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
    named.mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), name);
    if (named.mapping == nullptr) {
        named.error = GetLastError();
        named.failed_call = "CreateFileMappingA";
        return named;
    }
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
struct MappedNames {
    std::mutex guard;
    std::unordered_map<std::string, void*> views;
};

MappedNames& mapped_names() {
    static MappedNames* const names = new MappedNames;
    return *names;
}

// Bytes spanned by the view at `view`, rounded up to pages.
std::size_t view_span(void* view) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        return 0;
    }
    return info.RegionSize;
}

// The word of a fresh or already claimed bookkeeping mapping; null when the
// name holds anything else: a mapping of another size (say, a slate someone
// gave that name) or one whose first word is not the magic.
std::uint64_t* claim_wake_word(const char* name) noexcept {
    NamedView named = map_named(name, WAKE_MAPPING_SIZE, 0);  // the whole mapping, whatever its size
    if (!named) {
        return nullptr;
    }
    if (view_span(named.view) != WAKE_MAPPING_SIZE) {
        named.close();
        return nullptr;
    }
    auto* block = static_cast<WakeBlock*>(named.view);
    std::uint32_t expected = 0;
    std::atomic_ref<std::uint32_t> magic(block->magic);
    if (!magic.compare_exchange_strong(expected, WAKE_MAGIC, std::memory_order_acq_rel) && expected != WAKE_MAGIC) {
        named.close();
        return nullptr;
    }
    return &block->word;  // the handle and the view stay for good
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

std::expected<SlateRegion*, OpenFailure> open_region(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    try {
        MappedNames& names = mapped_names();
        const std::lock_guard lock(names.guard);
        std::string key(name);
        if (const auto found = names.views.find(key); found != names.views.end()) {
            return static_cast<SlateRegion*>(found->second);
        }
        NamedView named = map_named(key.c_str(), SLATE_SIZE, SLATE_SIZE);
        if (!named) {
            // The code tells why; the usual ones: the name is held by an
            // object of another kind, or by a mapping too small for a slate.
            return std::unexpected(OpenFailure{std::string(named.failed_call) + ": no read-write view of " +
                                                   std::to_string(SLATE_SIZE) + " bytes under this name",
                                               static_cast<int>(named.error)});
        }
        try {
            names.views.emplace(std::move(key), named.view);  // kept for good, like the view itself
        } catch (...) {
            named.close();
            throw;
        }
        return static_cast<SlateRegion*>(named.view);
    } catch (const std::bad_alloc&) {
        return std::unexpected(OpenFailure{"out of memory", ERROR_NOT_ENOUGH_MEMORY});
    }
}

Event* open_event(const char* name) noexcept {
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, name);
    if (handle == nullptr) {
        return nullptr;
    }
    std::uint64_t* word = nullptr;
    try {
        word = claim_wake_word(wake_state_name(name).c_str());
    } catch (...) {  // the name could not be built: a plain event then
    }
    // Lookups are cached for good by the event table, so this is made once per
    // slot and process; a failure here leaves the handle open, as it would be anyway.
    auto* event = new (std::nothrow) Event{handle, word};
    return event;
}

std::uint32_t prepare_wait(Event* event) noexcept {
    if (event->wake_word == nullptr) {
        return 0;
    }
    prepared_key = wake_state::unpack(update_word(event, wake_state::registered)).epoch;
    return prepared_key;
}

void cancel_wait(Event* event) noexcept {
    if (event->wake_word == nullptr) {
        return;
    }
    update_word(event, [](std::uint64_t word) { return wake_state::cancelled(word, prepared_key); });
}

void wait(Event* event, std::uint32_t key) noexcept {
    const DWORD outcome = WaitForSingleObject(event->handle, sleep_bound());
    if (event->wake_word == nullptr) {
        return;
    }
    const bool signalled = outcome == WAIT_OBJECT_0;
    const wake_state::Step step = update(event, [&](std::uint64_t word) {
        return signalled ? wake_state::released(word, key) : wake_state::timed_out(word, key);
    });
    if (step.signal) {
        SetEvent(event->handle);
    }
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

std::optional<bool> writer_on_this_cpu(Event*) noexcept {
    return std::nullopt;
}

}  // namespace qel::platform
