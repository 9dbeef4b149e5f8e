// Linux stand-in for the named mappings and events: files of a private
// per-user directory in /dev/shm (see linux_objects.hpp), and an event count
// on a futex word in place of an auto-reset event.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>

#include "slate/linux_objects.hpp"
#include "slate/name_escape.hpp"
#include "slate/platform.hpp"

namespace qel::platform {

// The shared bytes of an event object, mapped directly: an Event* points at
// them. A writer bumps `epoch` (the futex word) only while `sleepers` is not 0.
struct Event {
    std::uint32_t magic;
    std::uint32_t epoch;
    std::uint32_t sleepers;
    std::array<std::uint32_t, 13> unused;
};

namespace {

constexpr std::size_t EVENT_SIZE = 64;
static_assert(sizeof(Event) == EVENT_SIZE);
// "qEv1" little-endian; a slate never has this size, so its first word is moot.
constexpr std::uint32_t EVENT_MAGIC = 0x31764571u;

void initialise_slate(void* view) noexcept {
    initialise_region(*static_cast<SlateRegion*>(view));
}

constexpr ObjectKind SLATE_KIND{SLATE_SIZE, 0, initialise_slate};
constexpr ObjectKind EVENT_KIND{EVENT_SIZE, EVENT_MAGIC, nullptr};

std::atomic_ref<std::uint32_t> epoch(Event* event) noexcept {
    return std::atomic_ref<std::uint32_t>(event->epoch);
}

std::atomic_ref<std::uint32_t> sleepers(Event* event) noexcept {
    return std::atomic_ref<std::uint32_t>(event->sleepers);
}

// Shared (not private) futex operations: the word lives in a file mapping
// that other processes map at other addresses.
void futex_wait(std::uint32_t* word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::uint32_t* word) noexcept {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

std::expected<SlateRegion*, OpenFailure> open_region(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    auto dir = namespace_dir();
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    auto view = open_object(*dir, escape_name(name), SLATE_KIND);
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    return static_cast<SlateRegion*>(*view);
}

Event* open_event(const char* name) noexcept {
    try {
        auto dir = namespace_dir();
        if (!dir) {
            return nullptr;
        }
        auto view = open_object(*dir, escape_name(name), EVENT_KIND);
        return view ? static_cast<Event*>(*view) : nullptr;
    } catch (...) {  // allocation failure of a name: no event this time
        return nullptr;
    }
}

// Registering as a sleeper before reading the epoch, and the caller's re-check
// of its condition after both, pairs with notify_all's order (condition
// changed, then sleepers read), all sequentially consistent: either the
// notifier sees this sleeper and bumps the epoch, or the waiter sees the new
// condition. A bump after the key was read makes futex_wait return at once.
std::uint32_t prepare_wait(Event* event) noexcept {
    sleepers(event).fetch_add(1, std::memory_order_seq_cst);
    return epoch(event).load(std::memory_order_seq_cst);
}

void cancel_wait(Event* event) noexcept {
    sleepers(event).fetch_sub(1, std::memory_order_seq_cst);
}

void wait(Event* event, std::uint32_t key) noexcept {
    if (epoch(event).load(std::memory_order_seq_cst) == key) {
        futex_wait(&event->epoch, key);
    }
    sleepers(event).fetch_sub(1, std::memory_order_seq_cst);
}

void notify_all(Event* event) noexcept {
    // Only a load when nobody sleeps: no system call, no write to the line.
    if (sleepers(event).load(std::memory_order_seq_cst) == 0) {
        return;
    }
    epoch(event).fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&event->epoch);
}

}  // namespace qel::platform
