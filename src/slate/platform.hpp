// The operating-system layer of the slate: named regions and named slot events.
// One implementation per platform (platform_linux.cpp, platform_windows.cpp);
// nothing above this header knows which one is built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "slate/region.hpp"

namespace qel::platform {

struct OpenFailure {
    // Human-readable cause for the caller's exception chain (never secret:
    // names the operation and the error text, not paths of other users).
    std::string cause;
    // errno on Linux, GetLastError() on Windows; 0 when the failure is not one
    // of the operating system's.
    int code = 0;
};

// Creates or opens the named region (SLATE_SIZE bytes) and maps it read-write.
// `name` is the caller's raw bytes (UTF-8, no NUL inside; checked by the caller).
// Every open of one name in a process returns the same view, made once and
// never released; threads opening one name at once get that one view. A fresh
// region is zero-filled. A failed open leaves nothing open behind.
std::expected<SlateRegion*, OpenFailure> open_region(std::string_view name);

// Opaque per-process handle of one named slot event.
struct Event;

// Creates or opens the named event; nullptr when that is impossible (e.g. the
// name is held by a region). Never blocks, never throws.
Event* open_event(const char* name) noexcept;

// Event-count protocol. A waiter calls prepare_wait, re-checks its condition,
// then either cancel_wait or wait(key). notify_all releases every thread in
// wait() whose key was taken before it (on Linux with no system call when
// nobody sleeps). wait() may also return early, so callers always re-check
// their condition and wait again.
std::uint32_t prepare_wait(Event* event) noexcept;
void cancel_wait(Event* event) noexcept;
void wait(Event* event, std::uint32_t key) noexcept;
void notify_all(Event* event) noexcept;

// Where the last writer of the event's slot number ran, for a waiter deciding
// whether to spin: a hint, which any writer of that slot number may overwrite.
// note_writer_cpu stores the caller's CPU only when it differs from the one
// noted, so a writer that stays on its CPU makes no write to the shared words.
// writer_on_this_cpu is nullopt when nothing is noted or the platform keeps
// no such hint.
void note_writer_cpu(Event* event) noexcept;
std::optional<bool> writer_on_this_cpu(Event* event) noexcept;

}  // namespace qel::platform
