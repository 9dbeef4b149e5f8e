// The access states' after-fork handler. Each extension module keeps its own
// list of the guards its calls hold (guards.hpp), so each registers one.
#pragma once

#include "lib/error.hpp"

namespace qel::py {

#ifndef _WIN32
// os.register_at_fork(after_in_child=...) of a handler that gives back, in a
// forked child, the accesses that the module's calls in other threads held;
// registered for the life of the process.
Result<void> register_fork_handler();
#endif

}  // namespace qel::py
