"""The objects of this user's namespace directory, seen and removed from
outside the module (Linux).

Nothing here creates the directory or an object, resets one or writes into
one. Names from the command line are escaped exactly as the module escapes
them and used only relative to the directory's descriptor.
"""

from __future__ import annotations

import dataclasses
import errno
import os
import stat
import struct

from qelkit import layout, locks, names
from qelkit.region import RegionFile, Writers


class NoNamespace(Exception):
    """The platform keeps its objects without a directory (Windows)."""


class NotPrivate(Exception):
    """The namespace directory is not this user's private directory."""


@dataclasses.dataclass(frozen=True)
class Entry:
    file: str
    name: names.UnescapedName | None
    kind: str  # "slate", "event", "registry" (a slate's writers) or "unknown"
    size: int
    in_use: bool
    changed: float  # the file's modification time: its creation or last reset

    def display_name(self) -> str:
        return self.name.display() if self.name is not None else self.file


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

    def entry(self, file: str) -> Entry | None:
        """What the file is, or None when it is gone or no regular file."""
        if self.fd is None:
            return None
        try:
            fd = os.open(file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError:
            return None
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode):
                return None
            owner = names.registry_owner_file(file)
            name = names.unescape_name(owner if owner is not None else file)
            return Entry(file, name, kind_of(fd, status.st_size), status.st_size, locks.locked_elsewhere(fd),
                         status.st_mtime)
        finally:
            os.close(fd)

    def entries(self) -> list[Entry]:
        found = (self.entry(file) for file in self.files())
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

    def open_writers(self, name: str | bytes) -> Writers | None:
        """The writer registry of the slate `name`, None when it has none."""
        if self.fd is None:
            return None
        return Writers.of_file(name=names.registry_file(names.escape_name(name)), dir_fd=self.fd)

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

    def remove(self, file: str) -> str:
        """Removes the object file `file` if nobody holds it: "removed",
        "in use", "missing" or "not an object".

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
                os.unlink(file, dir_fd=self.fd)
                return "removed"
            finally:
                os.close(fd)
        return "in use"


def kind_of(fd: int, size: int) -> str:
    if size == layout.SLATE_SIZE:
        return "slate"
    if size == layout.REGISTRY_SIZE:
        head = os.pread(fd, 4, 0)
        if len(head) == 4 and struct.unpack("<I", head)[0] == layout.REGISTRY.magic:
            return "registry"
    if size == layout.EVENT_SIZE:
        head = os.pread(fd, 4, 0)
        if len(head) == 4 and struct.unpack("<I", head)[0] == layout.EVENT_MAGIC:
            return "event"
    return "unknown"
