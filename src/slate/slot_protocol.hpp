// Publishing into and waiting on the slots of a mapped region. Pure native code,
// called with the interpreter lock released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
// Returns the counter value this write made. slot_id < SLOT_COUNT.
std::uint32_t publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept;

// The steps of publish, apart, so that a test can stop or end a writer
// between them: begin_write takes the slot (waiting while another writer
// holds it), keeps the slot's record as it was and raises its busy bit;
// store_words stores the record's 8-byte words [from, to); end_write counts
// the write (returning the counter value it made), lowers the bit, gives the
// slot back and wakes the sleepers.
struct WriteInProgress {
    SlateRegion* region;
    std::uint32_t slot_id;
    writers::Seat seat;
};
WriteInProgress begin_write(SlateRegion& region, std::uint32_t slot_id) noexcept;
void store_words(const WriteInProgress& write, const QelPacket& record, std::size_t from, std::size_t to) noexcept;
std::uint32_t end_write(const WriteInProgress& write) noexcept;

struct SlotSnapshot {
    QelPacket record;
    std::uint32_t version;
};

// Blocks until the slot's counter is beyond last_seen, then returns a torn-free
// copy of the record with the counter value it belongs to. slot_id < SLOT_COUNT.
SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept;

// --- Waits that can be ended early -------------------------------------------------------

// A caller's handle for ending its wait from another thread (cancel_wait
// below). The caller owns it; a wait given it notes in `watched` the slots it
// sleeps on, so that the cancel can wake exactly those.
struct WaitCancel {
    std::atomic<std::uint32_t> requested{0};
    std::array<std::atomic<std::uint64_t>, (SLOT_COUNT + 63) / 64> watched{};
};

// Ends the waits that were given `cancel`, now and until it is reset: sets it,
// then notifies the events of the slots its waits sleep on (the other waiters
// of those slots, in any process, just look again).
void cancel_wait(WaitCancel& cancel) noexcept;

// What may end a wait before the slot moves.
struct WaitStop {
    WaitCancel* cancel = nullptr;  // none when null
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // For a caller that runs signal handlers between sleeps: return
    // (Interrupted) after every sleep that did not end the wait, and after
    // waiting `longest_sleep` for a store in progress. Each sleep lasts at
    // most `longest_sleep`, and less when a signal interrupts it.
    bool back_after_sleep = false;
    std::chrono::nanoseconds longest_sleep = std::chrono::nanoseconds::max();
};

enum class WaitEnd : std::uint8_t { Arrived, TimedOut, Cancelled, Interrupted };

struct SlotWatch {
    std::uint32_t slot_id;
    std::uint32_t last_seen;
};

struct WaitOutcome {
    WaitEnd end;
    std::uint32_t slot_id;   // with Arrived: the slot that moved
    SlotSnapshot snapshot;   // with Arrived
};

// `await` with an end: the same wait, for one slot.
WaitOutcome await_until(SlateRegion& region, SlotWatch watch, const WaitStop& stop) noexcept;

// Waits until any watched slot's counter is beyond its last_seen, and returns
// that slot's copy. When several have moved, the first in `watches` order from
// index `first` on wins, so that a caller rotating `first` is fair. 1 to
// SLOT_COUNT watches, each slot at most once, every slot_id < SLOT_COUNT.
WaitOutcome await_any(SlateRegion& region, const SlotWatch* watches, std::size_t count, std::size_t first,
                      const WaitStop& stop) noexcept;

// A torn-free copy of the slot as it is now: waits only for a store in
// progress (and only until `stop` says). slot_id < SLOT_COUNT.
WaitOutcome read_now(SlateRegion& region, std::uint32_t slot_id, const WaitStop& stop) noexcept;

}  // namespace qel
