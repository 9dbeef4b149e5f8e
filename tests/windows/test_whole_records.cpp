// Whole records on Windows while a writer is paused or ends inside its stores:
// suspended (SuspendThread) for far longer than any clock would wait, ended by
// returning, by TerminateThread, and with its process (TerminateProcess). The
// slot's readers and writers wait for a live writer and get its whole record;
// a dead one's slot is set back to the record before its write.
#include <atomic>
#include <cstring>
#include <thread>

#include "core_support.hpp"

namespace {

using namespace qel;
using namespace qel::test;

bool same(const QelPacket& a, const QelPacket& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Neither the old record nor the new one: half of each.
bool torn_in_memory(const SlateRegion& region, std::uint32_t slot, std::uint8_t old_byte, std::uint8_t new_byte) {
    return !same(region.slots[slot], filled(old_byte)) && !same(region.slots[slot], filled(new_byte));
}

// A thread that begins a write, stores half the record and then waits for
// `finish` (or for its end), at `inside` once the slot is torn in memory.
struct HalfWriter {
    std::atomic<bool> inside{false};
    std::atomic<bool> finish{false};
    std::atomic<bool> end_inside{false};
    HANDLE thread = nullptr;
    SlateRegion* region;
    std::uint32_t slot;
    std::uint8_t byte;

    HalfWriter(SlateRegion* target, std::uint32_t slot_id, std::uint8_t value)
        : region(target), slot(slot_id), byte(value) {
        thread = CreateThread(nullptr, 0, &HalfWriter::run, this, 0, nullptr);
        check(thread != nullptr, "CreateThread");
        check(eventually([&] { return inside.load(); }), "the writer is inside its stores");
    }
    HalfWriter(const HalfWriter&) = delete;
    HalfWriter& operator=(const HalfWriter&) = delete;
    ~HalfWriter() {
        finish = true;
        WaitForSingleObject(thread, 10'000);
        CloseHandle(thread);
    }

    static DWORD WINAPI run(void* self) {
        auto* writer = static_cast<HalfWriter*>(self);
        const WriteInProgress write = begin_write(*writer->region, writer->slot);
        store_words(write, filled(writer->byte), 0, 4);
        writer->inside = true;
        while (!writer->finish) {
            if (writer->end_inside) {
                return 0;  // the thread ends inside its write
            }
            Sleep(1);
        }
        store_words(write, filled(writer->byte), 4, 8);
        end_write(write);
        return 0;
    }
};

void suspended_writer_holds_its_slot_only() {
    SlateRegion* region = must_open(unique_name("suspended"));
    constexpr std::uint32_t slot = 30;
    publish(*region, slot, filled(1));
    HalfWriter writer(region, slot, 2);
    check(SuspendThread(writer.thread) != static_cast<DWORD>(-1), "SuspendThread");
    check(torn_in_memory(*region, slot, 1, 2), "the slot's bytes are torn in memory");

    std::atomic<bool> read{false};
    SlotSnapshot seen{};
    std::thread reader([&] {
        seen = await(*region, slot, 0);
        read = true;
    });
    for (const std::uint32_t other : {slot - 1, slot + 1, slot + 25}) {
        publish(*region, other, filled(7));
        check(same(await(*region, other, 0).record, filled(7)), "another slot goes on at once");
    }
    pause_ms(1500);  // far beyond any patience a clock would give
    check(!read, "the slot's reader waits for the suspended writer");
    writer.finish = true;
    check(ResumeThread(writer.thread) != static_cast<DWORD>(-1), "ResumeThread");
    reader.join();
    check(seen.version == 2 && same(seen.record, filled(2)), "and then reads its whole record");
}

void thread_ended_inside_store() {
    SlateRegion* region = must_open(unique_name("ended"));
    constexpr std::uint32_t slot = 12;
    struct Case {
        const char* what;
        bool terminate;
    };
    std::uint8_t before = 1;
    publish(*region, slot, filled(before));
    for (const auto& [what, terminate] : {Case{"returned", false}, Case{"TerminateThread", true}}) {
        const std::uint32_t version = region->versions[slot];
        {
            HalfWriter writer(region, slot, static_cast<std::uint8_t>(before + 1));
            if (terminate) {
                check(TerminateThread(writer.thread, 1) != 0, "TerminateThread");
            } else {
                writer.end_inside = true;
            }
            check(WaitForSingleObject(writer.thread, 10'000) == WAIT_OBJECT_0, "the writer thread ended");
        }
        check(torn_in_memory(*region, slot, before, static_cast<std::uint8_t>(before + 1)),
              std::string(what) + ": torn bytes left in memory");
        const SlotSnapshot seen = await(*region, slot, version - 1);
        check(seen.version == version && same(seen.record, filled(before)),
              std::string(what) + ": the reader gets the record before, with its version");
        check(same(region->slots[slot], filled(before)), std::string(what) + ": the slot is set back");
        ++before;
        publish(*region, slot, filled(before));
        check(same(await(*region, slot, version).record, filled(before)), std::string(what) + ": writes go on");
    }
}

int child_half_write(char** argv) {
    SlateRegion* region = must_open(argv[2]);
    const WriteInProgress write = begin_write(*region, 40);
    store_words(write, filled(9), 0, 5);
    for (;;) {
        Sleep(1000);  // until terminated, inside its write
    }
}

void process_terminated_inside_store() {
    const std::string name = unique_name("terminated");
    SlateRegion* region = must_open(name);
    publish(*region, 40, filled(8));
    {
        const Child child(quoted(own_path()) + " half-write " + name);
        check(eventually([&] { return torn_in_memory(*region, 40, 8, 9); }, std::chrono::seconds(60)),
              "the child is inside its write");
    }  // terminated there, and reaped
    const SlotSnapshot seen = await(*region, 40, 0);
    check(seen.version == 1 && same(seen.record, filled(8)), "the record before, whole, with its version");
    publish(*region, 40, filled(10));
    check(same(await(*region, 40, 1).record, filled(10)), "and the next write goes on");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "half-write") == 0) {
        arm_watchdog(120);
        return child_half_write(argv);
    }
    arm_watchdog(150);
    suspended_writer_holds_its_slot_only();
    thread_ended_inside_store();
    process_terminated_inside_store();
    std::puts("test_whole_records: ok");
    return 0;
}
