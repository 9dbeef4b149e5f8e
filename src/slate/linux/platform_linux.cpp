// Linux stand-in for the named mappings and events: files of a private
// per-user directory in /dev/shm (see linux_objects.hpp), and an event count
// on a futex word in place of an auto-reset event.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "slate/linux/linux_objects.hpp"
#include "slate/linux/sleeper_registry.hpp"
#include "slate/name_escape.hpp"
#include "slate/platform.hpp"

namespace qel::platform {

// The shared bytes of an event object. A writer bumps `epoch` (the futex
// word) only while the count in `sleepers` is not 0.
struct EventWords {
    std::uint32_t magic;
    std::uint32_t epoch;
    // Low 32 bits: threads registered as sleepers. High 32 bits: the number of
    // registrations made (builds that clear a whole count compare it).
    std::uint64_t sleepers;
    // Not 0 once some process registered a sleeper without holding the
    // sleeper byte: builds that clear a whole count left by dead sleepers then
    // leave it as it is.
    std::uint32_t unrepairable;
    // 1 + the CPU of the last writer that noted one; 0 before any.
    std::uint32_t writer_cpu;
    // A random number given to the object by its first opener after each
    // reset: what the entries of the sleeper registry name it by, so that the
    // counts of one incarnation are never taken off another's.
    std::uint64_t incarnation;
    std::array<std::uint32_t, 8> unused;
};

// The process's handle: the mapped words and the descriptor of the object,
// which holds a read lock on the object's sleeper byte for as long as the
// process lives (taken once, at the open).
struct Event {
    EventWords* words;
    int fd;
    std::uint64_t incarnation;
};

namespace {

constexpr std::size_t EVENT_SIZE = 64;
static_assert(sizeof(EventWords) == EVENT_SIZE);
static_assert(offsetof(EventWords, sleepers) == 8);
static_assert(offsetof(EventWords, writer_cpu) == 20);
static_assert(offsetof(EventWords, incarnation) == 24);
// "qEv1" little-endian. An object of any other size is refused before its
// first word is read.
constexpr std::uint32_t EVENT_MAGIC = 0x31764571u;
constexpr std::uint64_t ONE_SLEEPER = 1;
constexpr std::uint64_t ONE_REGISTRATION = std::uint64_t{1} << 32;
constexpr std::uint64_t SLEEPER_COUNT_MASK = 0xFFFF'FFFFu;

constexpr ObjectKind EVENT_KIND{EVENT_SIZE, EVENT_MAGIC, nullptr};

// The namespace's sleeper registry, opened by the process's first event that
// can open it; until then registrations are counted without an entry.
std::atomic<sleepers::Registry*> sleeper_registry{nullptr};

std::atomic_ref<std::uint32_t> epoch(Event* event) noexcept {
    return std::atomic_ref<std::uint32_t>(event->words->epoch);
}

std::atomic_ref<std::uint64_t> sleeper_word(Event* event) noexcept {
    return std::atomic_ref<std::uint64_t>(event->words->sleepers);
}

// Shared (not private) futex operations: the word lives in a file mapping
// that other processes map at other addresses.
// The sleep is bounded: a writer killed between its counter increment and its
// wake would otherwise leave the waiters of that slot number asleep until the
// next write to it. Waking ten times a second costs an idle waiter nothing
// measurable.
constexpr std::chrono::nanoseconds SLEEP_BOUND = std::chrono::milliseconds(100);

timespec relative_timeout(std::chrono::nanoseconds limit) noexcept {
    const std::chrono::nanoseconds bounded = std::clamp(limit, std::chrono::nanoseconds(0), SLEEP_BOUND);
    return timespec{static_cast<time_t>(bounded.count() / 1'000'000'000), static_cast<long>(bounded.count() % 1'000'000'000)};
}

// True when a signal interrupted the sleep.
bool futex_wait(std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit) noexcept {
    const timespec timeout = relative_timeout(limit);
    return ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0) != 0 && errno == EINTR;
}

long futex_wake_all(std::uint32_t* word) noexcept {
    return ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::atomic_ref<std::uint32_t> unrepairable(EventWords* words) noexcept {
    return std::atomic_ref<std::uint32_t>(words->unrepairable);
}

// The event's count first, the thread's entry second (sleeper_registry.hpp):
// a sleeper killed between the two leaves a count that no repair takes (it
// costs wakes, never one), where the other order could take a live one's.
void register_sleeper(Event* event) noexcept {
    sleepers::Registry* const registry = sleeper_registry.load(std::memory_order_acquire);
    sleepers::Entry* const entry = registry != nullptr ? sleepers::entry_for(*registry, event->incarnation) : nullptr;
    sleeper_word(event).fetch_add(ONE_SLEEPER + ONE_REGISTRATION, std::memory_order_seq_cst);
    if (entry != nullptr) {
        sleepers::add(*entry);
    }
}

void unregister_sleeper(Event* event) noexcept {
    if (sleepers::Entry* const entry = sleepers::held_entry(event->incarnation)) {
        sleepers::release(*entry);
    }
    [[maybe_unused]] const std::uint64_t before = sleeper_word(event).fetch_sub(ONE_SLEEPER, std::memory_order_seq_cst);
    // A repair takes off only what entries of ended threads counted, and
    // this thread lives.
    assert((before & SLEEPER_COUNT_MASK) != 0 && "unregistering from a sleeper count of 0");
}

// A wake that found nobody asleep may mean the count is left over from
// sleepers killed while registered: what their entries counted comes off it,
// and nothing else (the count of a live sleeper, of one without an entry, or
// of a process of another build stays).
void repair_dead_sleepers(Event* event) noexcept {
    sleepers::Registry* const registry = sleeper_registry.load(std::memory_order_acquire);
    if (registry == nullptr || (sleeper_word(event).load(std::memory_order_seq_cst) & SLEEPER_COUNT_MASK) == 0) {
        return;
    }
    const std::uint64_t dead = sleepers::take_dead(*registry, event->incarnation);
    std::uint64_t seen = sleeper_word(event).load(std::memory_order_seq_cst);
    // Never below 0, into the registration half: a count cleared meanwhile by
    // hand, or by a build that clears whole counts, has nothing left to take.
    while (dead != 0 && !sleeper_word(event).compare_exchange_weak(
                            seen, seen - std::min(seen & SLEEPER_COUNT_MASK, dead), std::memory_order_seq_cst)) {
    }
}

// Random where the system gives it; two openers that race both try, and the
// first one's stays.
std::uint64_t fresh_incarnation() noexcept {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint64_t> drawn{0};
        value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(::getpid()) << 32) ^
                drawn.fetch_add(0x9E37'79B9'7F4A'7C15u, std::memory_order_relaxed);
    }
    return value == 0 ? 1 : value;
}

std::uint64_t incarnation_of(EventWords* words) noexcept {
    std::atomic_ref<std::uint64_t> word(words->incarnation);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    if (seen != 0) {
        return seen;
    }
    const std::uint64_t fresh = fresh_incarnation();
    return word.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel) ? fresh : seen;
}

// One view per name and process: objects of one name share the bytes anyway,
// and one descriptor per construction would run the process out of them.
// Entries live as long as the process, like the views themselves.
struct MappedName {
    void* view;
    std::size_t size;
    dev_t device;
    ino_t inode;
};

// The process-local state guarded by a mutex. A fork copies whatever a mutex
// guards, held or not, into a child that has only the forking thread; the
// handlers below take the mutex before the fork and release it on both sides
// after it, so the child finds it free and the state behind it whole.
struct ProcessState {
    std::mutex mappings_guard;
    std::unordered_map<std::string, MappedName> mappings;
    // Names a thread of this process is opening, without the guard: an open
    // may wait for another process's lock, and neither the other names nor a
    // fork may wait with it. A second thread opening the same name waits its
    // turn and then finds the first one's view.
    std::unordered_set<std::string> opening;

    ProcessState() { ::pthread_atfork(before_fork, after_fork, after_fork_in_child); }

    static void before_fork() noexcept;
    static void after_fork() noexcept;
    static void after_fork_in_child() noexcept;
};

ProcessState& process_state() {
    // Never destroyed: daemon threads may still use it while the process exits.
    static ProcessState* const state = new ProcessState;
    return *state;
}

void ProcessState::before_fork() noexcept {
    process_state().mappings_guard.lock();
}

// The threads that were opening names do not exist in the child.
void ProcessState::after_fork_in_child() noexcept {
    process_state().opening.clear();
    after_fork();
}

void ProcessState::after_fork() noexcept {
    process_state().mappings_guard.unlock();
}

// True when the name in the directory still leads to the file that was
// mapped: a file removed (or replaced) by hand is no longer the one other
// processes open under the name.
bool still_named(int dir_fd, const std::string& file_name, const MappedName& mapped) noexcept {
    struct stat status {};
    return ::fstatat(dir_fd, file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == mapped.device && status.st_ino == mapped.inode;
}

// How often a thread looks whether another thread of its process has
// finished opening the name it wants.
constexpr std::chrono::milliseconds OPENING_TURN_PAUSE{1};

OpenFailure out_of_memory() {
    return OpenFailure{"out of memory", ENOMEM};
}

// The mapping of the object file `file_name` (already escaped), one view per
// file name and process.
std::expected<void*, OpenFailure> open_mapped_file(const std::string& file_name, std::size_t size,
                                                   FreshMapping on_fresh) {
    try {
        auto dir = namespace_dir();
        if (!dir) {
            return std::unexpected(std::move(dir.error()));
        }
        ProcessState& state = process_state();
        for (;;) {
            {
                const std::lock_guard lock(state.mappings_guard);
                if (const auto found = state.mappings.find(file_name);
                    found != state.mappings.end() && still_named(*dir, file_name, found->second)) {
                    if (found->second.size != size) {
                        return std::unexpected(OpenFailure{"the name is open in this process with another size"});
                    }
                    return found->second.view;
                }
                if (state.opening.insert(file_name).second) {
                    break;
                }
            }
            std::this_thread::sleep_for(OPENING_TURN_PAUSE);
        }
        struct Turn {
            ProcessState& state;
            const std::string& file_name;
            ~Turn() {
                const std::lock_guard lock(state.mappings_guard);
                state.opening.erase(file_name);
            }
        } turn{state, file_name};
        auto object = open_object(*dir, file_name, ObjectKind{size, 0, on_fresh});
        if (!object) {
            object.error().path = namespace_path() + "/" + file_name;
            return std::unexpected(std::move(object.error()));
        }
        struct stat status {};
        ::fstat(object->fd, &status);
        const std::lock_guard lock(state.mappings_guard);
        try {
            // A replaced entry's view stays mapped: objects made from it still use it.
            state.mappings.insert_or_assign(file_name, MappedName{object->view, size, status.st_dev, status.st_ino});
        } catch (...) {
            ::munmap(object->view, size);
            ::close(object->fd);
            return std::unexpected(out_of_memory());
        }
        return object->view;
    } catch (...) {  // a name could not be allocated
        return std::unexpected(out_of_memory());
    }
}

}  // namespace

std::expected<void*, OpenFailure> open_mapping(std::string_view name, std::size_t size, FreshMapping on_fresh) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    try {
        return open_mapped_file(escape_name(name), size, on_fresh);
    } catch (...) {
        return std::unexpected(out_of_memory());
    }
}

// No escaped name begins with a dot, so ".<escaped name>.<kind>" can be no
// other object's file.
std::expected<void*, OpenFailure> open_companion_mapping(std::string_view name, std::string_view kind,
                                                         std::size_t size, FreshMapping on_fresh) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"the name contains a NUL byte"});
    }
    try {
        // Appended piece by piece: g++ 12 warns (-Wrestrict, falsely) on a
        // literal + std::string&& at -O2 and above.
        std::string file_name = ".";
        file_name += escape_name(name);
        file_name += '.';
        file_name += kind;
        return open_mapped_file(file_name, size, on_fresh);
    } catch (...) {
        return std::unexpected(out_of_memory());
    }
}

namespace {

// Opened once per process, retried by later events until it succeeds; a
// file of the name that is not a registry is left alone (and not used).
void open_sleeper_registry() noexcept {
    if (sleeper_registry.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    try {
        auto view = open_mapped_file(std::string(sleepers::FILE_NAME), sleepers::REGISTRY_SIZE, sleepers::prepare_fresh);
        if (!view) {
            return;
        }
        auto* const registry = static_cast<sleepers::Registry*>(*view);
        if (std::atomic_ref<std::uint32_t>(registry->magic).load(std::memory_order_acquire) == sleepers::REGISTRY_MAGIC) {
            sleeper_registry.store(registry, std::memory_order_release);
        }
    } catch (...) {  // the name could not be allocated: the next event tries again
    }
}

}  // namespace

Event* open_event(const char* name) noexcept {
    try {
        auto dir = namespace_dir();
        if (!dir) {
            return nullptr;
        }
        auto object = open_object(*dir, escape_name(name), EVENT_KIND);
        if (!object) {
            return nullptr;
        }
        auto* const words = static_cast<EventWords*>(object->view);
        auto* event = new (std::nothrow) Event{words, object->fd, incarnation_of(words)};
        if (event == nullptr) {
            ::munmap(object->view, EVENT_SIZE);
            ::close(object->fd);
            return nullptr;
        }
        // Held as long as the descriptor: builds that clear a whole count when
        // no process holds this byte never clear one this process counts in.
        if (!set_byte_lock(object->fd, SLEEPER_LOCK_BYTE, F_RDLCK, LockWait::No)) {
            unrepairable(words).store(1, std::memory_order_seq_cst);
        }
        open_sleeper_registry();
        return event;
    } catch (...) {  // allocation failure of a name: no event this time
        return nullptr;
    }
}

void close_event(Event* event) noexcept {
    ::munmap(event->words, EVENT_SIZE);
    ::close(event->fd);
    delete event;
}

// Registering as a sleeper before reading the epoch, and the caller's re-check
// of its condition after both, pairs with notify_all's order (condition
// changed, then sleepers read), all sequentially consistent: either the
// notifier sees this sleeper and bumps the epoch, or the waiter sees the new
// condition. A bump after the key was read makes futex_wait return at once.
WaitKey prepare_wait(Event* event) noexcept {
    register_sleeper(event);
    return WaitKey(epoch(event).load(std::memory_order_seq_cst));
}

void cancel_wait(Event* event, WaitKey) noexcept {
    unregister_sleeper(event);
}

bool wait(Event* event, WaitKey key, std::chrono::nanoseconds limit) noexcept {
    bool interrupted = false;
    if (epoch(event).load(std::memory_order_seq_cst) == key.epoch()) {
        interrupted = futex_wait(&event->words->epoch, key.epoch(), limit);
    }
    unregister_sleeper(event);
    return interrupted;
}

namespace {

// futex_waitv(2) came with Linux 5.16; the wheel's platform tag admits older
// kernels, where a wait on several events sleeps on one of them at a time,
// for FALLBACK_SLICE each, taking turns.
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
struct FutexWaitv {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
constexpr std::uint32_t FUTEX2_SIZE_U32 = 0x02;
constexpr std::chrono::nanoseconds FALLBACK_SLICE = std::chrono::milliseconds(1);

std::atomic<bool> futex_waitv_missing{false};

// 1: a signal interrupted the sleep; 0: woken, timed out or the words had
// moved; -1: the kernel has no futex_waitv.
int futex_waitv(Event* const* events, const WaitKey* keys, std::size_t count, std::chrono::nanoseconds limit) noexcept {
    std::array<FutexWaitv, MAX_EVENTS_OF_ONE_WAIT> waits{};
    for (std::size_t i = 0; i < count; ++i) {
        waits[i] = FutexWaitv{keys[i].epoch(), reinterpret_cast<std::uintptr_t>(&events[i]->words->epoch),
                              FUTEX2_SIZE_U32, 0};
    }
    // The timeout is absolute, on the monotonic clock.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const timespec step = relative_timeout(limit);
    deadline.tv_sec += step.tv_sec;
    deadline.tv_nsec += step.tv_nsec;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    if (::syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(count), 0u, &deadline, CLOCK_MONOTONIC) >= 0) {
        return 0;
    }
    if (errno == ENOSYS) {
        return -1;
    }
    return errno == EINTR ? 1 : 0;
}

std::atomic<unsigned> fallback_turn{0};

}  // namespace

bool wait_many(Event* const* events, const WaitKey* keys, std::size_t count, std::chrono::nanoseconds limit) noexcept {
    assert(count > 0 && count <= MAX_EVENTS_OF_ONE_WAIT && "wait_many: event count out of range");
    bool interrupted = false;
    bool moved = false;
    for (std::size_t i = 0; i < count; ++i) {
        moved = moved || epoch(events[i]).load(std::memory_order_seq_cst) != keys[i].epoch();
    }
    if (!moved) {
        int outcome = -1;
        if (!futex_waitv_missing.load(std::memory_order_relaxed)) {
            outcome = futex_waitv(events, keys, count, limit);
            if (outcome < 0) {
                futex_waitv_missing.store(true, std::memory_order_relaxed);
            }
        }
        if (outcome < 0) {
            const std::size_t i = fallback_turn.fetch_add(1, std::memory_order_relaxed) % count;
            outcome = futex_wait(&events[i]->words->epoch, keys[i].epoch(), std::min(limit, FALLBACK_SLICE)) ? 1 : 0;
        }
        interrupted = outcome == 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        unregister_sleeper(events[i]);
    }
    return interrupted;
}

void notify_all(Event* event) noexcept {
    // Only a load when nobody sleeps: no system call, no write to the line.
    if ((sleeper_word(event).load(std::memory_order_seq_cst) & SLEEPER_COUNT_MASK) == 0) {
        return;
    }
    epoch(event).fetch_add(1, std::memory_order_seq_cst);
    if (futex_wake_all(&event->words->epoch) == 0) {
        repair_dead_sleepers(event);
    }
}

namespace {

std::atomic_ref<std::uint32_t> writer_cpu(Event* event) noexcept {
    return std::atomic_ref<std::uint32_t>(event->words->writer_cpu);
}

// 1 + the caller's CPU, 0 when the kernel does not say (glibc reads it from
// the thread's restartable-sequence area: no system call).
std::uint32_t current_cpu_tag() noexcept {
    const int cpu = ::sched_getcpu();
    return cpu >= 0 ? static_cast<std::uint32_t>(cpu) + 1 : 0;
}

}  // namespace

void note_writer_cpu(Event* event) noexcept {
    const std::uint32_t tag = current_cpu_tag();
    if (tag != 0 && writer_cpu(event).load(std::memory_order_relaxed) != tag) {
        writer_cpu(event).store(tag, std::memory_order_relaxed);
    }
}

bool may_run_elsewhere() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) > 1;
}

std::optional<bool> writer_on_this_cpu(Event* event) noexcept {
    const std::uint32_t noted = writer_cpu(event).load(std::memory_order_relaxed);
    const std::uint32_t tag = current_cpu_tag();
    if (noted == 0 || tag == 0) {
        return std::nullopt;
    }
    return noted == tag;
}

}  // namespace qel::platform
