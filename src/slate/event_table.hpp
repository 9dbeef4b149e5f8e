// Process-wide cache of the named slot events, one per slot number, shared by
// every slate of the process.
#pragma once

#include <cstdint>
#include <string>

#include "slate/platform.hpp"

namespace qel {

std::string slot_event_name(std::uint32_t slot_id);

// The slot's event, created on first use; nullptr for slot_id >= SLOT_COUNT or
// when the platform cannot create it (the next lookup tries again). After the
// first success a lookup is one atomic load.
platform::Event* slot_event(std::uint32_t slot_id) noexcept;

}  // namespace qel
