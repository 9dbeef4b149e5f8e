"""Probes of the open-file-description locks on a Linux object file (the
lifetime and sleeper bytes of qelkit.layout), which take, change and wait for
nothing that a holder or an opener would notice."""

from __future__ import annotations

import errno
import os
import struct

try:
    import fcntl
except ImportError:  # Windows: no file locks, and no object files to lock
    fcntl = None  # type: ignore[assignment]

from qelkit.layout import LIFETIME_LOCK_BYTE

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
