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

// A copy of the slot and the counter value it belongs to (seqlock reading).
SlotSnapshot read_slot(SlateRegion& region, std::uint32_t slot_id) noexcept {
    const auto mark = write_mark::word_of(region, slot_id);
    const auto counter = counter_of(region, slot_id);
    std::uint64_t* const slot = slot_words(region, slot_id);
    wait_policy::MarkWatch mark_watch;
    for (;;) {
        const std::uint32_t before = mark.load(std::memory_order_acquire);
        if (!settled(mark, before, mark_watch)) {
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

void publish(SlateRegion& region, std::uint32_t slot_id, const QelPacket& record) noexcept {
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
    counter_of(region, slot_id).fetch_add(1, std::memory_order_seq_cst);
    [[maybe_unused]] const std::uint32_t raised = mark.fetch_add(write_mark::END, std::memory_order_release);
    assert(write_mark::in_progress(raised) != 0 && "write mark: ended a write that was not in progress");
    if (platform::Event* event = slot_event(slot_id)) {
        platform::note_writer_cpu(event);
        platform::notify_all(event);
    }
}

SlotSnapshot await(SlateRegion& region, std::uint32_t slot_id, std::uint32_t last_seen) noexcept {
    assert(slot_id < SLOT_COUNT && "await: slot out of bounds");
    const auto counter = counter_of(region, slot_id);
    const auto arrived = [&] { return version_beyond(counter.load(std::memory_order_acquire), last_seen); };
    wait_policy::SlotWait<> wait(wait_policy::slot_tuning(), slot_id);
    wait_policy::NoEventBackoff no_event;
    for (;;) {
        if (arrived()) {
            const SlotSnapshot snapshot = read_slot(region, slot_id);
            // The copy's own counter value is the one reported; it is beyond
            // last_seen unless the counter wrapped around meanwhile.
            if (version_beyond(snapshot.version, last_seen)) {
                wait.finished();
                return snapshot;
            }
            continue;
        }
        platform::Event* const spin_event = slot_event(slot_id);
        if (wait.spin(spin_event != nullptr ? platform::writer_on_this_cpu(spin_event) : std::nullopt, arrived)) {
            continue;
        }
        platform::Event* const event = slot_event(slot_id);
        if (event == nullptr) {
            // Nothing to sleep on: look again after a pause, and open it again.
            wait_policy::sleep_without_event(no_event);
            continue;
        }
        // Sequentially consistent: publish increments with seq_cst before it
        // reads the event's sleepers.
        platform::wait_unless(event, [&] { return version_beyond(counter.load(std::memory_order_seq_cst), last_seen); });
        wait.slept();
    }
}

}  // namespace qel
