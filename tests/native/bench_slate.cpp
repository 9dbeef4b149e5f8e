// Measures the slot protocol (not a test): the cost of a write nobody waits
// for, and the latency from a write to the return of a waiter that spins or
// sleeps. Usage: bench_slate publish [count] | bench_slate wake [rounds]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "slate/slot_protocol.hpp"

using namespace qel;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

SlateRegion& open_or_die(const std::string& name) {
    auto region = open_slate(name);
    if (!region) {
        std::fprintf(stderr, "open_slate: %s\n", region.error().cause.c_str());
        std::exit(1);
    }
    return **region;
}

void bench_publish(SlateRegion& region, long count) {
    QelPacket record{};
    publish(region, 90, record);
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        record.anchor_id = static_cast<std::uint32_t>(i);
        publish(region, 90, record);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("publish without sleepers: %.1f ns per write (%ld writes)\n", ns / static_cast<double>(count), count);
}

// The writer stamps the time into the record; the waiter notes when it returned.
void bench_wake(SlateRegion& region, int rounds, std::chrono::microseconds gap, const char* label) {
    std::vector<std::int64_t> latencies;
    const std::uint32_t first = region.versions[91];
    // Versions overwritten before the waiter looked are skipped, as designed.
    std::jthread waiter([&, last = first]() mutable {
        while (last != first + static_cast<std::uint32_t>(rounds)) {
            const SlotSnapshot snapshot = await(region, 91, last);
            const std::int64_t returned = now_ns();
            last = snapshot.version;
            latencies.push_back(returned - std::bit_cast<std::int64_t>(
                                               std::array<std::uint32_t, 2>{snapshot.record.anchor_id, snapshot.record.signature}));
        }
    });
    for (int i = 0; i < rounds; ++i) {
        const auto until = Clock::now() + gap;
        while (Clock::now() < until) {
        }
        QelPacket record{};
        const auto stamp = std::bit_cast<std::array<std::uint32_t, 2>>(now_ns());
        record.anchor_id = stamp[0];
        record.signature = stamp[1];
        publish(region, 91, record);
    }
    waiter.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("%-38s median %6lld ns, p90 %6lld ns (%zu of %d writes seen)\n", label,
                static_cast<long long>(latencies[latencies.size() / 2]),
                static_cast<long long>(latencies[latencies.size() * 9 / 10]), latencies.size(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "publish";
    const long count = argc > 2 ? std::atol(argv[2]) : 1'000'000;
    SlateRegion& region = open_or_die("qel-bench-" + std::to_string(::getpid()));
    if (mode == "publish") {
        bench_publish(region, count);
    } else if (mode == "wake") {
        const int rounds = static_cast<int>(count > 100'000 ? 2000 : count);
        bench_wake(region, rounds, std::chrono::microseconds(1), "write 1 us after the last (spin):");
        bench_wake(region, rounds, std::chrono::microseconds(200), "write 200 us after the last (sleep):");
    } else {
        std::fprintf(stderr, "usage: bench_slate publish [count] | bench_slate wake [rounds]\n");
        return 2;
    }
    return 0;
}
