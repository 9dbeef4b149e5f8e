#include "slate/writer_registry.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <new>
#include <vector>

#include "slate/write_mark.hpp"

namespace qel::writers {
namespace {

constexpr std::size_t RECORD_WORDS = sizeof(QelPacket) / sizeof(std::uint64_t);

// A fresh registry: only the Linux life cells need more than zero bytes.
void prepare_fresh(void* view) noexcept {
    auto* registry = static_cast<Registry*>(view);
    for (Entry& entry : registry->entries) {
        platform::prepare_life_cell(entry.life);
    }
    registry->entry_count = ENTRY_COUNT;
    std::atomic_ref<std::uint32_t>(registry->magic).store(REGISTRY_MAGIC, std::memory_order_release);
}

// The regions of this process and their registries, appended once per name
// and never removed, like the views. No lock: a child forked while another
// thread appends still reads it.
constexpr std::size_t ATTACHED_LIMIT = 4096;
struct Attached {
    std::atomic<const SlateRegion*> region{nullptr};
    std::atomic<Registry*> registry{nullptr};
};
std::array<Attached, ATTACHED_LIMIT> attached;
std::atomic<std::size_t> attached_count{0};

std::atomic_ref<std::uint32_t> phase_of(Entry& entry) noexcept {
    return std::atomic_ref<std::uint32_t>(entry.phase);
}

void copy_words(std::uint64_t* to, const std::uint64_t* from) noexcept {
    for (std::size_t i = 0; i < RECORD_WORDS; ++i) {
        std::atomic_ref<std::uint64_t>(to[i]).store(
            std::atomic_ref<const std::uint64_t>(from[i]).load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// The thread's seats, the last used first. A seat is only good in the
// process that made it: a forked child starts with none.
struct SeatCache {
    const SlateRegion* region = nullptr;
    Seat seat{};
};

struct ThreadSeats {
    std::uint32_t forks = 0;
    SeatCache last;
    std::vector<SeatCache> others;
};

thread_local ThreadSeats thread_seats;

std::uint32_t unregistered_tag() noexcept {
    // Distinct enough that a writer presumed dead and still alive cannot give
    // back an owner word another one took since (its compare-and-swap fails).
    static std::atomic<std::uint32_t> next{0};
    const auto now = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return UNREGISTERED | ((now ^ (next.fetch_add(0x9E3779B9u, std::memory_order_relaxed))) & ~UNREGISTERED) | 1u;
}

Seat register_thread(SlateRegion& region) noexcept {
    Registry* const registry = registry_of(region);
    if (registry == nullptr) {
        return Seat{nullptr, nullptr, 0};
    }
    for (std::uint32_t i = 0; i < ENTRY_COUNT; ++i) {
        Entry& entry = registry->entries[i];
        const platform::Claim claim = platform::claim_life_cell(entry.life);
        if (claim != platform::Claim::Taken && claim != platform::Claim::Orphaned) {
            continue;
        }
        // A cell found free may still be named by a slot if its last claimer
        // gave it up uncleanly; either way nothing of the old one is left.
        recover(*registry, region, i + 1);
        const platform::ThreadIdentity identity = platform::this_thread_identity();
        entry.process = identity.process;
        entry.thread = identity.thread;
        entry.pid_namespace = identity.pid_namespace;
        phase_of(entry).store(IDLE, std::memory_order_release);
        return Seat{registry, &entry, i + 1};
    }
    return Seat{registry, nullptr, unregistered_tag()};
}

}  // namespace

std::expected<Registry*, platform::OpenFailure> open_registry(std::string_view name) {
    auto view = platform::open_companion_mapping(name, COMPANION_KIND, REGISTRY_SIZE, prepare_fresh);
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    auto* const registry = static_cast<Registry*>(*view);
    std::atomic_ref<std::uint32_t> magic(registry->magic);
    // On Windows a new mapping comes zero-filled and may be seen by another
    // opener before its creator stamps it; zero bytes are a valid registry.
    std::uint32_t expected = 0;
    if (magic.load(std::memory_order_acquire) == 0 &&
        magic.compare_exchange_strong(expected, REGISTRY_MAGIC, std::memory_order_acq_rel)) {
        std::atomic_ref<std::uint32_t>(registry->entry_count).store(ENTRY_COUNT, std::memory_order_relaxed);
        return registry;
    }
    if (expected != 0 && expected != REGISTRY_MAGIC) {
        return std::unexpected(platform::OpenFailure{"the writer registry of this slate holds something else"});
    }
    return registry;
}

Registry* registry_of(const SlateRegion& region) noexcept {
    const std::size_t count = std::min(attached_count.load(std::memory_order_acquire), ATTACHED_LIMIT);
    for (std::size_t i = 0; i < count; ++i) {
        if (attached[i].region.load(std::memory_order_acquire) == &region) {
            return attached[i].registry.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

void attach(const SlateRegion& region, Registry* registry) noexcept {
    if (registry_of(region) != nullptr) {
        return;
    }
    const std::size_t index = attached_count.load(std::memory_order_relaxed);
    if (index >= ATTACHED_LIMIT) {
        return;  // the slate's writers then follow the weaker rule
    }
    // Registry first, region second: a reader that finds the region finds
    // its registry. Two threads opening one name may both append; both
    // entries name the same registry.
    const std::size_t slot = attached_count.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= ATTACHED_LIMIT) {
        return;
    }
    attached[slot].registry.store(registry, std::memory_order_release);
    attached[slot].region.store(&region, std::memory_order_release);
}

Seat seat_for(SlateRegion& region) noexcept {
    ThreadSeats& seats = thread_seats;
    const std::uint32_t forks = platform::fork_generation();
    if (seats.last.region == &region && seats.forks == forks) [[likely]] {
        return seats.last.seat;
    }
    if (seats.forks != forks) {
        seats.forks = forks;
        seats.last = SeatCache{};
        seats.others.clear();
    }
    for (SeatCache& other : seats.others) {
        if (other.region == &region) {
            std::swap(other, seats.last);
            return seats.last.seat;
        }
    }
    const Seat seat = register_thread(region);
    if (seats.last.region != nullptr) {
        try {
            seats.others.push_back(seats.last);
        } catch (const std::bad_alloc&) {
            // The old seat's entry stays claimed and unused until the thread ends.
        }
    }
    seats.last = SeatCache{&region, seat};
    return seat;
}

Holder examine(Registry& registry, SlateRegion& region, std::uint32_t slot_id, std::uint32_t owner) noexcept {
    (void)slot_id;
    if (owner == 0) {
        return Holder::Free;
    }
    if (!names_entry(owner)) {
        return Holder::Unknown;
    }
    Entry& entry = registry.entries[owner - 1];
    switch (platform::claim_life_cell(entry.life)) {
    case platform::Claim::Busy:
        return Holder::Live;
    case platform::Claim::Unknown:
        return Holder::Unknown;
    case platform::Claim::Taken:
    case platform::Claim::Orphaned:
        recover(registry, region, owner);
        platform::release_life_cell(entry.life);
        return Holder::Recovered;
    }
    return Holder::Unknown;
}

void recover(Registry& registry, SlateRegion& region, std::uint32_t number) noexcept {
    Entry& entry = registry.entries[number - 1];
    const std::uint32_t phase = phase_of(entry).load(std::memory_order_acquire);
    const std::uint32_t storing_slot = std::atomic_ref<std::uint32_t>(entry.slot).load(std::memory_order_relaxed);
    for (std::uint32_t slot_id = 0; slot_id < SLOT_COUNT; ++slot_id) {
        const auto owner = owner_of(registry, slot_id);
        std::uint32_t held = owner.load(std::memory_order_acquire);
        if (held != number) {
            continue;
        }
        const auto counter = std::atomic_ref<std::uint32_t>(region.versions[slot_id]);
        const bool unfinished =
            phase == STORING && storing_slot == slot_id &&
            counter.load(std::memory_order_acquire) ==
                std::atomic_ref<std::uint32_t>(entry.counter_before).load(std::memory_order_relaxed);
        if (unfinished) {
            // The counter was not raised: the slot reads as before the write.
            copy_words(reinterpret_cast<std::uint64_t*>(&region.slots[slot_id]),
                       reinterpret_cast<const std::uint64_t*>(&entry.backup));
            std::atomic_thread_fence(std::memory_order_release);
            write_mark::lower_restored(region, slot_id);
        } else {
            // Not begun, or finished but for lowering its bit: the slot is whole.
            write_mark::word_of(region, slot_id).fetch_and(~write_mark::bit_of(slot_id), std::memory_order_release);
        }
        owner.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
    }
    phase_of(entry).store(IDLE, std::memory_order_release);
}

}  // namespace qel::writers
