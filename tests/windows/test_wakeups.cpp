// Writes and waits of the module's core on Windows, across threads, slates
// and processes (children of this program, started with CreateProcess).
//
// Unless a case says otherwise, waits here sleep without a bound: a waiter
// that the module fails to release hangs, and the watchdog fails the program.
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

void unbounded_sleeps() {
    platform::set_wait_bound(std::chrono::milliseconds::max());
}

// Child modes ------------------------------------------------------------

// await <slate> <slot> <last_seen> <expected version> <expected byte>
int child_await(char** argv) {
    unbounded_sleeps();
    SlateRegion* region = must_open(argv[2]);
    const auto slot = static_cast<std::uint32_t>(std::stoul(argv[3]));
    const SlotSnapshot got = await(*region, slot, static_cast<std::uint32_t>(std::stoul(argv[4])));
    check(got.version == std::stoul(argv[5]), "child: version");
    check(all_bytes(got.record, static_cast<std::uint8_t>(std::stoul(argv[6]))), "child: record");
    return 0;
}

// publish <slate> <slot> <byte>
int child_publish(char** argv) {
    SlateRegion* region = must_open(argv[2]);
    publish(*region, static_cast<std::uint32_t>(std::stoul(argv[3])),
            filled(static_cast<std::uint8_t>(std::stoul(argv[4]))));
    return 0;
}

// Cases --------------------------------------------------------------------

std::string self() {
    return quoted(own_path());
}

// Threads on three slates and processes all sleep on slot 3. A write to slate
// A releases every waiter of A, in this process and in the children; the
// waiters of B and C, whose counters have not moved, keep sleeping until
// their own slates are written.
void several_waiters_one_slot() {
    unbounded_sleeps();
    const std::uint32_t slot = 3;
    const std::string a = unique_name("a"), b = unique_name("b"), c = unique_name("c");
    const WakeView wake_view(slot);
    check(slot_event(slot) != nullptr, "slot 3's event");

    auto wait_on = [slot](const std::string& name, std::uint8_t byte) {
        SlateRegion* region = must_open(name);  // one slate object per waiter
        return std::make_unique<Waiter>([region, slot, byte] {
            const SlotSnapshot got = await(*region, slot, 0);
            check(got.version == 1 && all_bytes(got.record, byte), "waiter: version 1 and its slate's record");
        });
    };
    std::vector<std::unique_ptr<Waiter>> on_a, on_b;
    for (int i = 0; i < 3; ++i) {
        on_a.push_back(wait_on(a, 0xA1));
    }
    for (int i = 0; i < 2; ++i) {
        on_b.push_back(wait_on(b, 0xB1));
    }
    auto on_c = wait_on(c, 0xC1);
    Child child1(self() + " await " + a + " 3 0 1 161");
    Child child2(self() + " await " + a + " 3 0 1 161");
    check(eventually([&] { return wake_fields(wake_view).sleepers == 8; }), "eight waiters asleep");

    publish(*must_open(a), slot, filled(0xA1));
    for (auto& waiter : on_a) {
        check(eventually([&] { return waiter->done(); }), "every waiter of A returns");
    }
    check(child1.join() == 0 && child2.join() == 0, "the waiting children return");

    check(eventually([&] { return wake_fields(wake_view).sleepers == 3; }), "B's and C's waiters sleep again");
    pause_ms(200);
    check(!on_b[0]->done() && !on_b[1]->done() && !on_c->done(), "and keep sleeping");

    publish(*must_open(b), slot, filled(0xB1));
    for (auto& waiter : on_b) {
        check(eventually([&] { return waiter->done(); }), "every waiter of B returns");
    }
    pause_ms(100);
    check(!on_c->done(), "C's waiter still sleeps");
    publish(*must_open(c), slot, filled(0xC1));
    check(eventually([&] { return on_c->done(); }), "C's waiter returns");
    check(eventually([&] { return wake_fields(wake_view).sleepers == 0; }), "nobody left registered");
}

// Each direction once: a child writes while this process waits, then a child
// waits while this process writes.
void across_two_processes() {
    unbounded_sleeps();
    const std::string name = unique_name("pair");
    SlateRegion* region = must_open(name);

    Child writer(self() + " publish " + name + " 8 77");
    const SlotSnapshot got = await(*region, 8, 0);
    check(got.version == 1 && all_bytes(got.record, 77), "the child's write arrives");
    check(writer.join() == 0, "writer child");

    Child reader(self() + " await " + name + " 8 1 2 88");
    const WakeView wake_view(8);
    check(eventually([&] { return wake_fields(wake_view).sleepers == 1; }), "the child sleeps");
    publish(*region, 8, filled(88));
    check(reader.join() == 0, "the child wakes with this write");
}

// A waiter that has seen 4294967295 is released by the write that wraps the
// counter to 0.
void wrapped_counter() {
    unbounded_sleeps();
    const std::string name = unique_name("wrap");
    SlateRegion* region = must_open(name);
    region->versions[6] = 0xFFFFFFFFu;
    Waiter waiter([region] {
        const SlotSnapshot got = await(*region, 6, 0xFFFFFFFFu);
        check(got.version == 0 && all_bytes(got.record, 6), "returns the wrapped value 0");
    });
    pause_ms(50);
    publish(*region, 6, filled(6));
    check(eventually([&] { return waiter.done(); }), "the wrap releases the waiter");
}

// One writer, one reader: every copy the reader returns is whole and belongs
// to the counter value returned with it (write k stores bytes k mod 256).
void copies_match_their_counter() {
    unbounded_sleeps();
    const std::string name = unique_name("torn");
    SlateRegion* writer_view = must_open(name);
    SlateRegion* reader_view = must_open(name);
    constexpr std::uint32_t WRITES = 20000;
    std::atomic<bool> stop{false};
    Waiter reader([&] {
        std::uint32_t seen = 0;
        while (seen < WRITES) {
            const SlotSnapshot got = await(*reader_view, 9, seen);
            check(all_bytes(got.record, static_cast<std::uint8_t>(got.version)), "whole record of its version");
            seen = got.version;
        }
        stop.store(true);
    });
    for (std::uint32_t k = 1; k <= WRITES; ++k) {
        publish(*writer_view, 9, filled(static_cast<std::uint8_t>(k)));
    }
    check(eventually([&] { return stop.load(); }), "the reader reaches the last write");
}

// A waiter killed in its sleep stays counted; the waves of later writes must
// still end, leaving the other waiters asleep rather than spinning.
void waiter_killed_in_its_sleep() {
    unbounded_sleeps();
    const std::uint32_t slot = 12;
    const std::string k = unique_name("k"), other = unique_name("ko");
    const WakeView wake_view(slot);
    check(slot_event(slot) != nullptr, "slot 12's event");
    {
        Child doomed(self() + " await " + k + " 12 0 1 1");
        check(eventually([&] { return wake_fields(wake_view).sleepers == 1; }), "the child sleeps");
    }  // ended with TerminateProcess
    check(wake_fields(wake_view).sleepers == 1, "the dead waiter is still counted");

    SlateRegion* on_k = must_open(k);
    SlateRegion* on_other = must_open(other);
    Waiter mine([on_k] { check(all_bytes(await(*on_k, 12, 0).record, 0x12), "the live waiter's record"); });
    Waiter bystander([on_other] { check(await(*on_other, 12, 0).version == 1, "the bystander's write"); });
    check(eventually([&] { return wake_fields(wake_view).sleepers == 3; }), "two live waiters asleep");
    for (int i = 0; i < 3; ++i) {
        publish(*on_k, slot, filled(0x12));
    }
    check(eventually([&] { return mine.done(); }), "the live waiter returns");
    check(eventually([&] { return wake_fields(wake_view).sleepers == 2; }), "the bystander sleeps again");
    pause_ms(200);
    const std::uint32_t settled = wake_fields(wake_view).epoch;
    pause_ms(300);
    check(wake_fields(wake_view).epoch == settled && !bystander.done(), "no waves without writes");
    publish(*on_other, slot, filled(1));
    check(eventually([&] { return bystander.done(); }), "the bystander returns on its write");
}

// A writer without the event (another program whose event could not be
// made) signals nobody: the bounded sleep still brings the waiter back to its
// counter.
void write_that_signals_nobody() {
    platform::set_wait_bound(std::chrono::milliseconds(20));
    const std::string name = unique_name("silent");
    SlateRegion* region = must_open(name);
    const RawView raw(name);
    Waiter waiter([region] { check(await(*region, 11, 0).version == 1, "sees the silent write"); });
    pause_ms(100);
    check(!waiter.done(), "nothing to return for yet");
    raw.word(version_offset(11)).fetch_add(1);
    check(eventually([&] { return waiter.done(); }), "the bounded sleep finds the write");
    platform::set_wait_bound(platform::DEFAULT_WAIT_BOUND);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "await") == 0) {
        arm_watchdog(60);
        return child_await(argv);
    }
    if (argc == 5 && std::strcmp(argv[1], "publish") == 0) {
        arm_watchdog(60);
        return child_publish(argv);
    }
    arm_watchdog(120);
    several_waiters_one_slot();
    across_two_processes();
    wrapped_counter();
    copies_match_their_counter();
    waiter_killed_in_its_sleep();
    write_that_signals_nobody();
    std::puts("test_wakeups: ok");
    return 0;
}
