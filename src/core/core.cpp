#include "core/core.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "codec/compress.hpp"
#include "core/build_id.hpp"

namespace qel::core {

const char* build_id() noexcept {
    return QEL_BUILD_ID;
}

QelPacket compress_sparse(const float* elements, std::size_t count, float threshold, std::uint32_t anchor_id) noexcept {
    return qel::compress_sparse(std::span<const float>(elements, count), threshold, anchor_id);
}

StoredEntries stored_entries(const QelPacket& packet) noexcept {
    return qel::stored_entries(packet);
}

OpenResult open_slate(const char* name, std::size_t length) noexcept {
    OpenResult result{nullptr, 0, {}, {}};
    const auto copy = [](std::string_view text, auto& into) {
        const std::size_t kept = std::min(text.size(), sizeof into - 1);
        std::copy_n(text.data(), kept, into);
        into[kept] = '\0';
    };
    const auto describe = [&](std::string_view cause, int code, std::string_view path = {}) {
        result.code = code;
        copy(cause, result.cause);
        copy(path, result.path);
    };
    try {
        auto region = qel::open_slate(std::string_view(name, length));
        if (region) {
            result.region = *region;
        } else {
            describe(region.error().cause, region.error().code, region.error().path);
        }
    } catch (...) {  // the failure's own text could not be allocated
        describe("out of memory", ENOMEM);
    }
    return result;
}

std::uint32_t publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept {
    return qel::publish(region, slot_id, record);
}

SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept {
    return qel::await(region, slot_id, last_seen);
}

WaitOutcome await_until(SlateRegion& region, SlotWatch watch, const WaitStop& stop) noexcept {
    return qel::await_until(region, watch, stop);
}

WaitOutcome await_any(SlateRegion& region, const SlotWatch* watches, std::size_t count, std::size_t first,
                      const WaitStop& stop) noexcept {
    return qel::await_any(region, watches, count, first, stop);
}

WaitOutcome read_now(SlateRegion& region, std::uint32_t slot_id, const WaitStop& stop) noexcept {
    return qel::read_now(region, slot_id, stop);
}

void cancel_wait(WaitCancel& cancel) noexcept {
    qel::cancel_wait(cancel);
}

}  // namespace qel::core
