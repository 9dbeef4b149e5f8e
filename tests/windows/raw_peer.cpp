// Another program that shares slates with qel, written from the interchange
// format alone: it knows the byte layout and the object names, and it uses only
// CreateFileMappingA, MapViewOfFile, CloseHandle, CreateEventA, SetEvent and
// WaitForSingleObject(INFINITE), with the arguments every such program uses.
// It includes nothing of this project.
//
//   raw_peer write <slate> <slot> <byte>
//       stores a record of 64 copies of <byte>, increments the counter, signals
//   raw_peer wait <slate> <slot> <last_seen> <least version> <byte>
//       waits until the counter exceeds <last_seen>, then checks the record
//   raw_peer read <slate> <slot> <last_seen>
//       waits until the counter exceeds <last_seen>, then prints the counter
//       value and the record's 64 bytes in hex on one line
//   raw_peer ping <slate> <rounds> | raw_peer pong <slate> <rounds>
//       a ping-pong on a fresh slate: ping writes slot 0 and waits for slot 1,
//       pong answers each write to slot 0 with one to slot 1; ping prints the
//       mean round trip in nanoseconds
//
// Exit code 0 when all went as expected.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD REGION_BYTES = 6848;
constexpr std::uint32_t SLOT_COUNT = 100;

struct Region {
    std::uint8_t* bytes;

    std::atomic_ref<std::uint32_t> header() const { return word(0); }
    std::atomic_ref<std::uint32_t> version(std::uint32_t slot) const { return word(4 + 4 * slot); }
    std::uint8_t* record(std::uint32_t slot) const { return bytes + 448 + 64 * slot; }

private:
    std::atomic_ref<std::uint32_t> word(std::size_t offset) const {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes + offset));
    }
};

bool open_region(const char* name, Region& region) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, REGION_BYTES, name);
    if (mapping == nullptr) {
        return false;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, REGION_BYTES);
    if (view == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    region.bytes = static_cast<std::uint8_t*>(view);
    // The initialisation rule on open: a header of 0 becomes 100 and the
    // counters are zeroed; any other header is left alone.
    if (region.header().load() == 0) {
        region.header().store(SLOT_COUNT);
        for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
            region.version(slot).store(0);
        }
    }
    return true;
}

HANDLE slot_event(std::uint32_t slot) {
    const std::string name = "qel_event_slot_" + std::to_string(slot);
    return CreateEventA(nullptr, FALSE, FALSE, name.c_str());
}

void publish(const Region& region, std::uint32_t slot, std::uint8_t byte, HANDLE event) {
    std::memset(region.record(slot), byte, 64);
    region.version(slot).fetch_add(1);  // ordered after the record's stores
    if (event != nullptr) {
        SetEvent(event);
    }
}

// The counter value that ended the wait; *event is created on first need.
std::uint32_t await_newer(const Region& region, std::uint32_t slot, std::uint32_t last_seen, HANDLE* event) {
    for (;;) {
        const std::uint32_t version = region.version(slot).load();
        if (version > last_seen) {
            return version;
        }
        if (*event == nullptr) {
            *event = slot_event(slot);
        }
        if (*event != nullptr) {
            WaitForSingleObject(*event, INFINITE);
        }
    }
}

int write(const char* slate, std::uint32_t slot, std::uint8_t byte) {
    Region region{};
    if (!open_region(slate, region)) {
        return 10;
    }
    publish(region, slot, byte, slot_event(slot));
    return 0;
}

int wait(const char* slate, std::uint32_t slot, std::uint32_t last_seen, std::uint32_t least, std::uint8_t byte) {
    Region region{};
    if (!open_region(slate, region)) {
        return 10;
    }
    HANDLE event = nullptr;
    const std::uint32_t version = await_newer(region, slot, last_seen, &event);
    std::uint8_t record[64];
    std::memcpy(record, region.record(slot), sizeof record);
    if (version < least) {
        std::fprintf(stderr, "raw_peer: version %u, expected at least %u\n", version, least);
        return 11;
    }
    for (std::uint8_t b : record) {
        if (b != byte) {
            std::fprintf(stderr, "raw_peer: record byte %u, expected %u\n", b, byte);
            return 12;
        }
    }
    return 0;
}

int read(const char* slate, std::uint32_t slot, std::uint32_t last_seen) {
    Region region{};
    if (!open_region(slate, region)) {
        return 10;
    }
    HANDLE event = nullptr;
    const std::uint32_t version = await_newer(region, slot, last_seen, &event);
    std::uint8_t record[64];
    std::memcpy(record, region.record(slot), sizeof record);
    std::printf("%u ", version);
    for (std::uint8_t b : record) {
        std::printf("%02x", b);
    }
    std::printf("\n");
    return 0;
}

int ping_pong(const char* slate, std::uint32_t rounds, bool ping) {
    Region region{};
    if (!open_region(slate, region)) {
        return 10;
    }
    const std::uint32_t mine = ping ? 0 : 1, theirs = ping ? 1 : 0;
    HANDLE my_event = slot_event(mine), their_event = nullptr;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t round = 0; round < rounds; ++round) {
        if (ping) {
            publish(region, mine, static_cast<std::uint8_t>(round), my_event);
            await_newer(region, theirs, round, &their_event);
        } else {
            await_newer(region, theirs, round, &their_event);
            publish(region, mine, static_cast<std::uint8_t>(round), my_event);
        }
    }
    if (ping && rounds > 0) {
        const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
        std::printf("%.0f\n", elapsed.count() / rounds);
    }
    return 0;
}

std::uint32_t number(const char* text) {
    return static_cast<std::uint32_t>(std::stoul(text));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
        return write(argv[2], number(argv[3]), static_cast<std::uint8_t>(number(argv[4])));
    }
    if (argc == 7 && std::strcmp(argv[1], "wait") == 0) {
        return wait(argv[2], number(argv[3]), number(argv[4]), number(argv[5]), static_cast<std::uint8_t>(number(argv[6])));
    }
    if (argc == 5 && std::strcmp(argv[1], "read") == 0) {
        return read(argv[2], number(argv[3]), number(argv[4]));
    }
    if (argc == 4 && (std::strcmp(argv[1], "ping") == 0 || std::strcmp(argv[1], "pong") == 0)) {
        return ping_pong(argv[2], number(argv[3]), argv[1][1] == 'i');
    }
    std::fputs("usage: raw_peer write <slate> <slot> <byte> | wait <slate> <slot> <last> <least> <byte>\n"
               "       | read <slate> <slot> <last> | ping <slate> <rounds> | pong <slate> <rounds>\n",
               stderr);
    return 2;
}
