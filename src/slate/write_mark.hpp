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
// writer in progress for the patience (wait_policy.hpp) records that writer
// as presumed dead, in the word itself, so the cost of the wait is paid once
// per death.
#pragma once

#include <atomic>
#include <cstdint>

#include "slate/region.hpp"

namespace qel::write_mark {

inline constexpr std::uint32_t IN_PROGRESS_ONE = 1u;
inline constexpr std::uint32_t PRESUMED_DEAD_SHIFT = 12;
inline constexpr std::uint32_t FIELD_MASK = 0xFFFu;
inline constexpr std::uint32_t GENERATION_ONE = 1u << 24;
// One end: one writer fewer in progress, one generation more.
inline constexpr std::uint32_t END = GENERATION_ONE - IN_PROGRESS_ONE;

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

inline std::atomic_ref<std::uint32_t> word_of(SlateRegion& region, std::uint32_t slot_id) noexcept {
    return std::atomic_ref<std::uint32_t>(region.write_marks[slot_id % WRITE_MARK_WORDS]);
}

}  // namespace qel::write_mark
