// Every text qelkit's native module shows to Python, in one place.
#pragma once

namespace qel::kit {

inline constexpr char MODULE_NAME[] = "qelkit._native";
inline constexpr char MODULE_DOC[] =
    "Native part of qelkit: waits with time-outs and signals, reads, writes and packet bytes, on qel's own objects.";
inline constexpr char QEL_MODULE[] = "qel";
inline constexpr char PACKET_CLASS[] = "PyQelPacket";
inline constexpr char SLATE_CLASS[] = "PySharedSlate";
// qel's module docstring: "qelbind VERSION+BUILD: ...".
inline constexpr char QEL_DOC_PREFIX[] = "qelbind ";
inline constexpr char BUILD_MISMATCH[] =
    "qelkit cannot load: its native module, the core library and qel must come from one build (install qel and "
    "qelkit from the same wheel); found ";

inline constexpr char SLATE_EXPECTED[] = "expected PySharedSlate or str, got ";
inline constexpr char PACKET_EXPECTED[] = "expected PyQelPacket, got ";
inline constexpr char TIMEOUT_NEGATIVE[] = "timeout must be a non-negative number of seconds or None";
inline constexpr char TIMED_OUT[] = "timed out";
inline constexpr char NOTHING_TO_WAIT_FOR[] = "wait_any() needs at least one slot to wait on";
inline constexpr char VERSIONS_NOT_MAPPING[] = "expected a dict of slot_id: last_seen_version, got ";
inline constexpr char PACKET_SIZE[] = "a packet is exactly 64 bytes, got ";

inline constexpr char WAIT_FOR_SLOT_DOC[] =
    "wait_for_slot(slate, slot_id, last_seen_version, timeout=None)\n--\n\n"
    "Wait until the slot's version is beyond last_seen_version and return (packet, version).\n\n"
    "slate is a qel.PySharedSlate or a slate name. The version comparison, the errors for bad arguments and the\n"
    "access held on the slate are those of PySharedSlate.wait_for_slot. Raises TimeoutError after timeout\n"
    "seconds; signal handlers run (and KeyboardInterrupt is raised) while it waits. The interpreter lock is\n"
    "released while waiting.";
inline constexpr char READ_SLOT_DOC[] =
    "read_slot(slate, slot_id)\n--\n\n"
    "Return (packet, version) of the slot as it is now, without waiting for a write: version 0 and a zero\n"
    "packet for a slot never written. Waits only for a store in progress.";
inline constexpr char WAIT_ANY_DOC[] =
    "wait_any(slate, versions, timeout=None)\n--\n\n"
    "Wait until any slot in versions (a dict of slot_id: last_seen_version) is beyond its version and return\n"
    "(slot_id, packet, version). When several have moved, the slots take turns in slot order, starting after\n"
    "the slot this thread was given last. Time-out and signals as for wait_for_slot.";
inline constexpr char WRITE_SLOT_DOC[] =
    "write_slot(slate, slot_id, packet)\n--\n\n"
    "Write packet into the slot, as PySharedSlate.write_slot does, and return the version this write made.";
inline constexpr char PACKET_BYTES_DOC[] =
    "packet_bytes(packet)\n--\n\nReturn the packet's 64-byte record as bytes.";
inline constexpr char PACKET_FROM_BYTES_DOC[] =
    "packet_from_bytes(data)\n--\n\n"
    "Return a PyQelPacket holding the 64-byte record data (bytes or any bytes-like object of exactly 64 bytes).";
inline constexpr char WAITER_DOC[] =
    "Waiter()\n--\n\n"
    "One wait that another thread can end: cancel() makes its wait_for_slot or wait_any return None.";
inline constexpr char WAITER_WAIT_FOR_SLOT_DOC[] =
    "wait_for_slot($self, slate, slot_id, last_seen_version, timeout=None)\n--\n\n"
    "As qelkit.wait_for_slot, or None once cancel() was called.";
inline constexpr char WAITER_WAIT_ANY_DOC[] =
    "wait_any($self, slate, versions, timeout=None)\n--\n\nAs qelkit.wait_any, or None once cancel() was called.";
inline constexpr char WAITER_CANCEL_DOC[] =
    "cancel($self)\n--\n\nEnd this waiter's wait, now or when it begins; from any thread.";
inline constexpr char CONSOLE_EVENT_DOC[] =
    "_console_event($module, event, /)\n--\n\nRun qelkit's console control handler as Windows would (for tests); returns its answer.";

}  // namespace qel::kit
