"""`qel bridge`: mirrors slots of slates between hosts over Zenoh.

Exported slots: one thread per slot waits on it with the module's own
wait_for_slot, takes a whole copy of the record from the region (the way the
module's readers do) and publishes it under PREFIX/NAME/SLOT (see qelkit.wire)
with its version and this bridge's id. A queryable per exported slate answers
with the current records, and a liveliness token tells importers that an
exporter of the slate is (again) reachable.

Imported slots: every received record is checked (key, size, format, slot,
sender, version order) before anything is written, then written into the
local slate with write_slot, so local consumers need no change. An importer
queries the current records whenever an exporter's token appears: at its own
start, at the exporter's start, and after a lost link came back.

A packet object cannot be made from bytes, so an importer writes the received
record into a slot of a scratch slate that only it can reach (its file is
unlinked at once) and takes the packet from there with wait_for_slot.
"""

from __future__ import annotations

import dataclasses
import json
import mmap
import os
import queue
import signal
import sys
import threading
import time
import traceback
import uuid

import qel

from qelkit import layout, names, wire
from qelkit.region import RegionView

ALL_SLOTS = frozenset(range(layout.SLOT_COUNT))
QUERY_TIMEOUT = 5.0


def log(message: str) -> None:
    # One write per line: threads log at the same time.
    sys.stderr.write(f"qel bridge: {message}\n")
    sys.stderr.flush()


def describe_slots(slots: frozenset[int]) -> str:
    if slots == ALL_SLOTS:
        return "all slots"
    ranges = []
    for slot in sorted(slots):
        if ranges and ranges[-1][1] == slot - 1:
            ranges[-1][1] = slot
        else:
            ranges.append([slot, slot])
    return "slots " + ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)


# --- the plan: what the command line asks for ----------------------------------------------

@dataclasses.dataclass(frozen=True)
class Import:
    remote: str
    slots: frozenset[int]
    local: str


@dataclasses.dataclass(frozen=True)
class Plan:
    exports: dict[str, frozenset[int]]
    imports: tuple[Import, ...]
    listen: tuple[str, ...]
    connect: tuple[str, ...]
    config: str | None
    prefix: str
    status_interval: float

    @classmethod
    def from_args(cls, args) -> "Plan":
        exports: dict[str, frozenset[int]] = {}
        for text in args.export:
            name, slots = wire.parse_export(text)
            exports[name] = exports.get(name, frozenset()) | slots
        imports = tuple(Import(*wire.parse_import(text)) for text in args.imports)
        if not exports and not imports:
            raise ValueError("nothing to do: give at least one --export or --import")
        events = {names.event_name(slot) for slot in range(layout.SLOT_COUNT)}
        for name in [*exports, *(entry.local for entry in imports)]:
            if name in events:
                # Opening a slate there would take over the module's own event while nobody holds it.
                raise ValueError(f"{name!r} is the name of one of the module's slot events, not a slate")
        written: dict[tuple[str, int], str] = {}
        for entry in imports:
            for slot in entry.slots:
                if slot in exports.get(entry.local, frozenset()):
                    raise ValueError(f"slot {slot} of {entry.local!r} would be both exported and imported "
                                     "(a loop); export and import different slots or names")
                other = written.setdefault((entry.local, slot), entry.remote)
                if other != entry.remote:
                    raise ValueError(f"slot {slot} of {entry.local!r} would be imported from both "
                                     f"{other!r} and {entry.remote!r}")
        if not args.status_interval > 0:
            raise ValueError("--status-interval must be a positive number of seconds")
        return cls(exports, imports, tuple(args.listen), tuple(args.connect), args.config,
                   wire.check_prefix(args.prefix), args.status_interval)


# --- counters for the status lines ------------------------------------------------------------

class Stats:
    """Counts for the status lines. `counts` is only changed by a caller that
    holds the lock of its path (an export's publish lock, the import lock), so
    each key has one writer at a time; the status thread reads it as it is."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.counts = {"exported": 0, "imported": 0, "stale": 0, "own": 0}
        self.dropped = {kind: 0 for kind in wire.BAD_KINDS}

    def drop(self, bad: wire.BadPacket) -> None:
        with self._lock:
            first = self.dropped[bad.kind] == 0
            self.dropped[bad.kind] += 1
        if first:
            log(f"dropped a packet from the network ({bad}); further ones of this kind are counted, not reported")

    def snapshot(self) -> tuple[dict[str, int], dict[str, int]]:
        with self._lock:
            return dict(self.counts), dict(self.dropped)


# --- slates held by this process ----------------------------------------------------------------

def held_view(name: str, *, writable: bool) -> RegionView:
    """The region of a slate this process holds (a PySharedSlate on the name
    exists, so nobody resets it while the view lives)."""
    if names.namespace_dir() is None:
        # Windows: the module's region is the paging-file mapping of that name.
        return RegionView.over(mmap.mmap(-1, layout.SLATE_SIZE, tagname=name))
    return RegionView.of_name(name, writable=writable)


class Scratch:
    """Turns 64 raw bytes into a packet: a private slate whose slot 0 this
    process writes directly and reads back with wait_for_slot."""

    def __init__(self) -> None:
        name = f"qel-bridge-scratch-{os.getpid()}-{uuid.uuid4().hex}"
        self.slate = qel.PySharedSlate(name)
        self.view = held_view(name, writable=True)
        if names.namespace_dir() is not None:
            # Nobody else can open it now, and nothing is left behind.
            os.unlink(names.slate_path(name))
        # Nothing else writes here, so the counter can stay at 1.
        self.view.set_counter(0, 1)

    def packet(self, record: bytes) -> qel.PyQelPacket:
        self.view.set_slot(0, record)
        return self.slate.wait_for_slot(0, 0)[0]


# --- the bridge ------------------------------------------------------------------------------------

class Exported:
    """One exported slate: its records go out as they change, at most once per version.

    A thread per slot (its doorbell) waits on the slot with the module's
    wait_for_slot and publishes what it finds, so an isolated write costs one
    wake-up. A doorbell that fired also wakes the scanner and then stays quiet
    while the scanner polls the counters of all slots, publishing every change,
    until they have stood still for SCANNER_IDLE; then it re-arms the
    doorbells. Under a steady stream of writes the doorbells sleep and no write
    wakes a thread; a write that lands just before the re-arming is found by
    its doorbell at once, as the counter is then beyond what was published."""

    SCANNER_IDLE = 0.0005
    SCANNER_PERIOD = 0.0001

    def __init__(self, bridge: "Bridge", name: str, slots: frozenset[int]) -> None:
        self.bridge = bridge
        self.name = name
        self.slots = slots
        self.slate = qel.PySharedSlate(name)
        self.view = held_view(name, writable=False)
        self.keys = {slot: bridge.zenoh.KeyExpr(wire.slot_key(bridge.plan.prefix, name, slot))
                     for slot in sorted(slots)}
        self.publishers = {slot: bridge.session.declare_publisher(key) for slot, key in self.keys.items()}
        self.published = [0] * layout.SLOT_COUNT
        self.publish_lock = bridge.publish_lock
        self.ring = threading.Event()
        self.armed = threading.Condition()
        self.generation = 0

    def start(self) -> None:
        for slot in sorted(self.slots):
            threading.Thread(target=self.doorbell, args=(slot,), daemon=True,
                             name=f"doorbell {self.name}:{slot}").start()
        threading.Thread(target=self.scanner, daemon=True, name=f"scanner {self.name}").start()

    def publish(self, slot: int) -> bool:
        """Publishes the slot's record if it is newer than the one published last."""
        with self.publish_lock:
            copy = self.view.read_slot(slot)
            if copy is None or not wire.newer(copy[1], self.published[slot]):
                return False
            record, version = copy
            try:
                self.publishers[slot].put(wire.encode(version, self.bridge.id, record))
            except Exception:  # noqa: BLE001 - the session is closing
                if self.bridge.stopping.is_set():
                    return False
                raise
            self.published[slot] = version
            self.bridge.stats.counts["exported"] += 1
        return True

    def doorbell(self, slot: int) -> None:
        seen = -1
        while not self.bridge.stopping.is_set():
            with self.armed:
                while self.generation == seen:
                    self.armed.wait()
                seen = self.generation
            # The module's wait only wakes this thread; the bytes come from the region.
            self.slate.wait_for_slot(slot, self.published[slot])
            if self.bridge.stopping.is_set():
                return
            self.publish(slot)
            self.ring.set()

    def scanner(self) -> None:
        while not self.bridge.stopping.is_set():
            self.ring.wait()
            self.ring.clear()
            quiet_since = time.monotonic()
            while not self.bridge.stopping.is_set():
                counters = self.view.counters()
                moved = [slot for slot in self.slots if counters[slot] != self.published[slot]]
                published = sum(self.publish(slot) for slot in moved)
                now = time.monotonic()
                if published:
                    quiet_since = now
                elif now - quiet_since >= self.SCANNER_IDLE:
                    break
                time.sleep(self.SCANNER_PERIOD)
            with self.armed:
                self.generation += 1
                self.armed.notify_all()

    def answer(self, query) -> None:
        with query:
            for slot, key in self.keys.items():
                if not key.intersects(query.key_expr):
                    continue
                copy = self.view.read_slot(slot)
                if copy is not None and copy[1] != 0:
                    query.reply(key, wire.encode(copy[1], self.bridge.id, copy[0]))


@dataclasses.dataclass
class Imported:
    entry: Import
    chunk: str
    slate: qel.PySharedSlate
    # slot -> (sender's id, version) of the last record written
    last: dict[int, tuple[bytes, int]] = dataclasses.field(default_factory=dict)
    slot_of_key: dict[str, int] = dataclasses.field(default_factory=dict)


class Bridge:
    def __init__(self, plan: Plan, session, zenoh_module) -> None:
        self.plan = plan
        self.session = session
        self.zenoh = zenoh_module
        self.id = uuid.uuid4().bytes
        self.stats = Stats()
        self.stopping = threading.Event()
        self.write_lock = threading.Lock()
        # Taken by every export's publish: a slot's versions go out in order.
        self.publish_lock = threading.Lock()
        self.scratch: Scratch | None = None
        self.exported: list[Exported] = []
        self.imported: list[Imported] = []
        self.queries: queue.Queue[Imported] = queue.Queue()
        self.keep: list[object] = []  # declared Zenoh entities live as long as the bridge

    # exporting

    def start_export(self, name: str, slots: frozenset[int]) -> None:
        exported = Exported(self, name, slots)
        self.exported.append(exported)
        chunk = wire.key_chunk(name)
        self.keep.append(self.session.declare_queryable(f"{self.plan.prefix}/{chunk}/*", exported.answer))
        exported.start()
        # Declared after the queryable: an importer that sees the token can query.
        self.keep.append(self.session.liveliness().declare_token(
            f"{self.plan.prefix}/{chunk}/exporter/{self.id.hex()}"))
        log(f"exporting {name!r} {describe_slots(slots)} as {self.plan.prefix}/{chunk}/SLOT")

    # importing

    def start_import(self, entry: Import) -> None:
        if self.scratch is None:
            self.scratch = Scratch()
        chunk = wire.key_chunk(entry.remote)
        imported = Imported(entry, chunk, qel.PySharedSlate(entry.local))
        self.imported.append(imported)
        self.keep.append(self.session.declare_subscriber(
            f"{self.plan.prefix}/{chunk}/*",
            lambda sample: self.receive(imported, str(sample.key_expr), sample.payload.to_bytes())))
        self.keep.append(self.session.liveliness().declare_subscriber(
            f"{self.plan.prefix}/{chunk}/exporter/*", lambda sample: self.exporter_seen(imported, sample),
            history=True))
        into = "" if entry.local == entry.remote else f" into {entry.local!r}"
        log(f"importing {entry.remote!r} {describe_slots(entry.slots)}{into} from {self.plan.prefix}/{chunk}/SLOT")

    def exporter_seen(self, imported: Imported, sample) -> None:
        exporter = str(sample.key_expr).rsplit("/", 1)[-1]
        if sample.kind == self.zenoh.SampleKind.PUT:
            if exporter != self.id.hex():
                log(f"exporter {exporter[:8]} of {imported.entry.remote!r} reachable; asking for its records")
                self.queries.put(imported)
        else:
            log(f"exporter {exporter[:8]} of {imported.entry.remote!r} no longer reachable")

    def run_queries(self) -> None:
        while not self.stopping.is_set():
            try:
                imported = self.queries.get(timeout=0.5)
            except queue.Empty:
                continue
            try:
                self.session.get(f"{self.plan.prefix}/{imported.chunk}/*", lambda reply: self.replied(imported, reply),
                                 consolidation=self.zenoh.ConsolidationMode.NONE, timeout=QUERY_TIMEOUT)
            except Exception as error:  # noqa: BLE001 - reported, retried at the next token
                if not self.stopping.is_set():
                    log(f"query for {imported.entry.remote!r} failed: {error}")

    def replied(self, imported: Imported, reply) -> None:
        sample = reply.ok
        if sample is not None:
            self.receive(imported, str(sample.key_expr), sample.payload.to_bytes())

    def receive(self, imported: Imported, key: str, payload: bytes) -> None:
        try:
            slot = imported.slot_of_key.get(key)
            if slot is None:
                slot = wire.parse_slot_key(self.plan.prefix, imported.chunk, key)
                imported.slot_of_key[key] = slot  # a valid key: at most SLOT_COUNT of them
            version, sender, record = wire.decode(payload)
        except wire.BadPacket as bad:
            self.stats.drop(bad)
            return
        if slot not in imported.entry.slots:
            return
        counts = self.stats.counts
        with self.write_lock:
            if sender == self.id:
                counts["own"] += 1
                return
            last = imported.last.get(slot)
            if last is not None and last[0] == sender and not wire.newer(version, last[1]):
                counts["stale"] += 1
                return
            imported.slate.write_slot(slot, self.scratch.packet(record))
            imported.last[slot] = (sender, version)
            counts["imported"] += 1

    # state on standard error

    def peer_event(self, event) -> None:
        zid = str(event.transport.zid)
        if event.kind == self.zenoh.SampleKind.PUT:
            log(f"peer {zid} connected")
        else:
            log(f"peer {zid} lost; Zenoh keeps trying the configured endpoints")

    def report(self) -> None:
        then = time.monotonic()
        before, _ = self.stats.snapshot()
        last_line = None
        while not self.stopping.wait(self.plan.status_interval):
            now = time.monotonic()
            counts, dropped = self.stats.snapshot()
            elapsed = now - then
            rates = {key: (counts[key] - before[key]) / elapsed for key in ("exported", "imported")}
            info = self.session.info
            peers = len(info.peers_zid()) + len(info.routers_zid())
            drops = ", ".join(f"{kind} {n}" for kind, n in dropped.items() if n) or "none"
            line = (f"{peers} peer{'s' if peers != 1 else ''}; forwarded {rates['exported']:.0f}/s out, "
                    f"{rates['imported']:.0f}/s in ({counts['exported']} out, {counts['imported']} in, "
                    f"{counts['stale']} stale); dropped: {drops}")
            # A quiet bridge says so once, not every interval.
            if line != last_line:
                log(line)
                last_line = line
            before, then = counts, now

    def start(self) -> None:
        try:
            self.keep.append(self.session.info.declare_transport_events_listener(self.peer_event, history=True))
        except AttributeError:
            pass  # a Zenoh without transport events: the status lines still count peers
        for entry in self.plan.imports:
            self.start_import(entry)
        for name, slots in self.plan.exports.items():
            self.start_export(name, slots)
        threading.Thread(target=self.run_queries, daemon=True, name="queries").start()
        threading.Thread(target=self.report, daemon=True, name="status").start()
        log(f"ready, id {self.id.hex()[:8]}")


def zenoh_config(zenoh, plan: Plan):
    config = zenoh.Config.from_file(plan.config) if plan.config else zenoh.Config()
    # Zenoh's shared-memory transport serves peers on one host, which a bridge
    # does not link; its segments in /dev/shm would outlive the bridge's exit.
    config.insert_json5("transport/shared_memory/enabled", "false")
    if plan.listen:
        config.insert_json5("listen/endpoints", json.dumps(list(plan.listen)))
    if plan.connect:
        config.insert_json5("connect/endpoints", json.dumps(list(plan.connect)))
    return config


def run(plan: Plan) -> int:
    """Runs the bridge until SIGINT or SIGTERM; ends the process itself."""
    try:
        import zenoh
    except ImportError:
        log("needs Zenoh, the `bridge` extra: pip install 'qel[bridge]' (or eclipse-zenoh)")
        return 2
    # Zenoh logs (to standard output) only when RUST_LOG asks for it.
    zenoh.try_init_log_from_env()
    try:
        session = zenoh.open(zenoh_config(zenoh, plan))
    except Exception as error:  # noqa: BLE001 - Zenoh's own message says what is wrong
        log(f"Zenoh refused the configuration: {error}")
        return 2

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    bridge = Bridge(plan, session, zenoh)
    status = 0
    try:
        bridge.start()
        where = [f"listening on {', '.join(plan.listen)}"] if plan.listen else []
        where += [f"connecting to {', '.join(plan.connect)}"] if plan.connect else []
        if where:
            log("; ".join(where))
        while not stop.wait(0.5):
            pass
    except RuntimeError as error:
        # A slate that cannot be opened: the module's reason is its cause.
        log(f"{error} {error.__cause__ or ''}".strip())
        status = 1
    except Exception:  # noqa: BLE001 - told in full, then the bridge ends
        traceback.print_exc()
        status = 1
    finally:
        bridge.stopping.set()
        session.close()
        log("stopped")
        # Doorbells sleep inside the module's wait, which nothing interrupts; a
        # normal interpreter exit would end those threads under the native
        # code's feet. Everything worth keeping is flushed and closed by now.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
