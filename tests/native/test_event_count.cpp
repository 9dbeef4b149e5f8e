// The slot event table and the event count that stands in for named events.
#include <pthread.h>
#include <sched.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "slate/event_table.hpp"
#include "slate/linux/sleeper_registry.hpp"
#include "slate/platform.hpp"
#include "slate/slot_protocol.hpp"
#include "test_support.hpp"

using namespace qel;
using namespace std::chrono_literals;
using test::check;

namespace {

void test_table_lookup() {
    check(slot_event_name(0) == "qel_event_slot_0" && slot_event_name(99) == "qel_event_slot_99",
          "event names");
    platform::Event* const first = slot_event(7);
    check(first != nullptr && slot_event(7) == first, "later lookups return the same event");

    const bool existed = ::access(test::object_path("qel_event_slot_100").c_str(), F_OK) == 0;
    check(slot_event(100) == nullptr && slot_event(0xFFFFFFFFu) == nullptr, "no event beyond the slots");
    check(existed || ::access(test::object_path("qel_event_slot_100").c_str(), F_OK) != 0,
          "and nothing created for it");
}

// Threads that look up a slot's event for the first time at once all get the
// one installed event; the handles of those that lost the race are closed.
void test_racing_lookups_install_one_event() {
    constexpr std::uint32_t slot = 86;
    for (int round = 0; round < 20; ++round) {
        test::Child child([] {
            const std::size_t descriptors = test::open_descriptors();
            std::array<platform::Event*, 8> found{};
            std::atomic<int> ready{0};
            {
                std::vector<std::jthread> lookups;
                for (platform::Event*& event : found) {
                    lookups.emplace_back([&] {
                        ready.fetch_add(1);
                        test::wait_until([&] { return ready.load() == static_cast<int>(found.size()); });
                        event = slot_event(slot);
                    });
                }
            }
            const bool one = std::all_of(found.begin(), found.end(), [&](platform::Event* e) { return e == found[0]; });
            // The event's own descriptor, and the namespace directory's unless
            // this process had it open already.
            const std::size_t grown = test::open_descriptors() - descriptors;
            return found[0] != nullptr && one && grown >= 1 && grown <= 2 ? 0 : 1;
        });
        check(child.succeeded(), "racing lookups: one event, one descriptor");
    }
}

// While a slate holds the name of slot 98's event, lookups fail and are
// retried; once that slate's last holder is gone, the next lookup succeeds.
void test_lookup_retried_after_failure() {
    const test::Channel answer;
    const test::Channel release;
    test::Child squatter([&] {
        answer.send(open_slate("qel_event_slot_98").has_value() ? 'y' : 'n');
        return release.receive() == 'r' ? 0 : 1;
    });
    if (answer.receive() != 'y') {
        std::fprintf(stderr, "skipped: slot 98's event is in use by another process\n");
    } else {
        check(slot_event(98) == nullptr && slot_event(98) == nullptr, "lookup fails while a slate holds the name");
    }
    check(release.send('r') && squatter.succeeded(), "squatter done");
    // Another run of this test may hold the name a little longer.
    check(test::eventually([] { return slot_event(98) != nullptr; }), "lookup retried and succeeded");
}

// A waiter of a flag: sleeps on the event until the flag is set, one round of
// the event-count protocol at a time.
void wait_for(std::atomic_ref<std::uint32_t> condition, platform::Event* event) {
    const auto set = [condition] { return condition.load(std::memory_order_seq_cst) != 0; };
    while (!set()) {
        platform::wait_unless(event, set);
    }
}

// Threads and processes asleep on one event are all released by one notify;
// those whose condition did not change go back to sleep.
void test_notify_releases_all_sleepers() {
    const std::string event_name = test::unique_name("count");
    const std::string flags_name = test::unique_name("flags");
    platform::Event* const event = platform::open_event(event_name.c_str());
    const auto flags = open_slate(flags_name);
    check(event != nullptr && flags.has_value(), "event and flag region");
    const std::atomic_ref<std::uint32_t> first((*flags)->versions[0]);
    const std::atomic_ref<std::uint32_t> second((*flags)->versions[1]);

    constexpr int processes = 3;
    constexpr int threads_per_flag = 4;
    std::vector<std::unique_ptr<test::Child>> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(std::make_unique<test::Child>([&] {
            platform::Event* const own = platform::open_event(event_name.c_str());
            const auto region = open_slate(flags_name);
            if (own == nullptr || !region) {
                return 2;
            }
            wait_for(std::atomic_ref<std::uint32_t>((*region)->versions[0]), own);
            return 0;
        }));
    }
    std::atomic<int> first_done{0};
    std::atomic<int> second_done{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < threads_per_flag; ++i) {
        threads.emplace_back([&] { wait_for(first, event); ++first_done; });
        threads.emplace_back([&] { wait_for(second, event); ++second_done; });
    }
    const auto all_asleep = static_cast<std::uint32_t>(processes + 2 * threads_per_flag);
    check(test::eventually([&] { return test::sleepers_on(event_name) == all_asleep; }), "all waiters asleep");

    first.store(1, std::memory_order_seq_cst);
    platform::notify_all(event);
    check(test::eventually([&] { return first_done == threads_per_flag; }), "every thread of the flag released");
    for (auto& child : children) {
        check(child->succeeded(), "every process released");
    }
    check(test::eventually([&] { return test::sleepers_on(event_name) == threads_per_flag; }),
          "the other waiters went back to sleep");
    check(second_done == 0, "and did not return");

    second.store(1, std::memory_order_seq_cst);
    platform::notify_all(event);
    check(test::eventually([&] { return second_done == threads_per_flag; }), "the others released by theirs");
    threads.clear();
    test::remove_object(event_name);
    test::remove_object(flags_name);
}

// Sleepers killed while registered leave their count behind; the first
// notify that wakes nobody takes it off, so later notifies are loads again,
// also while live sleepers (of another process, and of the notifier's own
// thread) stay registered, whose counts are kept.
void test_count_of_killed_sleepers_is_repaired() {
    const std::string event_name = test::unique_name("killed");
    const std::string flags_name = test::unique_name("killedflags");
    platform::Event* const event = platform::open_event(event_name.c_str());
    const auto flags = open_slate(flags_name);
    check(event != nullptr && flags.has_value(), "event and flag region");
    auto sleeper = [&](std::uint32_t flag) {
        return std::make_unique<test::Child>([&event_name, &flags_name, flag] {
            platform::Event* const own = platform::open_event(event_name.c_str());
            const auto region = open_slate(flags_name);
            if (own == nullptr || !region) {
                return 2;
            }
            wait_for(std::atomic_ref<std::uint32_t>((*region)->versions[flag]), own);
            return 0;
        });
    };
    auto doomed = sleeper(0);
    auto doomed_too = sleeper(0);
    check(test::eventually([&] { return test::sleepers_on(event_name) == 2; }), "two sleepers registered");
    doomed->kill(SIGKILL);
    doomed_too->kill(SIGKILL);
    doomed->wait();
    doomed_too->wait();
    check(test::sleepers_on(event_name) == 2, "their count outlives them");

    // Live sleepers between registering and sleeping: a notify wakes nobody,
    // and takes off the dead counts only.
    const test::Channel registered;
    const test::Channel finish;
    test::Child survivor([&] {
        platform::Event* const own = platform::open_event(event_name.c_str());
        if (own == nullptr) {
            return 2;
        }
        const platform::WaitKey key = platform::prepare_wait(own);
        registered.send('r');
        const bool told = finish.receive() == 'f';
        platform::cancel_wait(own, key);
        return told ? 0 : 1;
    });
    check(registered.receive() == 'r' && test::sleepers_on(event_name) == 3, "a live sleeper registered");
    const platform::WaitKey own_key = platform::prepare_wait(event);
    platform::notify_all(event);
    check(test::sleepers_on(event_name) == 2, "the dead counts taken off, the live ones kept");
    platform::cancel_wait(event, own_key);
    check(finish.send('f') && survivor.succeeded(), "the live sleeper unregistered");
    check(test::sleepers_on(event_name) == 0, "and nothing is left once they have gone");
    test::remove_object(event_name);
    test::remove_object(flags_name);
}

// A forked child starts from no registrations of its own: its thread's
// registration, made through the inherited handle after the parent's, must
// count in an entry of the child's, or a notify after the parent's thread
// unregistered would take off the count of the child's live sleeper.
void test_forked_sleeper_keeps_its_count() {
    const std::string event_name = test::unique_name("forked");
    platform::Event* const event = platform::open_event(event_name.c_str());
    check(event != nullptr, "event");
    const platform::WaitKey parent_key = platform::prepare_wait(event);  // registered before the fork
    const test::Channel registered;
    const test::Channel finish;
    test::Child child([&] {
        const platform::WaitKey key = platform::prepare_wait(event);  // the inherited handle, as after a fork
        registered.send('r');
        const bool told = finish.receive() == 'f';
        platform::cancel_wait(event, key);
        return told ? 0 : 1;
    });
    check(registered.receive() == 'r' && test::sleepers_on(event_name) == 2, "parent and child registered");
    platform::cancel_wait(event, parent_key);
    // Nobody is inside the futex, so the wake finds nobody and a repair is tried.
    platform::notify_all(event);
    check(test::sleepers_on(event_name) == 1, "the child's live registration is kept");
    check(finish.send('f') && child.succeeded(), "child done");
    platform::notify_all(event);
    check(test::sleepers_on(event_name) == 0, "and nothing is left once it has gone");
    test::remove_object(event_name);
}

// Threads that slept and ended give their entries back: after more of them
// than the registry has entries, a sleeper killed while registered still has
// one, and its count is still taken off.
void test_entries_of_ended_threads_are_reused() {
    const std::string event_name = test::unique_name("reused");
    platform::Event* const event = platform::open_event(event_name.c_str());
    check(event != nullptr, "event");
    for (std::uint32_t i = 0; i < platform::sleepers::ENTRY_COUNT + 64; ++i) {
        std::thread([event] { platform::cancel_wait(event, platform::prepare_wait(event)); }).join();
    }
    const test::Channel registered;
    test::Child doomed([&] {
        platform::Event* const own = platform::open_event(event_name.c_str());
        if (own == nullptr) {
            return 2;
        }
        platform::prepare_wait(own);
        registered.send('r');
        ::pause();
        return 0;
    });
    check(registered.receive() == 'r' && test::sleepers_on(event_name) == 1, "a sleeper registered");
    doomed.kill(SIGKILL);
    doomed.wait();
    platform::notify_all(event);
    check(test::sleepers_on(event_name) == 0, "its count taken off after it was killed");
    test::remove_object(event_name);
}

// A thread registered on more events at once than it may hold entries for
// counts the rest without one: killed, the counts its entries held are taken
// off, and the one without an entry is left, never taken from anyone else.
void test_registration_beyond_the_held_entries() {
    constexpr std::size_t events = platform::sleepers::HELD_LIMIT + 1;
    std::vector<std::string> names;
    std::vector<platform::Event*> held;  // open here too, so that the events outlive the child
    for (std::size_t i = 0; i < events; ++i) {
        names.push_back(test::unique_name("held" + std::to_string(i)));
        held.push_back(platform::open_event(names.back().c_str()));
        check(held.back() != nullptr, "event");
    }
    const test::Channel registered;
    test::Child doomed([&] {
        for (const std::string& name : names) {
            platform::Event* const event = platform::open_event(name.c_str());
            if (event == nullptr) {
                return 2;
            }
            platform::prepare_wait(event);
        }
        registered.send('r');
        ::pause();
        return 0;
    });
    check(registered.receive() == 'r', "registered on every event");
    doomed.kill(SIGKILL);
    doomed.wait();
    std::size_t left = 0;
    for (std::size_t i = 0; i < events; ++i) {
        platform::notify_all(held[i]);
        left += test::sleepers_on(names[i]);
        test::remove_object(names[i]);
    }
    check(left == 1, "every count taken off but the one without an entry");
}

// A registration and its end make no system call: a child in strict seccomp
// mode (only read, write, exit, sigreturn; anything else kills it) registers
// many times, once and twice over, and exits normally.
void test_registration_makes_no_syscall() {
    const std::string event_name = test::unique_name("nosyscall");
    test::Child child([&event_name] {
        platform::Event* const event = platform::open_event(event_name.c_str());
        if (event == nullptr) {
            return 2;
        }
        platform::cancel_wait(event, platform::prepare_wait(event));  // the thread's entry, claimed before the filter
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            return 3;
        }
        for (int i = 0; i < 10'000; ++i) {
            const platform::WaitKey outer = platform::prepare_wait(event);
            platform::cancel_wait(event, platform::prepare_wait(event));
            platform::cancel_wait(event, outer);
        }
        ::syscall(SYS_exit, 0);  // exit_group is not allowed in strict mode
        return 1;
    });
    const int status = child.wait();
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "registrations made no system call");
    check(test::sleepers_on(event_name) == 0, "and left no count");
    test::remove_object(event_name);
}

// An idle waiter sleeps in the kernel: it uses next to no CPU time.
void test_idle_waiter_uses_no_cpu() {
    const std::string name = test::unique_name("idle");
    const auto region = open_slate(name);
    check(region.has_value(), "slate");
    std::atomic<bool> returned{false};
    std::atomic<clockid_t> waiter_clock{};
    std::atomic<bool> clock_ready{false};
    std::jthread waiter([&] {
        clockid_t clock;
        pthread_getcpuclockid(pthread_self(), &clock);
        waiter_clock = clock;
        clock_ready = true;
        await(**region, 93, 0);
        returned = true;
    });
    check(test::eventually([&] { return clock_ready.load(); }), "waiter started");
    auto cpu_time = [&] {
        timespec spent{};
        clock_gettime(waiter_clock.load(), &spent);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    };
    std::this_thread::sleep_for(50ms);
    const auto before = cpu_time();
    std::this_thread::sleep_for(400ms);
    check(cpu_time() - before < 40ms, "a waiter asleep for 400 ms used under 40 ms of CPU");
    check(!returned, "and is still waiting");
    publish(**region, 93, QelPacket{});
    waiter.join();
    test::remove_object(name);
}

bool pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0 && ::sched_getcpu() == cpu;
}

// The writer's CPU is a hint in the event's shared words: unknown before any
// write, then seen as "this CPU" by a waiter on the writer's CPU and as
// "another" elsewhere, in another process as well.
void test_writer_cpu_hint() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(cpu);
            }
        }
    }
    if (cpus.size() < 2) {
        std::fprintf(stderr, "skipped: the writer CPU hint needs two CPUs\n");
        return;
    }
    const std::string event_name = test::unique_name("writer-cpu");
    platform::Event* const event = platform::open_event(event_name.c_str());
    check(event != nullptr, "event");
    check(!platform::writer_on_this_cpu(event).has_value(), "nothing noted before any write");
    std::thread([&] {
        check(pin_this_thread(cpus[0]), "writer pinned");
        platform::note_writer_cpu(event);
        check(platform::writer_on_this_cpu(event) == std::optional<bool>(true), "the writer's own CPU");
        check(pin_this_thread(cpus[1]), "moved to another CPU");
        check(platform::writer_on_this_cpu(event) == std::optional<bool>(false), "seen from another CPU");
    }).join();
    test::Child other_process([&] {
        platform::Event* const own = platform::open_event(event_name.c_str());
        if (own == nullptr || !pin_this_thread(cpus[1])) {
            return 2;
        }
        const bool before = platform::writer_on_this_cpu(own) == std::optional<bool>(false);
        platform::note_writer_cpu(own);
        return before && platform::writer_on_this_cpu(own) == std::optional<bool>(true) ? 0 : 1;
    });
    check(other_process.succeeded(), "another process reads the hint and notes its own CPU");
    std::thread([&] {
        check(pin_this_thread(cpus[0]), "back on the first CPU");
        check(platform::writer_on_this_cpu(event) == std::optional<bool>(false), "the other process's note is seen");
    }).join();
    test::remove_object(event_name);
}

// Forks, many times, while other threads register and unregister sleepers on
// a slot's event and wait and write on its slot. A child inherits whatever
// process-local state those threads were changing at that instant; its own
// waits and writes on the same slot number must still complete.
void test_fork_while_threads_register() {
    constexpr std::uint32_t slot = 88;
    constexpr int forks = 300;
    const std::string name = test::unique_name("forkreg");
    const auto region = open_slate(name);
    platform::Event* const event = slot_event(slot);
    check(region.has_value() && event != nullptr, "slate and slot event");
    std::atomic<bool> stop{false};
    std::vector<std::jthread> churn;
    for (int i = 0; i < 3; ++i) {
        churn.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                platform::cancel_wait(event, platform::prepare_wait(event));
            }
        });
    }
    // A waiter that sleeps and a writer that wakes it, so that registrations,
    // wake-ups and repairs all run while the forks happen.
    std::jthread waiter([&] {
        std::uint32_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            seen = await(**region, slot, seen).version;
        }
    });
    std::jthread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            publish(**region, slot, QelPacket{});
            std::this_thread::sleep_for(50us);
        }
        publish(**region, slot, QelPacket{});  // releases the waiter for good
    });
    int failed = 0;
    for (int i = 0; i < forks && failed == 0; ++i) {
        test::Child child(
            [&] {
                // A slate of the child's own: only its own write can release its waiter.
                const std::string own_name = test::unique_name("forkchild");
                const auto own = open_slate(own_name);
                if (!own || !open_slate(name)) {
                    return 2;
                }
                std::atomic<std::uint32_t> got{0};
                std::thread sleeper([&] { got = await(**own, slot, 0).version; });
                std::this_thread::sleep_for(1ms);  // past the spin: asleep, or about to be
                publish(**own, slot, QelPacket{});
                sleeper.join();
                test::remove_object(own_name);
                return got == 1 ? 0 : 3;
            },
            10);
        if (child.still_running_after(10s) || !child.succeeded()) {
            ++failed;
        }
    }
    stop = true;
    churn.clear();
    writer.join();
    waiter.join();
    check(failed == 0, "every forked child's waits and writes completed");
    test::remove_object(name);
}

}  // namespace

int main() {
    test::arm_watchdog(100);
    test_table_lookup();
    test_racing_lookups_install_one_event();
    test_lookup_retried_after_failure();
    test_notify_releases_all_sleepers();
    test_count_of_killed_sleepers_is_repaired();
    test_forked_sleeper_keeps_its_count();
    test_entries_of_ended_threads_are_reused();
    test_registration_beyond_the_held_entries();
    test_registration_makes_no_syscall();
    test_idle_waiter_uses_no_cpu();
    test_writer_cpu_hint();
    test_fork_while_threads_register();
    return 0;
}
