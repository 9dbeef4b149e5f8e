// Publishing and waiting on slots. docs/slate-protocol.md tells the whole
// protocol, what it guarantees, and what a peer without write marks can cause.
#include "slate/slot_protocol.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "slate/event_table.hpp"
#include "slate/wait_policy.hpp"
#include "slate/write_mark.hpp"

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

// Word by word in ascending address order; atomic (relaxed) accesses so that
// the compiler neither tears, merges nor reorders them across the fences.
void store_record(std::uint64_t* slot, const QelPacket& record) noexcept {
    const auto words = std::bit_cast<std::array<std::uint64_t, RECORD_WORDS>>(record);
    for (std::size_t i = 0; i < RECORD_WORDS; ++i) {
        std::atomic_ref<std::uint64_t>(slot[i]).store(words[i], std::memory_order_relaxed);
    }
}

QelPacket load_record(std::uint64_t* slot) noexcept {
    std::array<std::uint64_t, RECORD_WORDS> words;
    for (std::size_t i = 0; i < RECORD_WORDS; ++i) {
        words[i] = std::atomic_ref<std::uint64_t>(slot[i]).load(std::memory_order_relaxed);
    }
    return std::bit_cast<QelPacket>(words);
}

// True when the word shows no live writer. Otherwise waits a step (spins or
// sleeps while a writer is live, or records it as presumed dead, or lowers a
// presumption of death that a writer's end has disproved) and returns false:
// the caller reads the word again.
bool settled(std::atomic_ref<std::uint32_t> mark, std::uint32_t seen, wait_policy::MarkWatch& watch) noexcept {
    using Action = wait_policy::MarkWatch::Action;
    switch (watch.look(seen, [] { return Clock::now(); })) {
    case Action::Proceed:
        return true;
    case Action::Spin:
        wait_policy::cpu_relax();
        return false;
    case Action::Sleep:
        wait_policy::sleep_on_mark();
        return false;
    case Action::Withdraw:
    case Action::PresumeDead: {
        // Either way the presumed-dead count becomes the in-progress count;
        // the swap fails, harmlessly, if the word moved since the look.
        std::uint32_t expected = seen;
        mark.compare_exchange_strong(expected, write_mark::with_presumed_dead(seen, write_mark::in_progress(seen)),
                                     std::memory_order_relaxed);
        return false;
    }
    }
    std::unreachable();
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
    const auto mark = write_mark::word_of(region, slot_id);
    const auto counter = counter_of(region, slot_id);
    std::uint64_t* const slot = slot_words(region, slot_id);
    wait_policy::MarkWatch mark_watch;
    for (;;) {
        const std::uint32_t before = mark.load(std::memory_order_acquire);
        if (!settled(mark, before, mark_watch)) {
            if (stop.ended_while_blocked()) {
                return std::nullopt;
            }
            continue;
        }
        const std::uint32_t version = counter.load(std::memory_order_acquire);
        const QelPacket record = load_record(slot);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (counter.load(std::memory_order_relaxed) == version && mark.load(std::memory_order_relaxed) == before) {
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

void initialise_fresh(void* view) noexcept {
    initialise_region(*static_cast<SlateRegion*>(view));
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
    return region;
}

std::uint32_t publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept {
    assert(slot_id < SLOT_COUNT && "publish: slot out of bounds");
    const auto mark = write_mark::word_of(region, slot_id);
    // Writers of one word take turns, so two writes to one slot at the same
    // moment cannot interleave their stores. The acquire pairs with the
    // previous writer's end: its stores come before ours.
    wait_policy::MarkWatch mark_watch;
    for (std::uint32_t seen = mark.load(std::memory_order_relaxed);;) {
        if (!settled(mark, seen, mark_watch)) {
            seen = mark.load(std::memory_order_relaxed);
            continue;
        }
        assert(write_mark::in_progress(seen) < write_mark::FIELD_MASK && "write mark: writer count full");
        if (mark.compare_exchange_weak(seen, seen + write_mark::IN_PROGRESS_ONE, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            break;
        }
    }
    // Orders the raised mark before the record's stores: a reader that sees
    // any of them sees the mark changed when it looks again after its copy.
    std::atomic_thread_fence(std::memory_order_release);
    store_record(slot_words(region, slot_id), record);
    // Sequentially consistent: the increment is ordered before notify_all's
    // load of the sleeper count (a waiter registers, then re-reads this).
    const std::uint32_t made = counter_of(region, slot_id).fetch_add(1, std::memory_order_seq_cst) + 1;
    [[maybe_unused]] const std::uint32_t raised = mark.fetch_add(write_mark::END, std::memory_order_release);
    assert(write_mark::in_progress(raised) != 0 && "write mark: ended a write that was not in progress");
    if (platform::Event* event = slot_event(slot_id)) {
        platform::note_writer_cpu(event);
        platform::notify_all(event);
    }
    return made;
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
