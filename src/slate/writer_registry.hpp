// The writer registry of a slate: a companion mapping beside the region that
// says who owns each slot while writing it and whether that writer still
// lives (docs/slate-protocol.md, "Records without tears").
//
// Every thread that writes a slate claims one entry of the slate's registry
// for the rest of its life (its life cell, platform.hpp). To write slot s it
// takes the slot's owner word from 0 to its entry's number, raises the slot's
// busy bit (write_mark.hpp), keeps a copy of the slot's record and counter in
// its entry, stores, increments, lowers the bit and gives the owner word
// back. Whoever finds the owner word naming an entry whose thread has ended
// claims that entry's life cell (only one can) and sets the slot back from
// the copy when the counter shows the write unfinished; so the kernel, and
// never a clock, decides that a writer is dead.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "codec/packet.hpp"
#include "slate/platform.hpp"
#include "slate/region.hpp"

namespace qel::writers {

inline constexpr std::uint32_t ENTRY_COUNT = 256;
// First word of a registry, "qWr1" little-endian.
inline constexpr std::uint32_t REGISTRY_MAGIC = 0x31725771u;
// The kind tag of the registry's companion mapping (platform.hpp).
inline constexpr std::string_view COMPANION_KIND = "writers";

// Owner word values: 0 free; 1..ENTRY_COUNT the number of the owning entry;
// UNREGISTERED with any low bits: a writer that holds no entry (the registry
// full, or its life cell unusable), following the weaker rule.
inline constexpr std::uint32_t UNREGISTERED = 0x8000'0000u;

// What an entry's writer is doing: IDLE, or STORING with `slot`,
// `counter_before` and `backup` valid (the slot's record and counter before
// its stores began).
inline constexpr std::uint32_t IDLE = 0;
inline constexpr std::uint32_t STORING = 1;

struct alignas(64) Entry {
    platform::LifeCell life;
    // Who claimed the entry (platform::ThreadIdentity), for `qel show`.
    std::uint32_t process;
    std::uint32_t thread;
    std::uint64_t pid_namespace;
    // Written only by the claimer, in a line of their own.
    std::uint32_t phase;
    std::uint32_t slot;
    std::uint32_t counter_before;
    std::uint32_t spare;
    std::array<std::uint32_t, 12> unused;
    QelPacket backup;
};

// One owner word per cache line: writers of two slots never share a line.
struct alignas(64) OwnerLine {
    std::uint32_t owner;
    std::array<std::uint32_t, 15> unused;
};

struct Registry {
    std::uint32_t magic;
    std::uint32_t entry_count;
    // Writes made by writers that hold no entry, ever (wraps): a nonzero value
    // says the weaker rule has been used on this slate.
    std::uint32_t unregistered_writes;
    std::array<std::uint32_t, 13> unused;
    std::array<OwnerLine, SLOT_COUNT> owners;
    std::array<Entry, ENTRY_COUNT> entries;
};

inline constexpr std::size_t REGISTRY_SIZE = sizeof(Registry);
static_assert(sizeof(Entry) == 192);
static_assert(offsetof(Entry, process) == 48);
static_assert(offsetof(Entry, phase) == 64);
static_assert(offsetof(Entry, backup) == 128);
static_assert(offsetof(Registry, owners) == 64);
static_assert(offsetof(Registry, entries) == 64 + 64 * SLOT_COUNT);
static_assert(REGISTRY_SIZE == 64 + 64 * SLOT_COUNT + 192 * ENTRY_COUNT);

inline std::atomic_ref<std::uint32_t> owner_of(Registry& registry, std::uint32_t slot_id) noexcept {
    return std::atomic_ref<std::uint32_t>(registry.owners[slot_id].owner);
}

constexpr bool names_entry(std::uint32_t owner) noexcept {
    return owner >= 1 && owner <= ENTRY_COUNT;
}

// Opens (or creates) the registry that belongs to the slate `name`.
std::expected<Registry*, platform::OpenFailure> open_registry(std::string_view name);

// The registry attached to a region of this process by attach(), or nullptr.
Registry* registry_of(const SlateRegion& region) noexcept;
// Remembers which registry serves the region (once per open; later calls for
// the same region keep the first).
void attach(const SlateRegion& region, Registry* registry) noexcept;

// The calling thread's place in a slate's registry.
struct Seat {
    Registry* registry;  // nullptr: the slate has no registry in this process
    Entry* entry;        // nullptr: the thread holds no entry (weaker rule)
    // The owner word value this thread writes into the slots it owns.
    std::uint32_t owner;
};

// The calling thread's seat for the region; its first call per thread and
// slate claims an entry (a system call or two at most). Never fails: without
// a registry or an entry the seat says so.
Seat seat_for(SlateRegion& region) noexcept;

// What a look at a slot's owner found.
enum class Holder {
    Free,       // the owner word is 0
    Live,       // a live registered writer
    Recovered,  // its writer had ended; the caller has just set the slot right
    Unknown,    // an owner that cannot be asked: the weaker rule applies
};

// Looks at the owner `owner` of slot_id (read by the caller) and, when its
// writer has ended, recovers its entry: every slot it still owns is set back
// from its copy if its write was unfinished, its bit lowered, and its owner
// word freed.
Holder examine(Registry& registry, SlateRegion& region, std::uint32_t slot_id, std::uint32_t owner) noexcept;

// Recovers the entry `number` (1-based) whose life cell the caller has
// claimed (Orphaned, or Taken while a slot still named it).
void recover(Registry& registry, SlateRegion& region, std::uint32_t number) noexcept;

}  // namespace qel::writers
