// Scoped guards of the call frame: the receiver's access state and the
// interpreter lock.
#pragma once

#include <atomic>
#include <expected>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/error.hpp"
#include "lib/interface_text.hpp"
#include "lib/thread_end.hpp"

namespace qel::py {

enum class Access { Shared, Exclusive };

// The per-instance access state: 0 free, n > 0 shared by n calls, -1 held by
// one exclusive call. Read and changed only with the interpreter lock held;
// checked, never waited on.
//
// Every guard also records which thread holds its access, in a list linked
// through the guards themselves (they live in their calls' frames): a forked
// child has only the thread that forked, and release_other_threads gives back
// there what the others held. The list is changed with the interpreter lock
// held, except by a thread the interpreter is ending, which must still take
// its guard out of the list before its frame goes; a spin lock, uncontended
// but for that, keeps such threads apart.
class AccessGuard {
    // The tag of take()'s constructor, which std::expected calls: nothing
    // else can make one (and `{}` does not: explicit).
    struct Taken {
        explicit Taken() = default;
    };

public:
    static Result<AccessGuard> take(Py_ssize_t& state, Access access) {
        if (Result<void> free = available(state, access); !free) {
            return std::unexpected(std::move(free.error()));
        }
        state = access == Access::Shared ? state + 1 : -1;
        // Made in place: a move would take the guard out of the list and put
        // it back, twice the list lock on every call.
        return Result<AccessGuard>(std::in_place, Taken{}, state, access);
    }

    // Whether `access` could be taken now, the failure of take() if not. For
    // work that ends before the interpreter lock can pass to another thread
    // (no Python code, no release): an access taken and given back within it
    // would be seen by nobody, and a guard would cost its list lock twice.
    static Result<void> available(Py_ssize_t state, Access access) {
        if (access == Access::Shared ? state == -1 : state != 0) {
            return fail(PyExc_RuntimeError,
                        access == Access::Shared ? fixed::ALREADY_MUTABLY_BORROWED : fixed::ALREADY_BORROWED);
        }
        return {};
    }

    AccessGuard(Taken, Py_ssize_t& state, Access access)
        : state_(&state), access_(access), holder_(std::this_thread::get_id()) {
        link();
    }

    AccessGuard(AccessGuard&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), access_(other.access_), holder_(other.holder_) {
        if (state_ != nullptr) {
            other.unlink();
            link();
        }
    }
    AccessGuard& operator=(AccessGuard&&) = delete;
    // The state is left alone when the interpreter is ending this thread: it
    // no longer holds the lock that guards it (see thread_end.hpp).
    ~AccessGuard() {
        if (state_ != nullptr) {
            if (!thread_ended_by_interpreter()) {
                give_back();
            }
            unlink();
        }
    }

    // In a forked child, with the interpreter lock held: releases the accesses
    // of every thread but this one, which the child does not have; this
    // thread's own stay held until its calls end.
    static void release_other_threads() noexcept {
        list_busy_.clear(std::memory_order_relaxed);  // its holder may not exist here
        const std::thread::id self = std::this_thread::get_id();
        for (AccessGuard* guard = held_; guard != nullptr;) {
            AccessGuard* const next = guard->next_;
            if (guard->holder_ != self) {
                guard->give_back();
                guard->unlink();
                guard->state_ = nullptr;
            }
            guard = next;
        }
    }

private:

    void give_back() noexcept { *state_ = access_ == Access::Shared ? *state_ - 1 : 0; }

    class ListLock {
    public:
        ListLock() noexcept {
            while (list_busy_.test_and_set(std::memory_order_acquire)) {
            }
        }
        ListLock(const ListLock&) = delete;
        ListLock& operator=(const ListLock&) = delete;
        ~ListLock() { list_busy_.clear(std::memory_order_release); }
    };

    void link() noexcept {
        const ListLock lock;
        prev_ = nullptr;
        next_ = held_;
        if (held_ != nullptr) {
            held_->prev_ = this;
        }
        held_ = this;
    }

    void unlink() noexcept {
        const ListLock lock;
        (prev_ != nullptr ? prev_->next_ : held_) = next_;
        if (next_ != nullptr) {
            next_->prev_ = prev_;
        }
        prev_ = next_ = nullptr;
    }

    Py_ssize_t* state_;
    Access access_;
    std::thread::id holder_;
    AccessGuard* prev_ = nullptr;
    AccessGuard* next_ = nullptr;
    // The guards holding an access now, the newest first.
    inline static AccessGuard* held_ = nullptr;
    inline static std::atomic_flag list_busy_;
};

// Runs native work with the interpreter lock released; the work must touch no
// Python object and cannot fail. The lock is taken back by a plain call, not
// by a destructor: that is where the interpreter may end this thread, and its
// unwind must leave through frames that let it pass (see thread_end.hpp).
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
    static_assert(std::is_nothrow_invocable_v<Work&&>, "work done without the interpreter lock cannot fail");
    PyThreadState* thread = PyEval_SaveThread();
    auto take_back = [thread] { may_end_thread([thread] { PyEval_RestoreThread(thread); }); };
    if constexpr (std::is_void_v<std::invoke_result_t<Work&&>>) {
        std::forward<Work>(work)();
        take_back();
    } else {
        auto result = std::forward<Work>(work)();
        take_back();
        return result;
    }
}

}  // namespace qel::py
