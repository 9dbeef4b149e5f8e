#include "slate/wait_policy.hpp"

#include <algorithm>
#include <thread>

#include "slate/platform.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace qel::wait_policy {

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void SystemHooks::yield() noexcept {
    std::this_thread::yield();
}

bool SystemHooks::may_move() noexcept {
    return platform::may_run_elsewhere();
}

void nap(std::chrono::nanoseconds length) noexcept {
    std::this_thread::sleep_for(length);
}

void sleep_without_event(NoEventBackoff& backoff) noexcept {
    std::this_thread::sleep_for(backoff.next());
}

std::chrono::nanoseconds SlotTuning::spin_bound(std::uint32_t slot_id) const noexcept {
    const std::chrono::nanoseconds bound(spin_bounds_[slot_id].load(std::memory_order_relaxed));
    return std::clamp(bound, MIN_SPIN, MAX_SPIN);
}

void SlotTuning::adapt(std::uint32_t slot_id, std::chrono::nanoseconds waited) noexcept {
    const std::chrono::nanoseconds next =
        waited <= QUICK_PARTNER ? MAX_SPIN : std::max(MIN_SPIN, spin_bound(slot_id) / 2);
    spin_bounds_[slot_id].store(next.count(), std::memory_order_relaxed);
}

SpinKind SlotTuning::spin_kind(std::uint32_t slot_id, std::optional<bool> writer_here,
                               Clock::time_point now) noexcept {
    if (!writer_here.value_or(false)) {
        shared_cpu_waits_[slot_id].store(0, std::memory_order_relaxed);
        if (stranger_until_[slot_id].load(std::memory_order_relaxed) != 0) {
            stranger_until_[slot_id].store(0, std::memory_order_relaxed);
            stranger_backoff_[slot_id].store(0, std::memory_order_relaxed);
        }
        return SpinKind::Poll;
    }
    if (now.time_since_epoch().count() < stranger_until_[slot_id].load(std::memory_order_relaxed)) {
        return SpinKind::None;
    }
    return shared_cpu_waits_[slot_id].fetch_add(1, std::memory_order_relaxed) % SPREAD_EVERY == SPREAD_EVERY - 1
               ? SpinKind::Spread
               : SpinKind::Yield;
}

void SlotTuning::met_stranger(std::uint32_t slot_id, Clock::time_point began, Clock::time_point now) noexcept {
    const Clock::duration before(stranger_backoff_[slot_id].load(std::memory_order_relaxed));
    const Clock::time_point ended{Clock::duration(stranger_until_[slot_id].load(std::memory_order_relaxed))};
    const bool again = before != Clock::duration::zero() && began - ended <= before;
    const Clock::duration first = std::chrono::duration_cast<Clock::duration>(STRANGER_FIRST_BACKOFF);
    const Clock::duration lost = now - began;
    const Clock::duration backoff =
        !again ? first
               : std::min<Clock::duration>(std::max(before * 2, lost >= STRANGER_SLICE ? lost * STRANGER_COST_RATIO
                                                                                       : first),
                                           STRANGER_MAX_BACKOFF);
    stranger_backoff_[slot_id].store(backoff.count(), std::memory_order_relaxed);
    stranger_until_[slot_id].store((now + backoff).time_since_epoch().count(), std::memory_order_relaxed);
}

namespace {
constinit SlotTuning process_tuning;
}  // namespace

SlotTuning& slot_tuning() noexcept {
    return process_tuning;
}

}  // namespace qel::wait_policy
