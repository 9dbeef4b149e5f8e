// The module's core and another program (raw_peer.exe: raw kernel32 calls,
// one SetEvent per write, infinite waits) on the same slates and events.
//
// Waits of the core sleep without a bound unless a case says otherwise, so a
// wake-up the module fails to pass on hangs and the watchdog fails the program.
#include <cstring>
#include <memory>
#include <vector>

#include "slate/event_table.hpp"
#include "slate/windows/platform_windows.hpp"
#include "core_support.hpp"
#include "slate/slot_protocol.hpp"

namespace {

using namespace qel;
using namespace qel::test;

Child peer(const std::string& arguments) {
    return Child(quoted(sibling_path("raw_peer.exe")) + " " + arguments);
}

std::unique_ptr<Waiter> core_waiter(const std::string& slate, std::uint32_t slot, std::uint32_t last_seen,
                                    std::uint8_t byte) {
    SlateRegion* region = must_open(slate);
    return std::make_unique<Waiter>([region, slot, last_seen, byte] {
        const SlotSnapshot got = await(*region, slot, last_seen);
        check(got.version > last_seen && all_bytes(got.record, byte), "core waiter: the peer's record");
    });
}

// The peer's single SetEvent per write releases every waiter of the core on
// that slate, threads and another process, while a waiter on another slate
// with the same slot number keeps sleeping.
void peer_write_releases_all_core_waiters() {
    platform::set_wait_bound(std::chrono::milliseconds::max());
    const std::uint32_t slot = 20;
    const std::string a = unique_name("pa"), other = unique_name("po");
    const WakeView wake_view(slot);
    check(slot_event(slot) != nullptr, "slot event");

    std::vector<std::unique_ptr<Waiter>> on_a;
    for (int i = 0; i < 4; ++i) {
        on_a.push_back(core_waiter(a, slot, 0, 0x5A));
    }
    auto on_other = core_waiter(other, slot, 0, 0x0B);
    Child core_child(quoted(sibling_path("test_wakeups.exe")) + " await " + a + " 20 0 1 90");
    check(eventually([&] { return wake_fields(wake_view).sleepers == 6; }), "six core waiters asleep");

    check(peer("write " + a + " 20 90").join() == 0, "peer write");
    for (auto& waiter : on_a) {
        check(eventually([&] { return waiter->done(); }), "every core waiter of the slate returns");
    }
    check(core_child.join() == 0, "the core's waiting process returns");
    check(eventually([&] { return wake_fields(wake_view).sleepers == 1; }), "the other slate's waiter sleeps again");
    pause_ms(200);
    check(!on_other->done(), "and keeps sleeping");

    check(peer("write " + other + " 20 11").join() == 0, "peer write to the other slate");
    check(eventually([&] { return on_other->done(); }), "releases its waiter");
}

// A write of the core releases the peer's waiter, and the peer reads the
// record at its place in the layout.
void core_write_releases_peer_waiter() {
    const std::string name = unique_name("pw");
    SlateRegion* region = must_open(name);
    publish(*region, 21, filled(1));
    Child waiting(peer("wait " + name + " 21 1 2 200"));
    pause_ms(300);  // time for the peer to reach its wait
    check(waiting.running(), "the peer waits for version 2");
    publish(*region, 21, filled(200));
    check(waiting.join() == 0, "the peer returns with the core's record");
}

// The peer and the core wait on one slot at the same time: one write of the
// core releases them all.
void core_write_releases_mixed_waiters() {
    platform::set_wait_bound(std::chrono::milliseconds::max());
    const std::uint32_t slot = 22;
    const std::string name = unique_name("pm");
    SlateRegion* region = must_open(name);
    const WakeView wake_view(slot);
    check(slot_event(slot) != nullptr, "slot event");

    Child waiting(peer("wait " + name + " 22 0 1 33"));
    pause_ms(300);
    auto first = core_waiter(name, slot, 0, 33);
    auto second = core_waiter(name, slot, 0, 33);
    check(eventually([&] { return wake_fields(wake_view).sleepers == 2; }), "two core waiters asleep");
    publish(*region, slot, filled(33));
    check(eventually([&] { return first->done() && second->done(); }), "both core waiters return");
    check(waiting.join() == 0, "the peer returns too");
}

// When the peer's waiter takes the one signal of a peer write, the core's
// waiter still returns, through its bounded sleep.
void peer_waiter_takes_the_signal() {
    platform::set_wait_bound(std::chrono::milliseconds(20));
    const std::string name = unique_name("ps");
    const std::uint32_t slot = 23;
    Child waiting(peer("wait " + name + " 23 0 1 44"));
    pause_ms(300);  // the peer waits first, so it is first to be released
    auto ours = core_waiter(name, slot, 0, 44);
    pause_ms(100);
    check(peer("write " + name + " 23 44").join() == 0, "peer write");
    check(eventually([&] { return ours->done(); }), "the core's waiter returns");
    if (waiting.running()) {
        // The core's waiter took the signal: the peer needs a write of its own.
        publish(*must_open(name), slot, filled(44));
    }
    check(waiting.join() == 0, "the peer's waiter returns");
    platform::set_wait_bound(platform::DEFAULT_WAIT_BOUND);
}

}  // namespace

int main() {
    arm_watchdog(120);
    peer_write_releases_all_core_waiters();
    core_write_releases_peer_waiter();
    core_write_releases_mixed_waiters();
    peer_waiter_takes_the_signal();
    std::puts("test_peer_interplay: ok");
    return 0;
}
