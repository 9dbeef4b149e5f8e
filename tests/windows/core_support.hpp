// Helpers of the test programs that exercise the module's own core (the raw
// peer uses support.hpp alone).
#pragma once

#include <string>

#include "slate/slot_protocol.hpp"
#include "support.hpp"

namespace qel::wintest {

inline SlateRegion* must_open(const std::string& name) {
    auto region = open_slate(name);
    check(region.has_value(), "open " + name);
    return *region;
}

}  // namespace qel::wintest
