// Windows platform layer: the named paging-file mappings and auto-reset events
// of kernel32, created exactly as every other program that shares a slate
// creates them. windows_wake_state.hpp tells how one signal per write still
// releases every waiter of this module.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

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

// Every mapping of this layer, slate or bookkeeping, is made with these
// arguments; the handle stays open for good unless the view fails.
void* map_named(const char* name) noexcept {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(SLATE_SIZE), name);
    if (mapping == nullptr) {
        return nullptr;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, SLATE_SIZE);
    if (view == nullptr) {
        CloseHandle(mapping);
    }
    return view;
}

// The word of a fresh or already claimed bookkeeping mapping; null when the
// name holds anything else (say, a slate someone gave that name).
std::uint64_t* claim_wake_word(void* view) noexcept {
    auto* block = static_cast<WakeBlock*>(view);
    std::uint32_t expected = 0;
    std::atomic_ref<std::uint32_t> magic(block->magic);
    if (!magic.compare_exchange_strong(expected, WAKE_MAGIC, std::memory_order_acq_rel) && expected != WAKE_MAGIC) {
        return nullptr;
    }
    return &block->word;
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
    const std::string terminated(name);
    void* view = map_named(terminated.c_str());
    if (view == nullptr) {
        return std::unexpected(OpenFailure{"no read-write view of 6848 bytes can be had under this name"});
    }
    return static_cast<SlateRegion*>(view);
}

Event* open_event(const char* name) noexcept {
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, name);
    if (handle == nullptr) {
        return nullptr;
    }
    std::uint64_t* word = nullptr;
    try {
        if (void* view = map_named(wake_state_name(name).c_str())) {
            word = claim_wake_word(view);
        }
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
