"""The objects of this user's namespace directory, seen and removed from
outside the module (Linux).

Nothing here creates the directory or an object, resets one or writes into
one. Names from the command line are escaped exactly as the module escapes
them and used only relative to the directory's descriptor.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import os
import stat
import struct
from collections.abc import Iterator

from qelkit import layout, locks, names
from qelkit.region import RegionFile, Writers


# The kinds of object that serve the slates rather than being one.
SERVING_KINDS = ("event", "registry", "sleepers")


class NoNamespace(Exception):
    """The platform keeps its objects without a directory (Windows)."""


class NotPrivate(Exception):
    """The namespace directory is not this user's private directory."""


@dataclasses.dataclass(frozen=True)
class Entry:
    file: str
    name: names.UnescapedName | None
    # "slate", "registry" (a slate's writer registry, under the slate's name),
    # "event", "sleepers" (the namespace's sleeper registry), "unknown" (a
    # file of another size), or what else the directory holds: "directory",
    # "symlink", "fifo", "socket", "device"
    kind: str
    size: int
    in_use: bool
    changed: float  # the file's modification time: its creation or last reset
    holders: int | None = None  # processes holding it, where the system tells (None: it does not)

    def display_name(self) -> str:
        return self.name.display() if self.name is not None else self.file


def _other_kind(mode: int) -> str:
    for test, kind in ((stat.S_ISDIR, "directory"), (stat.S_ISLNK, "symlink"), (stat.S_ISFIFO, "fifo"),
                       (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "device"), (stat.S_ISBLK, "device")):
        if test(mode):
            return kind
    return "unknown"


def lifetime_holders() -> dict[tuple[int, int], int] | None:
    """(device, inode) -> the number of lifetime locks on it, from /proc/locks;
    None where the system does not tell. Every opener of an object holds one
    such lock from one open file description, so it counts the processes
    (a forked child shares its parent's description, and counts with it)."""
    try:
        with open("/proc/locks") as table:
            rows = table.read().splitlines()
    except OSError:
        return None
    found: dict[tuple[int, int], int] = {}
    for row in rows:
        fields = row.split()
        # "1: OFDLCK ADVISORY READ -1 00:1b:12345 0 0": the file as MAJOR:MINOR:INODE (hex, hex, decimal).
        if len(fields) < 8 or fields[1] != "OFDLCK" or fields[6] != str(layout.LIFETIME_LOCK_BYTE):
            continue
        try:
            major, minor, inode = fields[5].split(":")
            key = (os.makedev(int(major, 16), int(minor, 16)), int(inode))
        except ValueError:
            continue
        found[key] = found.get(key, 0) + 1
    return found


class Namespace:
    """The namespace directory opened once, checked as the module checks it."""

    def __init__(self, fd: int | None):
        self.fd = fd

    @classmethod
    def open(cls) -> "Namespace":
        """The namespace; one without a directory yet (no object ever made) has fd None."""
        path = names.namespace_dir()
        if path is None:
            raise NoNamespace()
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return cls(None)
        except OSError as error:
            raise NotPrivate(f"{path}: {error.strerror}") from None
        status = os.fstat(fd)
        if (not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid()
                or status.st_mode & (stat.S_IRWXG | stat.S_IRWXO)):
            os.close(fd)
            raise NotPrivate(f"{path} is not a directory private to this user")
        return cls(fd)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self) -> "Namespace":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def files(self) -> list[str]:
        if self.fd is None:
            return []
        return sorted(os.listdir(self.fd))

    def entry(self, file: str, holders: dict[tuple[int, int], int] | None = None) -> Entry | None:
        """What the file is, or None when it is gone."""
        if self.fd is None:
            return None
        try:
            seen = os.stat(file, dir_fd=self.fd, follow_symlinks=False)
        except OSError:
            return None
        owner = names.registry_owner_file(file)
        name = names.unescape_name(owner if owner is not None else file)
        if not stat.S_ISREG(seen.st_mode):
            return Entry(file, name, _other_kind(seen.st_mode), seen.st_size, False, seen.st_mtime)
        try:
            fd = os.open(file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError:
            return None
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode):  # replaced meanwhile
                return Entry(file, name, _other_kind(status.st_mode), status.st_size, False, status.st_mtime)
            count = None if holders is None else holders.get((status.st_dev, status.st_ino), 0)
            return Entry(file, name, kind_of(fd, status.st_size), status.st_size, locks.locked_elsewhere(fd),
                         status.st_mtime, count)
        finally:
            os.close(fd)

    def entries(self) -> list[Entry]:
        holders = lifetime_holders()
        found = (self.entry(file, holders) for file in self.files())
        return [entry for entry in found if entry is not None]

    def open_slate(self, name: str | bytes) -> RegionFile:
        """A read-only view of the slate `name`: FileNotFoundError when the name
        does not exist, ValueError when it holds no slate."""
        if self.fd is None:
            raise FileNotFoundError(errno.ENOENT, "no such name")
        file = names.escape_name(name)
        try:
            return RegionFile(name=file, dir_fd=self.fd)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise ValueError("not a slate") from None
            raise

    @contextlib.contextmanager
    def open_writers(self, name: str | bytes) -> Iterator[Writers | None]:
        """The writer registry of the slate `name`, None when it has none."""
        writers = None
        if self.fd is not None:
            writers = Writers.of_file(name=names.registry_file(names.escape_name(name)), dir_fd=self.fd)
        try:
            yield writers
        finally:
            if writers is not None:
                writers.close()

    def still_names(self, file: str, fd: int) -> bool:
        """True when `file` is still the file open on fd."""
        if self.fd is None:
            return False
        try:
            named = os.stat(file, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return False
        held = os.fstat(fd)
        return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)

    def remove(self, file: str, dry_run: bool = False) -> str:
        """Removes the object file `file` if nobody holds it: "removed",
        "in use", "missing" or "not an object"; with dry_run, "free" where it
        would have been removed, and nothing is.

        The file is unlinked only while this process holds its exclusive
        lifetime lock, after checking that the name still leads to the file it
        locked. An opener that opened the file just before is then waiting for
        its own lock, and opens the name afresh once it has it."""
        if self.fd is None:
            return "missing"
        for _ in range(3):
            try:
                fd = os.open(file, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
            except FileNotFoundError:
                return "missing"
            except OSError:
                return "not an object"
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    return "not an object"
                if not locks.try_exclusive(fd):
                    return "in use"
                if not self.still_names(file, fd):
                    continue  # replaced meanwhile: look at what the name holds now
                if dry_run:
                    return "free"
                os.unlink(file, dir_fd=self.fd)
                return "removed"
            finally:
                os.close(fd)
        return "in use"


# The objects whose first word says what they are: (size, that word, kind).
_STAMPED_KINDS = (
    (layout.REGISTRY_SIZE, layout.REGISTRY.magic, "registry"),
    (layout.EVENT_SIZE, layout.EVENT_MAGIC, "event"),
    (layout.SLEEPERS_SIZE, layout.SLEEPERS_MAGIC, "sleepers"),
)


def kind_of(fd: int, size: int) -> str:
    if size == layout.SLATE_SIZE:
        return "slate"
    for stamped_size, magic, kind in _STAMPED_KINDS:
        if size == stamped_size:
            head = os.pread(fd, 4, 0)
            if len(head) == 4 and struct.unpack("<I", head)[0] == magic:
                return kind
    return "unknown"
