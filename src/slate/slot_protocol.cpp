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

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

#include "slate/event_table.hpp"
#include "slate/write_mark.hpp"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter polls the counter before it goes to sleep: a write that
// follows within this time is seen without a system call on either side.
// The bound adapts per slot number between the two limits below: a wait that
// ended within QUICK_PARTNER raises it to MAX_SPIN, a longer one halves it.
// MAX_SPIN covers the time a sleeping partner takes to wake on a virtual
// machine (tens of microseconds, more after a long idle), so two quick
// partners do not fall into taking turns at sleeping; QUICK_PARTNER counts a
// wait as quick even when the partner's wake-up made it last longer than
// that. A waiter whose writes come rarely spins MIN_SPIN and sleeps.
constexpr std::chrono::nanoseconds MIN_SPIN = std::chrono::microseconds(4);
constexpr std::chrono::nanoseconds MAX_SPIN = std::chrono::microseconds(100);
constexpr std::chrono::nanoseconds QUICK_PARTNER = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds YIELD_AFTER = std::chrono::microseconds(2);
// How long a waiter sleeps between looks at a raised write mark once its value
// has stood for write_mark::MARK_SPIN.
constexpr std::chrono::nanoseconds MARK_SLEEP = std::chrono::microseconds(50);
// The clock is read once per this many polls.
constexpr unsigned POLLS_PER_CLOCK_READ = 32;

constexpr std::size_t RECORD_WORDS = sizeof(QelPacket) / sizeof(std::uint64_t);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
bool settled(std::atomic_ref<std::uint32_t> mark, std::uint32_t seen, write_mark::Watch& watch) noexcept {
    using Action = write_mark::Watch::Action;
    switch (watch.look(seen, [] { return Clock::now(); })) {
    case Action::Proceed:
        return true;
    case Action::Spin:
        cpu_relax();
        return false;
    case Action::Sleep:
        std::this_thread::sleep_for(MARK_SLEEP);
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
    write_mark::Watch mark_watch;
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
        cpu_relax();
    }
}

// The current spin bound of each slot number, in nanoseconds (0: MIN_SPIN).
std::array<std::atomic<std::int64_t>, SLOT_COUNT> spin_bounds{};

std::chrono::nanoseconds spin_bound(std::uint32_t slot_id) noexcept {
    const std::chrono::nanoseconds bound(spin_bounds[slot_id].load(std::memory_order_relaxed));
    return std::clamp(bound, MIN_SPIN, MAX_SPIN);
}

void adapt_spin_bound(std::uint32_t slot_id, std::chrono::nanoseconds waited) noexcept {
    const std::chrono::nanoseconds next =
        waited <= QUICK_PARTNER ? MAX_SPIN : std::max(MIN_SPIN, spin_bound(slot_id) / 2);
    spin_bounds[slot_id].store(next.count(), std::memory_order_relaxed);
}

// How a wait spends its spin. When the slot's last writer ran on this very
// CPU, every poll is time the writer cannot run: the waiter hands the CPU over
// between looks from the start. Two partners that keep handing over never
// sleep, so the scheduler would never place either anew, even with idle CPUs
// beside them; one such wait in SPREAD_EVERY goes to sleep at once instead,
// and the wake-up may put it on an idle CPU. A hand-over that lasted
// STRANGER_TURN without the write coming means another process was given the
// CPU, for as long as the scheduler lets it run: that wait sleeps at once
// (the writer's wake-up then brings it back), and so do the next
// STRANGER_WAITS waits of the slot. Otherwise the waiter polls, and after
// YIELD_AFTER yields between looks too, in case the scheduler has since put
// the writer here.
enum class SpinKind { Poll, Yield, None };

constexpr unsigned SPREAD_EVERY = 32;
constexpr std::chrono::nanoseconds STRANGER_TURN = std::chrono::microseconds(50);
constexpr unsigned STRANGER_WAITS = 64;

// Per slot number: consecutive waits that found the writer on their CPU, and
// waits still to sleep at once since a hand-over went to another process.
std::array<std::atomic<unsigned>, SLOT_COUNT> shared_cpu_waits{};
std::array<std::atomic<unsigned>, SLOT_COUNT> stranger_waits{};

SpinKind spin_kind(std::uint32_t slot_id) noexcept {
    platform::Event* const event = slot_event(slot_id);
    const std::optional<bool> shared = event != nullptr ? platform::writer_on_this_cpu(event) : std::nullopt;
    if (!shared.value_or(false)) {
        shared_cpu_waits[slot_id].store(0, std::memory_order_relaxed);
        stranger_waits[slot_id].store(0, std::memory_order_relaxed);
        return SpinKind::Poll;
    }
    if (const unsigned left = stranger_waits[slot_id].load(std::memory_order_relaxed); left > 0) {
        stranger_waits[slot_id].store(left - 1, std::memory_order_relaxed);
        return SpinKind::None;
    }
    return shared_cpu_waits[slot_id].fetch_add(1, std::memory_order_relaxed) % SPREAD_EVERY == SPREAD_EVERY - 1
               ? SpinKind::None
               : SpinKind::Yield;
}

// Polls the counter until `deadline`; true when it moved beyond last_seen.
bool spin_until_beyond(std::uint32_t slot_id, std::atomic_ref<std::uint32_t> counter, std::uint32_t last_seen,
                       Clock::time_point started, Clock::time_point deadline, SpinKind kind) noexcept {
    if (kind == SpinKind::None) {
        return false;
    }
    if (kind == SpinKind::Yield) {
        for (Clock::time_point before = started;;) {
            std::this_thread::yield();
            if (version_beyond(counter.load(std::memory_order_acquire), last_seen)) {
                return true;
            }
            const Clock::time_point now = Clock::now();
            if (now - before >= STRANGER_TURN) {
                stranger_waits[slot_id].store(STRANGER_WAITS, std::memory_order_relaxed);
                return false;
            }
            if (now >= deadline) {
                return false;
            }
            before = now;
        }
    }
    for (;;) {
        for (unsigned i = 0; i < POLLS_PER_CLOCK_READ; ++i) {
            if (version_beyond(counter.load(std::memory_order_acquire), last_seen)) {
                return true;
            }
            cpu_relax();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        if (now - started >= YIELD_AFTER) {
            std::this_thread::yield();
        }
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
    write_mark::Watch mark_watch;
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
    std::optional<Clock::time_point> wait_started;
    for (;;) {
        if (version_beyond(counter.load(std::memory_order_acquire), last_seen)) {
            const SlotSnapshot snapshot = read_slot(region, slot_id);
            // The copy's own counter value is the one reported; it is beyond
            // last_seen unless the counter wrapped around meanwhile.
            if (version_beyond(snapshot.version, last_seen)) {
                if (wait_started) {
                    adapt_spin_bound(slot_id, Clock::now() - *wait_started);
                }
                return snapshot;
            }
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!wait_started) {
            wait_started = now;
        }
        if (spin_until_beyond(slot_id, counter, last_seen, now, now + spin_bound(slot_id), spin_kind(slot_id))) {
            continue;
        }
        platform::Event* const event = slot_event(slot_id);
        if (event == nullptr) {
            continue;  // no event to sleep on: look again, and retry creating it
        }
        // Sequentially consistent: publish increments with seq_cst before it
        // reads the event's sleepers.
        platform::wait_unless(event, [&] { return version_beyond(counter.load(std::memory_order_seq_cst), last_seen); });
    }
}

}  // namespace qel
