// The pure functions of the Windows waiter bookkeeping (windows_wake_state.hpp),
// case by case, on any platform: how each step of a waiter or writer changes
// the shared word and whether it passes the signal on.
#include <cstdint>
#include <string>

#include "slate/windows/windows_wake_state.hpp"
#include "test_support.hpp"

using namespace qel;
using namespace qel::wake_state;
using test::check;

namespace {

enum class Op { Registered, Cancelled, Notified, Released, TimedOut };

struct Case {
    const char* what;
    Op op;
    Fields before;
    std::uint32_t key;  // the waiter's epoch, for the waiters' steps
    Fields after;
    bool signal;
};

Step apply(Op op, std::uint64_t word, std::uint32_t key) {
    switch (op) {
    case Op::Registered:
        return Step{registered(word), false};
    case Op::Cancelled:
        return Step{cancelled(word, key), false};
    case Op::Notified:
        return Step{notified(word), false};
    case Op::Released:
        return released(word, key);
    case Op::TimedOut:
        return timed_out(word, key);
    }
    return Step{word, false};
}

bool same(Fields a, Fields b) {
    return a.epoch == b.epoch && a.sleepers == b.sleepers && a.owed == b.owed;
}

std::string text(Fields f) {
    return "{epoch " + std::to_string(f.epoch) + ", sleepers " + std::to_string(f.sleepers) + ", owed " +
           std::to_string(f.owed) + "}";
}

constexpr std::uint32_t TOP = static_cast<std::uint32_t>(COUNT_MASK);
constexpr std::uint32_t LAST_EPOCH = static_cast<std::uint32_t>(EPOCH_MASK);

constexpr Case CASES[] = {
    // A waiter registers under the current epoch.
    {"register", Op::Registered, {5, 0, 0}, 0, {5, 1, 0}, false},
    {"register during a wave", Op::Registered, {5, 2, 1}, 0, {5, 3, 1}, false},
    {"register at the count's top", Op::Registered, {5, TOP, 0}, 0, {5, TOP, 0}, false},
    // It found its condition met before sleeping.
    {"cancel, current epoch", Op::Cancelled, {5, 2, 0}, 5, {5, 1, 0}, false},
    {"cancel, owed by a wave", Op::Cancelled, {6, 2, 2}, 5, {6, 1, 1}, false},
    {"cancel with counts already 0", Op::Cancelled, {6, 0, 0}, 5, {6, 0, 0}, false},
    // A writer of this module.
    {"notify, nobody asleep", Op::Notified, {5, 0, 0}, 0, {5, 0, 0}, false},
    {"notify starts a wave", Op::Notified, {5, 3, 0}, 0, {6, 3, 3}, false},
    {"notify during a wave restarts it", Op::Notified, {5, 3, 1}, 0, {6, 3, 3}, false},
    {"notify wraps the epoch", Op::Notified, {LAST_EPOCH, 1, 0}, 0, {0, 1, 1}, false},
    // A waiter consumed a signal.
    {"owed release passes it on", Op::Released, {6, 3, 3}, 5, {6, 2, 2}, true},
    {"last owed release ends the wave", Op::Released, {6, 1, 1}, 5, {6, 0, 0}, false},
    {"release nobody owed during a wave is absorbed", Op::Released, {6, 3, 2}, 6, {6, 2, 1}, false},
    {"unexplained signal starts a wave", Op::Released, {5, 3, 0}, 5, {6, 2, 2}, true},
    {"unexplained signal, alone", Op::Released, {5, 1, 0}, 5, {6, 0, 0}, false},
    // A waiter's bounded sleep ended without a signal.
    {"timeout while owed passes a new signal", Op::TimedOut, {6, 3, 3}, 5, {6, 2, 2}, true},
    {"timeout of the last owed", Op::TimedOut, {6, 1, 1}, 5, {6, 0, 0}, false},
    {"timeout not owed", Op::TimedOut, {6, 3, 2}, 6, {6, 2, 2}, false},
};

void test_steps() {
    for (const Case& c : CASES) {
        const Step step = apply(c.op, pack(c.before), c.key);
        const Fields after = unpack(step.word);
        check(same(after, c.after), std::string(c.what) + ": " + text(after) + ", expected " + text(c.after));
        check(step.signal == c.signal, std::string(c.what) + ": signal");
    }
}

void test_packing() {
    for (const Fields f : {Fields{0, 0, 0}, Fields{LAST_EPOCH, TOP, TOP}, Fields{12345, 7, 3}, Fields{1, TOP, 0}}) {
        check(same(unpack(pack(f)), f), "pack and unpack: " + text(f));
    }
    check(unpack(pack(Fields{LAST_EPOCH + 1, 0, 0})).epoch == 0, "the epoch keeps its low bits only");
    check(next_epoch(LAST_EPOCH) == 0 && next_epoch(0) == 1, "the epoch wraps");
}

// A wave released by one signal: three sleepers, each released one after the
// other by the signal the previous one passed on, and then nothing more.
void test_one_signal_releases_every_sleeper() {
    std::uint64_t word = pack(Fields{9, 0, 0});
    const std::uint32_t key = unpack(word).epoch;
    for (int i = 0; i < 3; ++i) {
        word = registered(word);
    }
    word = notified(word);
    int signals = 1;  // the writer's own
    int released_count = 0;
    while (signals > 0) {
        --signals;
        const Step step = released(word, key);
        word = step.word;
        ++released_count;
        signals += step.signal ? 1 : 0;
    }
    check(released_count == 3 && same(unpack(word), Fields{10, 0, 0}), "one signal, three releases, counts back to 0");
}

}  // namespace

int main() {
    test::arm_watchdog(10);
    test_steps();
    test_packing();
    test_one_signal_releases_every_sleeper();
    return 0;
}
