// The 64-byte packet record: the unit every other part of qel copies around.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel {

inline constexpr std::size_t DENSE_WIDTH = 128;
inline constexpr std::size_t MAX_VALUES = 9;
inline constexpr std::size_t BITMAP_BYTES = DENSE_WIDTH / 8;

// Little-endian fixed layout; the raw bytes are the exchange format.
struct alignas(64) QelPacket {
    std::array<std::uint8_t, BITMAP_BYTES> bitmap{};
    float scale = 0.0f;
    std::uint32_t anchor_id = 0;
    std::uint32_t signature = 0;
    std::array<float, MAX_VALUES> values{};
};

static_assert(sizeof(QelPacket) == 64);
static_assert(alignof(QelPacket) == 64);
static_assert(offsetof(QelPacket, bitmap) == 0);
static_assert(offsetof(QelPacket, scale) == 16);
static_assert(offsetof(QelPacket, anchor_id) == 20);
static_assert(offsetof(QelPacket, signature) == 24);
static_assert(offsetof(QelPacket, values) == 28);

}  // namespace qel
