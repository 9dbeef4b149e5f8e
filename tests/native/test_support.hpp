// Helpers of the native test programs on Linux: the portable checks (in
// tests/support) and what is particular to Linux: the watchdog, the paths of
// the namespace directory, bounded forked children, descriptors and mappings.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "../support/checks.hpp"
#include "slate/linux/linux_objects.hpp"
#include "slate/name_escape.hpp"

namespace qel::test {

// Ends the whole test program if it runs longer than `seconds`.
inline void arm_watchdog(unsigned seconds) {
    ::alarm(seconds);
}

inline unsigned long process_id() noexcept {
    return static_cast<unsigned long>(::getpid());
}

inline std::string namespace_path() {
    return platform::namespace_dir_path();
}

inline std::string object_path(std::string_view raw_name) {
    return namespace_path() + "/" + platform::escape_name(raw_name);
}

// Removes a name this test created (the module itself never removes names).
inline void remove_object(std::string_view raw_name) {
    ::unlink(object_path(raw_name).c_str());
}

// Threads registered as sleepers on an event object: its third 32-bit word
// (after the magic and the futex epoch), read from the file without mapping it.
inline std::uint32_t sleepers_on(std::string_view event_name) {
    const int fd = ::open(object_path(event_name).c_str(), O_RDONLY | O_CLOEXEC);
    std::uint32_t count = 0;
    if (fd >= 0) {
        if (::pread(fd, &count, sizeof count, 8) != static_cast<ssize_t>(sizeof count)) {
            count = 0;
        }
        ::close(fd);
    }
    return count;
}

// A forked child running `body`, killed by its own alarm after `seconds`, and
// always reaped: by wait(), or else killed and reaped by the destructor.
class Child {
public:
    Child(const std::function<int()>& body, unsigned seconds = 20) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            ::alarm(seconds);
            std::_Exit(body());
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(SIGKILL);
            wait();
        }
    }

    pid_t pid() const noexcept { return pid_; }
    void kill(int signal) const noexcept { ::kill(pid_, signal); }

    // The raw wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                fail("waitpid");
            }
        }
        pid_ = -1;
        return status;
    }

    // True when the child has not ended after `timeout`.
    bool still_running_after(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Waits; true when the child exited with status 0.
    bool succeeded() {
        const int status = pid_ > 0 ? wait() : status_;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// One-way byte channel between a parent and a forked child (one per direction).
class Channel {
public:
    Channel() { check(::pipe(fds_) == 0, "pipe"); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    bool send(char byte) const noexcept { return ::write(fds_[1], &byte, 1) == 1; }
    char receive() const noexcept {
        char byte = 0;
        return ::read(fds_[0], &byte, 1) == 1 ? byte : '\0';
    }

private:
    int fds_[2];
};

// Descriptors open in the process, counted without opening anything: it must
// work with none to spare.
inline std::size_t open_descriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::size_t count = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16)); ++fd) {
        count += ::fcntl(fd, F_GETFD) != -1;
    }
    return count;
}

// Mappings of the process: the lines of /proc/self/maps.
inline std::size_t mappings() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    check(maps != nullptr, "/proc/self/maps");
    std::size_t lines = 0;
    for (int c; (c = std::fgetc(maps)) != EOF;) {
        lines += c == '\n';
    }
    std::fclose(maps);
    return lines;
}

}  // namespace qel::test
