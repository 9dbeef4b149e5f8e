#pragma once

#include <array>
#include <cstdint>

#include "codec/packet.hpp"

namespace qel {

// The positions that receive a stored value: the first MAX_VALUES set bits of
// the bitmap, in increasing order, each with its value (bit for bit).
struct StoredEntries {
    std::uint32_t count = 0;
    std::array<std::uint8_t, MAX_VALUES> positions{};
    std::array<float, MAX_VALUES> values{};
};

StoredEntries stored_entries(const QelPacket& packet) noexcept;

}  // namespace qel
