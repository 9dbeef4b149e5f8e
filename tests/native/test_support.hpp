// Helpers of the native test programs on Linux: the portable checks (in
// tests/support) and what is particular to Linux: a watchdog that shows where a
// hung program is stuck, the paths of the namespace directory, bounded forked
// children, descriptors and mappings, waits that share a CPU.
#pragma once

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <concepts>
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
#include "slate/wait_policy.hpp"

namespace qel::test {

inline unsigned long process_id() noexcept {
    return static_cast<unsigned long>(::getpid());
}

inline std::string namespace_path() {
    return platform::namespace_path();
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

// Waits until `condition` holds, for a partner thread or process that acts
// within microseconds when it has a CPU of its own but may be sharing this
// one: a short spin, a few yields, then short sleeps, so that a partner
// waiting for this CPU gets it. The watchdog bounds the wait.
template <std::predicate Condition>
void wait_until(Condition&& condition) {
    for (int i = 0; i < 1024; ++i) {
        if (condition()) {
            return;
        }
        wait_policy::cpu_relax();
    }
    for (int i = 0; i < 16; ++i) {
        if (condition()) {
            return;
        }
        std::this_thread::yield();
    }
    while (!condition()) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

namespace watchdog_detail {

// Prints the stacks of every thread of this process to stderr through gdb,
// attached from a child; false when gdb could not be run or attach.
inline bool stacks_through_gdb() {
    const std::string pid = std::to_string(::getpid());
    // Under a ptrace scope of 1 only an ancestor may attach, and gdb is a child.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    const pid_t gdb = ::fork();
    if (gdb < 0) {
        return false;
    }
    if (gdb == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execlp("gdb", "gdb", "-q", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr);
        ::_exit(127);
    }
    // gdb stops this thread too while it looks; it gets half a minute.
    for (int waited_ms = 0;; waited_ms += 10) {
        int status = 0;
        const pid_t done = ::waitpid(gdb, &status, WNOHANG);
        if (done == gdb) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (waited_ms >= 30'000) {
            ::kill(gdb, SIGKILL);
            ::waitpid(gdb, &status, 0);
            return false;
        }
        ::usleep(10'000);
    }
}

// Without gdb: each thread, signalled in turn, writes its own backtrace.
inline std::atomic<bool> backtrace_written{false};

inline void write_own_backtrace(int) {
    std::array<void*, 64> frames{};
    const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // No allocation in a signal handler.
    char heading[32] = "thread ";
    char* end = std::to_chars(heading + 7, heading + sizeof heading - 2, ::gettid()).ptr;
    *end++ = ':';
    *end++ = '\n';
    (void)!::write(STDERR_FILENO, heading, static_cast<std::size_t>(end - heading));
    ::backtrace_symbols_fd(frames.data(), depth, STDERR_FILENO);
    backtrace_written.store(true);
}

inline void stacks_through_signals() {
    struct sigaction action {};
    action.sa_handler = write_own_backtrace;
    ::sigaction(SIGURG, &action, nullptr);
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = std::atoi(entry->d_name);
        if (tid <= 0 || tid == ::gettid()) {
            continue;
        }
        backtrace_written.store(false);
        if (::tgkill(::getpid(), tid, SIGURG) == 0) {
            eventually([] { return backtrace_written.load(); }, std::chrono::seconds(5));
        }
    }
    ::closedir(tasks);
}

}  // namespace watchdog_detail

// Fails the whole test program if it runs longer than `seconds`: first the
// stacks of all its threads, so that a hang shows where it is stuck, then an
// abort. Forked children keep their own bound (Child).
inline void arm_watchdog(unsigned seconds) {
    // backtrace() loads its unwinder on first use, which a signal handler must not.
    std::array<void*, 1> warm{};
    ::backtrace(warm.data(), 1);
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "watchdog: %s still running after %u s; the stacks of its threads:\n",
                     program_invocation_short_name, seconds);
        std::fflush(stderr);
        if (!watchdog_detail::stacks_through_gdb()) {
            std::fprintf(stderr, "watchdog: no stacks from gdb; each thread's own backtrace:\n");
            watchdog_detail::stacks_through_signals();
        }
        std::fflush(stderr);
        // The stacks are shown; a core file of a hung test would only fill the disk.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    }).detach();
}

}  // namespace qel::test
