// Publishing and waiting on slots. docs/slate-protocol.md tells the whole
// protocol, what it guarantees, and what a peer without write marks can cause.
#include "slate/slot_protocol.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "slate/cache_hint.hpp"
#include "slate/event_table.hpp"
#include "slate/wait_policy.hpp"
#include "slate/write_mark.hpp"
#include "slate/writer_registry.hpp"

namespace qel {
namespace {

using Clock = wait_policy::Clock;

constexpr std::size_t RECORD_WORDS = sizeof(QelPacket) / sizeof(std::uint64_t);

std::uint64_t* slot_words(SlateRegion& region, std::uint32_t slot_id) noexcept {
    return reinterpret_cast<std::uint64_t*>(&region.slots[slot_id]);
}

std::atomic_ref<std::uint32_t> counter_of(SlateRegion& region, std::uint32_t slot_id) noexcept {
    return std::atomic_ref<std::uint32_t>(region.versions[slot_id]);
}

// The slot's words into `copy`, word by word in ascending address order;
// atomic (relaxed) accesses so that the compiler neither tears, merges nor
// reorders them across the fences.
void copy_record(std::uint64_t* copy, std::uint64_t* slot) noexcept {
    for (std::size_t i = 0; i < RECORD_WORDS; ++i) {
        std::atomic_ref<std::uint64_t>(copy[i])
            .store(std::atomic_ref<std::uint64_t>(slot[i]).load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

QelPacket load_record(std::uint64_t* slot) noexcept {
    std::array<std::uint64_t, RECORD_WORDS> words;
    for (std::size_t i = 0; i < RECORD_WORDS; ++i) {
        words[i] = std::atomic_ref<std::uint64_t>(slot[i]).load(std::memory_order_relaxed);
    }
    return std::bit_cast<QelPacket>(words);
}

writers::Registry* registry_for(SlateRegion& region, const writers::Seat* seat) noexcept {
    return seat != nullptr ? seat->registry : writers::registry_of(region);
}

// Takes over a slot from a holder that cannot be asked, once the weaker
// rule's patience has passed: its owner word (when it still shows `owner`)
// and its bit. The slot may be torn; the restoration count makes copies that
// overlapped the takeover look again.
void presume_dead(SlateRegion& region, writers::Registry* registry, std::uint32_t slot_id,
                  std::uint32_t owner) noexcept {
    if (registry != nullptr && owner != 0) {
        std::uint32_t expected = owner;
        if (!writers::owner_of(*registry, slot_id)
                 .compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return;  // it moved meanwhile: look again
        }
    }
    if (write_mark::busy(write_mark::word_of(region, slot_id).load(std::memory_order_acquire), slot_id)) {
        write_mark::lower_restored(region, slot_id);
    }
}

// One step of a wait for a slot held by `owner` (0: the bit is up with no
// owner word, a writer without a registry): spins while the wait is young,
// then asks whether the holder lives and naps while it does.
void wait_step(SlateRegion& region, writers::Registry* registry, std::uint32_t slot_id, std::uint32_t owner,
               wait_policy::BusyWatch& watch) noexcept {
    using Action = wait_policy::BusyWatch::Action;
    const Clock::time_point now = Clock::now();
    if (watch.look(now) == Action::Spin) {
        wait_policy::cpu_relax();
        return;
    }
    writers::Holder holder = writers::Holder::Unknown;
    if (registry != nullptr && owner != 0) {
        holder = writers::examine(*registry, region, slot_id, owner);
    }
    switch (holder) {
    case writers::Holder::Live:
        wait_policy::nap(watch.nap());
        return;
    case writers::Holder::Free:
    case writers::Holder::Recovered:
        watch.reset();
        return;
    case writers::Holder::Unknown:
        break;
    }
    const std::uint32_t word = write_mark::word_of(region, slot_id).load(std::memory_order_relaxed);
    const std::uint64_t seen = (std::uint64_t{owner} << 32) | (write_mark::busy(word, slot_id) ? 1u : 0u);
    if (watch.unknown_too_long(seen, now)) {
        presume_dead(region, registry, slot_id, owner);
        watch.reset();
        return;
    }
    wait_policy::nap(watch.nap());
}

// What ends a wait early, as the protocol's loops ask it. NoStop (the
// method's wait) never does and compiles away; Stopper carries a WaitStop and
// remembers why it ended the wait.
struct NoStop {
    static constexpr bool requested() noexcept { return false; }
    static constexpr bool ended() noexcept { return false; }
    static constexpr std::chrono::nanoseconds sleep_limit() noexcept { return platform::NO_LIMIT; }
    static constexpr bool stops_on(bool) noexcept { return false; }
    static constexpr bool ended_while_blocked() noexcept { return false; }
};

class Stopper {
public:
    explicit Stopper(const WaitStop& stop) noexcept : stop_(stop) {}

    // Cheap enough for a spin: the cancel only.
    bool requested() const noexcept {
        return stop_.cancel != nullptr && stop_.cancel->requested.load(std::memory_order_seq_cst) != 0;
    }
    // Cancelled or past the deadline; records which.
    bool ended() noexcept {
        if (requested()) {
            end_ = WaitEnd::Cancelled;
            return true;
        }
        if (stop_.deadline != Clock::time_point::max() && Clock::now() >= stop_.deadline) {
            end_ = WaitEnd::TimedOut;
            return true;
        }
        return false;
    }
    std::chrono::nanoseconds sleep_limit() const noexcept {
        if (stop_.deadline == Clock::time_point::max()) {
            return stop_.longest_sleep;
        }
        return std::min(stop_.longest_sleep, std::chrono::nanoseconds(stop_.deadline - Clock::now()));
    }
    // After a sleep that did not end the wait.
    bool stops_on(bool) noexcept {
        if (stop_.back_after_sleep) {
            end_ = WaitEnd::Interrupted;
            return true;
        }
        return false;
    }
    // While blocked on a store in progress: ended(), or blocked for the
    // longest sleep of a caller that wants to be back after one.
    bool ended_while_blocked() noexcept {
        if (ended()) {
            return true;
        }
        if (!stop_.back_after_sleep) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (!blocked_) {
            blocked_ = true;
            blocked_since_ = now;
        } else if (now - blocked_since_ >= stop_.longest_sleep) {
            end_ = WaitEnd::Interrupted;
            return true;
        }
        return false;
    }
    WaitEnd end() const noexcept { return end_; }

    // Notes the slots slept on, for cancel_wait.
    void watch(std::uint32_t slot_id) noexcept {
        if (stop_.cancel != nullptr) {
            // A cancel reused for many waits has the bit already.
            std::atomic<std::uint64_t>& word = stop_.cancel->watched[slot_id / 64];
            const std::uint64_t bit = std::uint64_t{1} << (slot_id % 64);
            if ((word.load(std::memory_order_seq_cst) & bit) == 0) {
                word.fetch_or(bit, std::memory_order_seq_cst);
            }
        }
    }

private:
    const WaitStop& stop_;
    WaitEnd end_ = WaitEnd::Arrived;
    bool blocked_ = false;
    Clock::time_point blocked_since_{};
};

// A copy of the slot and the counter value it belongs to (seqlock reading);
// none when `stop` ended the wait for a store in progress.
template <typename Stop>
std::optional<SlotSnapshot> read_slot(SlateRegion& region, std::uint32_t slot_id, Stop& stop) noexcept {
    const auto word = write_mark::word_of(region, slot_id);
    const auto counter = counter_of(region, slot_id);
    std::uint64_t* const slot = slot_words(region, slot_id);
    wait_policy::BusyWatch watch;
    for (;;) {
        const std::uint32_t before = word.load(std::memory_order_acquire);
        if (write_mark::busy(before, slot_id)) [[unlikely]] {
            writers::Registry* const registry = registry_for(region, nullptr);
            const std::uint32_t owner =
                registry != nullptr ? writers::owner_of(*registry, slot_id).load(std::memory_order_acquire) : 0;
            wait_step(region, registry, slot_id, owner, watch);
            if (stop.ended_while_blocked()) {
                return std::nullopt;
            }
            continue;
        }
        const std::uint32_t version = counter.load(std::memory_order_acquire);
        const QelPacket record = load_record(slot);
        std::atomic_thread_fence(std::memory_order_acquire);
        // The bit before the counter: a bit carries no count of its own, so a
        // whole write (bit up, stores, increment, bit down) that lands
        // between the two looks must show in the counter, looked at last.
        const std::uint32_t after = word.load(std::memory_order_acquire);
        if (write_mark::watched_part(after, slot_id) == write_mark::watched_part(before, slot_id) &&
            counter.load(std::memory_order_relaxed) == version) {
            return SlotSnapshot{record, version};
        }
        wait_policy::cpu_relax();
    }
}

// The wait of one slot, ended only by the slot or by `stop`.
template <typename Stop>
std::optional<SlotSnapshot> await_slot(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen,
                                       Stop& stop) noexcept {
    const auto counter = counter_of(region, slot_id);
    const auto arrived = [&] { return version_beyond(counter.load(std::memory_order_acquire), last_seen); };
    const auto ready = [&] { return arrived() || stop.requested(); };
    wait_policy::SlotWait<> wait(wait_policy::slot_tuning(), slot_id);
    wait_policy::NoEventBackoff no_event;
    for (;;) {
        if (arrived()) {
            const std::optional<SlotSnapshot> snapshot = read_slot(region, slot_id, stop);
            if (!snapshot) {
                return std::nullopt;
            }
            // The copy's own counter value is the one reported; it is beyond
            // last_seen unless the counter wrapped around meanwhile.
            if (version_beyond(snapshot->version, last_seen)) {
                wait.finished();
                return snapshot;
            }
            continue;
        }
        if (stop.ended()) {
            return std::nullopt;
        }
        platform::Event* const spin_event = slot_event(slot_id);
        if (wait.spin(spin_event != nullptr ? platform::writer_on_this_cpu(spin_event) : std::nullopt, ready)) {
            continue;
        }
        platform::Event* const event = slot_event(slot_id);
        if (event == nullptr) {
            // Nothing to sleep on: look again after a pause, and open it again.
            wait_policy::sleep_without_event(no_event);
            continue;
        }
        // Sequentially consistent: publish increments with seq_cst before it
        // reads the event's sleepers, and cancel_wait sets its word before it
        // notifies.
        const bool interrupted = platform::wait_unless(
            event, [&] { return version_beyond(counter.load(std::memory_order_seq_cst), last_seen) || stop.requested(); },
            stop.sleep_limit());
        wait.slept();
        if (stop.stops_on(interrupted)) {
            return std::nullopt;
        }
    }
}

WaitOutcome ended_by(const Stopper& stop) noexcept {
    return WaitOutcome{stop.end(), 0, SlotSnapshot{}};
}

// The slot's owner word, taken for `seat` (waiting while another holds it).
void take_owner(SlateRegion& region, const writers::Seat& seat, std::uint32_t slot_id) noexcept {
    const auto owner = writers::owner_of(*seat.registry, slot_id);
    wait_policy::BusyWatch watch;
    for (;;) {
        std::uint32_t held = 0;
        if (owner.compare_exchange_weak(held, seat.owner, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        if (held != 0) {
            wait_step(region, seat.registry, slot_id, held, watch);
        }
    }
}

// The slot's busy bit, raised. With the owner word taken it is down, unless
// a writer without a registry holds it.
void raise_bit(SlateRegion& region, const writers::Seat& seat, std::uint32_t slot_id) noexcept {
    const auto word = write_mark::word_of(region, slot_id);
    const std::uint32_t bit = write_mark::bit_of(slot_id);
    wait_policy::BusyWatch watch;
    while ((word.fetch_or(bit, std::memory_order_acquire) & bit) != 0) [[unlikely]] {
        wait_step(region, seat.registry, slot_id, 0, watch);
    }
}

void initialise_fresh(void* view) noexcept {
    auto* const region = static_cast<SlateRegion*>(view);
    initialise_region(*region);
    std::atomic_ref<std::uint32_t>(region->protocol).store(PROTOCOL_MARKER, std::memory_order_release);
}

// A region is this protocol's when it carries the marker; one whose padding
// is all zero (made by a program that follows only the plain format) is
// stamped. Anything else was written by writers of an earlier generation.
std::expected<void, platform::OpenFailure> claim_protocol(SlateRegion& region) noexcept {
    std::atomic_ref<std::uint32_t> protocol(region.protocol);
    std::uint32_t seen = protocol.load(std::memory_order_acquire);
    if (seen == 0) {
        bool padding_clear = true;
        for (std::uint32_t& word : region.busy) {
            padding_clear &= std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed) == 0;
        }
        for (std::uint32_t& word : region.spare) {
            padding_clear &= std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed) == 0;
        }
        if (padding_clear) {
            protocol.compare_exchange_strong(seen, PROTOCOL_MARKER, std::memory_order_acq_rel);
            seen = protocol.load(std::memory_order_acquire);
        }
    }
    if (seen != PROTOCOL_MARKER) {
        return std::unexpected(platform::OpenFailure{
            "the slate is in use by a program with an older version of qel, whose writers mark their stores "
            "another way; end that program (or upgrade it), or use another name"});
    }
    return {};
}

}  // namespace

std::expected<SlateRegion*, platform::OpenFailure> open_slate(std::string_view name) {
    auto view = platform::open_mapping(name, SLATE_SIZE, initialise_fresh);
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    // The rule of every open: a header of 0 (fresh, or set back by another
    // program) is initialised; on Linux a fresh mapping already was, alone.
    auto* const region = static_cast<SlateRegion*>(*view);
    initialise_region(*region);
    if (auto ours = claim_protocol(*region); !ours) {
        return std::unexpected(std::move(ours.error()));
    }
    // Without its registry (it cannot be made, or holds something else) the
    // slate still works, its writers in this process under the weaker rule.
    if (auto registry = writers::open_registry(name)) {
        writers::attach(*region, *registry);
    }
    return region;
}

WriteInProgress begin_write(SlateRegion& region, std::uint32_t slot_id) noexcept {
    assert(slot_id < SLOT_COUNT && "publish: slot out of bounds");
    // The lines of the bit, the record and the counter: a waiter on another
    // CPU read them last, and each locked step below would otherwise fetch
    // its own line only after the one before had arrived.
    cache_hint::prepare_write(&region.busy[slot_id / SLOTS_PER_BUSY_WORD]);
    cache_hint::prepare_write(&region.slots[slot_id]);
    cache_hint::prepare_write(&region.versions[slot_id]);
    const writers::Seat seat = writers::seat_for(region);
    // The owner word is the lock between writers; the bit tells readers.
    if (seat.registry != nullptr) {
        take_owner(region, seat, slot_id);
    }
    raise_bit(region, seat, slot_id);
    if (writers::Entry* const entry = seat.entry) [[likely]] {
        std::atomic_ref<std::uint32_t>(entry->slot).store(slot_id, std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(entry->counter_before)
            .store(counter_of(region, slot_id).load(std::memory_order_relaxed), std::memory_order_relaxed);
        copy_record(reinterpret_cast<std::uint64_t*>(&entry->backup), slot_words(region, slot_id));
        // The copy is complete before the phase says so.
        std::atomic_ref<std::uint32_t>(entry->phase).store(writers::STORING, std::memory_order_release);
    } else if (seat.registry != nullptr) {
        std::atomic_ref<std::uint32_t>(seat.registry->unregistered_writes).fetch_add(1, std::memory_order_relaxed);
    }
    // Orders the raised bit and the kept copy before the record's stores: a
    // reader that sees any of them sees the bit when it looks again after
    // its copy, and whoever recovers this writer finds the copy whole.
    std::atomic_thread_fence(std::memory_order_release);
    return WriteInProgress{&region, slot_id, seat};
}

void store_words(const WriteInProgress& write, const QelPacket& record, std::size_t from, std::size_t to) noexcept {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(&record);
    std::uint64_t* const slot = slot_words(*write.region, write.slot_id);
    const std::size_t end = std::min(to, RECORD_WORDS);
    for (std::size_t i = from; i < end; ++i) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i * sizeof word, sizeof word);
        std::atomic_ref<std::uint64_t>(slot[i]).store(word, std::memory_order_relaxed);
    }
}

std::uint32_t end_write(const WriteInProgress& write) noexcept {
    SlateRegion& region = *write.region;
    const std::uint32_t slot_id = write.slot_id;
    const writers::Seat& seat = write.seat;
    // Sequentially consistent: the increment is ordered before notify_all's
    // load of the sleeper count (a waiter registers, then re-reads this).
    const std::uint32_t made = counter_of(region, slot_id).fetch_add(1, std::memory_order_seq_cst) + 1;
    const auto word = write_mark::word_of(region, slot_id);
    if (seat.entry != nullptr) [[likely]] {
        word.fetch_and(~write_mark::bit_of(slot_id), std::memory_order_release);
        std::atomic_ref<std::uint32_t>(seat.entry->phase).store(writers::IDLE, std::memory_order_relaxed);
        writers::owner_of(*seat.registry, slot_id).store(0, std::memory_order_release);
    } else if (seat.registry != nullptr) {
        // Under the weaker rule a waiter may have presumed this writer dead
        // and given the slot to another: then neither is this writer's.
        const auto owner = writers::owner_of(*seat.registry, slot_id);
        if (owner.load(std::memory_order_relaxed) == seat.owner) {
            word.fetch_and(~write_mark::bit_of(slot_id), std::memory_order_release);
            std::uint32_t mine = seat.owner;
            owner.compare_exchange_strong(mine, 0, std::memory_order_release, std::memory_order_relaxed);
        }
    } else {
        word.fetch_and(~write_mark::bit_of(slot_id), std::memory_order_release);
    }
    if (platform::Event* event = slot_event(slot_id)) {
        platform::note_writer_cpu(event);
        platform::notify_all(event);
    }
    return made;
}

std::uint32_t publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept {
    const WriteInProgress write = begin_write(region, slot_id);
    store_words(write, record, 0, RECORD_WORDS);
    return end_write(write);
}

SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept {
    assert(slot_id < SLOT_COUNT && "await: slot out of bounds");
    NoStop never;
    return *await_slot(region, slot_id, last_seen, never);
}

void cancel_wait(WaitCancel& cancel) noexcept {
    cancel.requested.store(1, std::memory_order_seq_cst);
    for (std::size_t word = 0; word < cancel.watched.size(); ++word) {
        for (std::uint64_t bits = cancel.watched[word].load(std::memory_order_seq_cst); bits != 0; bits &= bits - 1) {
            const auto slot_id = static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            if (platform::Event* event = slot_event(slot_id)) {
                platform::notify_all(event);
            }
        }
    }
}

WaitOutcome await_until(SlateRegion& region, SlotWatch watch, const WaitStop& stop) noexcept {
    assert(watch.slot_id < SLOT_COUNT && "await_until: slot out of bounds");
    Stopper stopper(stop);
    stopper.watch(watch.slot_id);
    const std::optional<SlotSnapshot> snapshot = await_slot(region, watch.slot_id, watch.last_seen, stopper);
    return snapshot ? WaitOutcome{WaitEnd::Arrived, watch.slot_id, *snapshot} : ended_by(stopper);
}

WaitOutcome read_now(SlateRegion& region, std::uint32_t slot_id, const WaitStop& stop) noexcept {
    assert(slot_id < SLOT_COUNT && "read_now: slot out of bounds");
    Stopper stopper(stop);
    const std::optional<SlotSnapshot> snapshot = read_slot(region, slot_id, stopper);
    return snapshot ? WaitOutcome{WaitEnd::Arrived, slot_id, *snapshot} : ended_by(stopper);
}

WaitOutcome await_any(SlateRegion& region, const SlotWatch* watches, std::size_t count, std::size_t first,
                      const WaitStop& stop) noexcept {
    assert(count > 0 && count <= SLOT_COUNT && first < count && "await_any: watches out of range");
    if (count == 1) {
        return await_until(region, watches[0], stop);
    }
    Stopper stopper(stop);
    for (std::size_t i = 0; i < count; ++i) {
        assert(watches[i].slot_id < SLOT_COUNT && "await_any: slot out of bounds");
        stopper.watch(watches[i].slot_id);
    }
    // The first watch, from `first` on, whose counter is beyond its mark.
    const auto moved = [&](std::memory_order order) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (first + k) % count;
            if (version_beyond(counter_of(region, watches[i].slot_id).load(order), watches[i].last_seen)) {
                return i;
            }
        }
        return std::nullopt;
    };
    const Clock::time_point spin_until = Clock::now() + wait_policy::MIN_SPIN;
    std::array<platform::Event*, SLOT_COUNT> events{};
    std::array<platform::WaitKey, SLOT_COUNT> keys{};
    wait_policy::NoEventBackoff no_event;
    for (;;) {
        if (const std::optional<std::size_t> i = moved(std::memory_order_acquire)) {
            const SlotWatch& watch = watches[*i];
            const std::optional<SlotSnapshot> snapshot = read_slot(region, watch.slot_id, stopper);
            if (!snapshot) {
                return ended_by(stopper);
            }
            if (version_beyond(snapshot->version, watch.last_seen)) {
                return WaitOutcome{WaitEnd::Arrived, watch.slot_id, *snapshot};
            }
            continue;
        }
        if (stopper.ended()) {
            return ended_by(stopper);
        }
        if (Clock::now() < spin_until) {
            wait_policy::cpu_relax();
            continue;
        }
        // Registered on every event before the counters are looked at again,
        // as wait_unless does for one.
        std::size_t sleeping = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (platform::Event* event = slot_event(watches[i].slot_id)) {
                events[sleeping] = event;
                keys[sleeping] = platform::prepare_wait(event);
                ++sleeping;
            }
        }
        if (sleeping == 0) {
            // Nothing to sleep on: look again after a pause, and open them again.
            wait_policy::sleep_without_event(no_event);
            continue;
        }
        if (moved(std::memory_order_seq_cst) || stopper.requested()) {
            for (std::size_t i = 0; i < sleeping; ++i) {
                platform::cancel_wait(events[i], keys[i]);
            }
            continue;
        }
        const bool interrupted = platform::wait_many(events.data(), keys.data(), sleeping, stopper.sleep_limit());
        if (stopper.stops_on(interrupted)) {
            return ended_by(stopper);
        }
    }
}

}  // namespace qel
