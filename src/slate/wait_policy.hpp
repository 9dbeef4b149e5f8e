// How the slot protocol waits: how long a waiter spins before it sleeps, how
// it spends that spin, and how it waits on a raised write mark. The protocol
// (slot_protocol.cpp) decides what to wait for; this unit decides how, and
// keeps every constant of that choice. The clock, the yield and the pause are
// the caller's, so that a test can drive the policy with a made-up clock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>

#include "slate/region.hpp"

namespace qel::wait_policy {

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
inline constexpr std::chrono::nanoseconds MIN_SPIN = std::chrono::microseconds(4);
inline constexpr std::chrono::nanoseconds MAX_SPIN = std::chrono::microseconds(100);
inline constexpr std::chrono::nanoseconds QUICK_PARTNER = std::chrono::milliseconds(1);
// A poll that has lasted this long yields between looks too, in case the
// scheduler has since put the writer on the waiter's CPU.
inline constexpr std::chrono::nanoseconds YIELD_AFTER = std::chrono::microseconds(2);
// The clock is read once per this many polls.
inline constexpr unsigned POLLS_PER_CLOCK_READ = 32;

// When the slot's last writer ran on the waiter's very CPU, every poll is time
// the writer cannot run: the waiter hands the CPU over between looks from the
// start. Two partners that keep handing over never sleep, so the scheduler
// would never place either anew, even with idle CPUs beside them; one such
// wait in SPREAD_EVERY goes to sleep at once instead, and the wake-up may put
// it on an idle CPU (a thread allowed only one CPU hands over instead: the
// sleep would only cost it the system calls).
//
// A hand-over that lasted STRANGER_TURN (whether the write came or not) means
// the CPU went to another process, which the scheduler may let run for a whole
// time slice (milliseconds) at each later hand-over too: mainline Linux hands a
// yielded CPU to no one in particular. The waits of the slot then sleep at once
// for a while, where the writer's wake-up brings the waiter back as soon as the
// CPU is free; the first hand-over after it probes again. The while is
// STRANGER_FIRST_BACKOFF. A probe that began within one backoff of the last
// one's end and meets another process again at least doubles it, up to
// STRANGER_MAX_BACKOFF; when that probe lost STRANGER_SLICE or more (a process
// that takes whole time slices, still there), the while becomes at least
// STRANGER_COST_RATIO times what it lost, so that probing it costs one slice
// in 16 at most. One met later starts again from the first. So a busy process
// costs well under one round trip in a hundred, also in a process that has
// just started; the waiter hands over again within STRANGER_MAX_BACKOFF of it
// leaving; and a process that took the CPU once, or a host that stopped the
// virtual CPU for a moment, costs a millisecond of sleeps.
inline constexpr unsigned SPREAD_EVERY = 32;
inline constexpr std::chrono::nanoseconds STRANGER_TURN = std::chrono::microseconds(50);
inline constexpr std::chrono::nanoseconds STRANGER_FIRST_BACKOFF = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds STRANGER_SLICE = std::chrono::milliseconds(1);
inline constexpr unsigned STRANGER_COST_RATIO = 16;
inline constexpr std::chrono::nanoseconds STRANGER_MAX_BACKOFF = std::chrono::milliseconds(128);

// Waits on a busy slot (one whose writer is inside its stores). A writer
// ends within nanoseconds unless it is paused, so a waiter spins MARK_SPIN
// first; then it asks whether the writer still lives and naps between looks,
// MARK_SLEEP at first and twice as long each time up to MARK_SLEEP_MAX, so a
// waiter behind a writer that stays stopped costs a few hundred wake-ups a
// second. A writer that lives is waited for however long it is paused; one
// that cannot be asked (it holds no registry entry) is presumed dead once
// the same holder has stood for UNREGISTERED_PATIENCE: the weaker rule.
inline constexpr std::chrono::nanoseconds MARK_SPIN = std::chrono::microseconds(20);
inline constexpr std::chrono::nanoseconds MARK_SLEEP = std::chrono::microseconds(50);
inline constexpr std::chrono::nanoseconds MARK_SLEEP_MAX = std::chrono::milliseconds(4);
inline constexpr std::chrono::milliseconds UNREGISTERED_PATIENCE{1000};

// One step of a busy wait that leaves the core's other hardware thread room.
void cpu_relax() noexcept;

// The real clock, yield and pause, as the protocol uses them, and whether the
// calling thread is allowed more than one CPU.
struct SystemHooks {
    static Clock::time_point now() noexcept { return Clock::now(); }
    static void yield() noexcept;
    static void relax() noexcept { cpu_relax(); }
    static bool may_move() noexcept;
};

// How a wait spends its spin: polls (yielding after YIELD_AFTER), hands the
// CPU over between looks, or does not spin at all. Spread: the one wait in
// SPREAD_EVERY that sleeps at once, if the thread may run on another CPU at
// all (a thread allowed only its own hands over instead).
enum class SpinKind { Poll, Yield, None, Spread };

// What the waits of this process have learnt per slot number: the spin bound,
// the consecutive waits that found the writer on their CPU, and since a
// hand-over went to another process, until when waits sleep at once and the
// backoff that set it. Hints only, shared by every thread waiting on that slot
// number.
class SlotTuning {
public:
    std::chrono::nanoseconds spin_bound(std::uint32_t slot_id) const noexcept;
    // A wait of `waited` has ended on the slot.
    void adapt(std::uint32_t slot_id, std::chrono::nanoseconds waited) noexcept;
    // How a wait starting at `now` spins, given whether the slot's last
    // writer ran on this CPU (nullopt: not known).
    SpinKind spin_kind(std::uint32_t slot_id, std::optional<bool> writer_here, Clock::time_point now) noexcept;
    // A hand-over that began at `began` and ended at `now` lasted
    // STRANGER_TURN: waits sleep at once for the next backoff.
    void met_stranger(std::uint32_t slot_id, Clock::time_point began, Clock::time_point now) noexcept;

private:
    // 0 reads as MIN_SPIN.
    std::array<std::atomic<std::int64_t>, SLOT_COUNT> spin_bounds_{};
    std::array<std::atomic<unsigned>, SLOT_COUNT> shared_cpu_waits_{};
    // Clock ticks since the clock's epoch; 0: no stranger met.
    std::array<std::atomic<std::int64_t>, SLOT_COUNT> stranger_until_{};
    std::array<std::atomic<std::int64_t>, SLOT_COUNT> stranger_backoff_{};
};

// The tuning of this process, used by the protocol.
SlotTuning& slot_tuning() noexcept;

// Spins as `kind` says until `arrived()` holds (true) or `deadline` passes
// (false). `started` is when the spin began.
template <typename Hooks, std::predicate Arrived>
bool spin(Hooks& hooks, SlotTuning& tuning, std::uint32_t slot_id, Arrived&& arrived, Clock::time_point started,
          Clock::time_point deadline, SpinKind kind) noexcept {
    if (kind == SpinKind::None || kind == SpinKind::Spread) {
        return false;
    }
    if (kind == SpinKind::Yield) {
        for (Clock::time_point before = started;;) {
            hooks.yield();
            const bool came = arrived();
            const Clock::time_point now = hooks.now();
            if (now - before >= STRANGER_TURN) {
                // Even when the write came: another process may have run first.
                tuning.met_stranger(slot_id, before, now);
                return came;
            }
            if (came) {
                return true;
            }
            if (now >= deadline) {
                return false;
            }
            before = now;
        }
    }
    for (;;) {
        for (unsigned i = 0; i < POLLS_PER_CLOCK_READ; ++i) {
            if (arrived()) {
                return true;
            }
            hooks.relax();
        }
        const Clock::time_point now = hooks.now();
        if (now >= deadline) {
            return false;
        }
        if (now - started >= YIELD_AFTER) {
            hooks.yield();
        }
    }
}

// One wait on one slot, from its first spin to its end: times it, spins
// before each sleep, and teaches the slot's bound what the wait took.
template <typename Hooks = SystemHooks>
class SlotWait {
public:
    SlotWait(SlotTuning& tuning, std::uint32_t slot_id, Hooks hooks = {}) noexcept
        : tuning_(tuning), slot_id_(slot_id), hooks_(hooks) {}

    // Spins until `arrived()` (true) or the slot's spin bound has passed
    // (false: the caller sleeps). `writer_here` as for SlotTuning::spin_kind.
    // Once the wait has slept it sleeps again without spinning: what woke it
    // without its write was the sleep's bound or a write to the slot of that
    // number in another slate, after which its own write is no nearer than
    // before, and an idle waiter that spun on each of those would pay the
    // spin ten times a second.
    template <std::predicate Arrived>
    bool spin(std::optional<bool> writer_here, Arrived&& arrived) noexcept {
        if (slept_) {
            return false;
        }
        const Clock::time_point now = hooks_.now();
        if (!spun_) {
            spun_ = true;
            started_ = now;
        }
        SpinKind kind = tuning_.spin_kind(slot_id_, writer_here, now);
        if (kind == SpinKind::Spread) {
            kind = hooks_.may_move() ? SpinKind::None : SpinKind::Yield;
        }
        return wait_policy::spin(hooks_, tuning_, slot_id_, arrived, now, now + tuning_.spin_bound(slot_id_), kind);
    }

    // The caller slept on the slot's event.
    void slept() noexcept { slept_ = true; }

    // The wait is over: a wait that had to spin adapts the slot's bound.
    void finished() noexcept {
        if (spun_) {
            tuning_.adapt(slot_id_, hooks_.now() - started_);
        }
    }

    Hooks& hooks() noexcept { return hooks_; }

private:
    SlotTuning& tuning_;
    std::uint32_t slot_id_;
    Hooks hooks_;
    bool spun_ = false;
    bool slept_ = false;
    Clock::time_point started_{};
};

// What a waiter makes of its looks at one busy slot over one wait: spin
// while the wait is young, then ask about the holder and nap between looks.
// The clock is the caller's (read only while the slot is busy), so that a
// test can feed made-up times.
class BusyWatch {
public:
    enum class Action {
        Spin,  // look again at once
        Ask,   // ask whether the holder lives, then nap() unless it was dead
    };
    using TimePoint = Clock::time_point;

    Action look(TimePoint now) noexcept {
        if (!watching_) {
            watching_ = true;
            since_ = now;
        }
        return now - since_ < MARK_SPIN ? Action::Spin : Action::Ask;
    }

    // The next nap: MARK_SLEEP, doubling up to MARK_SLEEP_MAX.
    std::chrono::nanoseconds nap() noexcept {
        const std::chrono::nanoseconds next = nap_;
        nap_ = std::min(nap_ * 2, MARK_SLEEP_MAX);
        return next;
    }

    // A holder that cannot be asked showed `seen` (its owner word and bit):
    // true once one value has stood for UNREGISTERED_PATIENCE. The time
    // counts from the first look of a run that all found that value.
    bool unknown_too_long(std::uint64_t seen, TimePoint now) noexcept {
        if (!unknown_ || seen != unknown_seen_) {
            unknown_ = true;
            unknown_seen_ = seen;
            unknown_since_ = now;
            return false;
        }
        return now - unknown_since_ >= UNREGISTERED_PATIENCE;
    }

    // The slot was found free, or its dead writer was just recovered.
    void reset() noexcept { *this = BusyWatch{}; }

private:
    bool watching_ = false;
    TimePoint since_{};
    std::chrono::nanoseconds nap_ = MARK_SLEEP;
    bool unknown_ = false;
    std::uint64_t unknown_seen_ = 0;
    TimePoint unknown_since_{};
};

// The nap of a waiter on a busy slot.
void nap(std::chrono::nanoseconds length) noexcept;

// A waiter whose slot has no event to sleep on (it could not be opened: no
// descriptor to spare, no permission, the name held by something else) polls
// the counter and opens the event again between sleeps. Each sleep is twice
// the one before, from NO_EVENT_FIRST_SLEEP up to NO_EVENT_MAX_SLEEP: such a
// waiter costs a few percent of a CPU at most and still sees a write within
// NO_EVENT_MAX_SLEEP.
inline constexpr std::chrono::nanoseconds NO_EVENT_FIRST_SLEEP = std::chrono::microseconds(50);
inline constexpr std::chrono::nanoseconds NO_EVENT_MAX_SLEEP = std::chrono::milliseconds(5);

class NoEventBackoff {
public:
    // The next sleep's length.
    std::chrono::nanoseconds next() noexcept {
        const std::chrono::nanoseconds now = sleep_;
        sleep_ = std::min(sleep_ * 2, NO_EVENT_MAX_SLEEP);
        return now;
    }

private:
    std::chrono::nanoseconds sleep_ = NO_EVENT_FIRST_SLEEP;
};

// Sleeps the backoff's next length.
void sleep_without_event(NoEventBackoff& backoff) noexcept;

}  // namespace qel::wait_policy
