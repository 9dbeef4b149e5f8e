#include "codec/decompress.hpp"

#include <bit>

namespace qel {

StoredEntries stored_entries(const QelPacket& packet) noexcept {
    StoredEntries entries;
    for (std::size_t byte = 0; byte < BITMAP_BYTES && entries.count < MAX_VALUES; ++byte) {
        for (unsigned bits = packet.bitmap[byte]; bits != 0 && entries.count < MAX_VALUES; bits &= bits - 1) {
            entries.positions[entries.count] = static_cast<std::uint8_t>(byte * 8 + std::countr_zero(bits));
            // Bit-for-bit copy: NaN payloads and -0.0 come back unchanged.
            entries.values[entries.count] = packet.values[entries.count];
            ++entries.count;
        }
    }
    return entries;
}

}  // namespace qel
