// The busy marks of the slots: one bit per slot in the region's padding words,
// raised by the slot's writer around its stores (docs/slate-protocol.md).
//
//   word k, bits 0..24   busy bit of slot SLOTS_PER_BUSY_WORD * k + bit
//   word k, bits 25..31  restorations: bumped whenever the slot of a writer
//                        that died inside its stores is set back
//
// A reader's copy is whole when its slot's bit was down before the copy and
// the bit and the restorations of its word are the same after it, with the
// counter unchanged. Only the writer that owns the slot in the registry
// (writer_registry.hpp) raises and lowers its bit, so a paused writer holds up
// its own slot only; the other slots of its word merely share the cache line,
// as they share it with the counters beside them.
#pragma once

#include <atomic>
#include <cstdint>

#include "slate/region.hpp"

namespace qel::write_mark {

inline constexpr std::uint32_t RESTORATION_SHIFT = SLOTS_PER_BUSY_WORD;
inline constexpr std::uint32_t RESTORATION_ONE = 1u << RESTORATION_SHIFT;
inline constexpr std::uint32_t RESTORATION_MASK = ~(RESTORATION_ONE - 1);

constexpr std::uint32_t bit_of(std::uint32_t slot_id) noexcept {
    return 1u << (slot_id % SLOTS_PER_BUSY_WORD);
}

// The part of a word that a copy of the slot depends on.
constexpr std::uint32_t watched_part(std::uint32_t word, std::uint32_t slot_id) noexcept {
    return word & (bit_of(slot_id) | RESTORATION_MASK);
}

constexpr bool busy(std::uint32_t word, std::uint32_t slot_id) noexcept {
    return (word & bit_of(slot_id)) != 0;
}

inline std::atomic_ref<std::uint32_t> word_of(SlateRegion& region, std::uint32_t slot_id) noexcept {
    return std::atomic_ref<std::uint32_t>(region.busy[slot_id / SLOTS_PER_BUSY_WORD]);
}

// Lowers the slot's bit and counts one restoration on its word in one step,
// so that a copy that overlapped the restored stores is taken again.
inline void lower_restored(SlateRegion& region, std::uint32_t slot_id) noexcept {
    const auto word = word_of(region, slot_id);
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(seen, (seen & ~bit_of(slot_id)) + RESTORATION_ONE, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
}

}  // namespace qel::write_mark
