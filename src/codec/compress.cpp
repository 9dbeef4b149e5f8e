#include "codec/compress.hpp"

#include <algorithm>
#include <bit>

namespace qel {

namespace {

float magnitude(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7FFF'FFFFu);
}

}  // namespace

std::uint32_t bitmap_hash(const QelPacket& packet) noexcept {
    std::uint32_t hash = FNV_OFFSET_BASIS;
    for (std::uint8_t byte : packet.bitmap) {
        hash = (hash ^ byte) * FNV_PRIME;
    }
    return hash;
}

QelPacket compress_sparse(std::span<const float> elements, float threshold, std::uint32_t anchor_id) noexcept {
    QelPacket packet;
    const std::size_t n = std::min(elements.size(), DENSE_WIDTH);
    std::uint32_t stored = 0;
    float magnitude_sum = 0.0f;

    for (std::size_t i = 0; i < n; ++i) {
        const float x = elements[i];
        const float a = magnitude(x);
        if (!(a >= threshold)) {
            continue;
        }
        packet.bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        magnitude_sum = magnitude_sum + a;
        if (stored < MAX_VALUES) {
            packet.values[stored] = x;
            ++stored;
        }
    }

    packet.scale = stored >= 1 ? magnitude_sum / static_cast<float>(stored) : 0.0f;
    packet.anchor_id = anchor_id;
    packet.signature = (bitmap_hash(packet) ^ anchor_id) * FNV_PRIME;
    return packet;
}

}  // namespace qel
