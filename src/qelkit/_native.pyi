"""Native part of qelkit: waits with time-outs and signals, reads, writes and packet bytes, on qel's own objects."""

from collections.abc import Mapping
from typing import SupportsIndex, final

from qel import PyQelPacket, PySharedSlate
from typing_extensions import Buffer

def wait_for_slot(
    slate: PySharedSlate | str, slot_id: SupportsIndex, last_seen_version: SupportsIndex, timeout: float | None = None
) -> tuple[PyQelPacket, int]:
    """Wait until the slot's version is beyond last_seen_version and return (packet, version).

slate is a qel.PySharedSlate or a slate name. The version comparison, the errors for bad arguments and the
access held on the slate are those of PySharedSlate.wait_for_slot. Raises TimeoutError after timeout
seconds; signal handlers run (and KeyboardInterrupt is raised) while it waits. The interpreter lock is
released while waiting."""

def read_slot(slate: PySharedSlate | str, slot_id: SupportsIndex) -> tuple[PyQelPacket, int]:
    """Return (packet, version) of the slot as it is now, without waiting for a write: version 0 and a zero
packet for a slot never written. Waits only for a store in progress."""

def wait_any(
    slate: PySharedSlate | str, versions: Mapping[int, SupportsIndex], timeout: float | None = None
) -> tuple[int, PyQelPacket, int]:
    """Wait until any slot in versions (a dict of slot_id: last_seen_version) is beyond its version and return
(slot_id, packet, version). When several have moved, the slots take turns in slot order, starting after
the slot this thread was given last. Time-out and signals as for wait_for_slot."""

def write_slot(slate: PySharedSlate | str, slot_id: SupportsIndex, packet: PyQelPacket) -> int:
    """Write packet into the slot, as PySharedSlate.write_slot does, and return the version this write made."""

def packet_bytes(packet: PyQelPacket) -> bytes:
    """Return the packet's 64-byte record as bytes."""

def packet_from_bytes(data: Buffer) -> PyQelPacket:
    """Return a PyQelPacket holding the 64-byte record data (bytes or any bytes-like object of exactly 64 bytes)."""

def _console_event(event: int, /) -> bool:
    """Run qelkit's console control handler as Windows would (for tests); returns its answer."""

@final
class Waiter:
    """One wait that another thread can end: cancel() makes its wait_for_slot or wait_any return None."""

    def __new__(cls) -> "Waiter": ...
    def wait_for_slot(
        self,
        slate: PySharedSlate | str,
        slot_id: SupportsIndex,
        last_seen_version: SupportsIndex,
        timeout: float | None = None,
    ) -> tuple[PyQelPacket, int] | None:
        """As qelkit.wait_for_slot, or None once cancel() was called."""
    def wait_any(
        self, slate: PySharedSlate | str, versions: Mapping[int, SupportsIndex], timeout: float | None = None
    ) -> tuple[int, PyQelPacket, int] | None:
        """As qelkit.wait_any, or None once cancel() was called."""
    def cancel(self) -> None:
        """End this waiter's wait, now or when it begins; from any thread."""
