"""qelkit: what programs need around the fixed surface of the qel module.

- waits that end: `wait_for_slot` and `wait_any` take a `timeout` (then
  `TimeoutError`), run signal handlers while they wait (Ctrl-C raises
  `KeyboardInterrupt`), and `qelkit.aio` has them as coroutines;
- `read_slot` reads a slot without waiting for a write, `write_slot` returns
  the version its write made, `remove` removes a name as `qel rm` does;
- `packet_bytes` and `packet_from_bytes` turn a packet into its 64 bytes and
  back, and `enable_pickling` lets `pickle` and `multiprocessing` carry packets.

They work on qel's own objects (`qel.PySharedSlate`, `qel.PyQelPacket`)
through one native core shared with qel. The `qel` command lives here too
(qelkit.cli), with the readers of a slate's bytes from outside the extension
(qelkit.layout, qelkit.names, qelkit.region).
"""

from qelkit._api import enable_pickling, remove
from qelkit._native import packet_bytes, packet_from_bytes, read_slot, wait_any, wait_for_slot, write_slot

__all__ = [
    "enable_pickling",
    "packet_bytes",
    "packet_from_bytes",
    "read_slot",
    "remove",
    "wait_any",
    "wait_for_slot",
    "write_slot",
]
