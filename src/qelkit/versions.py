"""The order of a slot's counter values, as the module decides it.

A counter counts writes modulo 2**32. The module's wait_for_slot returns once
the counter is `beyond` the caller's last seen value: greater, or wrapped past
it (last_seen - counter modulo 2**32 is at least 2**31). Python code that
orders counter values (the bridge, the command) uses this twin, which a test
checks against the module itself at the edges of the range.
"""

from __future__ import annotations

from qelkit.layout import MASK32

HALF = 1 << 31


def beyond(version: int, last_seen: int) -> bool:
    """True when `wait_for_slot(slot, last_seen)` returns at once on a counter
    at `version`: the module's comparison, both values 32-bit."""
    return version > last_seen or (last_seen - version) & MASK32 >= HALF
