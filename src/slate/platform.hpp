// The operating-system layer of the slate: named mappings and named events.
// One implementation per platform, each in a folder of its own (linux/,
// windows/); nothing above this header knows which one is built, and nothing
// below it knows what a mapping holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

struct OpenFailure {
    // Human-readable cause for the caller's exception chain (never secret:
    // names the operation and the error text, not paths of other users).
    std::string cause;
    // errno on Linux, GetLastError() on Windows; 0 when the failure is not one
    // of the operating system's.
    int code = 0;
    // The file the failure is about, when there is one (Linux objects are
    // files of this user's namespace directory); empty otherwise.
    std::string path = {};
};

// Prepares the zero-filled bytes of a fresh mapping.
using FreshMapping = void (*)(void* view) noexcept;

// Creates or opens the named mapping of `size` bytes and maps it read-write.
// `name` is the caller's raw bytes (UTF-8, no NUL inside; checked by the
// caller). A new mapping is zero-filled and `on_fresh` runs on it: on Linux
// before any other opener can map it (also when a mapping nobody held any
// more is reset), on Windows right after this call created it. Every open of
// one name in a process returns the same view, made once and never released;
// threads opening one name at once get that one view. On Linux an open may
// wait (a few seconds at most) for another process that holds the name
// exclusively, so callers make it without any lock of their own held. A
// failed open leaves nothing open behind.
std::expected<void*, OpenFailure> open_mapping(std::string_view name, std::size_t size, FreshMapping on_fresh);

// Creates or opens the companion of the named mapping `name`: a mapping of
// `size` bytes of its own that every process finds from the same name and
// `kind` (a short tag), and that no name of a mapping can reach. The same
// rules as open_mapping otherwise.
std::expected<void*, OpenFailure> open_companion_mapping(std::string_view name, std::string_view kind,
                                                         std::size_t size, FreshMapping on_fresh);

// --- Thread life ------------------------------------------------------------------
//
// A life cell is a few bytes of shared memory that one thread claims for the
// rest of its life; any thread of any process can then tell whether the
// claimer still lives, from the kernel and not from a clock: a thread paused
// for any time (stopped, throttled, traced) lives, one that ended or whose
// process ended does not. A forked child does not inherit its parent's claims.
// Linux: a robust process-shared mutex the thread holds (no system call while
// nobody contends). Windows: the name of a mutex the thread owns.
struct alignas(8) LifeCell {
    unsigned char bytes[48];
};

// Prepares the zero-filled cells of a fresh mapping (before any process
// uses them). On Windows zero bytes are a free cell already.
void prepare_life_cell(LifeCell& cell) noexcept;

enum class Claim {
    Taken,     // the cell was free; it is the caller's now
    Orphaned,  // its claimer has ended; the cell is the caller's now
    Busy,      // a live thread holds it
    Unknown,   // the cell holds nothing this platform can test (garbage)
};

// Claims the cell for the calling thread, for the rest of its life unless it
// gives it back with release_life_cell. The first claim of a thread may make
// a system call or two (creating its Windows mutex); later ones make none
// while nobody contends.
Claim claim_life_cell(LifeCell& cell) noexcept;

// Gives back a cell the calling thread claimed (Taken or Orphaned).
void release_life_cell(LifeCell& cell) noexcept;

// Who a thread is, for people reading a registry: process and thread ids as
// the thread's own PID namespace numbers them, and that namespace (0 where
// the platform has none).
struct ThreadIdentity {
    std::uint32_t process;
    std::uint32_t thread;
    std::uint64_t pid_namespace;
};

// The calling thread's identity; the first call in a thread asks the system.
ThreadIdentity this_thread_identity() noexcept;

// Counts the forks this process came through as a child; a value cached with
// a claim is stale when it differs (the claim was the parent's).
std::uint32_t fork_generation() noexcept;

// Opaque per-process handle of one named event.
struct Event;

// Creates or opens the named event; nullptr when that is impossible (e.g. the
// name is held by a mapping). Never blocks, never throws.
Event* open_event(const char* name) noexcept;

// Releases an event that no thread has used: the one a lookup made but did
// not install, because another thread installed its own first.
void close_event(Event* event) noexcept;

// The ticket of one prepared wait: taken by prepare_wait, handed back to
// exactly one of cancel_wait or wait.
class WaitKey {
public:
    constexpr WaitKey() noexcept : epoch_(0) {}
    constexpr explicit WaitKey(std::uint32_t epoch) noexcept : epoch_(epoch) {}
    constexpr std::uint32_t epoch() const noexcept { return epoch_; }

private:
    std::uint32_t epoch_;
};

// Event-count protocol: a waiter calls prepare_wait, re-checks its condition,
// then either cancel_wait or wait with the key (wait_unless below does exactly
// this). notify_all releases every thread in wait() whose key was taken before
// it (on Linux with no system call when nobody sleeps). wait() may also return
// early, so callers always re-check their condition and wait again.
//
// wait() sleeps no longer than `limit` (and never longer than the platform's
// own bound). It returns true when a signal interrupted the sleep, so that a
// caller whose signals need handling can go and handle them.
inline constexpr std::chrono::nanoseconds NO_LIMIT = std::chrono::nanoseconds::max();
WaitKey prepare_wait(Event* event) noexcept;
void cancel_wait(Event* event, WaitKey key) noexcept;
bool wait(Event* event, WaitKey key, std::chrono::nanoseconds limit = NO_LIMIT) noexcept;
void notify_all(Event* event) noexcept;

// The most events one wait_many takes.
inline constexpr std::size_t MAX_EVENTS_OF_ONE_WAIT = 128;

// wait() on several events at once, each with the key its prepare_wait gave
// (every key is handed back): returns when any of them is notified, after
// `limit`, or early (true when a signal interrupted the sleep).
bool wait_many(Event* const* events, const WaitKey* keys, std::size_t count, std::chrono::nanoseconds limit) noexcept;

// Where the last writer of the event's slot number ran, for a waiter deciding
// whether to spin: a hint, which any writer of that slot number may overwrite.
// note_writer_cpu stores the caller's CPU only when it differs from the one
// noted, so a writer that stays on its CPU makes no write to the shared words.
// writer_on_this_cpu is nullopt when nothing is noted or the platform keeps
// no such hint.
void note_writer_cpu(Event* event) noexcept;
std::optional<bool> writer_on_this_cpu(Event* event) noexcept;

// Whether the calling thread is allowed to run on more than one CPU (true
// when the platform does not say).
bool may_run_elsewhere() noexcept;

// One round of the waiter's side: returns at once when `condition` holds
// after the wait was prepared, else after one sleep (which may end early).
// The condition must read, sequentially consistent, what a notifier changes
// before its notify_all.
// Returns wait()'s answer: true when a signal interrupted the sleep.
template <typename Condition>
bool wait_unless(Event* event, Condition&& condition, std::chrono::nanoseconds limit = NO_LIMIT) noexcept {
    const WaitKey key = prepare_wait(event);
    if (condition()) {
        cancel_wait(event, key);
        return false;
    }
    return wait(event, key, limit);
}

}  // namespace qel::platform
