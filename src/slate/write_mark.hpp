// The in-progress marks that writers of this module raise around a record's
// stores, in the region's padding words (slot i uses word i % WRITE_MARK_WORDS,
// so about nine slots share one word).
//
//   bits  0..11  writers in progress on the word (begin +1, end -1)
//   bits 12..23  of those, writers presumed dead (set by readers, see below)
//   bits 24..31  generation, bumped by every end
//
// A reader's copy is torn-free when the word showed no live writer before the
// copy and holds the very same value after it. A writer killed between begin
// and end never lowers its count; a reader that sees the word unchanged with a
// writer in progress for DEAD_WRITER_PATIENCE records that writer as presumed
// dead, in the word itself, so the cost of the wait is paid once per death.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>

#include "slate/region.hpp"

namespace qel::write_mark {

inline constexpr std::uint32_t IN_PROGRESS_ONE = 1u;
inline constexpr std::uint32_t PRESUMED_DEAD_SHIFT = 12;
inline constexpr std::uint32_t FIELD_MASK = 0xFFFu;
inline constexpr std::uint32_t GENERATION_ONE = 1u << 24;
// One end: one writer fewer in progress, one generation more.
inline constexpr std::uint32_t END = GENERATION_ONE - IN_PROGRESS_ONE;

// Longer than a writer can plausibly stay preempted between its begin and its
// end, because a live writer presumed dead could tear the copies made after.
inline constexpr std::chrono::milliseconds DEAD_WRITER_PATIENCE{50};
// How long a reader spins on a raised mark before it starts sleeping between
// looks (a live writer ends within nanoseconds unless preempted).
inline constexpr std::chrono::nanoseconds MARK_SPIN = std::chrono::microseconds(20);

constexpr std::uint32_t in_progress(std::uint32_t mark) noexcept {
    return mark & FIELD_MASK;
}

constexpr std::uint32_t presumed_dead(std::uint32_t mark) noexcept {
    return (mark >> PRESUMED_DEAD_SHIFT) & FIELD_MASK;
}

constexpr std::uint32_t with_presumed_dead(std::uint32_t mark, std::uint32_t dead) noexcept {
    return (mark & ~(FIELD_MASK << PRESUMED_DEAD_SHIFT)) | ((dead & FIELD_MASK) << PRESUMED_DEAD_SHIFT);
}

constexpr bool live_writer(std::uint32_t mark) noexcept {
    return in_progress(mark) > presumed_dead(mark);
}

// What a reader, or a writer about to begin, makes of its looks at the word
// over one wait: whether it may go on, and if not, how it waits for the next
// look. A raised value is timed from the first of a run of looks that all
// found it. While the word moves the waiter spins (writers come and go, so a
// gap comes soon); once one value has stood for MARK_SPIN it sleeps between
// looks, and once it has stood for the patience its writers are presumed dead.
// The caller passes the clock, read only when a writer is live: a look at a
// settled word costs no clock read, and a test can feed made-up times.
class Watch {
public:
    enum class Action {
        Proceed,      // no live writer
        Withdraw,     // no live writer, but fewer in progress than presumed dead
        Spin,         // live writer: look again at once
        Sleep,        // live writer: look again after a pause
        PresumeDead,  // live writer that stood for the patience
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    template <std::invocable Now>
    Action look(std::uint32_t seen, Now now) noexcept {
        if (!live_writer(seen)) {
            // The generation repeats after 256 ends, so a value raised after
            // this may equal the one watched before and yet be another
            // writer's: it is timed from its own first look, not the old one.
            watching_ = false;
            return in_progress(seen) < presumed_dead(seen) ? Action::Withdraw : Action::Proceed;
        }
        const TimePoint at = now();
        if (!watching_ || seen != watched_) {
            watching_ = true;
            watched_ = seen;
            since_ = at;
        } else if (at - since_ >= DEAD_WRITER_PATIENCE) {
            // Should the presumption not take (the word moved and came back),
            // the value is not presumed dead again before another patience.
            since_ = at;
            return Action::PresumeDead;
        }
        return at - since_ < MARK_SPIN ? Action::Spin : Action::Sleep;
    }

private:
    bool watching_ = false;
    std::uint32_t watched_ = 0;
    TimePoint since_{};
};

inline std::atomic_ref<std::uint32_t> word_of(SlateRegion& region, std::uint32_t slot_id) noexcept {
    return std::atomic_ref<std::uint32_t>(region.write_marks[slot_id % WRITE_MARK_WORDS]);
}

}  // namespace qel::write_mark
