"""The parts of the qelkit API written in Python."""

from __future__ import annotations

import copyreg
import errno
import os
import sys
from collections.abc import Callable
from typing import Any, cast

import qel

from qelkit import _native, names

__all__ = ["enable_pickling", "remove"]


def _reduce_packet(packet: qel.PyQelPacket) -> tuple[Callable[[bytes], qel.PyQelPacket], tuple[bytes]]:
    return _native.packet_from_bytes, (_native.packet_bytes(packet),)


def enable_pickling() -> None:
    """Let pickle (and so multiprocessing and concurrent.futures) carry
    PyQelPacket objects, as their 64 bytes. Idempotent; nothing registers it
    for you."""
    # The class has no constructor (its stub's __new__ never returns), which
    # copyreg's signature cannot express.
    copyreg.pickle(cast(Any, qel.PyQelPacket), _reduce_packet)


def remove(name: str | bytes) -> None:
    """Remove the slate or event name as `qel rm` does: only when no process
    holds it. Raises FileNotFoundError when the name does not exist, and
    OSError (EBUSY) when a process, this one included, holds it. On Windows a
    name goes away with the last handle on it, and this raises OSError."""
    if not sys.platform.startswith("linux"):
        raise OSError(errno.ENOTSUP, f"names on {sys.platform} go away with the last handle on them")
    from qelkit import objects  # Linux only

    with objects.Namespace.open() as namespace:
        outcome = namespace.remove(names.escape_name(name))
    display = os.fsdecode(name) if isinstance(name, bytes) else name
    if outcome == "missing":
        raise FileNotFoundError(errno.ENOENT, "no such slate or event name", display)
    if outcome == "in use":
        raise OSError(errno.EBUSY, "the name is in use (a process holds it)", display)
    if outcome == "not an object":
        raise OSError(errno.EINVAL, "the name holds no object of the module", display)
