// Publishing and waiting: counters, wake-ups, torn-free copies, dead writers,
// and the cost of a write nobody waits for.
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "slate/event_table.hpp"
#include "slate/slot_protocol.hpp"
#include "slate/wait_policy.hpp"
#include "slate/write_mark.hpp"
#include "slate/writer_registry.hpp"
#include "test_support.hpp"

using namespace qel;
using namespace std::chrono_literals;
using test::check;

namespace {

// A record whose every byte follows from one nonce, so that a mix of two
// records, or a record of another write than the reported one, is detected.
QelPacket record_of(std::uint32_t nonce) {
    std::array<std::uint32_t, 16> words{};
    std::uint32_t state = nonce;
    words[0] = nonce;
    for (std::size_t i = 1; i < words.size(); ++i) {
        state = state * 2654435761u + 0x9E3779B9u + static_cast<std::uint32_t>(i);
        words[i] = state;
    }
    return std::bit_cast<QelPacket>(words);
}

bool same_bytes(const QelPacket& a, const QelPacket& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool holds(const SlotSnapshot& snapshot, std::uint32_t nonce) {
    return snapshot.version == nonce && same_bytes(snapshot.record, record_of(nonce));
}

SlateRegion& fresh_slate(std::string_view tag, std::vector<std::string>& created) {
    created.push_back(test::unique_name(tag));
    const auto region = open_slate(created.back());
    check(region.has_value(), "open slate");
    return **region;
}

void test_version_beyond() {
    struct Case {
        std::uint32_t v;
        std::uint32_t last_seen;
        bool beyond;
    };
    constexpr Case cases[] = {
        {1, 0, true},
        {0, 0, false},
        {3, 3, false},
        {2, 3, false},
        {0xFFFFFFFFu, 0, true},
        {0x80000000u, 0, true},
        {0, 0xFFFFFFFFu, true},           // wrapped past the last seen value
        {5, 0xFFFFFFFFu, true},
        {0x7FFFFFFFu, 0xFFFFFFFFu, true},  // gap of exactly 2^31 behind: wrapped
        {0x80000000u, 0xFFFFFFFFu, false}, // gap below 2^31 behind: as before
        {0, 0x80000000u, true},
        {1, 0x80000000u, false},
        {0x80000001u, 0x80000000u, true},
    };
    for (const auto& [v, last_seen, beyond] : cases) {
        check(version_beyond(v, last_seen) == beyond,
              "version_beyond(" + std::to_string(v) + ", " + std::to_string(last_seen) + ")");
    }
}

void test_publish_and_await(std::vector<std::string>& created) {
    SlateRegion& region = fresh_slate("basic", created);
    publish(region, 0, record_of(11));
    check(region.versions[0] == 1 && same_bytes(region.slots[0], record_of(11)), "publish stores and counts");
    const SlotSnapshot first = await(region, 0, 0);
    check(first.version == 1 && same_bytes(first.record, record_of(11)), "await returns at once when beyond");

    for (std::uint32_t nonce = 1; nonce <= 3; ++nonce) {
        publish(region, 4, record_of(nonce));
    }
    check(holds(await(region, 4, 0), 3), "intermediate versions are skipped");

    std::atomic<bool> returned{false};
    SlotSnapshot late{};
    std::jthread waiter([&] {
        late = await(region, 4, 3);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    check(!returned, "equal is not beyond: the waiter waits");
    publish(region, 4, record_of(4));
    waiter.join();
    check(holds(late, 4), "the next write releases it");

    region.versions[6] = 0xFFFFFFFFu;
    publish(region, 6, record_of(0));
    check(region.versions[6] == 0, "counter wraps to 0");
    check(holds(await(region, 6, 0xFFFFFFFFu), 0), "a waiter that saw the top value sees the wrapped counter");
}

// One write releases every waiter of its slot, on every object and process;
// a waiter of another slate with the same slot number goes back to sleep.
void test_one_write_releases_all(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 41;
    SlateRegion& target = fresh_slate("target", created);
    const std::string target_name = created.back();
    SlateRegion& other = fresh_slate("other", created);
    const auto second_view = open_slate(target_name);
    check(second_view.has_value(), "second object on the name");
    check(slot_event(slot) != nullptr, "slot event");

    constexpr int processes = 3;
    std::vector<std::unique_ptr<test::Child>> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(std::make_unique<test::Child>([&] {
            const auto region = open_slate(target_name);
            return region && holds(await(**region, slot, 0), 1) ? 0 : 1;
        }));
    }
    std::atomic<int> released{0};
    std::atomic<bool> other_returned{false};
    std::vector<std::jthread> threads;
    for (SlateRegion* view : {&target, &target, *second_view, *second_view}) {
        threads.emplace_back([&released, view] {
            if (holds(await(*view, slot, 0), 1)) {
                ++released;
            }
        });
    }
    std::jthread other_waiter([&] {
        other_returned = holds(await(other, slot, 0), 1);
    });
    // At least as many sleepers as ours (other users of the slot number may add some).
    const std::uint32_t waiters = processes + 5;
    check(test::eventually([&] { return test::sleepers_on(slot_event_name(slot)) >= waiters; }),
          "all waiters asleep");

    publish(target, slot, record_of(1));
    check(test::eventually([&] { return released == 4; }), "every waiting thread returned after one write");
    for (auto& child : children) {
        check(child->succeeded(), "every waiting process returned after one write");
    }
    std::this_thread::sleep_for(100ms);
    check(!other_returned, "the other slate's waiter keeps waiting");
    publish(other, slot, record_of(1));
    other_waiter.join();
    check(other_returned, "and returns on its own slate's write");
}

// Readers never see a mixed record, nor one of another write than the counter
// value they report, while writers hammer the slot and a slot sharing its mark.
void test_torn_read_guard(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 23;
    constexpr std::uint32_t neighbour = slot + 1;  // shares the busy word
    constexpr std::uint32_t writes = 200'000;
    fresh_slate("torn", created);
    const std::string name = created.back();

    auto writer = [&](std::uint32_t target) {
        return std::make_unique<test::Child>(
            [&name, target] {
                const auto region = open_slate(name);
                if (!region) {
                    return 1;
                }
                for (std::uint32_t nonce = 1; nonce <= writes; ++nonce) {
                    publish(**region, target, record_of(nonce));
                }
                return 0;
            },
            60);
    };
    auto read_all = [&name] {
        const auto region = open_slate(name);
        if (!region) {
            return 1;
        }
        std::uint32_t last = 0;
        while (last < writes) {
            const SlotSnapshot snapshot = await(**region, slot, last);
            if (!holds(snapshot, snapshot.version) || snapshot.version <= last) {
                std::fprintf(stderr, "torn or mismatched record at version %u (last %u, first word %u, last word %u)\n",
                             snapshot.version, last, std::bit_cast<std::array<std::uint32_t, 16>>(snapshot.record)[0],
                             std::bit_cast<std::array<std::uint32_t, 16>>(snapshot.record)[15]);
                return 1;
            }
            last = snapshot.version;
        }
        return 0;
    };
    test::Child reader_process(read_all, 60);
    const auto slot_writer = writer(slot);
    const auto neighbour_writer = writer(neighbour);
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&] { failures += read_all(); });
        }
    }
    check(failures == 0, "reader threads saw only whole records of the reported version");
    check(reader_process.succeeded(), "reader process saw only whole records of the reported version");
    check(slot_writer->succeeded() && neighbour_writer->succeeded(), "writers done");
}

// Two writers of one slot released at the same instant, round after round,
// take turns: after each round the slot holds one of the two records, whole.
void test_concurrent_writers_of_one_slot(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 41;
    constexpr std::uint32_t rounds = 20'000;
    fresh_slate("twowriters", created);
    const auto first_view = open_slate(created.back());
    const auto second_view = open_slate(created.back());
    check(first_view && second_view, "two views of one slate");
    std::atomic<std::uint32_t> round{0};
    std::atomic<std::uint32_t> finished{0};
    auto writer = [&](SlateRegion& region, std::uint32_t nonce_base) {
        for (std::uint32_t r = 1; r <= rounds; ++r) {
            test::wait_until([&] { return round.load(std::memory_order_acquire) == r; });
            publish(region, slot, record_of(nonce_base + r));
            finished.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::uint32_t mixed = 0;
    {
        std::jthread a(writer, std::ref(**first_view), 0u);
        std::jthread b(writer, std::ref(**second_view), 1'000'000u);
        for (std::uint32_t r = 1; r <= rounds; ++r) {
            round.store(r, std::memory_order_release);
            test::wait_until([&] { return finished.load(std::memory_order_acquire) == 2 * r; });
            const QelPacket held = await(**first_view, slot, 2 * r - 1).record;
            if (!same_bytes(held, record_of(r)) && !same_bytes(held, record_of(1'000'000 + r))) {
                ++mixed;
            }
        }
    }
    check(mixed == 0, "the slot holds one writer's whole record after every round");
}

// A writer stopped between its stores: a record half of two writes is in the
// slot's bytes. Returns once it is there; `release` lets it finish.
struct PausedWriter {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::jthread thread;

    PausedWriter(SlateRegion& region, std::uint32_t slot, std::uint32_t nonce)
        : thread([this, &region, slot, nonce] {
              const WriteInProgress write = begin_write(region, slot);
              store_words(write, record_of(nonce), 0, 4);
              inside = true;
              while (!release) {
                  std::this_thread::sleep_for(1ms);
              }
              store_words(write, record_of(nonce), 4, 8);
              end_write(write);
          }) {
        check(test::eventually([&] { return inside.load(); }), "writer inside its stores");
    }
};

bool torn_in_memory(SlateRegion& region, std::uint32_t slot, std::uint32_t old_nonce, std::uint32_t new_nonce) {
    return !same_bytes(region.slots[slot], record_of(old_nonce)) && !same_bytes(region.slots[slot], record_of(new_nonce));
}

// A live writer paused inside its stores, however long, holds up its own
// slot only: readers and writers of that slot wait for it and then read its
// whole record; those of the other slots (the same busy word among them) go on.
void test_paused_writer(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 30;
    SlateRegion& region = fresh_slate("paused", created);
    publish(region, slot, record_of(1));
    PausedWriter writer(region, slot, 2);
    check(torn_in_memory(region, slot, 1, 2), "the slot's bytes are torn in memory");

    std::atomic<bool> read_done{false};
    std::atomic<bool> wrote{false};
    SlotSnapshot seen{};
    std::jthread reader([&] {
        seen = await(region, slot, 0);
        read_done = true;
    });
    std::jthread second_writer([&] {
        publish(region, slot, record_of(3));
        wrote = true;
    });
    for (const std::uint32_t other : {slot + 1, slot - 1, slot + 25u}) {
        const auto started = std::chrono::steady_clock::now();
        publish(region, other, record_of(7));
        check(same_bytes(await(region, other, 0).record, record_of(7)), "other slots go on");
        check(std::chrono::steady_clock::now() - started < 1s, "and are not held up");
    }
    std::this_thread::sleep_for(300ms);  // far beyond any patience a clock would give
    check(!read_done && !wrote, "the slot's reader and writer wait for the paused writer");
    writer.release = true;
    reader.join();
    second_writer.join();
    check(holds(seen, 2) || holds(seen, 3), "the reader gets a whole record once it ends");
    check(holds(await(region, slot, 2), 3), "then the second writer's record");
}

// Writers that end inside their stores, as a thread (of a live process) and
// as a killed process: the slot is set back to the record before, whole,
// with its counter unchanged, and the next write goes on.
void test_writer_ended_inside_store(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 12;
    SlateRegion& region = fresh_slate("ended", created);
    const std::string name = created.back();
    publish(region, slot, record_of(1));

    std::jthread([&] {
        const WriteInProgress write = begin_write(region, slot);
        store_words(write, record_of(2), 0, 3);
    }).join();  // the thread ends inside its write
    check(torn_in_memory(region, slot, 1, 2), "a thread ended inside its stores left torn bytes");
    check(holds(await(region, slot, 0), 1), "a reader gets the record before that write, with its version");
    check(!torn_in_memory(region, slot, 1, 2) && same_bytes(region.slots[slot], record_of(1)), "the slot is set back");
    publish(region, slot, record_of(2));
    check(holds(await(region, slot, 1), 2), "the next write goes on");

    test::Child killed(
        [&name] {
            const auto own = open_slate(name);
            const WriteInProgress write = begin_write(**own, slot);
            store_words(write, record_of(3), 0, 5);
            ::raise(SIGKILL);
            return 1;
        },
        20);
    killed.wait();
    check(torn_in_memory(region, slot, 2, 3), "a process killed inside its stores left torn bytes");
    const auto started = std::chrono::steady_clock::now();
    publish(region, slot, record_of(3));
    check(std::chrono::steady_clock::now() - started < 1s, "the next writer recovers the slot at once");
    check(holds(await(region, slot, 2), 3), "and its record is read whole");

    // Killed while looping over writes, at whatever point: never a hang,
    // never a torn record.
    test::Child victim(
        [&name] {
            const auto own = open_slate(name);
            for (std::uint32_t nonce = 4;; ++nonce) {
                publish(**own, slot, record_of(nonce));
            }
            return 0;
        },
        20);
    check(test::eventually([&] { return region.versions[slot] > 1000; }), "victim writes");
    victim.kill(SIGKILL);
    victim.wait();
    const SlotSnapshot last = await(region, slot, 0);
    check(holds(last, last.version), "the record left by a killed writer is whole");
}

// A child forked while a writer of its parent is inside a store waits for
// that writer (it lives, in the parent), and its own writes are its own.
void test_fork_during_store(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 55;
    SlateRegion& region = fresh_slate("fork", created);
    publish(region, slot, record_of(1));
    publish(region, slot + 1, record_of(1));  // this thread's seat, inherited by the child
    PausedWriter writer(region, slot, 2);
    test::Child child(
        [&region] {
            publish(region, slot + 1, record_of(2));  // not mistaken for the parent's thread
            if (!holds(await(region, slot + 1, 1), 2)) {
                return 2;
            }
            const SlotSnapshot seen = await(region, slot, 1);  // waits for the parent's writer
            return holds(seen, 2) ? 0 : 3;
        },
        20);
    check(child.still_running_after(300ms), "the child waits for the parent's live writer");
    writer.release = true;
    writer.thread.join();
    check(child.succeeded(), "and then reads its whole record");
}

// Writers in a PID namespace of their own (a container sharing /dev/shm) and
// in a program that closed all its descriptors: while they live, stopped
// inside a store, the slot's reader waits; once they are killed it gets the
// record before, whole.
void test_writer_in_other_circumstances(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 71;
    SlateRegion& region = fresh_slate("circumstances", created);
    // The view is the parent's, inherited: a program that closed its
    // descriptors cannot open anything more.
    const auto half_write = [&region](std::uint32_t nonce) -> int {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the process that is killed for it
        const WriteInProgress write = begin_write(region, slot);
        store_words(write, record_of(nonce), 0, 4);
        for (;;) {
            ::pause();  // inside the write until killed
        }
    };
    struct Case {
        const char* what;
        std::function<int(std::uint32_t)> body;
    };
    const Case cases[] = {
        {"a writer in another PID namespace",
         [&](std::uint32_t nonce) {
             if (::unshare(CLONE_NEWPID) != 0) {
                 return 77;  // not allowed here
             }
             test::Child inner([&] { return half_write(nonce); }, 30);
             return inner.wait() == 0 ? 0 : 1;
         }},
        {"a writer that closed all its descriptors",
         [&](std::uint32_t nonce) {
             publish(region, slot + 1, record_of(1));  // registered before
             for (int fd = 3; fd < 4096; ++fd) {
                 ::close(fd);
             }
             return half_write(nonce);
         }},
    };
    std::uint32_t nonce = 1;
    publish(region, slot, record_of(nonce));
    for (const auto& [what, body] : cases) {
        const std::uint32_t version = region.versions[slot];
        test::Child writer([&] { return body(nonce + 1); }, 30);
        const bool inside = test::eventually([&] { return torn_in_memory(region, slot, nonce, nonce + 1); }, 10s);
        if (!inside) {
            if (writer.wait() == 77 << 8) {
                std::fprintf(stderr, "skipped: %s (no PID namespace can be made here)\n", what);
                continue;
            }
            check(false, std::string(what) + ": inside its write");
        }
        std::atomic<bool> read{false};
        SlotSnapshot seen{};
        std::jthread reader([&] {
            seen = await(region, slot, version - 1);
            read = true;
        });
        std::this_thread::sleep_for(300ms);
        check(!read, std::string(what) + ": counts as live while it lives");
        writer.kill(SIGKILL);
        writer.wait();
        reader.join();
        check(seen.version == version && same_bytes(seen.record, record_of(nonce)),
              std::string(what) + ": once killed, the record before, whole");
    }
}

// A holder that cannot be asked (an owner word naming no entry, or an entry
// whose bytes were overwritten) is waited for, then presumed dead after the
// weaker rule's patience: writes and reads go on, neither crash nor spin.
void test_unknown_holders(std::vector<std::string>& created) {
    SlateRegion& region = fresh_slate("unknown", created);
    writers::Registry* const registry = writers::registry_of(region);
    check(registry != nullptr, "the slate has its registry");
    struct Case {
        const char* what;
        std::uint32_t owner;
        bool garbage_entry;
    };
    const Case cases[] = {
        {"a writer without an entry", writers::UNREGISTERED | 77, false},
        {"an owner word out of range", writers::ENTRY_COUNT + 9, false},
        {"an entry overwritten with garbage", 200, true},
    };
    std::uint32_t slot = 60;
    for (const auto& [what, owner, garbage_entry] : cases) {
        publish(region, slot, record_of(1));
        if (garbage_entry) {
            std::memset(static_cast<void*>(&registry->entries[owner - 1]), 0xA5, sizeof(writers::Entry));
        }
        writers::owner_of(*registry, slot).store(owner);
        write_mark::word_of(region, slot).fetch_or(write_mark::bit_of(slot));
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        const auto started = std::chrono::steady_clock::now();
        publish(region, slot, record_of(2));
        const auto waited = std::chrono::steady_clock::now() - started;
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        const auto cpu = std::chrono::seconds(after.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                              before.ru_utime.tv_sec - before.ru_stime.tv_sec) +
                         std::chrono::microseconds(after.ru_utime.tv_usec + after.ru_stime.tv_usec -
                                                   before.ru_utime.tv_usec - before.ru_stime.tv_usec);
        check(waited >= wait_policy::UNREGISTERED_PATIENCE && waited < 5s, std::string(what) + ": waited the patience");
        check(cpu < 200ms, std::string(what) + ": without spinning");
        check(holds(await(region, slot, 1), 2), std::string(what) + ": then written and read whole");
        ++slot;
    }
}

// With nobody waiting, a write makes no system call at all: a child in strict
// seccomp mode (only read, write, exit, sigreturn allowed; anything else kills
// it) publishes many times and exits normally.
void test_write_without_sleepers_makes_no_syscall(std::vector<std::string>& created) {
    constexpr std::uint32_t slot = 97;
    constexpr int skipped = 77;
    fresh_slate("nosyscall", created);
    const std::string name = created.back();
    test::Child child([&name] {
        const auto region = open_slate(name);
        if (!region || slot_event(slot) == nullptr) {
            return 1;
        }
        if (test::sleepers_on(slot_event_name(slot)) != 0) {
            return skipped;
        }
        publish(**region, slot, record_of(1));  // first use done before the filter
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) {
            return 1;
        }
        for (std::uint32_t nonce = 2; nonce <= 10'000; ++nonce) {
            publish(**region, slot, record_of(nonce));
        }
        ::syscall(SYS_exit, 0);  // exit_group is not allowed in strict mode
        return 1;
    });
    const int status = child.wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == skipped) {
        std::fprintf(stderr, "skipped: another process waits on slot %u\n", slot);
        return;
    }
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "publish without sleepers made no system call");
}

}  // namespace

int main() {
    test::arm_watchdog(100);
    std::vector<std::string> created;
    test_version_beyond();
    test_publish_and_await(created);
    test_one_write_releases_all(created);
    test_torn_read_guard(created);
    test_concurrent_writers_of_one_slot(created);
    test_paused_writer(created);
    test_writer_ended_inside_store(created);
    test_fork_during_store(created);
    test_writer_in_other_circumstances(created);
    test_unknown_holders(created);
    test_write_without_sleepers_makes_no_syscall(created);
    for (const std::string& name : created) {
        test::remove_object(name);
    }
    return 0;
}
