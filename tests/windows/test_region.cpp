// Regions and events on Windows: the byte layout seen through a raw view, the
// initialisation rule, names that cannot be mapped, and the one namespace that
// mappings and events share.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "slate/event_table.hpp"
#include "core_support.hpp"
#include "slate/slot_protocol.hpp"

namespace {

using namespace qel;
using namespace qel::test;

void fresh_region_layout() {
    const std::string name = unique_name("layout");
    SlateRegion* region = must_open(name);
    const RawView raw(name);
    const std::uint8_t* bytes = raw.bytes();
    check(bytes[0] == 100 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0, "header 100, little-endian");
    constexpr std::size_t marker = offsetof(SlateRegion, protocol);
    check(raw.word(marker).load() == PROTOCOL_MARKER, "the protocol marker at bytes 420..423");
    check(std::all_of(bytes + 4, bytes + marker, [](std::uint8_t b) { return b == 0; }) &&
              std::all_of(bytes + marker + 4, bytes + SLATE_SIZE, [](std::uint8_t b) { return b == 0; }),
          "all other bytes of a fresh region are zero");
    check(reinterpret_cast<std::uintptr_t>(region) % 4096 == 0, "the view starts on a page");

    publish(*region, 99, filled(0xA5));
    check(raw.word(version_offset(99)).load() == 1 && version_offset(99) == 400, "versions[99] at bytes 400..403");
    check(std::all_of(bytes + record_offset(99), bytes + SLATE_SIZE, [](std::uint8_t b) { return b == 0xA5; }) &&
              record_offset(99) + 64 == SLATE_SIZE,
          "slot 99 is the last 64 bytes");
}

void reopening_resets_nothing() {
    const std::string name = unique_name("reopen");
    SlateRegion* first = must_open(name);
    publish(*first, 5, filled(7));
    publish(*first, 5, filled(8));
    SlateRegion* second = must_open(name);
    check(second == first, "a second open in the process returns the same view");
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
        const auto refused = open_slate(c.name);
        check(!refused.has_value(), c.why);
        // The system's own code comes with each refusal it made.
        check((refused.error().code != 0) == (c.name != with_nul), std::string("the error code: ") + c.why);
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

// A slate and an event's bookkeeping never share a mapping, whichever comes
// first: a slate that holds the bookkeeping's name is left alone (the event
// then works as a plain auto-reset event with bounded sleeps), and a slate
// cannot be opened on a live bookkeeping mapping.
void bookkeeping_and_slates_never_share() {
    SlateRegion* squatter = must_open("qel_event_slot_4.waiters");
    squatter->versions[0] = 41;
    // A mapping of a slate's size whose header is still 0, as a slate is
    // between its creation and its initialisation.
    const RawView unset(platform::wake_state_name(slot_event_name(44).c_str()));
    platform::Event* const event = slot_event(4);
    check(event != nullptr && slot_event(44) != nullptr, "the events themselves can still be made");
    check(squatter->slot_count == 100 && squatter->versions[0] == 41 && squatter->versions[1] == 0 &&
              squatter->versions[2] == 0,
          "the slate's bytes are left alone");
    check(std::all_of(unset.bytes(), unset.bytes() + SLATE_SIZE, [](std::uint8_t b) { return b == 0; }),
          "and so are those of a slate-sized mapping not yet initialised");

    const std::string name = unique_name("plain");
    SlateRegion* region = must_open(name);
    Waiter waiter([region] { check(await(*region, 4, 0).version == 1, "plain event: woken"); });
    pause_ms(50);
    publish(*region, 4, filled(4));
    check(eventually([&] { return waiter.done(); }), "the waiter of a plain event returns");

    // The other order: slot 7's bookkeeping exists, a slate is refused on it.
    check(slot_event(7) != nullptr, "slot 7's event and its bookkeeping");
    const WakeView bookkeeping(7);
    const auto before = wake_fields(bookkeeping);
    const auto refused = open_slate(platform::wake_state_name(slot_event_name(7).c_str()));
    check(!refused.has_value() && refused.error().code != 0, "a slate is refused on a bookkeeping mapping");
    const auto after = wake_fields(bookkeeping);
    check(bookkeeping.word(0).load() == 0x316B5771u && after.epoch == before.epoch && after.sleepers == before.sleepers,
          "and the bookkeeping is untouched");
}

// Opening one name again and again holds one handle and one view. (Wine
// counts no handles: there, only the one view is checked.)
void one_handle_per_name() {
    const std::string name = unique_name("handles");
    SlateRegion* first = must_open(name);
    auto handles = [] {
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return count;
    };
    const DWORD before = handles();
    for (int i = 0; i < 10000; ++i) {
        check(must_open(name) == first, "the same view every time");
    }
    must_open(unique_name("handles-other"));
    if (before == 0) {
        std::puts("test_region: handle counts not available, checked the views only");
        return;
    }
    check(handles() == before + 1, "10000 opens of one name and one of another: one handle more");
}

}  // namespace

int main() {
    arm_watchdog(60);
    fresh_region_layout();
    reopening_resets_nothing();
    foreign_header_used_as_it_is();
    names_that_cannot_be_mapped();
    one_namespace_for_both_kinds();
    bookkeeping_and_slates_never_share();
    one_handle_per_name();
    std::puts("test_region: ok");
    return 0;
}
