// Regions and events on Windows: the byte layout seen through a raw view, the
// initialisation rule, names that cannot be mapped, and the one namespace that
// mappings and events share.
#include <algorithm>
#include <cstring>

#include "slate/event_table.hpp"
#include "core_support.hpp"
#include "slate/slot_protocol.hpp"

namespace {

using namespace qel;
using namespace qel::wintest;

void fresh_region_layout() {
    const std::string name = unique_name("layout");
    SlateRegion* region = must_open(name);
    const RawView raw(name);
    const std::uint8_t* bytes = raw.bytes();
    check(bytes[0] == 100 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0, "header 100, little-endian");
    check(std::all_of(bytes + 4, bytes + REGION_BYTES, [](std::uint8_t b) { return b == 0; }),
          "all other bytes of a fresh region are zero");
    check(reinterpret_cast<std::uintptr_t>(region) % 4096 == 0, "the view starts on a page");

    publish(*region, 99, filled(0xA5));
    check(raw.word(version_offset(99)).load() == 1 && version_offset(99) == 400, "versions[99] at bytes 400..403");
    check(std::all_of(bytes + record_offset(99), bytes + REGION_BYTES, [](std::uint8_t b) { return b == 0xA5; }) &&
              record_offset(99) + 64 == REGION_BYTES,
          "slot 99 is the last 64 bytes");
}

void reopening_resets_nothing() {
    const std::string name = unique_name("reopen");
    SlateRegion* first = must_open(name);
    publish(*first, 5, filled(7));
    publish(*first, 5, filled(8));
    SlateRegion* second = must_open(name);
    check(second != first, "each open maps a view of its own");
    check(second->versions[5] == 2 && second->slots[5].bitmap[0] == 8, "the second open sees the writes");
    publish(*second, 6, filled(9));
    check(first->versions[6] == 1 && first->slots[6].scale == second->slots[6].scale, "and the first sees its writes");
}

void foreign_header_used_as_it_is() {
    const std::string name = unique_name("header7");
    const RawView raw(name);
    raw.word(0).store(7);
    raw.word(version_offset(3)).store(9);
    SlateRegion* region = must_open(name);
    check(region->slot_count == 7 && region->versions[3] == 9, "a header other than 0 is left as it is");

    // A program that sets the header back to 0 makes the next open start over:
    // counters back to 0, records kept.
    publish(*region, 3, filled(0x33));
    raw.word(0).store(0);
    SlateRegion* again = must_open(name);
    check(again->slot_count == 100 && again->versions[3] == 0 && again->slots[3].bitmap[15] == 0x33,
          "re-initialised counters, kept records");
}

// Each of these names is refused with nothing left behind.
void names_that_cannot_be_mapped() {
    const std::string small = unique_name("small");
    const RawView small_mapping(small, 4096);
    small_mapping.word(0).store(0x1234);

    const std::string held_by_event = unique_name("event");
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, held_by_event.c_str());
    check(event != nullptr, "raw event");

    const std::string with_nul("nul\0inside", 10);
    const struct {
        std::string name;
        const char* why;
    } cases[] = {
        {small, "an existing mapping smaller than a slate"},
        {held_by_event, "a name held by an event"},
        {"no_such_directory\\" + unique_name("x"), "a backslash: a directory of the object namespace"},
        {std::string(300, 'n'), "longer than the namespace allows"},
        {with_nul, "a NUL inside"},
    };
    for (const auto& c : cases) {
        check(!open_slate(c.name).has_value(), c.why);
    }
    check(small_mapping.word(0).load() == 0x1234, "the small mapping is untouched");
    CloseHandle(event);
}

// Mappings and events share one namespace, in both directions; lookups of a
// blocked slot keep trying and a free slot is created once.
void one_namespace_for_both_kinds() {
    check(slot_event(100) == nullptr, "no event beyond the last slot");

    {
        const RawView squatter("qel_event_slot_13");
        check(slot_event(13) == nullptr && slot_event(13) == nullptr, "a mapping holds slot 13's name");
    }
    platform::Event* const event13 = slot_event(13);
    check(event13 != nullptr, "once the mapping has gone, slot 13's event can be made");
    check(slot_event(13) == event13, "and is then the cached one");

    platform::Event* const event0 = slot_event(0);
    check(event0 != nullptr && slot_event(0) == event0, "slot 0's event, made once");
    check(!open_slate("qel_event_slot_0").has_value(), "a slate cannot take an event's name");
    check(slot_event_name(99) == "qel_event_slot_99", "event names");
}

// A slate that holds the name of an event's bookkeeping is not written to;
// the event then works as a plain auto-reset event with bounded sleeps.
void bookkeeping_name_taken_by_a_slate() {
    SlateRegion* squatter = must_open("qel_event_slot_4.waiters");
    squatter->versions[0] = 41;
    platform::Event* const event = slot_event(4);
    check(event != nullptr, "the event itself can still be made");
    check(squatter->slot_count == 100 && squatter->versions[0] == 41 && squatter->versions[1] == 0 &&
              squatter->versions[2] == 0,
          "the slate's bytes are left alone");

    const std::string name = unique_name("plain");
    SlateRegion* region = must_open(name);
    Waiter waiter([region] { check(await(*region, 4, 0).version == 1, "plain event: woken"); });
    pause_ms(50);
    publish(*region, 4, filled(4));
    check(eventually([&] { return waiter.done(); }), "the waiter of a plain event returns");
}

}  // namespace

int main() {
    arm_watchdog(60);
    fresh_region_layout();
    reopening_resets_nothing();
    foreign_header_used_as_it_is();
    names_that_cannot_be_mapped();
    one_namespace_for_both_kinds();
    bookkeeping_name_taken_by_a_slate();
    std::puts("test_region: ok");
    return 0;
}
