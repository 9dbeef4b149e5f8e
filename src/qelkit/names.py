"""Where qel's named objects live and what they are called: the slot events'
names, the escape that turns a name into a file name, and the namespace
directory that holds every object of a user on Linux (on Windows they are
kernel objects and have no path)."""

from __future__ import annotations

import dataclasses
import os
import sys

from qelkit.fnv import fnv1a128

EVENT_PREFIX = "qel_event_slot_"

ESCAPED_NAME_LIMIT = 200
HASH_HEX_DIGITS = 32
HASH_MARK = "~"
_KEPT = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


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


# The writer registry beside a slate (qelkit.layout.REGISTRY). No escaped name
# begins with ".", so no slate or event can have the registry's file name.
REGISTRY_SUFFIX = ".writers"


def registry_file(file_name: str) -> str:
    """File name of the writer registry of the slate whose file is `file_name`."""
    return "." + file_name + REGISTRY_SUFFIX


def registry_owner_file(file_name: str) -> str | None:
    """The slate file whose registry `file_name` is, or None."""
    if file_name.startswith(".") and file_name.endswith(REGISTRY_SUFFIX):
        inner = file_name[1:-len(REGISTRY_SUFFIX)]
        return inner if unescape_name(inner) is not None else None
    return None


# The namespace's sleeper registry (qelkit.layout.SLEEPERS_SIZE): one dot, where
# every registry beside a slate has two.
SLEEPERS_FILE = ".sleepers"


def registry_path(name: str | bytes) -> str:
    return os.path.join(_require_namespace_dir(), registry_file(escape_name(name)))


def registry_mapping_name(name: str) -> str:
    """Windows: the name of a slate's registry mapping."""
    return name + REGISTRY_SUFFIX
