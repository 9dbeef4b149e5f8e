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
// Writers of this module raise an in-progress mark in the otherwise unused
// padding; slot i uses mark word i % WRITE_MARK_WORDS.
inline constexpr std::size_t WRITE_MARK_WORDS = 11;

struct SlateRegion {
    std::uint32_t slot_count;
    std::array<std::uint32_t, SLOT_COUNT> versions;
    std::array<std::uint32_t, WRITE_MARK_WORDS> write_marks;
    std::array<QelPacket, SLOT_COUNT> slots;
};

static_assert(sizeof(SlateRegion) == SLATE_SIZE);
static_assert(offsetof(SlateRegion, versions) == 4);
static_assert(offsetof(SlateRegion, write_marks) == 404);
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
