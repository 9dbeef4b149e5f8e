// How a thread inside the module ends when the interpreter ends it.
//
// During finalisation, CPython 3.11 to 3.13 end a daemon thread that takes the
// interpreter lock back (after native work, or in Python code run from a
// conversion) by unwinding its stack with pthread_exit. That unwind has to
// pass through the module's frames: none may be noexcept on the way, no
// destructor may take the lock back, and nothing may swallow it. An unwind
// that meets a noexcept frame makes the C++ runtime call std::terminate.
//
// Once the unwind has begun the thread holds no lock and never will again, so
// the clean-ups that run on the way out (dropping references, releasing a
// receiver's access) must leave Python state alone, as a C extension's frames
// would. The first frame of ours that sees the unwind marks the thread; those
// clean-ups look at the mark.
#pragma once

#include <utility>

#include "lib/python.hpp"

namespace qel::py {

namespace detail {
// Initial-exec: one load off the thread pointer, since the owning reference's
// destructor reads it on every element of a converted sequence.
#if defined(__GNUC__) && defined(__linux__)
[[gnu::tls_model("initial-exec")]]
#endif
inline constinit thread_local bool thread_ended = false;
}  // namespace detail

// True once the interpreter has begun ending this thread.
inline bool thread_ended_by_interpreter() noexcept { return detail::thread_ended; }

// Runs an interpreter call that may take the lock back, and so may be where
// the interpreter ends this thread. Nothing else leaves an interpreter call by
// unwinding, so whatever comes out of it is that unwind: the thread is marked
// and the unwind goes on.
template <class Call>
decltype(auto) may_end_thread(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        detail::thread_ended = true;
        throw;
    }
}

}  // namespace qel::py
