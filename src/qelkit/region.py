"""Reading (and, for a holder, writing) the bytes of a slate from outside the
extension.

A region is a layout (qelkit.layout.RegionLayout: where the header, the
counters, the marks and the records sit) over a store of bytes: a mapping
(MappedBytes) or a file read with pread (FileBytes). The region knows no
offset of its own; the store knows nothing of slates."""

from __future__ import annotations

import dataclasses
import mmap
import os
import stat
import struct
import sys
from collections.abc import Callable

from qelkit.layout import (FUTEX_OWNER_DIED, FUTEX_TID_MASK, PHASE_STORING, REGISTRY, SLATE, RegionLayout,
                            RegistryLayout)
from qelkit.names import slate_path


class RegionGone(OSError):
    """The file of a region was cut short under a reader (a reset in progress)."""


def _read_only() -> OSError:
    return OSError("this view of the slate is read-only")


class MappedBytes:
    """Bytes in memory: a mapping of a region, or any writable buffer over one.

    The 32-bit words (header, counters, marks) are read and written as items
    of a word-sized view: one aligned load or store each. struct's pack_into
    would zero the word and then store it byte by byte, so a reader of the
    module could see a counter pass through 0 and values between; unpack_from
    reads byte by byte too. The words are little-endian, as is every platform
    the module is built for."""

    def __init__(self, buffer: mmap.mmap | memoryview, release: Callable[[], None] | None = None):
        self._buffer = buffer
        self._bytes = memoryview(buffer).cast("B")
        self._words = self._bytes.cast("I")
        self._release = release

    def read(self, offset: int, size: int) -> bytes:
        return bytes(self._bytes[offset:offset + size])

    def write(self, offset: int, data: bytes) -> None:
        self._bytes[offset:offset + len(data)] = data

    def u32(self, offset: int) -> int:
        return self._words[offset // 4]

    def u32s(self, offset: int, count: int) -> list[int]:
        first = offset // 4
        return self._words[first:first + count].tolist()

    def set_u32(self, offset: int, value: int) -> None:
        self._words[offset // 4] = value

    def close(self) -> None:
        self._words.release()
        self._bytes.release()
        if isinstance(self._buffer, mmap.mmap):
            self._buffer.close()
        else:
            self._buffer.release()
        if self._release is not None:
            self._release()


class FileBytes:
    """Bytes of a file read with pread (Linux); read-only.

    For readers that hold nothing: a file that nobody holds can be reset (cut
    to 0 bytes and back) by the next opener at any moment, which a mapping
    would turn into SIGBUS; a pread then merely comes back short (RegionGone)."""

    def __init__(self, fd: int):
        self.fd = fd

    def read(self, offset: int, size: int) -> bytes:
        data = os.pread(self.fd, size, offset)
        if len(data) != size:
            raise RegionGone(f"the slate was cut short at {offset}")
        return data

    def write(self, offset: int, data: bytes) -> None:
        raise _read_only()

    def u32(self, offset: int) -> int:
        return struct.unpack("<I", self.read(offset, 4))[0]

    def u32s(self, offset: int, count: int) -> list[int]:
        return list(struct.unpack(f"<{count}I", self.read(offset, 4 * count)))

    def set_u32(self, offset: int, value: int) -> None:
        raise _read_only()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class RegionView:
    """The bytes of a slate through a store, as its layout places them.

    Mapping a file that nobody holds is safe to read, but only a process that
    holds the region (a slate object on the name exists) may write through a
    mapped view: otherwise the next opener can reset the file under it."""

    def __init__(self, store: MappedBytes | FileBytes, layout: RegionLayout = SLATE):
        self.store = store
        self.layout = layout

    @classmethod
    def of_path(cls, path: str, *, writable: bool = False, layout: RegionLayout = SLATE) -> "RegionView":
        """A mapping of the file at path (Linux)."""
        fd = os.open(path, (os.O_RDWR if writable else os.O_RDONLY) | getattr(os, "O_NOFOLLOW", 0))
        try:
            if os.fstat(fd).st_size != layout.size:
                raise ValueError(f"{path} is not a slate ({layout.size} bytes)")
            access = mmap.ACCESS_WRITE if writable else mmap.ACCESS_READ
            return cls(MappedBytes(mmap.mmap(fd, layout.size, access=access)), layout)
        finally:
            os.close(fd)

    @classmethod
    def of_name(cls, name: str | bytes, *, writable: bool = False) -> "RegionView":
        return cls.of_path(slate_path(name), writable=writable)

    @classmethod
    def over(cls, buffer: mmap.mmap | memoryview, release: Callable[[], None] | None = None) -> "RegionView":
        """A view over a mapping made elsewhere (on Windows, of the named
        mapping); release, if given, runs when the view closes."""
        return cls(MappedBytes(buffer, release))

    def close(self) -> None:
        self.store.close()

    def __enter__(self) -> "RegionView":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def bytes(self) -> bytes:
        return self.store.read(0, self.layout.size)

    @property
    def header(self) -> int:
        return self.store.u32(self.layout.header_offset)

    @header.setter
    def header(self, value: int) -> None:
        self.store.set_u32(self.layout.header_offset, value)

    def counter(self, slot_id: int) -> int:
        return self.store.u32(self.layout.version_offset(slot_id))

    def counters(self) -> list[int]:
        return self.store.u32s(self.layout.versions_offset, self.layout.slot_count)

    def set_counter(self, slot_id: int, value: int) -> None:
        self.store.set_u32(self.layout.version_offset(slot_id), value)

    def busy_word(self, slot_id: int) -> int:
        """The word that holds the slot's busy bit (qelkit.layout)."""
        return self.store.u32(self.layout.busy_word_offset(slot_id))

    def busy(self, slot_id: int) -> bool:
        return bool(self.busy_word(slot_id) & self.layout.busy_bit(slot_id))

    @property
    def protocol(self) -> int:
        return self.store.u32(self.layout.protocol_offset)

    def slot(self, slot_id: int) -> bytes:
        return self.store.read(self.layout.slot_offset(slot_id), self.layout.record_size)

    def set_slot(self, slot_id: int, record: bytes) -> None:
        if len(record) != self.layout.record_size:
            raise ValueError(f"a record is {self.layout.record_size} bytes, not {len(record)}")
        self.store.write(self.layout.slot_offset(slot_id), record)

    def read_slot(self, slot_id: int, attempts: int = 10000) -> tuple[bytes, int] | None:
        """A whole copy of a slot's record with the counter value it belongs to,
        read as the module's readers do: the slot's busy bit down before the
        copy; after it the bit and its word's restorations unchanged, then the
        counter unchanged. None when the slot stayed busy or moving for every
        attempt: a writer inside its write (paused perhaps; Writers.holder
        says who), or one that ended there and that no reader or writer of the
        module has yet set back. Never a copy that a clock presumed whole."""
        layout = self.layout
        counter_at, word_at, record_at = (layout.version_offset(slot_id), layout.busy_word_offset(slot_id),
                                          layout.slot_offset(slot_id))
        bit, watched = layout.busy_bit(slot_id), layout.watched_part
        u32, read, size = self.store.u32, self.store.read, layout.record_size
        for _ in range(attempts):
            before = u32(word_at)
            if before & bit:
                continue
            version = u32(counter_at)
            record = read(record_at, size)
            if watched(u32(word_at), slot_id) == watched(before, slot_id) and u32(counter_at) == version:
                return record, version
        return None


class RegionFile(RegionView):
    """The bytes of a slate read through its file descriptor with pread
    (Linux), for readers that hold nothing (FileBytes). Read-only; the
    descriptor, fd, is the caller's to probe with qelkit.locks."""

    def __init__(self, path: str | None = None, *, name: str | None = None, dir_fd: int | None = None,
                 layout: RegionLayout = SLATE):
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        fd = os.open(path if path is not None else name, flags, dir_fd=dir_fd)
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode) or status.st_size != layout.size:
                raise ValueError(f"{path or name} is not a slate ({layout.size} bytes)")
        except BaseException:
            os.close(fd)
            raise
        super().__init__(FileBytes(fd), layout)

    @property
    def fd(self) -> int:
        assert isinstance(self.store, FileBytes)
        return self.store.fd


@dataclasses.dataclass(frozen=True)
class Writer:
    """Who holds a slot, as its owner word and the registry entry it names say."""

    owner: int
    registered: bool          # the owner word names an entry
    process: int | None = None
    thread: int | None = None
    pid_namespace: int | None = None
    storing: bool = False     # the entry says its stores have begun
    ended: bool | None = None  # its thread has ended (None: cannot tell)
    stopped: bool | None = None  # stopped (SIGSTOP, a debugger); None: cannot tell

    def describe(self) -> str:
        if not self.registered:
            return "a writer without a registry entry (the weaker rule: presumed dead after a while)"
        who = f"process {self.process}, thread {self.thread}"
        if self.ended:
            return f"{who}, which ended inside the write (the next reader or writer of the module sets the slot back)"
        if self.pid_namespace not in (None, 0, own_pid_namespace()):
            return f"{who} of another PID namespace"
        state = {True: "stopped", False: "running"}.get(self.stopped, "state unknown")
        return f"{who}, {state}"


def own_pid_namespace() -> int:
    try:
        return os.stat("/proc/self/ns/pid").st_ino
    except OSError:
        return 0


def thread_stopped(process: int, thread: int) -> bool | None:
    """True when the thread is stopped (state T or t in /proc), None when it
    cannot be told (no such thread here)."""
    try:
        with open(f"/proc/{process}/task/{thread}/stat", "rb") as stat_file:
            text = stat_file.read()
    except OSError:
        return None
    state = text[text.rfind(b")") + 2:][:1]
    return state in (b"T", b"t")


class Writers:
    """The writer registry of a slate, read through a store (read-only use):
    who owns a slot while writing it. Reading it changes nothing; only the
    module recovers a dead writer's slot."""

    def __init__(self, store: MappedBytes | FileBytes, layout: RegistryLayout = REGISTRY):
        self.store = store
        self.layout = layout

    @classmethod
    def of_file(cls, path: str | None = None, *, name: str | None = None,
                dir_fd: int | None = None) -> "Writers | None":
        """The registry file at path (Linux), None when there is none or it is
        no registry."""
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd = os.open(path if path is not None else name, flags, dir_fd=dir_fd)
        except OSError:
            return None
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode) or status.st_size != REGISTRY.size:
                os.close(fd)
                return None
        except BaseException:
            os.close(fd)
            raise
        writers = cls(FileBytes(fd))
        try:
            if writers.store.u32(0) != REGISTRY.magic:
                writers.close()
                return None
        except RegionGone:
            writers.close()
            return None
        return writers

    def close(self) -> None:
        self.store.close()

    def __enter__(self) -> "Writers":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def unregistered_writes(self) -> int:
        return self.store.u32(self.layout.unregistered_writes_offset)

    def owner(self, slot_id: int) -> int:
        return self.store.u32(self.layout.owner_offset(slot_id))

    def holder(self, slot_id: int) -> Writer | None:
        """Who owns the slot now, None when nobody does."""
        layout = self.layout
        owner = self.owner(slot_id)
        if owner == 0:
            return None
        if not 1 <= owner <= layout.entry_count:
            return Writer(owner, registered=False)
        base = layout.entry_offset(owner)
        u32 = self.store.u32
        process, thread = u32(base + layout.process_offset), u32(base + layout.thread_offset)
        pid_namespace = u32(base + layout.pid_namespace_offset) | u32(base + layout.pid_namespace_offset + 4) << 32
        storing = (u32(base + layout.phase_offset) == PHASE_STORING
                   and u32(base + layout.storing_slot_offset) == slot_id)
        ended = stopped = None
        if sys.platform.startswith("linux"):
            lock = u32(base + layout.life_offset)
            ended = bool(lock & FUTEX_OWNER_DIED) or lock & FUTEX_TID_MASK == 0
            if not ended and pid_namespace == own_pid_namespace():
                stopped = thread_stopped(process, thread)
        return Writer(owner, True, process, thread, pid_namespace, storing, ended, stopped)
