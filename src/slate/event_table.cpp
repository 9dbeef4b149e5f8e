#include "slate/event_table.hpp"

#include <array>
#include <atomic>

#include "slate/region.hpp"

namespace qel {
namespace {

std::array<std::atomic<platform::Event*>, SLOT_COUNT> slot_events{};

}  // namespace

std::string slot_event_name(std::uint32_t slot_id) {
    return "qel_event_slot_" + std::to_string(slot_id);
}

platform::Event* slot_event(std::uint32_t slot_id) noexcept {
    if (slot_id >= SLOT_COUNT) {
        return nullptr;
    }
    std::atomic<platform::Event*>& entry = slot_events[slot_id];
    if (platform::Event* event = entry.load(std::memory_order_acquire)) {
        return event;
    }
    platform::Event* created = nullptr;
    try {
        created = platform::open_event(slot_event_name(slot_id).c_str());
    } catch (...) {  // the name could not be formatted: try again next time
        return nullptr;
    }
    if (created == nullptr) {
        return nullptr;  // the entry stays empty; the next lookup retries
    }
    // Two threads racing here each opened the one named event; the first to
    // install its handle wins, and the other closes its own unused one.
    platform::Event* installed = nullptr;
    if (entry.compare_exchange_strong(installed, created, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return created;
    }
    platform::close_event(created);
    return installed;
}

}  // namespace qel
