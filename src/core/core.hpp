// The entry points of the core library (libqelcore.so, qelcore.dll): the
// codec and the slate, built once and shared by both extension modules, so
// that every process-wide object of the slate (the view table, the event
// table, the fork handlers, the spin hints) exists once in a process.
//
// Nothing here is Python, nothing throws, and no heap object crosses: every
// argument and result is a plain value or a pointer the caller keeps owning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/decompress.hpp"
#include "codec/packet.hpp"
#include "slate/region.hpp"
#include "slate/slot_protocol.hpp"

#if defined(_WIN32)
#ifdef QEL_CORE_BUILDING
#define QEL_CORE_API __declspec(dllexport)
#else
#define QEL_CORE_API __declspec(dllimport)
#endif
#else
#define QEL_CORE_API __attribute__((visibility("default")))
#endif

namespace qel::core {

// The build this library belongs to; each extension module compares it with
// its own and refuses to load beside another.
QEL_CORE_API const char* build_id() noexcept;

QEL_CORE_API QelPacket compress_sparse(const float* elements, std::size_t count, float threshold,
                                       std::uint32_t anchor_id) noexcept;
QEL_CORE_API StoredEntries stored_entries(const QelPacket& packet) noexcept;

struct OpenResult {
    SlateRegion* region;  // null when the open failed
    // Why, for the caller's exception chain: errno or GetLastError() (0 when
    // not the system's) and a text, NUL-terminated, cut to fit.
    int code;
    char cause[256];
    // The file the failure is about, when there is one (else empty); as
    // long as a path can be.
    char path[4096];
};
QEL_CORE_API OpenResult open_slate(const char* name, std::size_t length) noexcept;

QEL_CORE_API std::uint32_t publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept;
QEL_CORE_API SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept;
QEL_CORE_API WaitOutcome await_until(SlateRegion& region, SlotWatch watch, const WaitStop& stop) noexcept;
QEL_CORE_API WaitOutcome await_any(SlateRegion& region, const SlotWatch* watches, std::size_t count,
                                   std::size_t first, const WaitStop& stop) noexcept;
QEL_CORE_API WaitOutcome read_now(SlateRegion& region, std::uint32_t slot_id, const WaitStop& stop) noexcept;
QEL_CORE_API void cancel_wait(WaitCancel& cancel) noexcept;

}  // namespace qel::core
