// The portable part of the helpers of the native test programs, on Linux
// (tests/native/test_support.hpp) and on Windows (tests/windows/support.hpp),
// which include it and add what differs per system: checks that stop the
// program at the first failure, polling with a bound, pauses, threads that
// report their return, unique names and records of one repeated byte.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "codec/packet.hpp"

namespace qel::test {

[[noreturn]] inline void fail(std::string_view what, std::source_location where = std::source_location::current()) {
    std::fprintf(stderr, "%s:%u: check failed: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::_Exit(1);
}

inline void check(bool condition, std::string_view what,
                  std::source_location where = std::source_location::current()) {
    if (!condition) {
        fail(what, where);
    }
}

inline void pause_ms(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls `condition` every millisecond until it holds or `timeout` passes. The
// bound is generous because it only matters when a test fails: wine's object
// server makes every wait and signal a round trip.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pause_ms(1);
    }
    return true;
}

// The id of this process, defined by the part of each system.
inline unsigned long process_id() noexcept;

// A name no other test program and no other call of this one uses.
inline std::string unique_name(std::string_view tag) {
    static unsigned serial = 0;
    return "qeltest-" + std::string(tag) + "-" + std::to_string(process_id()) + "-" + std::to_string(serial++);
}

// A thread that runs `body` and records that it has returned.
class Waiter {
public:
    explicit Waiter(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              done_.store(true);
          }) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { thread_.join(); }
    bool done() const { return done_.load(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A record of 64 copies of `byte`, and the check for one.
inline QelPacket filled(std::uint8_t byte) {
    std::array<std::uint8_t, sizeof(QelPacket)> bytes;
    bytes.fill(byte);
    return std::bit_cast<QelPacket>(bytes);
}

inline bool all_bytes(const QelPacket& record, std::uint8_t byte) {
    const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(QelPacket)>>(record);
    return std::all_of(bytes.begin(), bytes.end(), [byte](std::uint8_t b) { return b == byte; });
}

}  // namespace qel::test
