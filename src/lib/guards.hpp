// Scoped guards of the call frame: the receiver's access state and the
// interpreter lock.
#pragma once

#include <expected>
#include <utility>

#include "lib/error.hpp"
#include "lib/frame.hpp"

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
                return fail(PyExc_RuntimeError, "Already mutably borrowed");
            }
            ++state;
        } else {
            if (state != 0) {
                return fail(PyExc_RuntimeError, "Already borrowed");
            }
            state = -1;
        }
        return AccessGuard(state, access);
    }

    AccessGuard(AccessGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)), access_(other.access_) {}
    AccessGuard& operator=(AccessGuard&&) = delete;
    ~AccessGuard() {
        if (state_ != nullptr) {
            *state_ = access_ == Access::Shared ? *state_ - 1 : 0;
        }
    }

private:
    AccessGuard(Py_ssize_t& state, Access access) : state_(&state), access_(access) {}
    Py_ssize_t* state_;
    Access access_;
};

// Releases the interpreter lock for its lifetime. Nothing inside may touch a
// Python object.
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock() : thread_(PyEval_SaveThread()) {}
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
    ~ReleasedInterpreterLock() { PyEval_RestoreThread(thread_); }

private:
    PyThreadState* thread_;
};

template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
    ReleasedInterpreterLock released;
    return std::forward<Work>(work)();
}

}  // namespace qel::py
