// The sleeper registry of a Linux namespace: which thread is counted, and how
// many times, in the sleeper count of which event (docs/slate-protocol.md,
// "Slot events: an event count").
//
// A thread that sleeps on an event claims one entry of the registry for that
// event, once, and keeps it for the rest of its life (its life cell,
// platform.hpp). Each registration adds to the event's count first and to
// the entry's count second; each unregistration takes from the entry first
// and from the event second. So an entry never counts more than its thread
// added to the event, and whoever claims the life cell of an entry whose
// thread has ended (only one can) may take exactly the entry's count off the
// event: the kernel, and never a clock, decides that a sleeper is dead, and
// no registration asks the kernel anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "slate/platform.hpp"

namespace qel::platform::sleepers {

inline constexpr std::uint32_t ENTRY_COUNT = 4096;
// First word of a registry, "qSl1" little-endian.
inline constexpr std::uint32_t REGISTRY_MAGIC = 0x316C5371u;
// The registry's file in the namespace directory. No escaped name begins with
// a dot, and every companion's file name holds a second one.
inline constexpr std::string_view FILE_NAME = ".sleepers";
// The most entries one thread holds at once: one per event of its widest wait.
inline constexpr std::size_t HELD_LIMIT = MAX_EVENTS_OF_ONE_WAIT;

struct alignas(64) Entry {
    LifeCell life;
    // The incarnation of the event the entry counts for (EventWords); 0 none.
    std::uint64_t event;
    // Registrations of the claimer on that event; written by the claimer while
    // it lives, then only by the one who claimed its cell after it.
    std::uint32_t count;
    std::uint32_t unused;
};

struct Registry {
    std::uint32_t magic;
    std::uint32_t entry_count;
    // Entries at or above this index have never been claimed: a repair looks
    // no further (only ever raised, until the registry is reset).
    std::uint32_t claimed_bound;
    std::array<std::uint32_t, 13> unused;
    std::array<Entry, ENTRY_COUNT> entries;
};

inline constexpr std::size_t REGISTRY_SIZE = sizeof(Registry);
static_assert(sizeof(Entry) == 64);
static_assert(offsetof(Entry, event) == 48 && offsetof(Entry, count) == 56);
static_assert(offsetof(Registry, entries) == 64);
static_assert(REGISTRY_SIZE == 64 + 64 * ENTRY_COUNT);

// Prepares the zero-filled bytes of a fresh registry.
void prepare_fresh(void* view) noexcept;

// The calling thread's entry for the event of incarnation `event`, claimed
// on its first use, else one of the thread's own that counts nothing
// (nullptr: neither can be had, or `event` is 0). No system call.
Entry* entry_for(Registry& registry, std::uint64_t event) noexcept;

// The entry the calling thread already holds for `event`, or nullptr.
Entry* held_entry(std::uint64_t event) noexcept;

// One registration more or less in the thread's own entry (the event's count
// is the caller's). release() never takes the entry below 0.
void add(Entry& entry) noexcept;
void release(Entry& entry) noexcept;

// Takes every entry counting for `event` whose thread has ended, clears it
// and frees it, and returns the sum of their counts: what the caller then
// takes off the event's count. Live entries are left alone.
std::uint64_t take_dead(Registry& registry, std::uint64_t event) noexcept;

}  // namespace qel::platform::sleepers
