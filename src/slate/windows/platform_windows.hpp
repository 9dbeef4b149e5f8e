// What the Windows platform layer offers beyond platform.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qel::platform {

// Longest single sleep of a waiter on a slot event. The event is shared with
// other programs, whose waiters may consume a signal this module's waiters
// needed; after this bound a waiter looks at its counter again. Default 100 ms;
// std::chrono::milliseconds::max() sleeps without a bound.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT_BOUND{100};
void set_wait_bound(std::chrono::milliseconds bound) noexcept;

// Name of the mapping that holds the waiter bookkeeping of the event `event_name`
// (windows_wake_state.hpp). Other programs need not know it.
std::string wake_state_name(const char* event_name);

// Size of a bookkeeping mapping: one page, smaller than any slate, so that
// neither can be taken for the other.
inline constexpr std::size_t WAKE_MAPPING_SIZE = 4096;

}  // namespace qel::platform
