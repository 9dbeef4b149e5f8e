#include "codec/decompress.hpp"

#include <bit>
#include <cstdint>

namespace qel {

DenseVector decompress_to_dense(const QelPacket& packet) noexcept {
    DenseVector dense{};
    std::size_t taken = 0;
    for (std::size_t j = 0; j < DENSE_WIDTH && taken < MAX_VALUES; ++j) {
        if (bitmap_test(packet.bitmap, j)) {
            // Bit-for-bit copy: NaN payloads and -0.0 come back unchanged.
            dense[j] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(packet.values[taken]));
            ++taken;
        }
    }
    return dense;
}

}  // namespace qel
