"""`qel bridge`: mirrors slots of slates between hosts over Zenoh.

Exported slots: one thread per exported slate waits on all its slots at once
with qelkit.wait_any, which returns the newest whole record of a slot that
moved, and publishes it under PREFIX/NAME/SLOT (see qelkit.wire) with its
version and this bridge's id. A queryable per exported slate answers with the
current records, and a liveliness token tells importers that an exporter of
the slate is (again) reachable. A slot's newest record is sent once more when
the slot has been quiet for RESEND_AFTER, so that one Zenoh dropped under
load is not the last an importer got (see Exported.resend).

Imported slots: every received record is checked (key, size, format, slot,
sender, version order) before anything is written. A slot is a latest-value
channel: the record taken replaces the slot's record still waiting to be
written, and the Zenoh thread that brought it writes what waits into the
local slate unless another one is at it (Bridge.write_pending), so records
never queue up and local consumers need no change. An importer queries the
current records whenever an exporter's token appears (at its own start, at
the exporter's start, after a lost link came back), and for a slot whose
records it had to drop as older than the one it wrote (see Imported.take).

A record that a bridge wrote is never exported again by a bridge of the same
slate (see Marks): otherwise two bridges sharing a slate would echo a write
between them for ever.

Every wait is bounded by LOOK, so the bridge ends within a second of SIGINT
or SIGTERM, its threads joined.
"""

from __future__ import annotations

import dataclasses
import json
import os
import queue
import re
import signal
import struct
import sys
import threading
import time
import traceback
import uuid

import qel

import qelkit
from qelkit import layout, names, versions, wire

ALL_SLOTS = frozenset(range(layout.SLOT_COUNT))
QUERY_TIMEOUT = 5.0
# A slot's record older than the one last taken is taken anyway once the last
# one is this old (seconds): a sender that went back (a forged record far
# ahead, a restarted counter) stalls a slot for at most this long.
HEAL_AFTER = 0.5
# An exported slot's newest record is sent once more when the slot has not
# moved for this long (seconds): Zenoh may have dropped it (Exported.resend).
RESEND_AFTER = 0.05
# Lines about peers and exporters that come and go: repeats of one kind within
# this many seconds are counted and told in one line.
REPEAT_WINDOW = 10.0
# How long after start a bridge that reached none of its --connect endpoints says so.
CONNECT_GRACE = 2.0
MODES = ("peer", "client")
SWITCH_INTERVAL = 0.0002
# The longest a bridge thread waits before it looks whether the bridge ends (seconds).
LOOK = 0.2
# Zenoh's runtimes, unless ZENOH_RUNTIME says otherwise: one worker each for
# sending and receiving, the others handed to the application's, so that an
# idle bridge has a small fixed number of threads.
ZENOH_RUNTIME = ("(app: (worker_threads: 1, max_blocking_threads: 1), acc: (handover: app), net: (handover: app), "
                 "tx: (worker_threads: 1, max_blocking_threads: 1), rx: (worker_threads: 1, max_blocking_threads: 1))")


def log(message: str) -> None:
    # One write per line: threads log at the same time.
    sys.stderr.write(f"qel bridge: {message}\n")
    sys.stderr.flush()


class QuietLog:
    """Logs the first line of a kind; repeats within REPEAT_WINDOW are counted
    and told, with the latest of them, when the window has passed."""

    def __init__(self, window: float = REPEAT_WINDOW) -> None:
        self.window = window
        self._lock = threading.Lock()
        self._kinds: dict[object, list] = {}  # kind -> [time of the line logged, repeats since, latest message]

    def say(self, kind: object, message: str) -> None:
        now = time.monotonic()
        with self._lock:
            seen = self._kinds.get(kind)
            if seen is not None and now - seen[0] < self.window:
                seen[1] += 1
                seen[2] = message
                return
            self._kinds[kind] = [now, 0, message]
        log(message)

    def flush(self) -> None:
        now = time.monotonic()
        with self._lock:
            due = [seen for seen in self._kinds.values() if seen[1] and now - seen[0] >= self.window]
            for seen in due:
                repeats, seen[0], seen[1] = seen[1], now, 0
                log(f"{seen[2]} ({repeats} change{'s' if repeats != 1 else ''} of this kind in the last "
                    f"{self.window:g} s)")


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
    mode: str | None = None  # None: the --config file's, else peer
    tls: "Tls | None" = None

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
        listen = tuple(wire.check_endpoint("--listen", endpoint) for endpoint in args.listen)
        connect = tuple(wire.check_endpoint("--connect", endpoint) for endpoint in args.connect)
        if args.mode == "client":
            if not connect:
                raise ValueError("--mode client needs --connect ROUTER: a client reaches everything through a router")
            if listen:
                raise ValueError("--mode client takes no --listen: a client only connects to its router")
        tls = Tls.from_args(args)
        if tls is not None and not any(endpoint.startswith("tls/") for endpoint in (*listen, *connect)):
            raise ValueError("--tls-* options secure tls/ endpoints: give --listen or --connect tls/HOST:PORT")
        return cls(exports, imports, listen, connect, args.config, wire.check_prefix(args.prefix),
                   args.status_interval, args.mode, tls)


@dataclasses.dataclass(frozen=True)
class Tls:
    """Mutual TLS: this bridge's certificate and key, and the authority whose
    certificates it trusts, both when listening and when connecting."""

    ca: str
    certificate: str
    key: str

    @classmethod
    def from_args(cls, args) -> "Tls | None":
        given = {"--tls-ca": args.tls_ca, "--tls-cert": args.tls_cert, "--tls-key": args.tls_key}
        if not any(given.values()):
            return None
        missing = [option for option, value in given.items() if not value]
        if missing:
            raise ValueError(f"mutual TLS needs all of --tls-ca, --tls-cert and --tls-key; missing {', '.join(missing)}")
        for option, path in given.items():
            if not os.path.isfile(path):
                raise ValueError(f"{option} {path!r} is not a file")
        return cls(args.tls_ca, args.tls_cert, args.tls_key)


# --- counters for the status lines ------------------------------------------------------------

class Stats:
    """Counts for the status lines. Each key of `counts` is only changed under
    one lock (imported: the write lock; the others: the pending records'
    lock), and each export thread keeps its own in `exports`, so every count
    has one writer at a time; the status thread reads them as they are."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.counts = {"imported": 0, "stale": 0, "again": 0, "own": 0, "conflated": 0}
        self.exports: list[dict[str, int]] = []
        self.dropped = {kind: 0 for kind in wire.BAD_KINDS}

    def export_counts(self) -> dict[str, int]:
        counts = {"exported": 0, "bridged": 0, "resent": 0}
        with self._lock:
            self.exports.append(counts)
        return counts

    def drop(self, bad: wire.BadPacket) -> None:
        with self._lock:
            first = self.dropped[bad.kind] == 0
            self.dropped[bad.kind] += 1
        if first:
            log(f"dropped a packet from the network ({bad}); further ones of this kind are counted, not reported")

    def snapshot(self) -> tuple[dict[str, int], dict[str, int]]:
        with self._lock:
            counts = dict(self.counts)
            for key in ("exported", "bridged", "resent"):
                counts[key] = sum(export[key] for export in self.exports)
            return counts, dict(self.dropped)


# --- records a bridge wrote ------------------------------------------------------------------

class Marks:
    """Which versions of a slate's slots a bridge wrote, where every bridge of
    the host sees it: the companion slate MARKS_PREFIX + NAME, whose slot i
    holds a mark for slot i of NAME (the writing bridge's id, the version its
    write made, and whether a write is in progress).

    An importer marks a slot as being written, writes it (qelkit.write_slot
    returns the version), and marks that version done. An exporter that found
    version v of a slot skips it when the mark says a bridge made v or a later
    version (the slot's newest record then came from a bridge); while a write
    is in progress it looks again, for at most STUCK seconds (the writer never
    blocks inside; past that it was killed there)."""

    PREFIX = "qel-bridge-marks:"
    _MARK = struct.Struct(f"<16s4xII{layout.RECORD_SIZE - 28}x")
    WRITING, DONE = 1, 2
    STUCK = 0.01

    def __init__(self, name: str) -> None:
        self.slate = qel.PySharedSlate(self.PREFIX + name)
        self.stuck: dict[int, int] = {}  # slot -> the mark's version seen stuck, not waited on again

    def _write(self, slot: int, bridge_id: bytes, version: int, state: int) -> None:
        qelkit.write_slot(self.slate, slot, qelkit.packet_from_bytes(self._MARK.pack(bridge_id, version, state)))

    def writing(self, slot: int, bridge_id: bytes) -> None:
        self._write(slot, bridge_id, 0, self.WRITING)

    def done(self, slot: int, bridge_id: bytes, version: int) -> None:
        self._write(slot, bridge_id, version, self.DONE)

    def read(self, slot: int) -> tuple[bytes, int, int, int]:
        """(bridge id, version, state, the mark's own counter) of slot's mark."""
        packet, counter = qelkit.read_slot(self.slate, slot)
        bridge_id, version, state = self._MARK.unpack(qelkit.packet_bytes(packet))
        return bridge_id, version, state, counter

    def bridged(self, slot: int, version: int) -> bool:
        """Whether a bridge made `version` of the slot, or a later one."""
        _, marked, state, counter = self.read(slot)
        if counter == 0:
            return False  # no bridge ever wrote this slot
        if state == self.WRITING and self.stuck.get(slot) != counter:
            deadline = time.monotonic() + self.STUCK
            while state == self.WRITING and time.monotonic() < deadline:
                time.sleep(0)
                _, marked, state, counter = self.read(slot)
            if state == self.WRITING:
                self.stuck[slot] = counter
                log(f"slot {slot}: a bridge's write stayed in progress (its bridge was killed inside it?); "
                    "exporting the slot's records as local ones")
        return state == self.DONE and (marked == version or versions.beyond(marked, version))


# --- the bridge ------------------------------------------------------------------------------------

class Exported:
    """One exported slate: its records go out as they change, at most once per
    version, the newest of each slot. One thread waits on all the slots with
    qelkit.wait_any, which takes them in turns when several moved."""

    def __init__(self, bridge: "Bridge", name: str, slots: frozenset[int]) -> None:
        self.bridge = bridge
        self.name = name
        self.slots = slots
        self.slate = qel.PySharedSlate(name)
        self.marks = Marks(name)
        self.keys = {slot: bridge.zenoh.KeyExpr(wire.slot_key(bridge.plan.prefix, name, slot))
                     for slot in sorted(slots)}
        self.publishers = {slot: bridge.session.declare_publisher(key) for slot, key in self.keys.items()}
        self.thread = threading.Thread(target=self.forward, daemon=True, name=f"export {name}")

    def start(self) -> None:
        self.thread.start()

    def forward(self) -> None:
        counts = self.bridge.stats.export_counts()
        # Versions as they stand: what is there already went out with the queries.
        seen = {slot: qelkit.read_slot(self.slate, slot)[1] for slot in self.slots}
        # slot -> (when, payload) of the slot's newest record, put where Zenoh
        # may have dropped it and not yet sent again; the oldest first.
        unsure: dict[int, tuple[float, bytes]] = {}
        while not self.bridge.stopping.is_set():
            try:
                wait = self.resend(unsure, counts)
                slot, packet, version = qelkit.wait_any(self.slate, seen, timeout=wait)
            except TimeoutError:
                continue
            except Exception:  # noqa: BLE001 - the session is closing
                if self.bridge.stopping.is_set():
                    return
                raise
            seen[slot] = version
            # Only the newest record of a slot is ever sent again.
            unsure.pop(slot, None)
            if self.marks.bridged(slot, version):
                counts["bridged"] += 1
                continue
            payload = wire.encode(version, self.bridge.id, qelkit.packet_bytes(packet))
            try:
                self.publishers[slot].put(payload)
            except Exception:  # noqa: BLE001 - the session is closing
                if self.bridge.stopping.is_set():
                    return
                raise
            unsure[slot] = (time.monotonic(), payload)
            counts["exported"] += 1

    def resend(self, unsure: dict[int, tuple[float, bytes]], counts: dict[str, int]) -> float:
        """Sends once more, without drops, the newest record of each slot that
        has been quiet for RESEND_AFTER; returns how long to wait at most.

        Publications go out under Zenoh's default congestion control, which
        drops a message that finds the sending queue full: that keeps old
        versions from queueing up behind a slow link, but can drop a slot's
        last version, and nothing newer would come to replace it. Sent again
        under blocking congestion control, it waits for room instead (Zenoh
        closes a link that stays full for its block timeout, and the
        importer's query on the exporter's token covers that)."""
        while unsure:
            slot = next(iter(unsure))
            at, payload = unsure[slot]
            left = at + RESEND_AFTER - time.monotonic()
            if left > 0:
                return min(LOOK, left)
            del unsure[slot]
            self.bridge.session.put(self.keys[slot], payload,
                                    congestion_control=self.bridge.zenoh.CongestionControl.BLOCK)
            counts["resent"] += 1
        return LOOK

    def answer(self, query) -> None:
        with query:
            for slot, key in self.keys.items():
                if not key.intersects(query.key_expr):
                    continue
                packet, version = qelkit.read_slot(self.slate, slot)
                if version != 0 and not self.marks.bridged(slot, version):
                    query.reply(key, wire.encode(version, self.bridge.id, qelkit.packet_bytes(packet)))


@dataclasses.dataclass
class Taken:
    """The record last taken for a slot: who sent it, its version, when."""

    sender: bytes
    version: int
    at: float


@dataclasses.dataclass
class Imported:
    entry: Import
    chunk: str
    slate: qel.PySharedSlate
    marks: "Marks | None" = None
    last: dict[int, Taken] = dataclasses.field(default_factory=dict)
    slot_of_key: dict[str, int] = dataclasses.field(default_factory=dict)
    # slot -> when to ask the exporter again for a record dropped as older
    heal_due: dict[int, float] = dataclasses.field(default_factory=dict)

    def take(self, slot: int, sender: bytes, version: int, now: float) -> bool:
        """Whether a record is newer than the one last taken for its slot.

        Versions order the records of one sender (a bridge's run): a record of
        another sender is taken; one of the same sender is taken when its
        version is beyond the last (the module's own rule), and dropped as
        stale when it is that version again or an older one, as a query's
        answer that crossed a newer record can be. An older version that
        keeps coming means the last record was not what the sender has now (a
        forged one far ahead, a counter that went back): once the last record
        is HEAL_AFTER old the next one is taken again, and the exporter is
        asked for its current record then, in case nothing else comes."""
        last = self.last.get(slot)
        if (last is not None and last.sender == sender and not versions.beyond(version, last.version)
                and (version == last.version or now - last.at < HEAL_AFTER)):
            if version != last.version:
                self.heal_due.setdefault(slot, last.at + HEAL_AFTER)
            return False
        self.last[slot] = Taken(sender, version, now)
        self.heal_due.pop(slot, None)
        return True


class Bridge:
    def __init__(self, plan: Plan, session, zenoh_module) -> None:
        self.plan = plan
        self.session = session
        self.zenoh = zenoh_module
        self.id = uuid.uuid4().bytes
        self.stats = Stats()
        self.stopping = threading.Event()
        self.write_lock = threading.Lock()
        # Records taken and not yet written, the newest of each slot.
        self.pending: dict[tuple[int, int], tuple[Imported, bytes]] = {}
        self.pending_lock = threading.Lock()
        self.quiet = QuietLog()
        self.exported: list[Exported] = []
        self.imported: list[Imported] = []
        self.queries: queue.Queue[tuple[Imported, str]] = queue.Queue()
        self.keep: list[object] = []  # declared Zenoh entities live as long as the bridge
        self.threads: list[threading.Thread] = []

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
        chunk = wire.key_chunk(entry.remote)
        imported = Imported(entry, chunk, qel.PySharedSlate(entry.local), Marks(entry.local))
        imported_index = len(self.imported)
        self.imported.append(imported)
        self.keep.append(self.session.declare_subscriber(
            f"{self.plan.prefix}/{chunk}/*",
            lambda sample: self.receive(imported_index, str(sample.key_expr), sample.payload.to_bytes())))
        self.keep.append(self.session.liveliness().declare_subscriber(
            f"{self.plan.prefix}/{chunk}/exporter/*", lambda sample: self.exporter_seen(imported, sample),
            history=True))
        into = "" if entry.local == entry.remote else f" into {entry.local!r}"
        log(f"importing {entry.remote!r} {describe_slots(entry.slots)}{into} from {self.plan.prefix}/{chunk}/SLOT")

    def exporter_seen(self, imported: Imported, sample) -> None:
        exporter = str(sample.key_expr).rsplit("/", 1)[-1]
        if exporter == self.id.hex():
            return
        kind = ("exporter", imported.entry.remote)
        if sample.kind == self.zenoh.SampleKind.PUT:
            self.quiet.say(kind, f"exporter {exporter[:8]} of {imported.entry.remote!r} reachable; "
                                 "asking for its records")
            self.queries.put((imported, "*"))
        else:
            self.quiet.say(kind, f"exporter {exporter[:8]} of {imported.entry.remote!r} no longer reachable")

    def run_queries(self) -> None:
        while not self.stopping.is_set():
            try:
                imported, slots = self.queries.get(timeout=0.1)
            except queue.Empty:
                self.heal()
                continue
            self.query(imported, slots)

    def heal(self) -> None:
        now = time.monotonic()
        for imported in self.imported:
            with self.pending_lock:
                due = [slot for slot, at in imported.heal_due.items() if at <= now]
                for slot in due:
                    # Asked once; a record dropped after the answer asks again.
                    del imported.heal_due[slot]
            for slot in due:
                self.query(imported, str(slot))

    def query(self, imported: Imported, slots: str) -> None:
        index = self.imported.index(imported)
        try:
            self.session.get(f"{self.plan.prefix}/{imported.chunk}/{slots}",
                             lambda reply: self.replied(index, reply),
                             consolidation=self.zenoh.ConsolidationMode.NONE, timeout=QUERY_TIMEOUT)
        except Exception as error:  # noqa: BLE001 - reported, retried at the next token
            if not self.stopping.is_set():
                log(f"query for {imported.entry.remote!r} failed: {error}")

    def replied(self, index: int, reply) -> None:
        sample = reply.ok
        if sample is not None:
            self.receive(index, str(sample.key_expr), sample.payload.to_bytes())

    def receive(self, index: int, key: str, payload: bytes) -> None:
        """Runs in Zenoh's threads: checks the record and leaves it for the
        writer, never waiting on a slate."""
        imported = self.imported[index]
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
        with self.pending_lock:
            if sender == self.id:
                counts["own"] += 1
                return
            if not imported.take(slot, sender, version, time.monotonic()):
                # The record taken last, sent again by its exporter, is no stale one.
                counts["again" if imported.last[slot].version == version else "stale"] += 1
                return
            if self.pending.get((index, slot)) is not None:
                counts["conflated"] += 1
            self.pending[(index, slot)] = (imported, record)
        self.write_pending()

    def write_pending(self) -> None:
        """Writes what waits, unless another thread is at it: that thread looks
        again once it is done, so nothing is left waiting. Zenoh's threads
        write themselves (a hand-over to a writer thread would cost a wake-up
        per record); records that come meanwhile on other threads replace the
        older ones of their slot."""
        while self.write_lock.acquire(blocking=False):
            try:
                self.write_batch()
            finally:
                self.write_lock.release()
            with self.pending_lock:
                if not self.pending:
                    return

    def write_batch(self) -> None:
        with self.pending_lock:
            batch, self.pending = self.pending, {}
        for (_, slot), (imported, record) in batch.items():
            packet = qelkit.packet_from_bytes(record)
            imported.marks.writing(slot, self.id)
            version = qelkit.write_slot(imported.slate, slot, packet)
            imported.marks.done(slot, self.id, version)
            self.stats.counts["imported"] += 1

    # state on standard error

    def peer_event(self, event) -> None:
        zid = str(event.transport.zid)
        if event.kind == self.zenoh.SampleKind.PUT:
            self.quiet.say(("peer", "up"), f"peer {zid} connected")
        else:
            self.quiet.say(("peer", "down"), f"peer {zid} lost; Zenoh keeps trying the configured endpoints")

    def reach(self) -> str:
        """Who this bridge is linked with, for the status line."""
        info = self.session.info
        peers, routers = len(info.peers_zid()), len(info.routers_zid())
        if peers + routers == 0:
            if self.plan.connect:
                return f"cannot reach {', '.join(self.plan.connect)} (Zenoh keeps trying)"
            return "0 peers"
        text = f"{peers} peer{'s' if peers != 1 else ''}"
        if routers:
            text += f", {routers} router{'s' if routers != 1 else ''}"
            if not peers and self.plan.mode != "client":
                # A router forwards nothing between two peers (they would link directly).
                text += " (a peer links only to the endpoints it names; through a router: --mode client on every bridge)"
        return text

    def report(self) -> None:
        then = time.monotonic()
        before, _ = self.stats.snapshot()
        last_line = None
        # The first line comes early when a --connect endpoint is out of reach.
        wait = min(CONNECT_GRACE, self.plan.status_interval) if self.plan.connect else self.plan.status_interval
        while not self.stopping.wait(wait):
            wait = self.plan.status_interval
            self.quiet.flush()
            now = time.monotonic()
            counts, dropped = self.stats.snapshot()
            elapsed = now - then
            rates = {key: (counts[key] - before[key]) / elapsed for key in ("exported", "imported")}
            drops = ", ".join(f"{kind} {n}" for kind, n in dropped.items() if n) or "none"
            line = (f"{self.reach()}; forwarded {rates['exported']:.0f}/s out, "
                    f"{rates['imported']:.0f}/s in ({counts['exported']} out, {counts['resent']} sent again, "
                    f"{counts['imported']} in, {counts['again']} in again, {counts['stale']} stale, "
                    f"{counts['conflated']} replaced by newer, {counts['bridged']} written by a bridge "
                    f"and not exported); dropped: {drops}")
            # A quiet bridge says so once, not every interval.
            if line != last_line:
                log(line)
                last_line = line
            before, then = counts, now

    def stop(self) -> None:
        """Ends every thread of the bridge: each looks at `stopping` at least every LOOK."""
        self.stopping.set()
        for thread in self.threads:
            thread.join(2 * LOOK + 1.0)

    def start(self) -> None:
        try:
            self.keep.append(self.session.info.declare_transport_events_listener(self.peer_event, history=True))
        except AttributeError:
            pass  # a Zenoh without transport events: the status lines still count peers
        for entry in self.plan.imports:
            self.start_import(entry)
        for name, slots in self.plan.exports.items():
            self.start_export(name, slots)
        self.threads += [exported.thread for exported in self.exported]
        self.threads.append(threading.Thread(target=self.run_queries, daemon=True, name="queries"))
        self.threads.append(threading.Thread(target=self.report, daemon=True, name="status"))
        for thread in self.threads[len(self.exported):]:
            thread.start()
        log(f"ready, id {self.id.hex()[:8]}")


# --- Zenoh ---------------------------------------------------------------------------------------

# A client's attempt to reach its router (milliseconds); between attempts the
# bridge looks at its signals.
CLIENT_CONNECT_MS = 500


def zenoh_config(zenoh, plan: Plan):
    """The session's configuration: the file's, then what this bridge fixes,
    then the command line. Where the file is silent a bridge is closed: no
    scouting (multicast or gossip), no listener unless --listen, links only to
    the endpoints named."""
    config = zenoh.Config.from_file(plan.config) if plan.config else zenoh.Config()
    default = zenoh.Config()

    def unset(key: str) -> bool:
        # Zenoh reports what nobody set as null, or for endpoints as its default per mode.
        value = config.get_json(key)
        return value == "null" or value == default.get_json(key)

    def set_value(key: str, value) -> None:
        config.insert_json5(key, json.dumps(value))

    # Zenoh's shared-memory transport serves peers on one host, which a bridge
    # does not link; its segments in /dev/shm would outlive the bridge's exit.
    set_value("transport/shared_memory/enabled", False)
    if plan.mode is not None or unset("mode"):
        set_value("mode", plan.mode or "peer")
    for key in ("scouting/multicast/enabled", "scouting/gossip/enabled"):
        if unset(key):
            set_value(key, False)
    if plan.listen or unset("listen/endpoints"):
        set_value("listen/endpoints", list(plan.listen))
    if plan.connect:
        set_value("connect/endpoints", list(plan.connect))
    if plan.mode == "client":
        set_value("connect/timeout_ms", {"client": CLIENT_CONNECT_MS})
    if plan.tls is not None:
        tls = plan.tls
        for key, value in (("root_ca_certificate", tls.ca), ("listen_certificate", tls.certificate),
                           ("listen_private_key", tls.key), ("connect_certificate", tls.certificate),
                           ("connect_private_key", tls.key), ("enable_mtls", True)):
            set_value(f"transport/link/tls/{key}", value)
    return config


def zenoh_message(error: Exception) -> str:
    """Zenoh's reason without the Rust debug form around it."""
    text = str(error)
    quoted = re.search(r'msg: "((?:[^"\\]|\\.)*)"', text)
    if quoted:
        text = quoted.group(1)
    text = re.sub(r" at \S+\.rs:\d+\.?", "", text)
    return " ".join(text.split()) or type(error).__name__


class Stop:
    """Set by SIGINT and SIGTERM. A plain flag: a handler runs between any two
    bytecodes of the main thread, also inside a lock's own code, so it takes no lock."""

    def __init__(self) -> None:
        self.signalled = False

    def handler(self, *_: object) -> None:
        self.signalled = True

    def is_set(self) -> bool:
        return self.signalled

    def wait(self, seconds: float) -> None:
        # A signal ends the sleep early only to start it again; it stays short.
        time.sleep(seconds)


def open_session(zenoh, plan: Plan, stop: Stop):
    """The Zenoh session, or None once stopped. A client retries until its router answers."""
    config_error = None
    quiet = QuietLog()
    while not stop.is_set():
        try:
            return zenoh.open(zenoh_config(zenoh, plan))
        except Exception as error:  # noqa: BLE001 - Zenoh's own message says what is wrong
            message = zenoh_message(error)
            if plan.mode != "client" or "Unable to connect" not in message:
                config_error = message
                break
            quiet.say("router", f"cannot reach the router at {', '.join(plan.connect)}; trying again")
        stop.wait(0.1)
    if config_error is not None:
        log(f"Zenoh refused the configuration: {config_error}")
    return None


def run(plan: Plan) -> int:
    """Runs the bridge until SIGINT or SIGTERM."""
    os.environ.setdefault("ZENOH_RUNTIME", ZENOH_RUNTIME)
    # Each write and wait releases the interpreter lock; taking it back behind
    # Zenoh's busy callback thread would otherwise take up to the default 5 ms.
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        import zenoh
    except ImportError:
        log("needs Zenoh, the `bridge` extra: pip install 'qelkit[bridge]' (or eclipse-zenoh)")
        return 2
    # Zenoh logs (to standard output) only when RUST_LOG asks for it.
    zenoh.try_init_log_from_env()
    stop = Stop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, stop.handler)
    session = open_session(zenoh, plan, stop)
    if session is None:
        return 0 if stop.is_set() else 2

    bridge = Bridge(plan, session, zenoh)
    status = 0
    try:
        bridge.start()
        where = [f"listening on {', '.join(plan.listen)}"] if plan.listen else []
        where += [f"connecting to {', '.join(plan.connect)}"] if plan.connect else []
        if where:
            log("; ".join(where) + ("" if plan.mode != "client" else " as a client"))
        while not stop.is_set():
            stop.wait(0.1)
    except RuntimeError as error:
        # A slate that cannot be opened: the module's reason is its cause.
        log(f"{error} {error.__cause__ or ''}".strip())
        status = 1
    except Exception:  # noqa: BLE001 - told in full, then the bridge ends
        traceback.print_exc()
        status = 1
    finally:
        bridge.stop()
        session.close()
        log("stopped")
    return status
