#pragma once

#include <cstdint>
#include <span>

#include "codec/packet.hpp"

namespace qel {

inline constexpr std::uint32_t FNV_OFFSET_BASIS = 2166136261u;
inline constexpr std::uint32_t FNV_PRIME = 16777619u;

// Builds the packet of the first DENSE_WIDTH elements. Pure and allocation-free;
// every input (NaN and infinities included) gives a packet.
QelPacket compress_sparse(std::span<const float> elements, float threshold, std::uint32_t anchor_id) noexcept;

std::uint32_t bitmap_hash(const QelPacket& packet) noexcept;

}  // namespace qel
