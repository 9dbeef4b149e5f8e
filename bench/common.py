"""Names, slots and messages shared by the benchmark modules."""

from __future__ import annotations

import itertools
import multiprocessing
import os
import pathlib

# Fork keeps child start-up cheap and lets every peer hand its objects over
# as they are (sockets, pipes, semaphores).
CTX = multiprocessing.get_context("fork")

MESSAGE = bytes(range(64))
STOP_MESSAGE = b"\xff" * 64
STOP_ANCHOR = 0xFFFF_FFFF

# Slot numbers by role. A slot number's event is shared by every slate of the
# machine, so the roles keep apart to not wake each other.
PING_SLOT, PONG_SLOT = 0, 1
RELEASE_SLOT = 3
ACK_SLOT_BASE = 10  # acks of up to 16 released waiters: 10..25
PUBLISH_SLOT = 50
IDLE_SLOT_BASE = 60  # idle waiters of the scale runs: 60..98
IDLE_CPU_SLOT = 99

_PREFIX = f"qel-bench-{os.getpid()}-"
_counter = itertools.count()


def slate_name(tag: str) -> str:
    """A slate name unique to this run."""
    return f"{_PREFIX}{tag}-{next(_counter)}"


def remove_slates() -> None:
    """Deletes the named regions this run made, once no process uses them."""
    directory = pathlib.Path(f"/dev/shm/qel-{os.geteuid()}")
    if not directory.is_dir():
        return
    for path in directory.glob(f"{_PREFIX}*"):
        try:
            path.unlink()
        except OSError:
            pass


def stop_process(process, timeout: float = 5.0) -> None:
    process.join(timeout)
    if process.is_alive():
        process.terminate()
        process.join(timeout)
    if process.is_alive():
        process.kill()
        process.join()
