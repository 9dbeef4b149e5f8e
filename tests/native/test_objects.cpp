// Named objects on Linux: the private namespace, kinds, permissions, lifetime.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "slate/linux/linux_objects.hpp"
#include "slate/platform.hpp"
#include "slate/slot_protocol.hpp"
#include "test_support.hpp"

using namespace qel;
using test::check;

namespace {

// Header 100, the protocol marker, everything else zero.
bool is_fresh(const SlateRegion& region) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&region);
    if (region.slot_count != INITIALISED_SLOT_COUNT || region.protocol != PROTOCOL_MARKER) {
        return false;
    }
    constexpr std::size_t marker = offsetof(SlateRegion, protocol);
    for (std::size_t i = sizeof region.slot_count; i < SLATE_SIZE; ++i) {
        if ((i < marker || i >= marker + sizeof region.protocol) && bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

void scribble(SlateRegion& region) {
    region.versions[3] = 7;
    std::memset(static_cast<void*>(&region.slots[5]), 0xAB, sizeof(QelPacket));
}

bool has_scribble(const SlateRegion& region) {
    const auto* slot = reinterpret_cast<const unsigned char*>(&region.slots[5]);
    return region.slot_count == INITIALISED_SLOT_COUNT && region.versions[3] == 7 && slot[0] == 0xAB && slot[63] == 0xAB;
}

mode_t mode_of(const std::string& path) {
    struct stat status {};
    check(::lstat(path.c_str(), &status) == 0, "lstat " + path);
    return status.st_mode;
}

// Another open file description holding the shared lock, as a live opener does.
int hold(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    check(fd >= 0, "open to hold " + path);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    check(::fcntl(fd, F_OFD_SETLK, &lock) == 0, "hold lock");
    return fd;
}

void make_file(const std::string& path, off_t size, std::uint32_t first_word = 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0 && ::ftruncate(fd, size) == 0, "make file " + path);
    if (size >= 4) {
        check(::pwrite(fd, &first_word, 4, 0) == 4, "write first word");
    }
    ::close(fd);
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = "/dev/shm/qeltest-dir-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(std::string_view leaf) const { return path_ + "/" + std::string(leaf); }

private:
    std::string path_;
};

void test_private_dir() {
    const TempDir base;
    const std::string good = base / "ns";
    const auto created = platform::open_private_dir(good.c_str());
    check(created.has_value(), "fresh namespace directory created");
    check(S_ISDIR(mode_of(good)) && (mode_of(good) & 0777) == 0700, "namespace directory is 0700");
    check(platform::open_private_dir(good.c_str()).has_value(), "existing private directory reopened");
    ::close(*created);

    struct Case {
        const char* leaf;
        void (*make)(const std::string& path, const std::string& good);
    };
    const std::vector<Case> refused = {
        {"group-readable", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0750); }},
        {"world-open", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0777); }},
        {"symlink", [](const std::string& p, const std::string& g) { check(::symlink(g.c_str(), p.c_str()) == 0, "symlink"); }},
        {"regular-file", [](const std::string& p, const std::string&) { make_file(p, 0); }},
        {"foreign-owner", [](const std::string& p, const std::string&) {
             ::mkdir(p.c_str(), 0700);
             if (::geteuid() == 0) {
                 check(::chown(p.c_str(), 65534, 65534) == 0, "chown");
             } else {
                 ::chmod(p.c_str(), 0755);  // without privileges: refused for its mode instead
             }
         }},
    };
    for (const auto& [leaf, make] : refused) {
        const std::string path = base / leaf;
        make(path, good);
        const auto opened = platform::open_private_dir(path.c_str());
        check(!opened.has_value() && !opened.error().cause.empty(), std::string("refused directory: ") + leaf);
    }
}

void test_refused_files() {
    const TempDir base;
    const auto dir = platform::open_private_dir((base / "ns").c_str());
    check(dir.has_value(), "private dir");
    const std::string ns = base / "ns";
    const platform::ObjectKind kind{64, 0x5A5A5A5Au, nullptr};

    make_file(ns + "/loose", 64, kind.magic);
    ::chmod((ns + "/loose").c_str(), 0644);
    make_file(ns + "/target", 64, kind.magic);
    check(::symlink("target", (ns + "/link").c_str()) == 0, "symlink");
    check(::mkfifo((ns + "/fifo").c_str(), 0600) == 0, "mkfifo");
    check(::mkdir((ns + "/subdir").c_str(), 0700) == 0, "mkdir");
    for (const char* leaf : {"loose", "link", "fifo", "subdir"}) {
        check(!platform::open_object(*dir, leaf, kind).has_value(), std::string("refused object: ") + leaf);
    }
    check(platform::open_object(*dir, "created", kind).has_value(), "new object");
    check(S_ISREG(mode_of(ns + "/created")) && (mode_of(ns + "/created") & 0777) == 0600, "object is 0600");
}

void test_fresh_region_and_sharing() {
    const std::string name = test::unique_name("fresh");
    const auto first = open_slate(name);
    check(first.has_value(), "open fresh slate");
    check(is_fresh(**first), "fresh region: header 100, the protocol marker, everything else zero");
    scribble(**first);

    const auto second = open_slate(name);
    check(second.has_value() && *second == *first, "a second open in the process returns the same view");
    check(has_scribble(**second), "and resets nothing");

    // Header set back to 0 by another program: the next open zeroes the
    // counters again and leaves the records.
    (*first)->slot_count = 0;
    check(open_slate(name).has_value(), "reopen");
    check((*first)->slot_count == 100 && (*first)->versions[3] == 0 &&
              reinterpret_cast<const unsigned char*>(&(*first)->slots[5])[0] == 0xAB,
          "header 0 re-initialises counters only");
    test::remove_object(name);
}

void test_permissions() {
    const std::string name = test::unique_name("perm");
    check(open_slate(name).has_value(), "open");
    const mode_t dir_mode = mode_of(test::namespace_path());
    struct stat status {};
    check(::stat(test::namespace_path().c_str(), &status) == 0 && status.st_uid == ::geteuid(), "dir owned by euid");
    check(S_ISDIR(dir_mode) && (dir_mode & 0777) == 0700, "namespace dir 0700");
    const mode_t file_mode = mode_of(test::object_path(name));
    check(S_ISREG(file_mode) && (file_mode & 0777) == 0600, "slate file 0600");
    test::remove_object(name);
}

void test_kind_collisions() {
    const std::string event_name = test::unique_name("event-first");
    check(platform::open_event(event_name.c_str()) != nullptr, "event created");
    const auto region = open_slate(event_name);
    check(!region.has_value() && !region.error().cause.empty(), "slate refused on a live event's name");

    const std::string slate_name = test::unique_name("slate-first");
    check(open_slate(slate_name).has_value(), "slate created");
    check(platform::open_event(slate_name.c_str()) == nullptr, "event refused on a live slate's name");
    check(platform::open_event(slate_name.c_str()) == nullptr, "and refused again");
    test::remove_object(event_name);
    test::remove_object(slate_name);
}

// A live object under the name that is not exactly of the opener's kind is
// refused before mapping (no SIGBUS); once nobody holds it, it is taken over.
void test_foreign_objects() {
    struct Case {
        off_t size;
        std::uint32_t first_word;
        bool as_event;
    };
    const std::vector<Case> cases = {
        {0, 0, false},          {100, 0, false},  {SLATE_SIZE - 1, 0, false}, {SLATE_SIZE + 1, 0, false},
        {8192, 0, false},       {0, 0, true},     {64, 0x12345678u, true},    {SLATE_SIZE, 0, true},
        {4096, 0x31764571u, true},
    };
    for (const auto& [size, first_word, as_event] : cases) {
        const std::string name = test::unique_name("foreign");
        const std::string what = std::string(as_event ? "event" : "slate") + " over size " + std::to_string(size);
        make_file(test::object_path(name), size, first_word);
        const int holder = hold(test::object_path(name));
        if (as_event) {
            check(platform::open_event(name.c_str()) == nullptr, "refused live " + what);
        } else {
            check(!open_slate(name).has_value(), "refused live " + what);
        }
        ::close(holder);
        if (as_event) {
            check(platform::open_event(name.c_str()) != nullptr, "taken over " + what);
        } else {
            const auto region = open_slate(name);
            check(region.has_value() && is_fresh(**region), "taken over fresh " + what);
        }
        test::remove_object(name);
    }
}

// The region lives while any process holds it; after the last holder ends, by
// exit or by SIGKILL, the next opener finds it fresh.
void test_lifetime() {
    for (const bool killed : {false, true}) {
        const std::string name = test::unique_name(killed ? "killed" : "exited");
        const test::Channel ready;
        const test::Channel release;
        test::Child holder([&] {
            const auto region = open_slate(name);
            if (!region) {
                return 2;
            }
            scribble(**region);
            if (!ready.send('r')) {
                return 3;
            }
            if (killed) {
                ::pause();
            }
            return release.receive() == 'x' ? 0 : 4;
        });
        check(ready.receive() == 'r', "holder ready");

        test::Child viewer([&] {
            const auto region = open_slate(name);
            return region && has_scribble(**region) ? 0 : 1;
        });
        check(viewer.succeeded(), "another process sees the live holder's bytes");

        if (killed) {
            holder.kill(SIGKILL);
            const int status = holder.wait();
            check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "holder killed");
        } else {
            check(release.send('x'), "release holder");
            check(holder.succeeded(), "holder exited");
        }

        test::Child reopener([&] {
            const auto region = open_slate(name);
            return region && is_fresh(**region) ? 0 : 1;
        });
        check(reopener.succeeded(), killed ? "fresh after the holder was killed" : "fresh after the holder exited");
        test::remove_object(name);
    }
}

void test_hostile_names() {
    const std::string tag = std::to_string(::getpid());
    const std::vector<std::string> names = {
        "../x" + tag, "a/b" + tag, "..", ".", std::string(300, 'n') + tag, "\xC3\xA9/../.." + tag,
        "..\\..\\w" + tag, "\n\t" + tag, "/" + tag, "",
    };
    auto outside = [] {
        std::set<std::string> seen;
        for (const auto& name : entries("/dev/shm")) {
            if (!name.starts_with("qel-") && !name.starts_with("qeltest-dir-")) {
                seen.insert(name);
            }
        }
        return seen;
    };
    const std::set<std::string> before = outside();
    for (const std::string& name : names) {
        check(open_slate(name).has_value(), "hostile name opens a slate");
        const std::string file = test::object_path(name);
        check(S_ISREG(mode_of(file)) && file.find('/', test::namespace_path().size() + 1) == std::string::npos,
              "hostile name is one plain file inside the namespace");
    }
    check(outside() == before, "nothing created outside the namespace");
    for (const std::string& name : names) {
        test::remove_object(name);
    }

    const std::string with_nul = std::string("a\0b", 3) + tag;
    check(!open_slate(with_nul).has_value(), "name with NUL refused");
    check(::access(test::object_path(with_nul).c_str(), F_OK) != 0, "and nothing created");
}


// A name is removed (by `qel rm`) only under the exclusive lifetime lock. An
// opener that opened the file just before the removal and got its lock just
// after must not keep the removed file: it opens the name again and so shares
// the region with every later opener.
void test_opener_outlives_removal() {
    const std::string name = test::unique_name("removed");
    const std::string path = test::object_path(name);
    test::Child creator([&] { return open_slate(name) ? 0 : 1; });
    check(creator.succeeded(), "slate created and left free");

    const int remover = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    check(remover >= 0, "open to remove");
    check(platform::set_byte_lock(remover, platform::LIFETIME_LOCK_BYTE, F_WRLCK, platform::LockWait::No),
          "exclusive lock of a free slate");

    std::atomic<pid_t> opener_tid{0};
    std::atomic<SlateRegion*> opened{nullptr};
    std::thread opener([&] {
        opener_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const auto region = open_slate(name);
        opened = region ? *region : nullptr;
    });
    // The opener has opened the file once it is inside fcntl (its locks) or
    // sleeps between two tries of the lock.
    const bool in_fcntl = test::eventually([&] {
        const pid_t tid = opener_tid.load();
        if (tid == 0) {
            return false;
        }
        std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        return static_cast<bool>(syscall_file >> number) &&
               (number == SYS_fcntl || number == SYS_clock_nanosleep || number == SYS_nanosleep);
    });
    check(in_fcntl, "opener waits for the lifetime lock");
    check(::unlink(path.c_str()) == 0, "remove under the exclusive lock");
    ::close(remover);
    opener.join();

    SlateRegion* const first = opened.load();
    check(first != nullptr, "opener succeeded");
    check(::access(path.c_str(), F_OK) == 0, "the name exists again");
    scribble(*first);
    const auto later = open_slate(name);
    check(later.has_value() && has_scribble(**later), "a later opener shares the opener's region");
    test::remove_object(name);
}

using test::mappings;
using test::open_descriptors;

// Every open of one name in a process shares one descriptor, one lock and one
// view; each new name costs one of each, and its writer registry one more;
// threads opening one name at once get the one view.
void test_one_mapping_per_name() {
    const std::string name = test::unique_name("pername");
    const auto first = open_slate(name);
    check(first.has_value(), "open");
    const std::size_t descriptors = open_descriptors();
    const std::size_t maps = mappings();
    for (int i = 0; i < 10'000; ++i) {
        const auto again = open_slate(name);
        check(again.has_value() && *again == *first, "the same view every time");
    }
    check(open_descriptors() == descriptors && mappings() == maps, "descriptors and mappings stay flat");

    std::vector<std::string> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(test::unique_name("pername-other"));
        check(open_slate(others.back()).has_value(), "open another name");
    }
    // Each name: the slate's and its writer registry's.
    check(open_descriptors() == descriptors + 2 * 5 && mappings() == maps + 2 * 5,
          "two descriptors and two mappings per name");

    const std::string raced = test::unique_name("pername-race");
    std::array<SlateRegion*, 8> views{};
    {
        std::vector<std::jthread> openers;
        for (SlateRegion*& view : views) {
            openers.emplace_back([&raced, &view] { view = open_slate(raced).value_or(nullptr); });
        }
    }
    check(views[0] != nullptr && std::all_of(views.begin(), views.end(), [&](SlateRegion* v) { return v == views[0]; }),
          "threads opening one name at once get the same view");

    // Removed by hand while held: the name now leads to another file, the one
    // other processes open, so the next open maps that one.
    scribble(**first);
    test::remove_object(name);
    const auto renewed = open_slate(name);
    check(renewed.has_value() && *renewed != *first && is_fresh(**renewed), "a removed name is opened afresh");
    test::Child other([&] {
        const auto seen = open_slate(name);
        return seen && *seen == *renewed && is_fresh(**seen) ? 0 : 1;
    });
    check(other.succeeded(), "a forked child opening the name gets the inherited view");
    for (const std::string& n : others) {
        test::remove_object(n);
    }
    test::remove_object(raced);
    test::remove_object(name);
}

// An open that fails for want of descriptors or address space reports the
// operating system's code and leaves no descriptor or mapping behind.
void test_failed_open_leaves_nothing() {
    check(open_slate(test::unique_name("warm")).has_value(), "the namespace directory is open");
    struct Case {
        int resource;
        int code;
        const char* what;
    };
    for (const auto& [resource, code, what] : {Case{RLIMIT_NOFILE, EMFILE, "descriptors"}, Case{RLIMIT_AS, ENOMEM, "address space"}}) {
        const std::string name = test::unique_name("starved");
        test::Child child([&, resource, code] {
            const std::size_t maps = mappings();
            rlimit limit{};
            ::getrlimit(resource, &limit);
            rlimit tight = limit;
            std::vector<int> fillers;
            if (resource == RLIMIT_NOFILE) {
                // Every descriptor below the limit in use.
                tight.rlim_cur = 64;
                if (::setrlimit(resource, &tight) != 0) {
                    return 2;
                }
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    fillers.push_back(fd);
                }
            } else {
                // Exactly the address space in use now: the next mapping is refused.
                std::size_t pages = 0;
                std::ifstream("/proc/self/statm") >> pages;
                tight.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
                if (::setrlimit(resource, &tight) != 0) {
                    return 2;
                }
            }
            const std::size_t descriptors = open_descriptors();
            const auto region = open_slate(name);
            const bool no_descriptor_left = open_descriptors() == descriptors;
            for (const int fd : fillers) {
                ::close(fd);
            }
            ::setrlimit(resource, &limit);
            const bool nothing_left = no_descriptor_left && mappings() == maps;
            if (region.has_value()) {
                return 3;
            }
            if (region.error().code != code) {
                std::fprintf(stderr, "code %d, cause %s\n", region.error().code, region.error().cause.c_str());
                return 4;
            }
            return nothing_left ? 0 : 5;
        });
        check(child.succeeded(), std::string("a failed open for want of ") + what + " leaves nothing behind");
        test::remove_object(name);
    }
}

}  // namespace

int main() {
    test::arm_watchdog(60);
    test_private_dir();
    test_refused_files();
    test_fresh_region_and_sharing();
    test_permissions();
    test_kind_collisions();
    test_foreign_objects();
    test_lifetime();
    test_hostile_names();
    test_opener_outlives_removal();
    test_one_mapping_per_name();
    test_failed_open_leaves_nothing();
    return 0;
}
