// Waiter bookkeeping kept beside each slot event on Windows.
//
// The slot events are plain auto-reset events that other programs signal and
// wait on directly: one signal releases one thread. So that one signal still
// releases every waiter of this module, the waiters keep one shared 64-bit word
// per event (in a small named mapping of their own) and pass each signal on:
//
//   bits  0..19  epoch: advanced once per wave of wake-ups
//   bits 20..41  sleepers: waiters of this module between prepare and return
//   bits 42..63  owed: sleepers that registered before the latest advance of
//                the epoch and have not been released since
//
// A wave starts when a writer of this module finds sleepers, or when a waiter
// consumes a signal that no wave explains (a write by another program, or a
// left-over signal) while no wave is running: the epoch advances and every
// sleeper is owed a release. Each owed waiter that is released, or gives up
// after its bounded sleep, signals again while others are still owed, so the
// wave ends after one signal per owed waiter.
//
// The counts cannot be trusted forever: a process killed while it sleeps stays
// counted until every holder of the mapping has gone. A signal that nobody owed
// consumes while a wave runs is therefore absorbed (counted as one release, not
// passed on), which ends a wave that waits for a dead sleeper; a live waiter
// that lost its signal that way wakes at the end of its bounded sleep.
#pragma once

#include <cstdint>

namespace qel::wake_state {

inline constexpr unsigned EPOCH_BITS = 20;
inline constexpr unsigned COUNT_BITS = 22;
inline constexpr std::uint64_t EPOCH_MASK = (std::uint64_t{1} << EPOCH_BITS) - 1;
inline constexpr std::uint64_t COUNT_MASK = (std::uint64_t{1} << COUNT_BITS) - 1;
inline constexpr unsigned SLEEPERS_SHIFT = EPOCH_BITS;
inline constexpr unsigned OWED_SHIFT = EPOCH_BITS + COUNT_BITS;
static_assert(OWED_SHIFT + COUNT_BITS == 64);

struct Fields {
    std::uint32_t epoch;
    std::uint32_t sleepers;
    std::uint32_t owed;
};

constexpr Fields unpack(std::uint64_t word) noexcept {
    return Fields{static_cast<std::uint32_t>(word & EPOCH_MASK),
                  static_cast<std::uint32_t>((word >> SLEEPERS_SHIFT) & COUNT_MASK),
                  static_cast<std::uint32_t>((word >> OWED_SHIFT) & COUNT_MASK)};
}

constexpr std::uint64_t pack(Fields fields) noexcept {
    return (fields.epoch & EPOCH_MASK) | ((fields.sleepers & COUNT_MASK) << SLEEPERS_SHIFT) |
           (static_cast<std::uint64_t>(fields.owed & COUNT_MASK) << OWED_SHIFT);
}

// The word after a change, and whether the thread that made it signals the
// event once more.
struct Step {
    std::uint64_t word;
    bool signal;
};

constexpr std::uint32_t next_epoch(std::uint32_t epoch) noexcept {
    return static_cast<std::uint32_t>((epoch + 1) & EPOCH_MASK);
}

constexpr std::uint32_t one_less(std::uint32_t count) noexcept {
    return count == 0 ? 0 : count - 1;
}

// One waiter leaves; it was owed a release when its key is an older epoch.
constexpr Fields leave(Fields fields, std::uint32_t key) noexcept {
    fields.sleepers = one_less(fields.sleepers);
    if (key != fields.epoch) {
        fields.owed = one_less(fields.owed);
    }
    return fields;
}

// A waiter registers; its key is the current epoch.
constexpr std::uint64_t registered(std::uint64_t word) noexcept {
    Fields fields = unpack(word);
    if (fields.sleepers < COUNT_MASK) {
        ++fields.sleepers;
    }
    return pack(fields);
}

// A registered waiter found its condition met before it slept.
constexpr std::uint64_t cancelled(std::uint64_t word, std::uint32_t key) noexcept {
    return pack(leave(unpack(word), key));
}

// A writer of this module: with sleepers, a new wave owes each of them.
constexpr std::uint64_t notified(std::uint64_t word) noexcept {
    Fields fields = unpack(word);
    if (fields.sleepers == 0) {
        return word;
    }
    fields.epoch = next_epoch(fields.epoch);
    fields.owed = fields.sleepers;
    return pack(fields);
}

// A waiter consumed a signal.
constexpr Step released(std::uint64_t word, std::uint32_t key) noexcept {
    const Fields before = unpack(word);
    if (key != before.epoch) {  // owed: part of a running wave
        const Fields after = leave(before, key);
        return Step{pack(after), after.owed > 0};
    }
    Fields after = leave(before, key);
    if (before.owed > 0) {  // nobody owed it to this waiter: absorb it
        after.owed = one_less(after.owed);
        return Step{pack(after), false};
    }
    // A signal no wave explains: every other sleeper may be concerned.
    after.epoch = next_epoch(after.epoch);
    after.owed = after.sleepers;
    return Step{pack(after), after.owed > 0};
}

// A waiter's bounded sleep ended without a signal. If it was owed one, the
// signal went elsewhere; the others owed are passed a new one.
constexpr Step timed_out(std::uint64_t word, std::uint32_t key) noexcept {
    const Fields after = leave(unpack(word), key);
    return Step{pack(after), key != unpack(word).epoch && after.owed > 0};
}

}  // namespace qel::wake_state
