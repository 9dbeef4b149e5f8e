#include "slate/linux/sleeper_registry.hpp"

#include <algorithm>
#include <atomic>

namespace qel::platform::sleepers {
namespace {

std::atomic_ref<std::uint64_t> event_of(Entry& entry) noexcept {
    return std::atomic_ref<std::uint64_t>(entry.event);
}

std::atomic_ref<std::uint32_t> count_of(Entry& entry) noexcept {
    return std::atomic_ref<std::uint32_t>(entry.count);
}

// The entries the thread holds, by the event each counts for. Trivially
// destructible, so that a sleep in an exit handler after the thread's
// destructors still finds it; the cells go back when the thread ends, by the
// kernel. A forked child's thread holds none of its parent's.
struct Held {
    std::uint32_t forks = 0;
    std::uint32_t count = 0;
    std::uint32_t last = 0;
    // Where the thread's next search for a free entry begins: past the ones it
    // took, which are its own.
    std::uint32_t next_claim = 0;
    std::array<std::uint64_t, HELD_LIMIT> events{};
    std::array<Entry*, HELD_LIMIT> entries{};
};

thread_local constinit Held held;

Held& current() noexcept {
    Held& own = held;
    if (const std::uint32_t forks = fork_generation(); own.forks != forks) [[unlikely]] {
        own = Held{};
        own.forks = forks;
    }
    return own;
}

void raise_bound(Registry& registry, std::uint32_t bound) noexcept {
    std::atomic_ref<std::uint32_t> claimed(registry.claimed_bound);
    std::uint32_t seen = claimed.load(std::memory_order_seq_cst);
    while (seen < bound && !claimed.compare_exchange_weak(seen, bound, std::memory_order_seq_cst)) {
    }
}

// A free entry, claimed for the calling thread: one whose cell is free or
// whose claimer has ended without a registration left.
Entry* claim_free(Registry& registry, Held& own) noexcept {
    for (std::uint32_t k = 0; k < ENTRY_COUNT; ++k) {
        const std::uint32_t i = (own.next_claim + k) % ENTRY_COUNT;
        Entry& entry = registry.entries[i];
        const Claim claim = claim_life_cell(entry.life);
        if (claim != Claim::Taken && claim != Claim::Orphaned) {
            continue;
        }
        if (count_of(entry).load(std::memory_order_acquire) != 0) {
            // Its claimer ended while registered: the count is the event's
            // repair to take, which needs the cell free again.
            release_life_cell(entry.life);
            continue;
        }
        // Raised before the entry counts anything, so that a repair that
        // could find this entry dead looks at it.
        raise_bound(registry, i + 1);
        own.next_claim = (i + 1) % ENTRY_COUNT;
        return &entry;
    }
    return nullptr;
}

}  // namespace

void prepare_fresh(void* view) noexcept {
    auto* registry = static_cast<Registry*>(view);
    for (Entry& entry : registry->entries) {
        prepare_life_cell(entry.life);
    }
    registry->entry_count = ENTRY_COUNT;
    std::atomic_ref<std::uint32_t>(registry->magic).store(REGISTRY_MAGIC, std::memory_order_release);
}

Entry* held_entry(std::uint64_t event) noexcept {
    Held& own = current();
    if (own.last < own.count && own.events[own.last] == event) [[likely]] {
        return own.entries[own.last];
    }
    for (std::uint32_t i = 0; i < own.count; ++i) {
        if (own.events[i] == event) {
            own.last = i;
            return own.entries[i];
        }
    }
    return nullptr;
}

Entry* entry_for(Registry& registry, std::uint64_t event) noexcept {
    if (event == 0) {
        return nullptr;
    }
    if (Entry* found = held_entry(event)) [[likely]] {
        return found;
    }
    Held& own = current();
    std::uint32_t index = own.count;
    Entry* entry = index < HELD_LIMIT ? claim_free(registry, own) : nullptr;
    if (entry != nullptr) {
        ++own.count;
    } else {
        // As many entries as the widest wait, or none free: one of the
        // thread's own that counts nothing now serves the new event.
        for (index = 0; index < own.count && count_of(*own.entries[index]).load(std::memory_order_relaxed) != 0;
             ++index) {
        }
        if (index == own.count) {
            return nullptr;
        }
        entry = own.entries[index];
    }
    event_of(*entry).store(event, std::memory_order_seq_cst);
    own.events[index] = event;
    own.entries[index] = entry;
    own.last = index;
    return entry;
}

// Only the claimer writes its count while it lives. Release order: the
// event's count, added to before, is seen before the entry's by anyone who
// sees the entry's.
void add(Entry& entry) noexcept {
    const auto count = count_of(entry);
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void release(Entry& entry) noexcept {
    const auto count = count_of(entry);
    if (const std::uint32_t now = count.load(std::memory_order_relaxed); now != 0) {
        count.store(now - 1, std::memory_order_seq_cst);
    }
}

std::uint64_t take_dead(Registry& registry, std::uint64_t event) noexcept {
    if (event == 0) {
        return 0;
    }
    std::uint64_t taken = 0;
    const std::uint32_t bound =
        std::min(std::atomic_ref<std::uint32_t>(registry.claimed_bound).load(std::memory_order_seq_cst), ENTRY_COUNT);
    for (std::uint32_t i = 0; i < bound; ++i) {
        Entry& entry = registry.entries[i];
        if (event_of(entry).load(std::memory_order_relaxed) != event ||
            count_of(entry).load(std::memory_order_relaxed) == 0) {
            continue;
        }
        const Claim claim = claim_life_cell(entry.life);
        if (claim != Claim::Taken && claim != Claim::Orphaned) {
            continue;  // a live sleeper (or a cell nobody can ask): its count stays
        }
        // Ours now, and nobody else's: read again what the ended claimer left
        // (it may have moved the entry to another event before it ended, whose
        // repair that count is).
        if (event_of(entry).load(std::memory_order_acquire) == event) {
            taken += count_of(entry).exchange(0, std::memory_order_seq_cst);
            event_of(entry).store(0, std::memory_order_relaxed);
        }
        release_life_cell(entry.life);
    }
    return taken;
}

}  // namespace qel::platform::sleepers
