// Byte layout of a slate: the interchange format shared by every process that
// opens the same name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/packet.hpp"

namespace qel {

inline constexpr std::uint32_t SLOT_COUNT = 100;
inline constexpr std::size_t SLATE_SIZE = 6848;
inline constexpr std::uint32_t INITIALISED_SLOT_COUNT = 100;
// The otherwise unused padding carries what writers of this module share
// (write_mark.hpp): one busy bit per slot in BUSY_WORDS words of
// SLOTS_PER_BUSY_WORD slots each, then the protocol marker.
inline constexpr std::size_t BUSY_WORDS = 4;
inline constexpr std::uint32_t SLOTS_PER_BUSY_WORD = 25;
static_assert(BUSY_WORDS * SLOTS_PER_BUSY_WORD >= SLOT_COUNT);
// The marker's value for this generation of the protocol ("qSl2"
// little-endian). A region on which writers of the earlier generation (a
// write-mark count per word, no registry) have run carries other values in
// those words, and is refused while they may still hold it.
inline constexpr std::uint32_t PROTOCOL_MARKER = 0x326C5371u;
inline constexpr std::size_t PADDING_SPARE_WORDS = 6;

struct SlateRegion {
    std::uint32_t slot_count;
    std::array<std::uint32_t, SLOT_COUNT> versions;
    std::array<std::uint32_t, BUSY_WORDS> busy;
    std::uint32_t protocol;
    std::array<std::uint32_t, PADDING_SPARE_WORDS> spare;
    std::array<QelPacket, SLOT_COUNT> slots;
};

static_assert(sizeof(SlateRegion) == SLATE_SIZE);
static_assert(offsetof(SlateRegion, versions) == 4);
static_assert(offsetof(SlateRegion, busy) == 404);
static_assert(offsetof(SlateRegion, protocol) == 420);
static_assert(offsetof(SlateRegion, slots) == 448);

}  // namespace qel

#include <atomic>

namespace qel {

// Marks a region initialised when its header is 0. The header moves from 0 to
// 100 by compare-and-swap, so of several openers racing on a fresh region only
// one zeroes the counters. The platform layer calls this while it alone holds a
// freshly reset region, which closes the remaining window.
inline void initialise_region(SlateRegion& region) noexcept {
    std::atomic_ref<std::uint32_t> header(region.slot_count);
    std::uint32_t expected = 0;
    if (header.load(std::memory_order_acquire) != 0 ||
        !header.compare_exchange_strong(expected, INITIALISED_SLOT_COUNT, std::memory_order_acq_rel)) {
        return;
    }
    for (std::uint32_t& version : region.versions) {
        std::atomic_ref<std::uint32_t>(version).store(0, std::memory_order_release);
    }
}

}  // namespace qel
