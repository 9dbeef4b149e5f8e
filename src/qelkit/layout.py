"""Where qel's named objects live and how their bytes are laid out.

The one description of a slate's outside for Python code that reads slates
without the extension: the `qel` command, and the project's tests, fuzzers,
stress harness and benchmarks. Standard library only.

A slate is SLATE_SIZE bytes: a 32-bit header (SLOT_COUNT once initialised),
SLOT_COUNT 32-bit version counters, WRITE_MARK_WORDS in-progress mark words in
the padding, then SLOT_COUNT records of RECORD_SIZE bytes. All little-endian.
On Linux every object of a user is a file of one private directory (see
namespace_dir); on Windows they are kernel objects and have no path.
"""

from __future__ import annotations

import dataclasses
import errno
import mmap
import os
import stat
import struct
import sys

try:
    import fcntl
except ImportError:  # Windows: no file locks, and no object files to lock
    fcntl = None  # type: ignore[assignment]

# --- the region -------------------------------------------------------------------

SLOT_COUNT = 100
SLATE_SIZE = 6848
HEADER_OFFSET = 0
VERSIONS_OFFSET = 4
WRITE_MARKS_OFFSET = 404
WRITE_MARK_WORDS = 11
SLOTS_OFFSET = 448
RECORD_SIZE = 64
# The header of an initialised region.
INITIALISED = SLOT_COUNT

# A write mark word: writers in progress (bits 0-11), of those presumed dead
# (bits 12-23), generation bumped by every end (bits 24-31).
MARK_FIELD_MASK = 0xFFF
MARK_PRESUMED_DEAD_SHIFT = 12
MARK_GENERATION_SHIFT = 24

# --- the packet record ------------------------------------------------------------

DENSE_WIDTH = 128
MAX_VALUES = 9
BITMAP_BYTES = DENSE_WIDTH // 8
SCALE_OFFSET = 16
ANCHOR_ID_OFFSET = 20
SIGNATURE_OFFSET = 24
VALUES_OFFSET = 28

FNV32_OFFSET_BASIS = 2166136261
FNV32_PRIME = 16777619
FNV128_OFFSET_BASIS = 0x6C62272E07BB014262B821756295C58D
FNV128_PRIME = (1 << 88) | 0x13B
MASK32 = 0xFFFFFFFF
MASK128 = (1 << 128) - 1

# --- slot events --------------------------------------------------------------------

EVENT_PREFIX = "qel_event_slot_"
EVENT_SIZE = 64
# First word of a Linux event object ("qEv1" little-endian).
EVENT_MAGIC = 0x31764571

# Byte ranges of a Linux object file that carry open-file-description locks:
# every opener holds a read lock on LIFETIME_LOCK_BYTE for as long as it lives;
# a process with sleepers registered on an event holds SLEEPER_LOCK_BYTE.
LIFETIME_LOCK_BYTE = 0
SLEEPER_LOCK_BYTE = 1

# --- names --------------------------------------------------------------------------

ESCAPED_NAME_LIMIT = 200
HASH_HEX_DIGITS = 32
HASH_MARK = "~"
_KEPT = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


def fnv1a32(data: bytes, basis: int = FNV32_OFFSET_BASIS) -> int:
    h = basis
    for b in data:
        h = ((h ^ b) * FNV32_PRIME) & MASK32
    return h


def fnv1a128(data: bytes) -> int:
    h = FNV128_OFFSET_BASIS
    for b in data:
        h = ((h ^ b) * FNV128_PRIME) & MASK128
    return h


def signature_of(bitmap: bytes, anchor_id: int) -> int:
    """A record's signature: FNV-1a-32 of the bitmap, xor the anchor id, times the prime."""
    return ((fnv1a32(bitmap) ^ anchor_id) * FNV32_PRIME) & MASK32


def raw_name(name: str | bytes) -> bytes:
    return name.encode("utf-8") if isinstance(name, str) else bytes(name)


def escape_name(name: str | bytes) -> str:
    """File name of a slate or event name inside the namespace directory:
    [A-Za-z0-9._-] kept (a leading '.' escaped), every other byte %XX, the
    empty name "%", and a name whose escape exceeds ESCAPED_NAME_LIMIT bytes
    cut between escapes and ended by "~" and the 128-bit FNV-1a hash of the
    raw bytes."""
    raw = raw_name(name)
    if not raw:
        return "%"
    prefix_limit = ESCAPED_NAME_LIMIT - len(HASH_MARK) - HASH_HEX_DIGITS
    out = []
    length = 0
    prefix_end = 0
    for i, b in enumerate(raw):
        piece = chr(b) if b in _KEPT or (b == ord(".") and i > 0) else f"%{b:02X}"
        out.append(piece)
        length += len(piece)
        if length <= prefix_limit:
            prefix_end = length
    escaped = "".join(out)
    if length <= ESCAPED_NAME_LIMIT:
        return escaped
    return escaped[:prefix_end] + HASH_MARK + f"{fnv1a128(raw):0{HASH_HEX_DIGITS}X}"


@dataclasses.dataclass(frozen=True)
class UnescapedName:
    """What a file name of the namespace says about the name it was made from:
    the raw bytes, or for a hashed long name the bytes of its kept prefix."""

    raw: bytes
    hashed: bool

    def display(self) -> str:
        text = self.raw.decode("utf-8", errors="backslashreplace")
        return text + "…(hashed)" if self.hashed else text


def unescape_name(file_name: str) -> UnescapedName | None:
    """The inverse of escape_name; None for a file name escape_name never makes."""
    hashed = False
    body = file_name
    # "~" is never kept by the escape, so it only ever marks a hash.
    if HASH_MARK in file_name:
        body, _, digest = file_name.rpartition(HASH_MARK)
        if len(digest) != HASH_HEX_DIGITS or any(c not in "0123456789ABCDEF" for c in digest):
            return None
        hashed = True
    if body == "%" and not hashed:
        return UnescapedName(b"", False)
    raw = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == "%":
            pair = body[i + 1:i + 3]
            if len(pair) != 2 or any(h not in "0123456789ABCDEF" for h in pair):
                return None
            raw.append(int(pair, 16))
            i += 3
        elif ord(c) in _KEPT or (c == "." and i > 0):
            raw.append(ord(c))
            i += 1
        else:
            return None
    if not hashed and escape_name(bytes(raw)) != file_name:
        return None
    return UnescapedName(bytes(raw), hashed)


def event_name(slot_id: int) -> str:
    return EVENT_PREFIX + str(slot_id)


def namespace_dir() -> str | None:
    """The directory that holds every object of this user, or None where the
    objects are kernel objects without a path (Windows)."""
    if not sys.platform.startswith("linux"):
        return None
    return f"/dev/shm/qel-{os.geteuid()}"


def _require_namespace_dir() -> str:
    directory = namespace_dir()
    if directory is None:
        raise OSError(f"slates have no file system path on {sys.platform}")
    return directory


def slate_path(name: str | bytes) -> str:
    return os.path.join(_require_namespace_dir(), escape_name(name))


def event_path(slot_id: int) -> str:
    return os.path.join(_require_namespace_dir(), escape_name(event_name(slot_id)))


def version_offset(slot_id: int) -> int:
    return VERSIONS_OFFSET + 4 * slot_id


def slot_offset(slot_id: int) -> int:
    return SLOTS_OFFSET + RECORD_SIZE * slot_id


def mark_offset(slot_id: int) -> int:
    return WRITE_MARKS_OFFSET + 4 * (slot_id % WRITE_MARK_WORDS)


def fresh_region_bytes() -> bytes:
    return struct.pack("<I", INITIALISED) + bytes(SLATE_SIZE - 4)


# --- records ------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Record:
    """The fields of one 64-byte packet record."""

    bitmap: bytes
    scale: float
    anchor_id: int
    signature: int
    values: tuple[float, ...]

    @classmethod
    def parse(cls, raw: bytes) -> "Record":
        if len(raw) != RECORD_SIZE:
            raise ValueError(f"a record is {RECORD_SIZE} bytes, not {len(raw)}")
        scale, anchor_id, signature = struct.unpack_from("<fII", raw, SCALE_OFFSET)
        values = struct.unpack_from(f"<{MAX_VALUES}f", raw, VALUES_OFFSET)
        return cls(bytes(raw[:BITMAP_BYTES]), scale, anchor_id, signature, values)

    def positions(self) -> list[int]:
        """The selected positions, in order."""
        return [j for j in range(DENSE_WIDTH) if self.bitmap[j // 8] >> (j % 8) & 1]

    def stored(self) -> list[tuple[int, float]]:
        """(position, value) of each stored value: the first MAX_VALUES set bits."""
        return list(zip(self.positions(), self.values))

    def signature_matches(self) -> bool:
        return signature_of(self.bitmap, self.anchor_id) == self.signature


# --- a view of a region through its file --------------------------------------------

class RegionView:
    """The bytes of a slate, mapped straight from its file (Linux).

    Mapping a file that nobody holds is safe to read, but only a process that
    holds the region (a slate object on the name exists) may write through the
    view: otherwise the next opener can reset the file under it."""

    def __init__(self, path: str, *, writable: bool = False):
        fd = os.open(path, (os.O_RDWR if writable else os.O_RDONLY) | getattr(os, "O_NOFOLLOW", 0))
        try:
            if os.fstat(fd).st_size != SLATE_SIZE:
                raise ValueError(f"{path} is not a slate ({SLATE_SIZE} bytes)")
            access = mmap.ACCESS_WRITE if writable else mmap.ACCESS_READ
            self._attach(mmap.mmap(fd, SLATE_SIZE, access=access))
        finally:
            os.close(fd)

    def _attach(self, mapping: mmap.mmap) -> None:
        self._map = mapping
        # The 32-bit words (header, counters, marks) are read and written as
        # items of a word-sized view: one aligned load or store each. struct's
        # pack_into would zero the word and then store it byte by byte, so a
        # reader of the module could see a counter pass through 0 and values
        # between; unpack_from reads byte by byte too. The words are
        # little-endian, as is every platform the module is built for.
        self._words = memoryview(mapping).cast("I")

    @classmethod
    def of_name(cls, name: str | bytes, *, writable: bool = False) -> "RegionView":
        return cls(slate_path(name), writable=writable)

    @classmethod
    def over(cls, mapping: mmap.mmap) -> "RegionView":
        """A view over a mapping made elsewhere (on Windows, of the named mapping)."""
        view = cls.__new__(cls)
        view._attach(mapping)
        return view

    def close(self) -> None:
        self._words.release()
        self._map.close()

    def __enter__(self) -> "RegionView":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def bytes(self) -> bytes:
        return bytes(self._map[:SLATE_SIZE])

    def _u32(self, offset: int) -> int:
        return self._words[offset // 4]

    def _bytes(self, offset: int, size: int) -> bytes:
        return self._map[offset:offset + size]

    def _set_u32(self, offset: int, value: int) -> None:
        self._words[offset // 4] = value

    @property
    def header(self) -> int:
        return self._u32(HEADER_OFFSET)

    @header.setter
    def header(self, value: int) -> None:
        self._set_u32(HEADER_OFFSET, value)

    def counter(self, slot_id: int) -> int:
        return self._u32(version_offset(slot_id))

    def counters(self) -> list[int]:
        first = VERSIONS_OFFSET // 4
        return self._words[first:first + SLOT_COUNT].tolist()

    def set_counter(self, slot_id: int, value: int) -> None:
        self._set_u32(version_offset(slot_id), value)

    def mark(self, slot_id: int) -> int:
        return self._u32(mark_offset(slot_id))

    def slot(self, slot_id: int) -> bytes:
        return self._bytes(slot_offset(slot_id), RECORD_SIZE)

    def set_slot(self, slot_id: int, record: bytes) -> None:
        if len(record) != RECORD_SIZE:
            raise ValueError(f"a record is {RECORD_SIZE} bytes, not {len(record)}")
        off = slot_offset(slot_id)
        self._map[off:off + RECORD_SIZE] = record

    def read_slot(self, slot_id: int, attempts: int = 10000) -> tuple[bytes, int] | None:
        """A whole copy of a slot's record with the counter value it belongs to,
        read as the module's readers do: the counter and the slot's mark word
        unchanged across the copy, and no live writer on the mark. None when
        writers kept it moving for every attempt (a writer killed inside its
        write holds its mark raised until a reader presumes it dead)."""
        counter_at, mark_at, record_at = version_offset(slot_id), mark_offset(slot_id), slot_offset(slot_id)
        u32, read = self._u32, self._bytes
        for _ in range(attempts):
            mark = u32(mark_at)
            if mark & MARK_FIELD_MASK > (mark >> MARK_PRESUMED_DEAD_SHIFT) & MARK_FIELD_MASK:
                continue
            version = u32(counter_at)
            record = read(record_at, RECORD_SIZE)
            if u32(counter_at) == version and u32(mark_at) == mark:
                return record, version
        return None


class RegionGone(OSError):
    """The file of a region was cut short under a reader (a reset in progress)."""


class RegionFile(RegionView):
    """The bytes of a slate read through its file descriptor with pread (Linux).

    For readers that hold nothing: a file that nobody holds can be reset (cut
    to 0 bytes and back) by the next opener at any moment, which a mapping
    would turn into SIGBUS; a pread then merely comes back short (RegionGone).
    Read-only; the descriptor is the caller's to probe with locked_elsewhere."""

    def __init__(self, path: str | None = None, *, name: str | None = None, dir_fd: int | None = None):
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        self.fd = os.open(path if path is not None else name, flags, dir_fd=dir_fd)
        try:
            status = os.fstat(self.fd)
            if not stat.S_ISREG(status.st_mode) or status.st_size != SLATE_SIZE:
                raise ValueError(f"{path or name} is not a slate ({SLATE_SIZE} bytes)")
        except BaseException:
            os.close(self.fd)
            raise

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def _bytes(self, offset: int, size: int) -> bytes:
        data = os.pread(self.fd, size, offset)
        if len(data) != size:
            raise RegionGone(f"the slate was cut short at {offset}")
        return data

    def bytes(self) -> bytes:
        return self._bytes(0, SLATE_SIZE)

    def _u32(self, offset: int) -> int:
        return struct.unpack("<I", self._bytes(offset, 4))[0]

    def _set_u32(self, offset: int, value: int) -> None:
        raise _read_only()

    def counters(self) -> list[int]:
        return list(struct.unpack(f"<{SLOT_COUNT}I", self._bytes(VERSIONS_OFFSET, 4 * SLOT_COUNT)))

    def set_slot(self, slot_id: int, record: bytes) -> None:
        raise _read_only()


def _read_only() -> OSError:
    return OSError("a RegionFile is read-only")


# --- lifetime locks (Linux) -----------------------------------------------------------

# struct flock of 64-bit Linux: l_type, l_whence, l_start, l_len, l_pid.
_FLOCK = struct.Struct("@hhqqi4x")


def _lock_request(lock_type: int, byte: int) -> bytes:
    # l_pid must be 0 for open-file-description locks.
    return _FLOCK.pack(lock_type, os.SEEK_SET, byte, 1, 0)


def locked_elsewhere(fd: int, byte: int = LIFETIME_LOCK_BYTE) -> bool:
    """True when an open file description other than fd's holds a lock on
    `byte` of the file. Only asks (F_OFD_GETLK): takes, changes and waits for
    nothing, so holders and openers are not disturbed."""
    reply = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, _lock_request(fcntl.F_WRLCK, byte))
    return _FLOCK.unpack(reply)[0] != fcntl.F_UNLCK


def try_exclusive(fd: int, byte: int = LIFETIME_LOCK_BYTE) -> bool:
    """Takes the exclusive open-file-description lock on `byte` without
    waiting; False when anyone else holds a lock there. fd must be writable.
    The lock lasts until fd is closed."""
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, _lock_request(fcntl.F_WRLCK, byte))
    except OSError as error:
        if error.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise
    return True
