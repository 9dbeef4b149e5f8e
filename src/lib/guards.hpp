// Scoped guards of the call frame: the receiver's access state and the
// interpreter lock.
#pragma once

#include <expected>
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
class AccessGuard {
public:
    static Result<AccessGuard> take(Py_ssize_t& state, Access access) {
        if (access == Access::Shared) {
            if (state == -1) {
                return fail(PyExc_RuntimeError, fixed::ALREADY_MUTABLY_BORROWED);
            }
            ++state;
        } else {
            if (state != 0) {
                return fail(PyExc_RuntimeError, fixed::ALREADY_BORROWED);
            }
            state = -1;
        }
        return AccessGuard(state, access);
    }

    AccessGuard(AccessGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)), access_(other.access_) {}
    AccessGuard& operator=(AccessGuard&&) = delete;
    // The state is left alone when the interpreter is ending this thread: it
    // no longer holds the lock that guards it (see thread_end.hpp).
    ~AccessGuard() {
        if (state_ != nullptr && !thread_ended_by_interpreter()) {
            *state_ = access_ == Access::Shared ? *state_ - 1 : 0;
        }
    }

private:
    AccessGuard(Py_ssize_t& state, Access access) : state_(&state), access_(access) {}
    Py_ssize_t* state_;
    Access access_;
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
