// Named objects of the Linux slate: files of one private directory, each kept
// alive by the open-file-description read locks of its openers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <sys/types.h>

#include "slate/platform.hpp"

namespace qel::platform {

// Creates (0700) or opens the directory at `path` and returns an O_PATH
// descriptor on it, provided it is a real directory (not a symbolic link),
// owned by the effective user and without any group or other permission bit;
// one whose owner lacks some of its own rights (a restrictive umask) gets
// them. A refusal says what is at the path, whose it is, and what to do.
std::expected<int, OpenFailure> open_private_dir(const char* path);

// The per-user namespace directory /dev/shm/qel-<euid>, opened once per process
// (a failure is retried by the next call).
std::expected<int, OpenFailure> namespace_dir();

// The path of that directory.
std::string namespace_path();

struct ObjectKind {
    std::size_t size;
    // Required first 32-bit word of an object of this kind; 0 checks nothing.
    std::uint32_t magic;
    // Runs on the zero-filled view of a reset object while the opener still
    // holds it exclusively (after the magic is written).
    void (*on_reset)(void* view) noexcept;
};

// The byte ranges of an object file on which open-file-description locks are
// taken: every opener holds a read lock on LIFETIME_LOCK_BYTE for as long as
// it lives; SLEEPER_LOCK_BYTE is free for the kind's own use.
inline constexpr off_t LIFETIME_LOCK_BYTE = 0;
inline constexpr off_t SLEEPER_LOCK_BYTE = 1;

enum class LockWait { No, Yes };

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) an open-file-description lock on
// one byte; false with errno set on failure.
bool set_byte_lock(int fd, off_t byte, short type, LockWait wait) noexcept;

// True when some other open file description holds a lock on `byte`.
bool byte_locked_elsewhere(int fd, off_t byte) noexcept;

struct OpenedObject {
    void* view;
    int fd;  // kept open (and locked) until the process ends
};

// Creates or opens the object `file_name` (already escaped) in `dir_fd` and
// maps kind.size bytes of it read-write. If no other opener holds the object it
// is reset to kind: truncated, zero-filled with its pages reserved, stamped
// with the magic (a reset that fails removes the name again). While another
// opener resets it or a remover holds it, this waits for a bounded time. Otherwise
// it must already be of this kind (exact size, magic), else it is refused
// before anything is mapped. On success the descriptor and its read lock are
// kept until the process ends.
std::expected<OpenedObject, OpenFailure> open_object(int dir_fd, const std::string& file_name, const ObjectKind& kind);

}  // namespace qel::platform
