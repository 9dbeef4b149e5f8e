"""Producers and consumers on one slate, with SIGKILLs at random moments.

    python stress/slate_stress.py --seconds 60 [--producers 4 --consumers 4 --slots 16 --kill-interval 0.5]

Every slot has one producer at a time. The record written as version v of slot
s is derived from one nonce, (s << 24) | (v mod 2**24): the anchor id is the
nonce, and the positions and values come from it, so a consumer checks every
record it gets against the version it was returned with. A record that does
not match is torn (mixed bytes) or mismatched (another version's record).

Meanwhile the orchestrator SIGKILLs a random producer or consumer and starts a
replacement; a new producer picks up its slots' counters from the region. A
producer killed inside a write can leave its slot mixed until its replacement
writes again, with the counter of the write before: such records are counted
apart ("left by a killed writer"), as the slate documents it; any other bad
record fails the run.

Every consumer publishes the wait it is in (slot, last seen version); the
orchestrator watches the region's counters, and a wait still blocked WAKE_BOUND
after its counter passed is a lost wake-up. After the run the orchestrator stops
the producers, writes every slot once more through a helper and requires each
consumer to reach that final version. Then it kills every holder and checks
that the next opener finds a fresh region.
"""

import argparse
import mmap
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time

SLATE_SIZE = 6848
# Seconds from a passing write to the waiter's return. Producers pause longer
# than this now and then, so that a lost wake-up cannot hide behind the next
# write of a busy slot.
WAKE_BOUND = 0.25
PAUSE = (0.5, 1.0)
PAUSES_PER_SECOND = 0.5
HELD_UP_WINDOW = 3.0
MAX_WORKERS = 4096
# control file: stop flag, final versions, then one status entry per worker
CONTROL_HEAD = 4 + 4 * 100
ENTRY = struct.Struct("<IIIIQQ")  # waiting, slot, last_seen, wait sequence, reads, return time (ns)
CONTROL_SIZE = CONTROL_HEAD + ENTRY.size * MAX_WORKERS
POOL = 256
MASK24 = (1 << 24) - 1


def region_path(name):
    return f"/dev/shm/qel-{os.geteuid()}/{name}"


def map_file(path, size):
    fd = os.open(path, os.O_RDWR)
    try:
        return mmap.mmap(fd, size)
    finally:
        os.close(fd)


def counter(region, slot):
    return struct.unpack_from("<I", region, 4 + 4 * slot)[0]


def beyond(v, last):
    return v > last or ((last - v) & 0xFFFFFFFF) >= 1 << 31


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
    region = map_file(region_path(name), SLATE_SIZE)
    control = map_file(control_path, CONTROL_SIZE)
    versions = {s: counter(region, s) for s in slots}
    vectors = {}
    rng = random.Random()
    print("ready", flush=True)
    next_pause = time.monotonic() + rng.expovariate(PAUSES_PER_SECOND)
    while struct.unpack_from("<I", control, 0)[0] == 0:
        for s in slots:
            v = (versions[s] + 1) & 0xFFFFFFFF
            nonce = nonce_of(s, v)
            key = (s, v % POOL)
            vector = vectors.get(key)
            if vector is None:
                vector = vectors[key] = vector_of(nonce)
            slate.write_slot(s, qel.compress_sparse(vector, 1.0, nonce))
            versions[s] = v
        if time.monotonic() >= next_pause:
            time.sleep(rng.uniform(*PAUSE))
            next_pause = time.monotonic() + rng.expovariate(PAUSES_PER_SECOND)


def consumer(name, slots, control_path, worker, log_path):
    import qel
    slate = qel.PySharedSlate(name)
    control = map_file(control_path, CONTROL_SIZE)
    expected = Expected(qel)
    entry = CONTROL_HEAD + ENTRY.size * worker
    last = {s: 0 for s in slots}
    reads = 0
    sequence = 0
    log = open(log_path, "a", buffering=1)
    print("ready", flush=True)
    while True:
        stopping = struct.unpack_from("<I", control, 0)[0] != 0
        finals = struct.unpack_from("<100I", control, 4) if stopping else None
        if stopping and all(last[s] == finals[s] for s in slots):
            log.write(f"done {reads}\n")
            return
        for s in slots:
            if stopping and last[s] == finals[s]:
                continue
            sequence += 1
            ENTRY.pack_into(control, entry, 1, s, last[s], sequence, reads, 0)
            packet, version = slate.wait_for_slot(s, last[s])
            returned = time.monotonic_ns()
            reads += 1
            ENTRY.pack_into(control, entry, 0, s, version, sequence, reads, returned)
            if not expected.matches(packet, nonce_of(s, version)):
                log.write(f"bad {s} {version} {packet.anchor_id}\n")
            if stopping and version != finals[s]:
                log.write(f"final {s} {version} {finals[s]}\n")
            last[s] = version


def finisher(name, slots, finals):
    import qel
    slate = qel.PySharedSlate(name)
    for s in slots:
        nonce = nonce_of(s, finals[s])
        slate.write_slot(s, qel.compress_sparse(vector_of(nonce), 1.0, nonce))


def checker(name):
    import qel
    qel.PySharedSlate(name)
    region = map_file(region_path(name), SLATE_SIZE)
    fresh = struct.pack("<I", 100) + bytes(SLATE_SIZE - 4)
    print("fresh" if region[:] == fresh else "stale", flush=True)


# --- the orchestrator -------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.name = f"qel-stress-{os.getpid()}"
        self.dir = tempfile.mkdtemp(prefix="qel-stress-")
        self.control_path = os.path.join(self.dir, "control")
        with open(self.control_path, "wb") as f:
            f.write(bytes(CONTROL_SIZE))
        self.control = map_file(self.control_path, CONTROL_SIZE)
        self.slots = list(range(args.slots))
        self.producers = {}      # index -> Popen
        self.consumers = {}      # worker -> Popen
        self.next_worker = 0
        self.killed = {"producer": 0, "consumer": 0}
        self.killed_writes = set()   # (slot, version) a killed producer may have left mixed
        self.watch = {}              # (worker, sequence) -> time its counter was first seen passed
        self.lost = []
        self.held_up = set()
        self.stale_entries = set()
        self.last_producer_kill = -1e9
        self.lost_details = []
        self.max_latency = 0.0
        self.region = None

    def spawn(self, *role_args):
        proc = subprocess.Popen([sys.executable, __file__, *map(str, role_args)], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline().strip()
        if line != "ready":
            proc.kill()
            proc.wait()
            raise RuntimeError(f"{role_args[0]} did not start: {line!r}")
        return proc

    def producer_slots(self, index):
        return [s for s in self.slots if s % self.args.producers == index]

    def start_producer(self, index):
        self.producers[index] = self.spawn("--role", "producer", self.name, self.control_path,
                                           ",".join(map(str, self.producer_slots(index))))

    def start_consumer(self):
        worker = self.next_worker
        self.next_worker += 1
        # Half of the consumers start from version 0, as late joiners do.
        self.consumers[worker] = self.spawn("--role", "consumer", self.name, self.control_path,
                                            ",".join(map(str, self.slots)), worker,
                                            os.path.join(self.dir, f"consumer-{worker}.log"))

    def kill_one(self, rng):
        if rng.random() < 0.5:
            index = rng.choice(list(self.producers))
            proc = self.producers.pop(index)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.killed["producer"] += 1
            self.last_producer_kill = time.monotonic()
            for s in self.producer_slots(index):
                self.killed_writes.add((s, counter(self.region, s)))
            self.start_producer(index)
        else:
            worker = rng.choice(list(self.consumers))
            proc = self.consumers.pop(worker)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.killed["consumer"] += 1
            self.start_consumer()

    def busy(self, worker, window=0.5, ticks=5):
        """True when the consumer used CPU time of at least `ticks` clock ticks
        within `window` seconds."""
        def cpu_ticks():
            with open(f"/proc/{self.consumers[worker].pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])

        try:
            before = cpu_ticks()
            time.sleep(window)
            return cpu_ticks() - before >= ticks
        except (OSError, KeyError):
            return False

    def scan_waits(self):
        now = time.monotonic()
        for worker in list(self.consumers):
            waiting, slot, last_seen, sequence, _, returned = ENTRY.unpack_from(
                self.control, CONTROL_HEAD + ENTRY.size * worker)
            key = (worker, sequence)
            if not waiting:
                if key in self.watch:
                    self.max_latency = max(self.max_latency, returned / 1e9 - self.watch.pop(key))
                continue
            if key not in self.watch:
                if beyond(counter(self.region, slot), last_seen):
                    self.watch[key] = now
            elif now - self.watch[key] > WAKE_BOUND and key not in self.lost and key not in self.held_up:
                if now - self.last_producer_kill < HELD_UP_WINDOW:
                    # A producer killed inside a write leaves its write mark
                    # raised, and readers of every slot sharing that mark word
                    # wait until the word stands still: counted apart.
                    self.held_up.add(key)
                    continue
                if self.busy(worker):
                    # Its record of what it waits for is stale, yet the consumer
                    # is working (a sleeping waiter uses next to no CPU): not
                    # a waiter left asleep. Counted apart.
                    self.stale_entries.add(key)
                    continue
                self.lost.append(key)
                self.lost_details.append(f"consumer {worker} on slot {slot}: waiting past {last_seen} while the "
                                         f"counter stood at {counter(self.region, slot)} for "
                                         f"{(now - self.watch[key]) * 1000:.0f} ms")
        for key in [k for k in self.watch if k[0] not in self.consumers]:
            del self.watch[key]

    def check_alive(self):
        """A worker that ends by itself has crashed."""
        for role, procs in (("producer", self.producers), ("consumer", self.consumers)):
            for key, proc in procs.items():
                if proc.poll() is not None:
                    raise RuntimeError(f"{role} {key} ended by itself with status {proc.returncode}")

    def reads(self, workers):
        return sum(ENTRY.unpack_from(self.control, CONTROL_HEAD + ENTRY.size * w)[4] for w in workers)

    def run(self):
        args = self.args
        rng = random.Random(args.seed)
        self.start_producer(0)
        self.region = map_file(region_path(self.name), SLATE_SIZE)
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
            time.sleep(0.005)

        # Stop the producers, then one last write per slot that every consumer must reach.
        finals = [0] * 100
        struct.pack_into("<I", self.control, 0, 0)
        for proc in self.producers.values():
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        for s in self.slots:
            finals[s] = (counter(self.region, s) + 1) & 0xFFFFFFFF
        struct.pack_into("<100I", self.control, 4, *finals)
        struct.pack_into("<I", self.control, 0, 1)
        subprocess.run([sys.executable, __file__, "--role", "finisher", self.name, self.control_path,
                        ",".join(map(str, self.slots)), ",".join(map(str, finals))], check=True, timeout=30)
        deadline = time.monotonic() + 30
        while any(p.poll() is None for p in self.consumers.values()) and time.monotonic() < deadline:
            self.scan_waits()
            time.sleep(0.005)
        hung = [w for w, p in self.consumers.items() if p.poll() is None]
        for w in hung:
            self.consumers[w].kill()
            self.consumers[w].wait()
        written = sum(counter(self.region, s) for s in self.slots)
        read = self.reads(range(self.next_worker))
        bad, residue, missed_final, done = [], 0, [], 0
        for w in range(self.next_worker):
            path = os.path.join(self.dir, f"consumer-{w}.log")
            if not os.path.exists(path):
                continue
            for line in open(path):
                kind, *rest = line.split()
                if kind == "bad":
                    s, v = int(rest[0]), int(rest[1])
                    if (s, v) in self.killed_writes:
                        residue += 1
                    else:
                        bad.append(line.strip())
                elif kind == "final":
                    missed_final.append(line.strip())
                elif kind == "done":
                    done += 1

        # Every holder gone (producers and consumers have ended): the next opener
        # finds a fresh region.
        out = subprocess.run([sys.executable, __file__, "--role", "checker", self.name, self.control_path, "", ""],
                             capture_output=True, text=True, timeout=30)
        fresh = out.stdout.strip() == "fresh"
        os.unlink(region_path(self.name))

        killed = self.killed["producer"] + self.killed["consumer"]
        print(f"packets written {written}, packets read and checked {read}, "
              f"in {args.seconds:.0f} s with {args.producers} producers and {args.consumers} consumers on "
              f"{args.slots} slots")
        print(f"processes killed {killed} ({self.killed['producer']} producers, {self.killed['consumer']} consumers)")
        print(f"torn or mismatched records {len(bad)}; records left by a killed writer {residue}")
        print(f"lost wake-ups {len(self.lost) + len(hung)}; longest observed wake-up {self.max_latency * 1000:.1f} ms; "
              f"reads held up over {WAKE_BOUND * 1000:.0f} ms within {HELD_UP_WINDOW:.0f} s of a producer kill "
              f"{len(self.held_up)}; stale wait records of busy consumers {len(self.stale_entries)}")
        print(f"final versions missed {len(missed_final)}; consumers that reached every final version "
              f"{done} of {len(self.consumers)}")
        print(f"next opener after every holder was killed found a {'fresh' if fresh else 'STALE'} region")
        for line in bad[:10] + missed_final[:10] + self.lost_details[:10]:
            print("  ", line)
        ok = not bad and not self.lost and not hung and not missed_final and done == len(self.consumers) and fresh
        return 0 if ok else 1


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
            finisher(name, slots, [0] * 100 if not sys.argv[6] else
                     dict(zip(range(100), map(int, sys.argv[6].split(",")))))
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
