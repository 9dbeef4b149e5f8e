// Waits that end before their slot moves: a cancel from another thread, a
// deadline, and a wait on several slots, with futex_waitv and, in a child
// whose kernel answers it with ENOSYS (a seccomp filter), without it.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "slate/event_table.hpp"
#include "slate/slot_protocol.hpp"
#include "test_support.hpp"

using namespace qel;
using namespace std::chrono_literals;
using test::check;
using Clock = std::chrono::steady_clock;

namespace {

// Far above what a wait that ends should take, far below a hang.
constexpr auto PROMPT = 2s;

QelPacket record_of(std::uint32_t nonce) {
    QelPacket record{};
    record.anchor_id = nonce;
    record.signature = ~nonce;
    return record;
}

SlateRegion& fresh_slate(std::vector<std::string>& created) {
    created.push_back(test::unique_name("ends"));
    const auto region = open_slate(created.back());
    check(region.has_value(), "open slate");
    return **region;
}

// Runs `wait` in a thread while `act` runs here after a pause; the outcome
// and how long the wait took after the act.
template <typename Wait, typename Act>
std::pair<WaitOutcome, Clock::duration> race(Wait&& wait, Act&& act) {
    WaitOutcome outcome{};
    Clock::time_point ended{};
    std::jthread waiter([&] {
        outcome = wait();
        ended = Clock::now();
    });
    std::this_thread::sleep_for(50ms);
    const Clock::time_point acted = Clock::now();
    act();
    waiter.join();
    return {outcome, ended - acted};
}

void test_cancel_and_deadline(SlateRegion& region) {
    const std::array<SlotWatch, 3> watches{{{11, 0}, {12, 0}, {13, 0}}};
    for (const bool many : {false, true}) {
        WaitCancel cancel;
        const WaitStop stop{&cancel};
        const auto [outcome, took] = race(
            [&] { return many ? await_any(region, watches.data(), watches.size(), 0, stop) : await_until(region, watches[0], stop); },
            [&] { cancel_wait(cancel); });
        check(outcome.end == WaitEnd::Cancelled, "a cancel from another thread ends the wait");
        check(took < PROMPT, "at once");
        const WaitStop again{&cancel};
        check(await_until(region, watches[0], again).end == WaitEnd::Cancelled, "and the next wait given it");
    }
    const WaitStop soon{nullptr, Clock::now() + 30ms};
    const Clock::time_point started = Clock::now();
    check(await_any(region, watches.data(), watches.size(), 0, soon).end == WaitEnd::TimedOut, "a deadline ends it");
    check(Clock::now() - started >= 30ms && Clock::now() - started < PROMPT, "at the deadline");
    check(read_now(region, 11, soon).end == WaitEnd::Arrived, "a read without a store in progress never waits");
}

// A write to any watched slot ends the wait with that slot's record; of
// several moved, the first from `first` on wins.
bool wait_any_works(SlateRegion& region) {
    const std::array<SlotWatch, 3> watches{{{21, 0}, {22, 0}, {23, 0}}};
    const auto [outcome, took] = race([&] { return await_any(region, watches.data(), watches.size(), 0, WaitStop{}); },
                                      [&] { publish(region, 22, record_of(22)); });
    if (outcome.end != WaitEnd::Arrived || outcome.slot_id != 22 || outcome.snapshot.version != 1 ||
        outcome.snapshot.record.anchor_id != 22 || took >= PROMPT) {
        return false;
    }
    publish(region, 21, record_of(21));
    publish(region, 23, record_of(23));
    const std::array<SlotWatch, 3> seen{{{21, 0}, {22, 1}, {23, 0}}};
    return await_any(region, seen.data(), seen.size(), 1, WaitStop{}).slot_id == 23 &&
           await_any(region, seen.data(), seen.size(), 0, WaitStop{}).slot_id == 21;
}

// The kernel of this child answers futex_waitv with ENOSYS, as one before
// Linux 5.16 does.
void refuse_futex_waitv() {
    std::array<sock_filter, 4> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 449, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0,
          "seccomp filter");
    check(::syscall(449, nullptr, 0, 0, nullptr, 0) < 0 && errno == ENOSYS, "futex_waitv refused");
}

}  // namespace

int main() {
    test::arm_watchdog(100);
    std::vector<std::string> created;
    SlateRegion& region = fresh_slate(created);
    test_cancel_and_deadline(region);
    check(wait_any_works(region), "wait on several slots");
    test::Child older_kernel([&] {
        refuse_futex_waitv();
        std::vector<std::string> own;
        const bool works = wait_any_works(fresh_slate(own));
        test::remove_object(own.back());
        return works ? 0 : 1;
    });
    check(older_kernel.succeeded(), "wait on several slots without futex_waitv");
    for (const std::string& name : created) {
        test::remove_object(name);
    }
    return 0;
}
