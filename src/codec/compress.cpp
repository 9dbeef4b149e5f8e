#include "codec/compress.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel {

namespace {

float magnitude(float x) noexcept {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7FFF'FFFFu);
}

using SelectionWords = std::array<std::uint64_t, DENSE_WIDTH / 64>;

// Bit i set when element i is selected; NaN compares false either way.
SelectionWords select(std::span<const float> elements, float threshold) noexcept {
    SelectionWords words{};
    std::size_t i = 0;
#if defined(__SSE2__)
    // IEEE ordered comparisons, four per instruction, the same predicate as below.
    const __m128 limit = _mm_set1_ps(threshold);
    const __m128 sign_cleared = _mm_castsi128_ps(_mm_set1_epi32(0x7FFF'FFFF));
    const auto compare = [&](std::size_t at) {
        return _mm_castps_si128(_mm_cmpge_ps(_mm_and_ps(_mm_loadu_ps(elements.data() + at), sign_cleared), limit));
    };
    // Sixteen at a time: the all-ones or zero lanes narrowed to bytes (in
    // order), one mask bit each.
    for (; i + 16 <= elements.size(); i += 16) {
        const __m128i low = _mm_packs_epi32(compare(i), compare(i + 4));
        const __m128i high = _mm_packs_epi32(compare(i + 8), compare(i + 12));
        const auto selected = static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))));
        words[i / 64] |= selected << (i % 64);
    }
    for (; i + 4 <= elements.size(); i += 4) {
        const __m128 magnitudes = _mm_and_ps(_mm_loadu_ps(elements.data() + i), sign_cleared);
        const auto selected = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpge_ps(magnitudes, limit)));
        words[i / 64] |= selected << (i % 64);
    }
#endif
    for (; i < elements.size(); ++i) {
        const bool selected = magnitude(elements[i]) >= threshold;
        words[i / 64] |= static_cast<std::uint64_t>(selected) << (i % 64);
    }
    return words;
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
    const std::span<const float> examined = elements.first(std::min(elements.size(), DENSE_WIDTH));
    const SelectionWords selection = select(examined, threshold);

    // Selected positions in increasing order: the sum is accumulated in that
    // order, one single-precision addition at a time.
    std::uint32_t stored = 0;
    float magnitude_sum = 0.0f;
    for (std::size_t w = 0; w < selection.size(); ++w) {
        for (std::uint64_t bits = selection[w]; bits != 0; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            magnitude_sum = magnitude_sum + magnitude(examined[i]);
            if (stored < MAX_VALUES) {
                packet.values[stored] = examined[i];
                ++stored;
            }
        }
    }
    // Bit j of the selection is bit j % 8 of bitmap byte j / 8: the words'
    // little-endian bytes.
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(sizeof(selection) == BITMAP_BYTES);
        std::memcpy(packet.bitmap.data(), selection.data(), BITMAP_BYTES);
    } else {
        for (std::size_t b = 0; b < BITMAP_BYTES; ++b) {
            packet.bitmap[b] = static_cast<std::uint8_t>(selection[b / 8] >> (8 * (b % 8)));
        }
    }

    packet.scale = stored >= 1 ? magnitude_sum / static_cast<float>(stored) : 0.0f;
    packet.anchor_id = anchor_id;
    packet.signature = (bitmap_hash(packet) ^ anchor_id) * FNV_PRIME;
    return packet;
}

}  // namespace qel
