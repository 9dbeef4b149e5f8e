// Helpers of the Windows test programs: the portable checks (in
// tests/support) and what is particular to Windows: the watchdog thread, paths
// of sibling programs, bounded child processes, and raw views of named objects.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "../support/checks.hpp"
#include "slate/region.hpp"
#include "slate/windows/windows_wake_state.hpp"

namespace qel::test {

// Ends the whole program, children excluded, if it runs longer than `seconds`.
inline void arm_watchdog(unsigned seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "watchdog: still running after %u s\n", seconds);
        std::fflush(stderr);
        std::_Exit(2);
    }).detach();
}

inline unsigned long process_id() noexcept {
    return GetCurrentProcessId();
}

inline std::string own_path() {
    std::array<char, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    check(length > 0 && length < path.size(), "the program's own path");
    return std::string(path.data(), length);
}

// A program next to this one, e.g. "raw_peer.exe".
inline std::string sibling_path(std::string_view file_name) {
    std::string path = own_path();
    path.erase(path.find_last_of("\\/") + 1);
    return path + std::string(file_name);
}

// A path as one argument of a command line.
inline std::string quoted(const std::string& path) {
    std::string text;
    text += '"';
    text += path;
    text += '"';
    return text;
}

// A child process, ended and reaped on every path.
class Child {
public:
    explicit Child(const std::string& command_line) {
        std::string line = command_line;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        check(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &info_) != 0,
              "CreateProcess " + command_line);
        CloseHandle(info_.hThread);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept : info_(std::exchange(other.info_, PROCESS_INFORMATION{})) {}
    ~Child() {
        if (info_.hProcess != nullptr) {
            TerminateProcess(info_.hProcess, 99);
            WaitForSingleObject(info_.hProcess, 5000);
            CloseHandle(info_.hProcess);
        }
    }

    bool running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }

    // The exit code; fails the test if the child does not end within `seconds`.
    DWORD join(unsigned seconds = 30, std::source_location where = std::source_location::current()) {
        if (WaitForSingleObject(info_.hProcess, seconds * 1000) != WAIT_OBJECT_0) {
            fail("child still running after its time", where);
        }
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        CloseHandle(info_.hProcess);
        info_.hProcess = nullptr;
        return code;
    }

private:
    PROCESS_INFORMATION info_{};
};

// A raw view of a named mapping, made the way any program makes one; the
// handle is kept open for as long as the view object lives.
class RawView {
public:
    explicit RawView(const std::string& name, DWORD size = SLATE_SIZE) {
        handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
        check(handle_ != nullptr, "raw mapping " + name);
        view_ = static_cast<std::uint8_t*>(MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, size));
        check(view_ != nullptr, "raw view " + name);
    }
    RawView(const RawView&) = delete;
    RawView& operator=(const RawView&) = delete;
    ~RawView() {
        UnmapViewOfFile(view_);
        CloseHandle(handle_);
    }
    std::uint8_t* bytes() const { return view_; }
    std::atomic_ref<std::uint32_t> word(std::size_t offset) const {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(view_ + offset));
    }

private:
    HANDLE handle_ = nullptr;
    std::uint8_t* view_ = nullptr;
};

// Offsets in a raw view of a region (the layout pins them).
inline constexpr std::size_t version_offset(std::uint32_t slot) {
    return offsetof(SlateRegion, versions) + sizeof(std::uint32_t) * slot;
}

inline constexpr std::size_t record_offset(std::uint32_t slot) {
    return offsetof(SlateRegion, slots) + sizeof(QelPacket) * slot;
}

// The waiter bookkeeping of a slot event, seen through a raw view of its
// mapping (the word follows the magic and a spare word).
inline wake_state::Fields wake_fields(const RawView& wake_view) {
    return wake_state::unpack(std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(wake_view.bytes() + 8)).load());
}

}  // namespace qel::test
