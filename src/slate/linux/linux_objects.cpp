#include "slate/linux/linux_objects.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qel::platform {
namespace {

OpenFailure failure(std::string_view operation, int error) {
    std::string cause(operation);
    cause += ": ";
    cause += std::strerror(error);
    return OpenFailure{std::move(cause), error};
}

OpenFailure failure(std::string_view what) {
    return OpenFailure{std::string(what)};
}

OpenFailure failure_at(std::string_view operation, int error, const char* path) {
    OpenFailure result = failure(operation, error);
    result.path = path;
    return result;
}

// A refusal of the module's own, with the errno that tells its kind.
OpenFailure refusal(std::string text, int error, const char* path) {
    return OpenFailure{std::move(text), error, path};
}

// "uid 1000 (alice)", or "uid 1000" for a uid without an account.
std::string user_text(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd entry {};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text += " (";
        text += found->pw_name;
        text += ")";
    }
    return text;
}

const char* kind_text(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFREG:
        return "a regular file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "a device";
    }
}

std::string mode_text(mode_t mode) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "mode %04o", static_cast<unsigned>(mode & 07777));
    return text.data();
}

// The namespace directory's path holds something this user cannot use: say
// what, whose, and what must be done. Another user's object there (made
// before this user's first use) can only be removed by an administrator; the
// module takes no setting that would move the directory elsewhere.
OpenFailure not_a_namespace(const char* path, const struct stat& status) {
    const uid_t self = ::geteuid();
    std::string text = "the namespace directory's path is ";
    text += kind_text(status.st_mode);
    if (status.st_uid != self) {
        text += " owned by " + user_text(status.st_uid) + ", not a directory of this user (" + user_text(self) +
                "): another user made it first; slates of this user cannot be opened until an administrator "
                "removes it";
    } else {
        text += " of this user, not a directory: remove it";
    }
    return refusal(std::move(text), EEXIST, path);
}

// The path through which the kernel reaches the very file open on `fd`.
std::array<char, 32> fd_link(int fd) noexcept {
    std::array<char, 32> link{};
    std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
    return link;
}

// Sets the mode of the file open on `fd` (which may be an O_PATH descriptor)
// through the descriptor's own link, so that no name is looked up again and no
// link followed; false with errno set on failure.
bool set_mode(int fd, mode_t mode) noexcept {
    if (::fchmod(fd, mode) == 0) {
        return true;
    }
    if (errno != EBADF) {
        return false;
    }
    return ::chmod(fd_link(fd).data(), mode) == 0;
}

// Closes a descriptor unless it is released to live on.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

constexpr mode_t GROUP_OTHER_BITS = S_IRWXG | S_IRWXO;

// An exclusive hold of the lifetime lock lasts a reset (microseconds) or a
// removal: longer than this, its holder is taken to be stuck.
constexpr std::chrono::seconds LIFETIME_LOCK_PATIENCE{5};
// The longest pause between two tries of the lock while it is held.
constexpr std::chrono::milliseconds MAX_LOCK_PAUSE{5};

bool set_ofd_lock(int fd, short type, bool wait) noexcept {
    return set_byte_lock(fd, LIFETIME_LOCK_BYTE, type, wait ? LockWait::Yes : LockWait::No);
}

std::expected<void*, OpenFailure> map(int fd, std::size_t size) {
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        return std::unexpected(failure("mmap", errno));
    }
    return view;
}

// Gives the empty file its size with every page reserved, so that a full file
// system is this call's ENOSPC and never a SIGBUS at the first touch of a page
// (ftruncate alone makes a sparse file). Where the file system has no
// fallocate (and the C library does not emulate it), writing zeros reserves
// the pages as well.
std::expected<void, OpenFailure> allocate(int fd, std::size_t size) {
    int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (error == EOPNOTSUPP) {
        static constexpr char zeros[4096]{};
        error = 0;
        for (std::size_t done = 0; done < size && error == 0;) {
            const ssize_t wrote = ::pwrite(fd, zeros, std::min(sizeof zeros, size - done), static_cast<off_t>(done));
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
            } else if (wrote < 0 && errno != EINTR) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        return std::unexpected(failure("posix_fallocate", error));
    }
    return {};
}

// Only ever called with the exclusive lock held: nobody else uses the object.
std::expected<void*, OpenFailure> reset(int fd, const ObjectKind& kind) {
    if (::ftruncate(fd, 0) != 0) {
        return std::unexpected(failure("ftruncate", errno));
    }
    if (auto allocated = allocate(fd, kind.size); !allocated) {
        return std::unexpected(std::move(allocated.error()));
    }
    auto view = map(fd, kind.size);
    if (!view) {
        return view;
    }
    if (kind.magic != 0) {
        std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(*view)).store(kind.magic, std::memory_order_release);
    }
    if (kind.on_reset != nullptr) {
        kind.on_reset(*view);
    }
    return view;
}

// The process holding an open-file-description write lock on `byte` of the
// file open on `fd`, as "pid N (command)", or nullopt where the system does
// not tell (the kernel gives no pid for these locks, so the holder is found by
// the descriptor it keeps on the file; another user's process, or one of
// another PID namespace, is not visible). Only asked after a long wait.
std::optional<std::string> lock_holder(int fd, off_t byte) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
        return std::nullopt;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // Appended piece by piece: g++ 12 warns (-Wrestrict, falsely) on a
    // literal + std::string&& at -O2 and above.
    const std::string number = std::to_string(byte);
    std::string range = " ";
    range += number;
    range += ' ';
    range += number;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fd_error;
        for (const auto& link : fs::directory_iterator(process.path() / "fd", fd_error)) {
            struct stat named {};
            if (::stat(link.path().c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
                continue;
            }
            std::ifstream info(process.path() / "fdinfo" / link.path().filename());
            for (std::string line; std::getline(info, line);) {
                if (line.starts_with("lock:") && line.find(" WRITE ") != std::string::npos && line.ends_with(range)) {
                    std::string command;
                    std::getline(std::ifstream(process.path() / "comm"), command);
                    return "pid " + pid + " (" + command + ")";
                }
            }
        }
    }
    return std::nullopt;
}

// Takes the shared lifetime lock, which only another opener's reset or a
// removal (`qel rm`) holds back, each for moments: polled with growing pauses
// for at most LIFETIME_LOCK_PATIENCE, after which the holder is taken to be
// stuck (stopped, say) and the open fails, naming it where the system can.
std::expected<void, OpenFailure> wait_for_shared_lock(int fd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + LIFETIME_LOCK_PATIENCE;
    std::chrono::microseconds pause{50};
    for (;;) {
        if (set_ofd_lock(fd, F_RDLCK, false)) {
            return {};
        }
        if (errno != EAGAIN && errno != EACCES) {
            return std::unexpected(failure("fcntl(F_OFD_SETLK)", errno));
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(MAX_LOCK_PAUSE));
    }
    const std::optional<std::string> holder = lock_holder(fd, LIFETIME_LOCK_BYTE);
    return std::unexpected(OpenFailure{
        "the object's lifetime lock is held exclusively by " +
            holder.value_or("another process, which the system does not name") +
            ", resetting or removing it, and was not let go within " +
            std::to_string(LIFETIME_LOCK_PATIENCE.count()) + " s",
        ETIMEDOUT});
}

// Opens for reading and writing the object file `file_name` that this user
// owns but may not open, after giving the owner read and write: looked up
// once, without following a link, and changed only when it is a regular file
// with no group or other bits (nothing is widened for other users). -1 with
// errno set (EACCES when it is not such a file).
int reopen_repaired(int dir_fd, const std::string& file_name) noexcept {
    Descriptor held(::openat(dir_fd, file_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (held.get() < 0 || ::fstat(held.get(), &status) != 0) {
        return -1;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & GROUP_OTHER_BITS) != 0) {
        errno = EACCES;
        return -1;
    }
    if (!set_mode(held.get(), S_IRUSR | S_IWUSR)) {
        return -1;
    }
    return ::open(fd_link(held.get()).data(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

// Checks size and magic through the descriptor, so that a foreign object is
// refused before any access to a mapping could fault.
std::expected<void, OpenFailure> check_kind(int fd, const ObjectKind& kind) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(failure("fstat", errno));
    }
    if (static_cast<std::size_t>(status.st_size) != kind.size) {
        return std::unexpected(failure("the name is held by an object of another kind or size"));
    }
    if (kind.magic != 0) {
        std::uint32_t magic = 0;
        if (::pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic != kind.magic) {
            return std::unexpected(failure("the name is held by an object of another kind"));
        }
    }
    return {};
}

// True when `file_name` still names the file open on `fd`. Names are removed
// only under the exclusive lifetime lock (`qel rm`), so an opener that asks
// this while it holds its own lock knows whether later openers will find the
// very file it holds.
std::expected<bool, OpenFailure> still_named(int dir_fd, const std::string& file_name, int fd) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
        return std::unexpected(failure("fstat", errno));
    }
    if (::fstatat(dir_fd, file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return std::unexpected(failure("fstatat", errno));
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool set_byte_lock(int fd, off_t byte, short type, LockWait wait) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait == LockWait::Yes ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool byte_locked_elsewhere(int fd, off_t byte) noexcept {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        return true;  // cannot tell: assume it is held
    }
    return lock.l_type != F_UNLCK;
}

std::expected<int, OpenFailure> open_private_dir(const char* path) {
    if (::mkdir(path, S_IRWXU) != 0 && errno != EEXIST) {
        return std::unexpected(failure_at("mkdir of the namespace directory", errno, path));
    }
    // O_PATH: a directory that a restrictive umask left without its owner's
    // own rights opens all the same, to be repaired below. O_NOFOLLOW and
    // O_DIRECTORY refuse a link, a file or a FIFO planted under the name.
    Descriptor dir(::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (dir.get() < 0) {
        const int error = errno;
        if ((error == ENOTDIR || error == ELOOP) && ::lstat(path, &status) == 0) {
            return std::unexpected(not_a_namespace(path, status));
        }
        return std::unexpected(failure_at("open of the namespace directory", error, path));
    }
    if (::fstat(dir.get(), &status) != 0) {
        return std::unexpected(failure_at("fstat of the namespace directory", errno, path));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return std::unexpected(not_a_namespace(path, status));
    }
    if ((status.st_mode & GROUP_OTHER_BITS) != 0) {
        return std::unexpected(refusal("the namespace directory is open to other users (" +
                                           mode_text(status.st_mode) +
                                           "): restrict it to its owner (chmod 700) or remove it",
                                       EPERM, path));
    }
    if ((status.st_mode & S_IRWXU) != S_IRWXU && !set_mode(dir.get(), S_IRWXU)) {
        return std::unexpected(failure_at("chmod of the namespace directory", errno, path));
    }
    return dir.release();
}

std::string namespace_path() {
    return "/dev/shm/qel-" + std::to_string(::geteuid());
}

std::expected<int, OpenFailure> namespace_dir() {
    // No lock: a process forked while another thread is in here must still
    // find its way in. Threads racing on the first call each open the
    // directory; one descriptor is kept and the others are closed.
    static std::atomic<int> cached{-1};
    if (const int fd = cached.load(std::memory_order_acquire); fd >= 0) {
        return fd;
    }
    const std::string path = namespace_path();
    auto dir = open_private_dir(path.c_str());
    if (!dir) {
        return dir;
    }
    int expected = -1;
    if (!cached.compare_exchange_strong(expected, *dir, std::memory_order_acq_rel)) {
        ::close(*dir);
        return expected;
    }
    return *dir;
}

std::expected<OpenedObject, OpenFailure> open_object(int dir_fd, const std::string& file_name, const ObjectKind& kind) {
    // Each pass opens the name afresh: one whose file was removed between the
    // open and the lock starts over, so it never holds a file nobody else finds.
    for (;;) {
        // O_NONBLOCK: a FIFO planted under the name must not block the open.
        int opened = ::openat(dir_fd, file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                              S_IRUSR | S_IWUSR);
        if (opened < 0 && errno == EACCES) {
            // Made under a restrictive umask (or by an opener that had not
            // yet set its mode): repaired if it is this user's private file.
            opened = reopen_repaired(dir_fd, file_name);
        }
        Descriptor file(opened);
        if (file.get() < 0) {
            return std::unexpected(failure("openat", errno));
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            return std::unexpected(failure("fstat", errno));
        }
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & GROUP_OTHER_BITS) != 0) {
            return std::unexpected(failure("the object is not a private regular file of this user"));
        }
        if ((status.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) &&
            ::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
            return std::unexpected(failure("fchmod", errno));
        }

        const bool exclusive = set_ofd_lock(file.get(), F_WRLCK, false);
        if (!exclusive) {
            if (errno != EAGAIN && errno != EACCES) {
                return std::unexpected(failure("fcntl(F_OFD_SETLK)", errno));
            }
            if (auto shared = wait_for_shared_lock(file.get()); !shared) {
                return std::unexpected(std::move(shared.error()));
            }
        }
        const auto named = still_named(dir_fd, file_name, file.get());
        if (!named) {
            return std::unexpected(std::move(named.error()));
        }
        if (!*named) {
            continue;
        }

        std::expected<void*, OpenFailure> view;
        if (exclusive) {
            // Nobody else holds the object: whatever it held is gone.
            view = reset(file.get(), kind);
            if (!view) {
                // Still alone with it, and it holds nothing: the name goes, as
                // if never used, rather than staying as an empty file.
                ::unlinkat(dir_fd, file_name.c_str(), 0);
                return std::unexpected(std::move(view.error()));
            }
            // Converting an open-file-description lock is atomic: no other
            // opener can slip in between the exclusive and the shared hold.
            if (!set_ofd_lock(file.get(), F_RDLCK, false)) {
                const int error = errno;
                ::munmap(*view, kind.size);
                return std::unexpected(failure("fcntl(F_OFD_SETLK)", error));
            }
        } else {
            if (auto kind_ok = check_kind(file.get(), kind); !kind_ok) {
                return std::unexpected(std::move(kind_ok.error()));
            }
            view = map(file.get(), kind.size);
            if (!view) {
                return std::unexpected(std::move(view.error()));
            }
        }
        return OpenedObject{*view, file.release()};  // the read lock lives as long as the descriptor
    }
}

}  // namespace qel::platform
