"""Producers and consumers on one slate, with SIGKILLs at random moments.

    python -m stress.slate_stress --seconds 60 [--producers 4 --consumers 4 --slots 16 --kill-interval 0.5]

Every slot has one producer at a time. The record written as version v of slot
s is derived from one nonce, (s << 24) | (v mod 2**24): the anchor id is the
nonce, and the positions and values come from it, so a consumer checks every
record it gets against the version it was returned with. A record that does
not match is torn (mixed bytes) or mismatched (another version's record).

Meanwhile the orchestrator SIGKILLs a random producer or consumer and starts a
replacement; a new producer picks up its slots' counters from the region. A
producer killed inside a write leaves its slot busy until a reader or writer
of the module finds that the kernel has released the dead writer, and sets
the slot back from the copy in the writer's registry entry: every bad record,
that one too, fails the run.

Wake-ups. Every consumer publishes the wait it is in (slot, last seen
version). A wait that the orchestrator finds blocked although its counter has
passed is "caught": stamped with the time it was first seen so, and looked at
on every scan until it returns. The consumer reports the time from that stamp
to its return (a lower bound of its real wake-up time). At each look the
orchestrator records what holds the wait:
  - a write mark: the slot's busy bit shows a writer inside its write. A
    writer killed there holds the readers of its slot until one of them asks
    whether it lives (after a spin of 20 us, then between naps of at most a
    few ms) and, the kernel having released it, sets the slot back; the
    orchestrator sees that restoration counted in the busy word.
  - its writer: the consumer sleeps and the write that passed its counter has
    not returned from write_slot yet (each producer publishes the last version
    whose write_slot returned), so its wake has not been issued; a writer
    killed there leaves the waiter to its 100 ms sleep bound or the next write.
  - the CPU: the consumer is runnable (woken, not yet running).
  - nothing: the consumer sleeps after that write returned, with no writer in
    its busy bit. Its wake-up was lost (the sleep bound may rescue it a little
    later): seen at two looks LOST_SPAN apart, it fails the run.
Every caught wait that took longer than LATE is reported with what held it.
Producers now and then slow down to one write per slot every few tens of
milliseconds, so that a sleeping waiter's lost wake-up cannot hide behind the
next write.

After the run the orchestrator stops the producers, writes every slot once
more through a helper and requires each consumer to reach that final version.
Then it kills every holder and checks that the next opener finds a fresh
region.

Shared words. The control file and the region are read and written only as
aligned 8-byte (control) or 4-byte (region) items of a memoryview, which CPython
copies with one load or store of the item's size, so no reader sees half of an
update and SIGKILL cannot leave one half written. (struct.pack_into zeroes its
whole area first and then writes field by field: a reader running beside it
sees zeroed fields or a mix of two waits.) Each word has one writer.
"""

import argparse
import bisect
import mmap
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from qelkit import layout
from tests.qeltest import (  # the project's shared test module
    EVENT_SIZE,
    SLATE_SIZE,
    VERSIONS_OFFSET,
    NameRegistry,
    event_path,
    fresh_region_bytes,
    slate_path,
)

# This harness again, as a process of its own (run from the root like this one).
SELF = [sys.executable, "-m", "stress.slate_stress"]

# The region as 4-byte words: header, 100 counters, the busy words.
COUNTERS = VERSIONS_OFFSET // 4
BUSY_WORDS = layout.BUSY_WORDS
# What the module promises, and the bounds derived from it.
LONGEST_NAP = 0.004      # a waiter on a busy slot asks about its writer at least this often
SLEEP_BOUND = 0.1        # one futex sleep of a waiter
# A caught wait that returns later than this is reported with what held it.
LATE = 0.02
# Two looks this far apart that find a waiter asleep after its wake: lost.
LOST_SPAN = 0.002
# A caught wait still blocked this long fails the run whatever holds it.
STUCK = 2.0
# A kill or a restoration this close to a late wait (before its stamp,
# after its return) is the one that held it.
NEAR = 0.2
SCAN = 0.002
SLOW = (0.5, 1.0)        # seconds of one slow period of a producer
SLOW_PER_SECOND = 0.5
SLOW_GAP = (0.005, 0.03)  # between two rounds of writes in a slow period
MAX_WORKERS = 4096
# The control file as 8-byte words.
STOP = 0
FINALS = 1               # 100: the final version of every slot
DONE = 101               # 100: the last version of each slot whose write_slot returned
BASE = 201               # monotonic ns that stamps count from
WORKERS = 202            # then ENTRY words per consumer:
ENTRY = 3
WAIT, READS, STAMP = 0, 1, 2
CONTROL_SIZE = 8 * (WORKERS + ENTRY * MAX_WORKERS)
POOL = 256
MASK24 = (1 << 24) - 1
MASK40 = (1 << 40) - 1


def map_file(path, size):
    fd = os.open(path, os.O_RDWR)
    try:
        return mmap.mmap(fd, size)
    finally:
        os.close(fd)


def words_of(path, size, item):
    return memoryview(map_file(path, size)).cast(item)


# What a consumer asleep inside wait_for_slot sleeps in: the futex of its slot's
# event (a wake-up ends that sleep) or a write mark's sleep between two looks.
FUTEX_CALL, SLEEP_CALLS = {"x86_64": ("202", ("35", "230")), "aarch64": ("98", ("101", "115"))}.get(
    platform.machine(), (None, ()))


def words_of_readonly(path, size):
    fd = os.open(path, os.O_RDONLY)
    try:
        return memoryview(mmap.mmap(fd, size, access=mmap.ACCESS_READ)).cast("I")
    finally:
        os.close(fd)


def beyond(v, last):
    return v > last or ((last - v) & 0xFFFFFFFF) >= 1 << 31


def busy_word(region, slot):
    return region[layout.busy_word_offset(slot) // 4]


def busy(word, slot):
    """The slot's writer is inside its write (its busy bit is up)."""
    return bool(word & layout.busy_bit(slot))


def restorations(word):
    """How often slots of the word were set back after a writer died (mod 128)."""
    return word >> layout.SLATE.slots_per_busy_word


# A wait word: the wait's sequence number (24 bits), waiting (1), slot (7), version (32):
# while waiting, the last seen version; after the return, the version returned.
def wait_word(waiting, sequence, slot, version):
    return sequence << 40 | waiting << 39 | slot << 32 | version


def unpack_wait(word):
    return word >> 39 & 1, word >> 40, word >> 32 & 0x7F, word & 0xFFFFFFFF


# A stamp: the wait's sequence number (24 bits), then microseconds since BASE (40 bits).
def stamp_word(sequence, micros):
    return sequence << 40 | micros & MASK40


# --- the self-checking records --------------------------------------------------------

def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return x ^ (x >> 31)


def nonce_of(slot, version):
    return (slot << 24) | (version & MASK24)


def vector_of(nonce):
    """128 floats of which 1 to 12 reach the threshold 1.0, all from the nonce."""
    key = (nonce >> 24, (nonce & MASK24) % POOL)
    h = mix(key[0] * 1_000_003 + key[1])
    vector = [((mix(h + i) & 0xFFFF) / 0x10000) * 0.5 for i in range(128)]
    for k in range(1 + h % 12):
        position = mix(h ^ (k + 1)) % 128
        vector[position] = (1 + (mix(h + 1000 + k) % 1000) / 10) * (-1 if k % 2 else 1)
    return vector


class Expected:
    """Cache of what each pooled record looks like when read back."""

    def __init__(self, qel):
        self.qel = qel
        self.cache = {}

    def get(self, nonce):
        key = (nonce >> 24, (nonce & MASK24) % POOL)
        entry = self.cache.get(key)
        if entry is None:
            packet = self.qel.compress_sparse(vector_of(nonce), 1.0, 0)
            entry = (packet.scale, packet.signature, packet.decompress_to_npu())
            self.cache[key] = entry
        return entry

    def matches(self, packet, nonce):
        scale, signature0, dense = self.get(nonce)
        # signature = ((h ^ anchor) * p): derive h from the anchor-0 signature.
        inverse = pow(0x01000193, -1, 1 << 32)
        h = (signature0 * inverse) & 0xFFFFFFFF
        signature = ((h ^ nonce) * 0x01000193) & 0xFFFFFFFF
        return (packet.anchor_id == nonce and packet.scale == scale and packet.signature == signature
                and packet.decompress_to_npu() == dense)


# --- roles ------------------------------------------------------------------------------

def producer(name, slots, control_path):
    import qel
    slate = qel.PySharedSlate(name)
    counters = words_of(slate_path(name), SLATE_SIZE, "I")
    control = words_of(control_path, CONTROL_SIZE, "Q")
    versions = {s: counters[COUNTERS + s] for s in slots}
    vectors = {}
    rng = random.Random()
    print("ready", flush=True)
    slow_until = 0.0
    next_slow = time.monotonic() + rng.expovariate(SLOW_PER_SECOND)
    while control[STOP] == 0:
        for s in slots:
            v = (versions[s] + 1) & 0xFFFFFFFF
            nonce = nonce_of(s, v)
            key = (s, v % POOL)
            vector = vectors.get(key)
            if vector is None:
                vector = vectors[key] = vector_of(nonce)
            slate.write_slot(s, qel.compress_sparse(vector, 1.0, nonce))
            control[DONE + s] = v
            versions[s] = v
        now = time.monotonic()
        if now < slow_until:
            time.sleep(rng.uniform(*SLOW_GAP))
        elif now >= next_slow:
            slow_until = now + rng.uniform(*SLOW)
            next_slow = slow_until + rng.expovariate(SLOW_PER_SECOND)


def consumer(name, slots, control_path, worker, log_path):
    import qel
    slate = qel.PySharedSlate(name)
    control = words_of(control_path, CONTROL_SIZE, "Q")
    base = control[BASE]
    expected = Expected(qel)
    entry = WORKERS + ENTRY * worker
    last = {s: 0 for s in slots}
    reads = 0
    sequence = 0
    log = open(log_path, "a", buffering=1)
    print("ready", flush=True)
    while True:
        finals = control[FINALS:FINALS + 100].tolist() if control[STOP] != 0 else None
        if finals and all(last[s] == finals[s] for s in slots):
            log.write(f"done {reads}\n")
            return
        for s in slots:
            if finals and last[s] == finals[s]:
                continue
            sequence = (sequence + 1) & MASK24
            # Taken before the wait is published, so no stamp of this wait is older.
            entered = time.monotonic_ns()
            control[entry + WAIT] = wait_word(1, sequence, s, last[s])
            packet, version = slate.wait_for_slot(s, last[s])
            returned = time.monotonic_ns()
            control[entry + WAIT] = wait_word(0, sequence, s, version)
            reads += 1
            control[entry + READS] = reads
            stamp = control[entry + STAMP]
            # The sequence number alone could match a stamp of a wait 2**24 waits ago.
            if stamp >> 40 == sequence and base + (stamp & MASK40) * 1000 >= entered - 1000:
                log.write(f"caught {stamp & MASK40} {returned - base - (stamp & MASK40) * 1000}\n")
            if not expected.matches(packet, nonce_of(s, version)):
                log.write(f"bad {s} {version} {packet.anchor_id}\n")
            # Producers are stopped before the final versions are set: nobody writes past them.
            if finals and version != finals[s] and beyond(version, finals[s]):
                log.write(f"final {s} {version} {finals[s]}\n")
            last[s] = version


def finisher(name, slots, finals, control_path):
    import qel
    slate = qel.PySharedSlate(name)
    control = words_of(control_path, CONTROL_SIZE, "Q")
    for s in slots:
        nonce = nonce_of(s, finals[s])
        slate.write_slot(s, qel.compress_sparse(vector_of(nonce), 1.0, nonce))
        control[DONE + s] = finals[s]


def checker(name):
    import qel
    qel.PySharedSlate(name)
    region = map_file(slate_path(name), SLATE_SIZE)
    print("fresh" if region[:] == fresh_region_bytes() else "stale", flush=True)


# --- the orchestrator -------------------------------------------------------------------

class Watch:
    """A caught wait: blocked while its counter had passed."""

    def __init__(self, worker, sequence, slot, last_seen, stamp, caught):
        self.worker, self.sequence, self.slot, self.last_seen = worker, sequence, slot, last_seen
        self.stamp = stamp            # microseconds since BASE, as the consumer reports it
        self.caught = caught          # monotonic seconds
        self.ended = None             # when the orchestrator saw it end
        self.held = set()             # what held it at the looks
        self.looks = []               # the looks, for a report
        self.asleep_after_wake = None  # first look that found it asleep after its wake
        self.lost = False
        self.stuck = False


class Run:
    def __init__(self, args):
        self.args = args
        self.names = NameRegistry()
        self.name = self.names.add(f"qel-stress-{os.getpid()}")
        # In memory: a page of a disk-backed file that writeback has cleaned
        # stalls the next store to it, and the consumers store after every wait.
        self.dir = tempfile.mkdtemp(prefix="qel-stress-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.control_path = os.path.join(self.dir, "control")
        with open(self.control_path, "wb") as f:
            f.write(bytes(CONTROL_SIZE))
        self.control = words_of(self.control_path, CONTROL_SIZE, "Q")
        self.base = time.monotonic_ns()
        self.control[BASE] = self.base
        self.slots = list(range(args.slots))
        self.producers = {}      # index -> Popen
        self.consumers = {}      # worker -> Popen
        self.next_worker = 0
        self.killed = {"producer": 0, "consumer": 0}
        self.producer_kills = {s: [] for s in self.slots}   # slot -> times its producer was killed
        self.watches = {}            # worker -> its caught wait
        self.caught = {}             # (worker, stamp) -> Watch, once ended
        self.lost = []
        self.stuck = []
        self.restored = [0] * BUSY_WORDS     # restorations seen, per busy word
        self.restorations = [[] for _ in range(BUSY_WORDS)]   # times a restoration was seen made
        self.last_restorations = [0] * BUSY_WORDS
        self.last_scan = None
        self.scan_gap = 0.0
        self.region = None
        self.events = {}             # slot -> its event's words, read only

    def spawn(self, *role_args, wait_ready=True):
        proc = subprocess.Popen([*SELF, *map(str, role_args)],
                                stdout=subprocess.PIPE if wait_ready else subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, text=True)
        if wait_ready:
            line = proc.stdout.readline().strip()
            if line != "ready":
                proc.kill()
                proc.wait()
                raise RuntimeError(f"{role_args[0]} did not start: {line!r}")
            proc.stdout.close()
        return proc

    def producer_slots(self, index):
        return [s for s in self.slots if s % self.args.producers == index]

    # Replacements start without waiting for them: the orchestrator keeps
    # scanning while a new interpreter starts, and a replacement that fails
    # shows up as a worker that ended by itself.
    def start_producer(self, index, wait_ready=True):
        self.producers[index] = self.spawn("--role", "producer", self.name, self.control_path,
                                           ",".join(map(str, self.producer_slots(index))), wait_ready=wait_ready)

    def start_consumer(self, wait_ready=True):
        worker = self.next_worker
        if worker >= MAX_WORKERS:
            raise RuntimeError(f"more than {MAX_WORKERS} consumers in one run")
        self.next_worker += 1
        self.consumers[worker] = self.spawn("--role", "consumer", self.name, self.control_path,
                                            ",".join(map(str, self.slots)), worker,
                                            os.path.join(self.dir, f"consumer-{worker}.log"), wait_ready=wait_ready)

    def kill_one(self, rng):
        if rng.random() < 0.5:
            index = rng.choice(list(self.producers))
            proc = self.producers.pop(index)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.killed["producer"] += 1
            now = time.monotonic()
            for s in self.producer_slots(index):
                self.producer_kills[s].append(now)
            self.start_producer(index, wait_ready=False)
        else:
            worker = rng.choice(list(self.consumers))
            proc = self.consumers.pop(worker)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.killed["consumer"] += 1
            if worker in self.watches:
                self.end_watch(self.watches.pop(worker))
            self.start_consumer(wait_ready=False)

    def scan_marks(self):
        for word in range(BUSY_WORDS):
            seen = restorations(self.region[layout.BUSY_OFFSET // 4 + word])
            new = (seen - self.last_restorations[word]) & 0x7F
            if new:
                self.restored[word] += new
                self.restorations[word].extend([time.monotonic()] * new)
            self.last_restorations[word] = seen

    def end_watch(self, watch):
        watch.ended = time.monotonic()
        self.caught[(watch.worker, watch.stamp)] = watch

    def scan_waits(self):
        now = time.monotonic()
        if self.last_scan is not None:
            self.scan_gap = max(self.scan_gap, now - self.last_scan)
        self.last_scan = now
        self.scan_marks()
        for worker, proc in list(self.consumers.items()):
            entry = WORKERS + ENTRY * worker
            word = self.control[entry + WAIT]
            waiting, sequence, slot, last_seen = unpack_wait(word)
            watch = self.watches.get(worker)
            if watch is not None and (not waiting or watch.sequence != sequence):
                self.end_watch(self.watches.pop(worker))
                watch = None
            if not waiting:
                continue
            if watch is None:
                if beyond(self.region[COUNTERS + slot], last_seen):
                    now_ns = time.monotonic_ns()
                    stamp = (now_ns - self.base) // 1000
                    self.watches[worker] = Watch(worker, sequence, slot, last_seen, stamp, now_ns / 1e9)
                    self.control[entry + STAMP] = stamp_word(sequence, stamp)
                continue
            self.look(proc, watch, entry, word)

    def look(self, proc, watch, entry, word):
        """Records what holds a caught wait that is still blocked."""
        written = beyond(self.control[DONE + watch.slot], watch.last_seen)
        mark_before = busy_word(self.region, watch.slot)
        try:
            with open(f"/proc/{proc.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            call = None
            if state == "S" and FUTEX_CALL is not None:
                try:
                    with open(f"/proc/{proc.pid}/syscall") as f:
                        call = f.read().split()[0]
                except PermissionError:
                    pass
        except (OSError, IndexError):
            return
        mark_after = busy_word(self.region, watch.slot)
        if self.control[entry + WAIT] != word:
            return   # it returned meanwhile: this look says nothing
        now = time.monotonic()
        if busy(mark_before, watch.slot) or busy(mark_after, watch.slot):
            held = "mark"
        elif state == "R" or call == "running":
            held = "cpu"
        elif state != "S":
            held = f"state {state}"
        elif call in SLEEP_CALLS:
            held = "mark sleep"
        elif call is not None and call != FUTEX_CALL:
            held = f"asleep in {call}"
        elif not written:
            held = "writer"
        else:
            held = "nothing"
        watch.held.add(held)
        watch.looks.append(f"{(now - watch.caught) * 1000:.1f} ms {held}")
        if held == "nothing":
            if watch.asleep_after_wake is None:
                watch.asleep_after_wake = now
            elif now - watch.asleep_after_wake >= LOST_SPAN and not watch.lost:
                watch.lost = True
                self.lost.append(f"consumer {watch.worker} on slot {watch.slot}: asleep on its event past "
                                 f"{watch.last_seen} {(now - watch.caught) * 1000:.0f} ms after its counter passed, "
                                 f"after that write returned, with no writer inside it; "
                                 f"{self.sleep_of(proc, watch)}; looks: {', '.join(watch.looks[-8:])}")
        if now - watch.caught > STUCK and not watch.stuck:
            watch.stuck = True
            self.stuck.append(f"consumer {watch.worker} on slot {watch.slot}: blocked past {watch.last_seen} "
                              f"{(now - watch.caught) * 1000:.0f} ms after its counter passed; looks: "
                              f"{', '.join(watch.looks[-8:])}")

    def sleep_of(self, proc, watch):
        """Where a waiter found asleep after its wake sleeps, and what its slot's
        event shows, for the report of a lost wake-up."""
        try:
            with open(f"/proc/{proc.pid}/syscall") as f:
                call = f.read().split()
            with open(f"/proc/{proc.pid}/wchan") as f:
                call.insert(0, f"[{f.read().strip()}]")
        except OSError:
            call = ["unknown"]
        event = self.events.get(watch.slot)
        if event is None:
            try:
                event = self.events[watch.slot] = words_of_readonly(event_path(watch.slot), EVENT_SIZE)
            except OSError as e:
                return f"in {' '.join(call[:5])}; event not readable ({e})"
        epoch, sleepers, registrations = event[1], event[2], event[3]
        return (f"in {' '.join(call[:5])} (202: futex, its word, operation, key); event epoch "
                f"{epoch:#x}, {sleepers} sleepers registered, {registrations} registrations made")

    def near(self, times, watch, after):
        """True when one of the sorted `times` lies from NEAR before the wait was
        caught to `after` past its end."""
        start = watch.caught - NEAR
        i = bisect.bisect_left(times, start)
        return i < len(times) and times[i] <= watch.ended + after

    def explain(self, watch):
        """What held a late wait, from its looks and the kills around it."""
        if watch is None:
            return "unmatched"
        if watch.lost:
            return "lost"
        if "mark" in watch.held:
            # Its return follows the restoration; the orchestrator sees it at its next scan.
            if (self.near(self.restorations[watch.slot // layout.SLATE.slots_per_busy_word], watch, NEAR)
                    or self.near(self.producer_kills[watch.slot], watch, NEAR)):
                return "mark, writer killed"
            return "mark, writer preempted"
        if "writer" in watch.held:
            if self.near(self.producer_kills[watch.slot], watch, 0.0):
                return "writer killed"
            return "writer preempted"
        if "mark sleep" in watch.held:
            return "mark sleep"
        if "cpu" in watch.held:
            return "cpu"
        if watch.held:
            return ", ".join(sorted(watch.held))
        return "not looked at"

    def check_alive(self):
        """A worker that ends by itself has crashed."""
        for role, procs in (("producer", self.producers), ("consumer", self.consumers)):
            for key, proc in procs.items():
                if proc.poll() is not None:
                    raise RuntimeError(f"{role} {key} ended by itself with status {proc.returncode}")

    def run(self):
        args = self.args
        rng = random.Random(args.seed)
        self.start_producer(0)
        self.region = words_of(slate_path(self.name), SLATE_SIZE, "I")
        for index in range(1, args.producers):
            self.start_producer(index)
        for _ in range(args.consumers):
            self.start_consumer()
        started = time.monotonic()
        next_kill = started + rng.expovariate(1 / args.kill_interval)
        while time.monotonic() - started < args.seconds:
            self.scan_waits()
            self.check_alive()
            if time.monotonic() >= next_kill:
                self.kill_one(rng)
                next_kill = time.monotonic() + rng.expovariate(1 / args.kill_interval)
            time.sleep(SCAN)

        # Stop the producers, then one last write per slot that every consumer must reach.
        for proc in self.producers.values():
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        finals = [0] * 100
        for s in self.slots:
            finals[s] = (self.region[COUNTERS + s] + 1) & 0xFFFFFFFF
        for s, version in enumerate(finals):
            self.control[FINALS + s] = version
        self.control[STOP] = 1
        # Scanned meanwhile like the run itself: the finisher's writes are waits' last wake-ups.
        finisher = subprocess.Popen([*SELF, "--role", "finisher", self.name, self.control_path,
                                     ",".join(map(str, self.slots)), ",".join(map(str, finals))],
                                    stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while ((finisher.poll() is None or any(p.poll() is None for p in self.consumers.values()))
               and time.monotonic() < deadline):
            self.scan_waits()
            time.sleep(SCAN)
        if finisher.poll() != 0:
            finisher.kill()
            raise RuntimeError(f"the finisher failed with status {finisher.wait()}")
        hung = [w for w, p in self.consumers.items() if p.poll() is None]
        for w in hung:
            self.consumers[w].kill()
            self.consumers[w].wait()
        for watch in self.watches.values():
            self.end_watch(watch)
        written = sum(self.region[COUNTERS + s] for s in self.slots)
        read = sum(self.control[WORKERS + ENTRY * w + READS] for w in range(self.next_worker))
        bad, missed_final, done, latencies = [], [], 0, []
        for w in range(self.next_worker):
            path = os.path.join(self.dir, f"consumer-{w}.log")
            if not os.path.exists(path):
                continue
            for line in open(path):
                kind, *rest = line.split()
                if kind == "caught":
                    latencies.append((int(rest[1]) / 1e9, self.caught.get((w, int(rest[0])))))
                elif kind == "bad":
                    bad.append(line.strip())
                elif kind == "final":
                    missed_final.append(line.strip())
                elif kind == "done":
                    done += 1

        # Every holder gone (producers and consumers have ended): the next opener
        # finds a fresh region.
        out = subprocess.run([*SELF, "--role", "checker", self.name, self.control_path, "", ""],
                             capture_output=True, text=True, timeout=30)
        fresh = out.stdout.strip() == "fresh"
        self.names.cleanup()

        late = {}
        for latency, watch in latencies:
            if latency > LATE:
                late.setdefault(self.explain(watch), []).append(latency)
        prompt = sorted(latency for latency, _ in latencies if latency <= LATE)
        known = set(HELD_BY) - {"lost", "unmatched"}
        unexplained = sum(len(v) for k, v in late.items() if k not in known)

        killed = self.killed["producer"] + self.killed["consumer"]
        ms = 1000
        print(f"packets written {written}, packets read and checked {read}, "
              f"in {args.seconds:.0f} s with {args.producers} producers and {args.consumers} consumers on "
              f"{args.slots} slots")
        print(f"processes killed {killed} ({self.killed['producer']} producers, {self.killed['consumer']} consumers); "
              f"slots set back after their writer was killed inside a write {sum(self.restored)}")
        print(f"torn or mismatched records {len(bad)}")
        if prompt:
            spread = (f"median {statistics.median(prompt) * ms:.2f} ms, 99th percentile "
                      f"{prompt[int(len(prompt) * 0.99)] * ms:.2f} ms, longest {prompt[-1] * ms:.2f} ms")
        else:
            spread = "none"
        print(f"waits caught blocked after their counter passed {len(latencies)}: returned within "
              f"{LATE * ms:.0f} ms {len(prompt)} ({spread}); later {len(latencies) - len(prompt)}, held by:")
        for key, text in HELD_BY.items():
            times = late.get(key, [])
            if times or key in ("mark, writer killed", "writer killed", "cpu"):
                longest = f", longest {max(times) * ms:.1f} ms" if times else ""
                print(f"  {len(times)} {text.format(gap=self.scan_gap * ms)}{longest}")
        for key, times in late.items():
            if key not in HELD_BY:
                print(f"  {len(times)} UNEXPLAINED ({key}), longest {max(times) * ms:.1f} ms")
        print(f"lost wake-ups {len(self.lost) + len(hung)} (a waiter asleep on its event {LOST_SPAN * ms:.0f} ms after the "
              f"write that passed its counter returned, with no writer inside it, or a consumer that never "
              f"reached the end); waits blocked over {STUCK:.0f} s {len(self.stuck)}")
        print(f"final versions overshot {len(missed_final)}; consumers that reached every final version "
              f"{done} of {len(self.consumers)}")
        print(f"next opener after every holder was killed found a {'fresh' if fresh else 'STALE'} region")
        for line in bad[:10] + missed_final[:10] + self.lost[:10] + self.stuck[:10]:
            print("  ", line)
        ok = (not bad and not self.lost and not self.stuck and not hung and not missed_final and not unexplained
              and done == len(self.consumers) and fresh)
        if ok:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"   logs kept in {self.dir}")
        return 0 if ok else 1


# What held a late wait (Run.explain), as the report words it.
HELD_BY = {
    "mark, writer killed": "the busy bit of a producer killed inside its write, until a reader found it dead "
                           f"and set the slot back (it asks at least every {LONGEST_NAP * 1000:.0f} ms, plus "
                           "scheduling)",
    "mark, writer preempted": "the busy bit of a live writer descheduled inside its write",
    "writer killed": "its producer killed after the increment and before the wake of its write (asleep until its "
                     f"{SLEEP_BOUND * 1000:.0f} ms sleep bound or the replacement's first write)",
    "writer preempted": "its producer descheduled after the increment and before the wake of its write",
    "mark sleep": "the reader's nap between two looks at a busy slot (50 us, growing to "
                  f"{LONGEST_NAP * 1000:.0f} ms), overrunning the writer's end",
    "cpu": "the CPU: woken and runnable, not yet running (scheduling)",
    "not looked at": "nothing seen: it returned before the orchestrator looked again (the orchestrator itself not "
                     "running; longest gap between its scans {gap:.0f} ms)",
    "lost": "a LOST wake-up",
    "unmatched": "UNKNOWN: the consumer reported a stamp the orchestrator did not make",
}


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--role":
        role, name, control_path, slots = sys.argv[2:6]
        slots = [int(s) for s in slots.split(",") if s]
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        if role == "producer":
            producer(name, slots, control_path)
        elif role == "consumer":
            consumer(name, slots, control_path, int(sys.argv[6]), sys.argv[7])
        elif role == "finisher":
            finisher(name, slots, dict(zip(range(100), map(int, sys.argv[6].split(",")))), control_path)
        elif role == "checker":
            checker(name)
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--producers", type=int, default=4)
    parser.add_argument("--consumers", type=int, default=4)
    parser.add_argument("--slots", type=int, default=16)
    parser.add_argument("--kill-interval", type=float, default=0.5, help="mean seconds between kills")
    parser.add_argument("--seed", type=int, default=None)
    return Run(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
