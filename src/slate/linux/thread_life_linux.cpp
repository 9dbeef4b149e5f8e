// Thread life on Linux: a life cell is a robust, process-shared mutex that
// its claimer holds and never unlocks. The kernel keeps a list of the robust
// mutexes each thread holds; when the thread ends (returns, pthread_exit, its
// process killed) it marks every one of them OWNER_DIED, and the next
// trylock, in any process, takes the mutex with EOWNERDEAD. While the claimer
// runs or is stopped, trylock answers EBUSY from a compare-and-swap in user
// space, without a system call. A forked child's thread has another thread
// id, so it neither owns its parent's cells nor looks like their owner.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "slate/platform.hpp"

namespace qel::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(LifeCell::bytes));
static_assert(alignof(pthread_mutex_t) <= alignof(LifeCell));

pthread_mutex_t* mutex_of(LifeCell& cell) noexcept {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(cell.bytes));
}

// The kind word that pthread_mutex_init gives a robust shared mutex here. A
// cell whose kind differs was not made by prepare_life_cell (overwritten by
// someone): it is not handed to the thread library, whose paths for other
// kinds would read the rest of the bytes as something else.
int robust_kind() noexcept {
    static const int kind = [] {
        pthread_mutex_t probe;
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&probe, &attributes);
        pthread_mutexattr_destroy(&attributes);
        const int found = probe.__data.__kind;
        pthread_mutex_destroy(&probe);
        return found;
    }();
    return kind;
}

bool well_formed(LifeCell& cell) noexcept {
    return std::atomic_ref<int>(mutex_of(cell)->__data.__kind).load(std::memory_order_relaxed) == robust_kind();
}

std::atomic<std::uint32_t> forks{0};

struct ForkCounter {
    ForkCounter() {
        ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    }
};
const ForkCounter fork_counter;

std::uint64_t pid_namespace_of_self() noexcept {
    struct stat status {};
    return ::stat("/proc/self/ns/pid", &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

}  // namespace

void prepare_life_cell(LifeCell& cell) noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(new (cell.bytes) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Claim claim_life_cell(LifeCell& cell) noexcept {
    if (!well_formed(cell)) {
        return Claim::Unknown;
    }
    switch (::pthread_mutex_trylock(mutex_of(cell))) {
    case 0:
        return Claim::Taken;
    case EOWNERDEAD:
        // Ours now; consistent again, so that a later claimer after us is
        // told of our own end rather than refused for good.
        ::pthread_mutex_consistent(mutex_of(cell));
        return Claim::Orphaned;
    case EBUSY:
        return Claim::Busy;
    default:  // ENOTRECOVERABLE, EAGAIN: left unusable by someone
        return Claim::Unknown;
    }
}

void release_life_cell(LifeCell& cell) noexcept {
    ::pthread_mutex_unlock(mutex_of(cell));
}

ThreadIdentity this_thread_identity() noexcept {
    struct Cached {
        std::uint32_t forks_seen = ~0u;
        ThreadIdentity identity{};
    };
    thread_local Cached cached;
    const std::uint32_t now = forks.load(std::memory_order_relaxed);
    if (cached.forks_seen != now) {
        cached.identity = ThreadIdentity{static_cast<std::uint32_t>(::getpid()),
                                         static_cast<std::uint32_t>(::syscall(SYS_gettid)), pid_namespace_of_self()};
        cached.forks_seen = now;
    }
    return cached.identity;
}

std::uint32_t fork_generation() noexcept {
    return forks.load(std::memory_order_relaxed);
}

}  // namespace qel::platform
