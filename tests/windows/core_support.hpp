// Helpers of the test programs that exercise the module's own core (the raw
// peer includes nothing of the project).
#pragma once

#include <string>

#include "slate/event_table.hpp"
#include "slate/windows/platform_windows.hpp"
#include "slate/slot_protocol.hpp"
#include "support.hpp"

namespace qel::test {

inline SlateRegion* must_open(const std::string& name) {
    auto region = open_slate(name);
    check(region.has_value(), "open " + name);
    return *region;
}

// A raw view of the waiter bookkeeping of slot `slot`'s event.
class WakeView : public RawView {
public:
    explicit WakeView(std::uint32_t slot)
        : RawView(platform::wake_state_name(slot_event_name(slot).c_str()),
                  static_cast<DWORD>(platform::WAKE_MAPPING_SIZE)) {}
};

}  // namespace qel::test
