"""Reading (and, for a holder, writing) the bytes of a slate from outside the
extension.

A region is a layout (qelkit.layout.RegionLayout: where the header, the
counters, the marks and the records sit) over a store of bytes: a mapping
(MappedBytes) or a file read with pread (FileBytes). The region knows no
offset of its own; the store knows nothing of slates."""

from __future__ import annotations

import mmap
import os
import stat
import struct
from collections.abc import Callable

from qelkit.layout import MARK_FIELD_MASK, MARK_PRESUMED_DEAD_SHIFT, SLATE, RegionLayout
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

    def mark(self, slot_id: int) -> int:
        return self.store.u32(self.layout.mark_offset(slot_id))

    def slot(self, slot_id: int) -> bytes:
        return self.store.read(self.layout.slot_offset(slot_id), self.layout.record_size)

    def set_slot(self, slot_id: int, record: bytes) -> None:
        if len(record) != self.layout.record_size:
            raise ValueError(f"a record is {self.layout.record_size} bytes, not {len(record)}")
        self.store.write(self.layout.slot_offset(slot_id), record)

    def read_slot(self, slot_id: int, attempts: int = 10000) -> tuple[bytes, int] | None:
        """A whole copy of a slot's record with the counter value it belongs to,
        read as the module's readers do: the counter and the slot's mark word
        unchanged across the copy, and no live writer on the mark. None when
        writers kept it moving for every attempt (a writer killed inside its
        write holds its mark raised until a reader presumes it dead)."""
        layout = self.layout
        counter_at, mark_at, record_at = (layout.version_offset(slot_id), layout.mark_offset(slot_id),
                                          layout.slot_offset(slot_id))
        u32, read, size = self.store.u32, self.store.read, layout.record_size
        for _ in range(attempts):
            mark = u32(mark_at)
            if mark & MARK_FIELD_MASK > (mark >> MARK_PRESUMED_DEAD_SHIFT) & MARK_FIELD_MASK:
                continue
            version = u32(counter_at)
            record = read(record_at, size)
            if u32(counter_at) == version and u32(mark_at) == mark:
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
