// Publishing into and waiting on the slots of a mapped region. Pure native code,
// called with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "codec/packet.hpp"
#include "slate/platform.hpp"
#include "slate/region.hpp"
#include "slate/writer_registry.hpp"

namespace qel {

// Opens (or creates) the named region and applies the initialisation rule.
std::expected<SlateRegion*, platform::OpenFailure> open_slate(std::string_view name);

// True when counter value v is newer than last_seen: v > last_seen, or the
// counter has wrapped past last_seen (last_seen - v mod 2^32 >= 2^31).
constexpr bool version_beyond(std::uint32_t v, std::uint32_t last_seen) noexcept {
    return v > last_seen || static_cast<std::uint32_t>(last_seen - v) >= 0x8000'0000u;
}

// Stores the record, increments the slot's counter, wakes the slot's sleepers.
// slot_id < SLOT_COUNT.
void publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept;

// The steps of publish, apart, so that a test can stop or end a writer
// between them: begin_write takes the slot (waiting while another writer
// holds it), keeps the slot's record as it was and raises its busy bit;
// store_words stores the record's 8-byte words [from, to); end_write counts
// the write, lowers the bit, gives the slot back and wakes the sleepers.
struct WriteInProgress {
    SlateRegion* region;
    std::uint32_t slot_id;
    writers::Seat seat;
};
WriteInProgress begin_write(SlateRegion& region, std::uint32_t slot_id) noexcept;
void store_words(const WriteInProgress& write, const QelPacket& record, std::size_t from, std::size_t to) noexcept;
void end_write(const WriteInProgress& write) noexcept;

struct SlotSnapshot {
    QelPacket record;
    std::uint32_t version;
};

// Blocks until the slot's counter is beyond last_seen, then returns a torn-free
// copy of the record with the counter value it belongs to. slot_id < SLOT_COUNT.
SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept;

}  // namespace qel
