// The wait policy driven by a made-up clock: the spin bounds a slot learns,
// how a spin is spent, and the waits on a raised write mark. Every case is a
// table of what the clock, the yield and the pause did and what the policy
// made of it; nothing here sleeps or depends on the machine's speed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "slate/wait_policy.hpp"
#include "test_support.hpp"

using namespace qel;
using namespace std::chrono_literals;
using test::check;
using wait_policy::Clock;
using wait_policy::SpinKind;

namespace {

// A clock that moves only when the policy relaxes, yields or reads it, by the
// amounts a case sets; counts what the policy did.
struct FakeTime {
    Clock::time_point now{};
    std::chrono::nanoseconds per_relax = 10ns;
    std::chrono::nanoseconds per_yield = 1us;
    unsigned relaxes = 0;
    unsigned yields = 0;
    unsigned clock_reads = 0;
    bool may_move = true;
};

struct FakeHooks {
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    Clock::time_point now() const noexcept {
        ++time->clock_reads;
        return time->now;
    }
    void yield() const noexcept {
        ++time->yields;
        time->now += time->per_yield;
    }
    void relax() const noexcept {
        ++time->relaxes;
        time->now += time->per_relax;
    }
    bool may_move() const noexcept { return time->may_move; }
};

// A write that comes when the made-up clock reaches `at` (never: nullopt).
auto arrives_at(const FakeHooks& hooks, std::optional<Clock::time_point> at) {
    return [time = hooks.time, at] { return at && time->now >= *at; };
}

// The bound starts at MIN_SPIN, jumps to MAX_SPIN after a quick wait and
// halves after each slow one, never below MIN_SPIN; slots learn apart.
void test_spin_bounds() {
    using wait_policy::MAX_SPIN;
    using wait_policy::MIN_SPIN;
    using wait_policy::QUICK_PARTNER;
    struct Case {
        std::chrono::nanoseconds waited;
        std::chrono::nanoseconds bound_after;
    };
    const Case cases[] = {
        {QUICK_PARTNER, MAX_SPIN},          {QUICK_PARTNER + 1ns, MAX_SPIN / 2}, {10ms, MAX_SPIN / 4},
        {10ms, MAX_SPIN / 8},               {10ms, MAX_SPIN / 16},                {10ms, MIN_SPIN},
        {10ms, MIN_SPIN},                   {0ns, MAX_SPIN},
    };
    auto tuning = std::make_unique<wait_policy::SlotTuning>();
    check(tuning->spin_bound(3) == MIN_SPIN, "a slot nobody waited on spins MIN_SPIN");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        tuning->adapt(3, cases[i].waited);
        check(tuning->spin_bound(3) == cases[i].bound_after, "spin bound after wait " + std::to_string(i));
    }
    check(tuning->spin_bound(4) == MIN_SPIN, "another slot keeps its own bound");
}

// The kind of each spin, given where the slot's last writer ran and when the
// last hand-over met another process.
void test_spin_kinds() {
    using wait_policy::SPREAD_EVERY;
    using wait_policy::STRANGER_FIRST_BACKOFF;
    using wait_policy::STRANGER_MAX_BACKOFF;
    auto tuning = std::make_unique<wait_policy::SlotTuning>();
    Clock::time_point now{1s};
    check(tuning->spin_kind(1, std::nullopt, now) == SpinKind::Poll, "no hint: poll");
    check(tuning->spin_kind(1, false, now) == SpinKind::Poll, "writer elsewhere: poll");
    for (unsigned round = 0; round < 2; ++round) {
        for (unsigned i = 0; i + 1 < SPREAD_EVERY; ++i) {
            check(tuning->spin_kind(1, true, now) == SpinKind::Yield, "writer here: hand the CPU over");
        }
        check(tuning->spin_kind(1, true, now) == SpinKind::Spread, "one wait in SPREAD_EVERY sleeps at once");
    }
    // Hand-overs that met another process, one after the other: when each
    // began after the last backoff's end, how long it lasted, and the backoff
    // it leaves. The first; when it began within one backoff of the last
    // one's end, twice the last, or 16 times what it lost when that was a
    // slice; at most the most.
    struct Met {
        std::chrono::nanoseconds began_after;
        std::chrono::nanoseconds lasted;
        std::chrono::nanoseconds backoff;
    };
    const Met mets[] = {
        {0ns, 60us, STRANGER_FIRST_BACKOFF},
        {0ns, 60us, 2 * STRANGER_FIRST_BACKOFF},
        {0ns, 900us, 4 * STRANGER_FIRST_BACKOFF},
        {0ns, 4ms, 4ms * wait_policy::STRANGER_COST_RATIO},
        {0ns, 60us, STRANGER_MAX_BACKOFF},
        {0ns, 60us, STRANGER_MAX_BACKOFF},
        {STRANGER_MAX_BACKOFF + 1ns, 4ms, STRANGER_FIRST_BACKOFF},
        {0ns, 20ms, STRANGER_MAX_BACKOFF},
    };
    for (std::size_t i = 0; i < std::size(mets); ++i) {
        const Clock::time_point began = now + mets[i].began_after;
        now = began + mets[i].lasted;
        tuning->met_stranger(1, began, now);
        const std::string which = " (" + std::to_string(i) + ")";
        check(tuning->spin_kind(1, true, now + mets[i].backoff - 1ns) == SpinKind::None,
              "within the backoff: sleep at once" + which);
        now += mets[i].backoff;
        check(tuning->spin_kind(1, true, now) == SpinKind::Yield, "after it: hand over again" + which);
    }
    tuning->met_stranger(1, now, now);
    check(tuning->spin_kind(1, false, now) == SpinKind::Poll && tuning->spin_kind(1, true, now) == SpinKind::Yield,
          "the writer seen elsewhere forgets the stranger");
    check(tuning->spin_kind(2, true, now) == SpinKind::Yield, "another slot keeps its own");
}

// One spin, fed a made-up clock: how it ends and what it did on the way.
void test_spin() {
    struct Case {
        const char* what;
        SpinKind kind;
        std::chrono::nanoseconds per_yield;
        std::optional<std::chrono::nanoseconds> write_after;  // from the start
        std::chrono::nanoseconds bound;
        bool arrived;
        bool yielded;
        bool met_stranger;
    };
    const Case cases[] = {
        {"a poll sees a write that comes within the bound", SpinKind::Poll, 1us, 1us, 100us, true, false, false},
        {"a poll gives up at the bound", SpinKind::Poll, 1us, std::nullopt, 100us, false, true, false},
        {"a short poll ends before it would yield", SpinKind::Poll, 1us, std::nullopt, 1us, false, false, false},
        {"a hand-over sees the write", SpinKind::Yield, 1us, 10us, 100us, true, true, false},
        {"a hand-over gives up at the bound", SpinKind::Yield, 1us, std::nullopt, 100us, false, true, false},
        {"a hand-over another process used up", SpinKind::Yield, 60us, std::nullopt, 1000us, false, true, true},
        {"a hand-over that came back late with the write", SpinKind::Yield, 60us, 10us, 1000us, true, true, true},
        {"no spin at all", SpinKind::None, 1us, 0us, 100us, false, false, false},
    };
    for (const Case& c : cases) {
        auto tuning = std::make_unique<wait_policy::SlotTuning>();
        FakeHooks hooks;
        hooks.time->per_yield = c.per_yield;
        const Clock::time_point start = hooks.time->now;
        const auto write_at = c.write_after ? std::optional(start + *c.write_after) : std::nullopt;
        const bool arrived =
            wait_policy::spin(hooks, *tuning, 2, arrives_at(hooks, write_at), start, start + c.bound, c.kind);
        const std::string what = c.what;
        check(arrived == c.arrived, what + ": outcome");
        check((hooks.time->yields > 0) == c.yielded, what + ": yields");
        check((tuning->spin_kind(2, true, hooks.time->now) == SpinKind::None) == c.met_stranger,
              what + ": stranger noted");
        if (!c.arrived && c.kind != SpinKind::None && !c.met_stranger) {
            check(hooks.time->now >= start + c.bound, what + ": spun the whole bound");
        }
        if (c.kind == SpinKind::Poll) {
            check(hooks.time->clock_reads <= hooks.time->relaxes / wait_policy::POLLS_PER_CLOCK_READ + 1,
                  what + ": the clock is read once per POLLS_PER_CLOCK_READ polls");
        }
        if (c.kind == SpinKind::None) {
            check(hooks.time->clock_reads + hooks.time->relaxes + hooks.time->yields == 0,
                  what + ": touches nothing");
        }
    }
}

// A wait of several spins teaches its slot what the whole wait took; a wait
// that never spun teaches nothing.
void test_slot_wait() {
    using wait_policy::MAX_SPIN;
    using wait_policy::MIN_SPIN;
    auto tuning = std::make_unique<wait_policy::SlotTuning>();
    {
        wait_policy::SlotWait<FakeHooks> quick(*tuning, 5);
        const auto time = quick.hooks().time;
        check(!quick.spin(false, arrives_at(quick.hooks(), std::nullopt)), "first spin runs out");
        time->now += 200us;  // the sleep
        check(quick.spin(false, arrives_at(quick.hooks(), time->now + 1us)), "second spin sees the write");
        quick.finished();
        check(tuning->spin_bound(5) == MAX_SPIN, "a wait within QUICK_PARTNER spins MAX_SPIN next");
    }
    {
        wait_policy::SlotWait<FakeHooks> slow(*tuning, 5);
        const auto time = slow.hooks().time;
        check(!slow.spin(false, arrives_at(slow.hooks(), std::nullopt)), "spin runs out");
        time->now += 5ms;
        slow.finished();
        check(tuning->spin_bound(5) == MAX_SPIN / 2, "a slow wait halves the bound");
    }
    {
        wait_policy::SlotWait<FakeHooks> none(*tuning, 6);
        none.finished();
        check(tuning->spin_bound(6) == MIN_SPIN && tuning->spin_bound(5) == MAX_SPIN / 2,
              "a wait that found its write at once changes no bound");
    }
    {
        wait_policy::SlotWait<FakeHooks> woken(*tuning, 8);
        woken.slept();
        const auto time = woken.hooks().time;
        check(!woken.spin(true, arrives_at(woken.hooks(), time->now)) && time->clock_reads + time->yields == 0,
              "a wait that slept sleeps again without spinning");
    }
    // The one wait in SPREAD_EVERY sleeps at once where the thread may run
    // on another CPU, and hands over where it may not.
    for (const bool may_move : {true, false}) {
        auto spread = std::make_unique<wait_policy::SlotTuning>();
        for (unsigned i = 0; i + 1 < wait_policy::SPREAD_EVERY; ++i) {
            spread->spin_kind(7, true, Clock::time_point{});
        }
        wait_policy::SlotWait<FakeHooks> wait(*spread, 7);
        const auto time = wait.hooks().time;
        time->may_move = may_move;
        const bool arrived = wait.spin(true, arrives_at(wait.hooks(), time->now + 1us));
        check(arrived != may_move && (time->yields > 0) != may_move,
              may_move ? "spread wait, other CPUs allowed: sleeps at once" : "spread wait, one CPU: hands over");
    }
}

// A waiter without an event sleeps twice as long each time, up to the bound.
void test_no_event_backoff() {
    using wait_policy::NO_EVENT_FIRST_SLEEP;
    using wait_policy::NO_EVENT_MAX_SLEEP;
    wait_policy::NoEventBackoff backoff;
    std::chrono::nanoseconds expected = NO_EVENT_FIRST_SLEEP;
    for (int i = 0; i < 20; ++i) {
        check(backoff.next() == expected, "sleep " + std::to_string(i) + " without an event");
        expected = std::min(expected * 2, NO_EVENT_MAX_SLEEP);
    }
    check(expected == NO_EVENT_MAX_SLEEP, "the sleeps reach their bound");
}

// The waits on a busy slot, fed made-up times: spin while young, then ask and
// nap, the naps doubling up to their cap; an unknown holder is presumed dead
// only once one value has stood for the patience over a run of looks.
void test_busy_watch() {
    using Action = wait_policy::BusyWatch::Action;
    using wait_policy::MARK_SLEEP;
    using wait_policy::MARK_SLEEP_MAX;
    using wait_policy::UNREGISTERED_PATIENCE;
    using namespace std::chrono;
    const auto at = [](nanoseconds t) { return wait_policy::BusyWatch::TimePoint{} + t; };

    wait_policy::BusyWatch watch;
    check(watch.look(at(0us)) == Action::Spin, "a young wait spins");
    check(watch.look(at(19us)) == Action::Spin, "until MARK_SPIN");
    check(watch.look(at(20us)) == Action::Ask, "then asks");
    nanoseconds expected = MARK_SLEEP;
    for (int i = 0; i < 12; ++i) {
        check(watch.nap() == expected, "naps double from MARK_SLEEP");
        expected = std::min(expected * 2, MARK_SLEEP_MAX);
    }
    check(watch.nap() == MARK_SLEEP_MAX, "up to MARK_SLEEP_MAX");
    watch.reset();
    check(watch.look(at(1s)) == Action::Spin && watch.nap() == MARK_SLEEP, "a reset starts afresh");

    struct Look {
        std::uint64_t seen;
        milliseconds at;
        bool over;
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;
    };
    const milliseconds patience = UNREGISTERED_PATIENCE;
    const Case cases[] = {
        {"one value standing", {{5, 0ms, false}, {5, patience - 1ms, false}, {5, patience, true}}},
        {"a value that moved is timed from its latest",
         {{5, 0ms, false}, {6, patience / 2, false}, {6, patience, false}, {6, patience + patience / 2, true}}},
    };
    for (const auto& [what, looks] : cases) {
        wait_policy::BusyWatch unknown;
        for (std::size_t i = 0; i < looks.size(); ++i) {
            check(unknown.unknown_too_long(looks[i].seen, at(looks[i].at)) == looks[i].over,
                  std::string(what) + ", look " + std::to_string(i));
        }
    }
}

}  // namespace

int main() {
    test::arm_watchdog(60);
    test_spin_bounds();
    test_spin_kinds();
    test_spin();
    test_slot_wait();
    test_busy_watch();
    test_no_event_backoff();
    return 0;
}
