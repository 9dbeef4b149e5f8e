// Thread life on Windows: every thread that claims a life cell first creates
// a named mutex of its own, owned by it and never released, and writes its
// identity (thread id and a number picked at creation, which together name
// the mutex) into the cell. A mutex is owned by a thread: when the thread
// ends, or its process is terminated, it is abandoned, and a zero wait on it
// answers WAIT_ABANDONED; once its process has ended and nobody else holds a
// handle the name is gone. While the owner runs or is suspended a zero wait
// answers WAIT_TIMEOUT. Asking costs system calls, made only by a waiter
// that found a slot busy for a while; a claim of a free cell is one
// compare-and-swap after the thread's first.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "slate/platform.hpp"

namespace qel::platform {
namespace {

// The cell's first 8 bytes: 0 free, else (thread id << 32) | number.
std::atomic_ref<std::uint64_t> identity_word(LifeCell& cell) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(cell.bytes));
}

void mutex_name(std::uint64_t identity, char (&name)[64]) noexcept {
    std::snprintf(name, sizeof name, "Global\\qel_writer_%08lx_%08lx", static_cast<unsigned long>(identity >> 32),
                  static_cast<unsigned long>(identity & 0xFFFF'FFFFu));
}

// This thread's identity, its mutex created on first use; 0 if it could
// not be created (the thread then claims nothing).
struct ThreadMutex {
    std::uint64_t identity = 0;
    HANDLE handle = nullptr;
    bool tried = false;

    ~ThreadMutex() {
        if (handle != nullptr) {
            CloseHandle(handle);  // ends the name with the thread, when it ends cleanly
        }
    }
};

thread_local ThreadMutex thread_mutex;

std::uint64_t own_identity() noexcept {
    ThreadMutex& own = thread_mutex;
    if (own.tried) {
        return own.identity;
    }
    own.tried = true;
    static std::atomic<std::uint32_t> serial{0};
    const std::uint64_t thread = GetCurrentThreadId();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A thread id is reused only after its thread ended; the number keeps
        // a new thread of that id from answering for the old one's cells.
        const std::uint32_t number =
            static_cast<std::uint32_t>(GetTickCount64()) * 2654435761u + serial.fetch_add(1) * 40503u + 1u;
        const std::uint64_t identity = (thread << 32) | number;
        char name[64];
        mutex_name(identity, name);
        HANDLE handle = CreateMutexA(nullptr, TRUE, name);
        if (handle == nullptr) {
            continue;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {  // not ours: another number
            CloseHandle(handle);
            continue;
        }
        own.identity = identity;
        own.handle = handle;
        return identity;
    }
    return 0;
}

enum class Life { Alive, Ended, Unknown };

Life life_of(std::uint64_t identity) noexcept {
    char name[64];
    mutex_name(identity, name);
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (handle == nullptr) {
        // The name is gone with every handle on it: its process has ended.
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Life::Ended : Life::Unknown;
    }
    const DWORD outcome = WaitForSingleObject(handle, 0);
    if (outcome == WAIT_ABANDONED || outcome == WAIT_OBJECT_0) {
        ReleaseMutex(handle);  // ours by that wait; its owner is gone
    }
    CloseHandle(handle);
    switch (outcome) {
    case WAIT_TIMEOUT:
        return Life::Alive;
    case WAIT_ABANDONED:
    case WAIT_OBJECT_0:  // owned by nobody: its thread gave it up
        return Life::Ended;
    default:
        return Life::Unknown;
    }
}

}  // namespace

void prepare_life_cell(LifeCell&) noexcept {}

Claim claim_life_cell(LifeCell& cell) noexcept {
    const std::uint64_t mine = own_identity();
    if (mine == 0) {
        return Claim::Unknown;
    }
    const auto word = identity_word(cell);
    std::uint64_t seen = 0;
    if (word.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
        return Claim::Taken;
    }
    if (seen == mine) {
        return Claim::Busy;  // ours already
    }
    switch (life_of(seen)) {
    case Life::Alive:
        return Claim::Busy;
    case Life::Unknown:
        return Claim::Unknown;
    case Life::Ended:
        // Only one claimer replaces the dead identity.
        return word.compare_exchange_strong(seen, mine, std::memory_order_acq_rel) ? Claim::Orphaned : Claim::Busy;
    }
    return Claim::Unknown;
}

void release_life_cell(LifeCell& cell) noexcept {
    std::uint64_t mine = thread_mutex.identity;
    identity_word(cell).compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

ThreadIdentity this_thread_identity() noexcept {
    return ThreadIdentity{GetCurrentProcessId(), GetCurrentThreadId(), 0};
}

std::uint32_t fork_generation() noexcept {
    return 0;
}

}  // namespace qel::platform
