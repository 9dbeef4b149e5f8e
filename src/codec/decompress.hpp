#pragma once

#include <array>

#include "codec/packet.hpp"

namespace qel {

using DenseVector = std::array<float, DENSE_WIDTH>;

// Expands the first MAX_VALUES set bits into their stored values, 0.0 elsewhere.
// scale, anchor_id and signature are not read.
DenseVector decompress_to_dense(const QelPacket& packet) noexcept;

}  // namespace qel
