"""`qel bridge` between two hosts: latency against plain Zenoh, and sustained forwarding.

    python -m bench.bridge_bench            # about a minute
    python -m bench.bridge_bench --quick    # about twenty seconds

The hosts are two network namespaces joined by a veth pair, each with its own
/dev/shm (as root), else two endpoints on loopback (said in the output).

- Plain Zenoh: a publisher on host A puts a 92-byte payload (the bridge's size)
  every GAP; a subscriber on host B, connected to A's endpoint, takes the time
  in its callback.
- Bridge: a producer on A calls write_slot every GAP; `qel bridge --export`
  on A listens on the same endpoint, `qel bridge --import` on B connects to
  it; a consumer on B takes the time when wait_for_slot returns. Target: at
  most 2x the plain Zenoh median.
- Forwarding: the producer writes round-robin over all 100 slots at OFFERED
  packets/s; the forwarded rate is what the importer wrote on B (the sum of
  B's counters over the window). The consumer checks every record it sees
  whole (bitmap, values, scale, signature of its anchor) and in order per
  slot. Targets: at least 20,000 packets/s, none corrupt.
- One slot: the producer writes slot 0 as fast as it can; the rate is the
  versions the importer wrote on B per second. Target: at least 20,000/s.
- Overload: the producer writes round-robin over 100 slots at OFFERED/s with
  its clock in each anchor; the consumer on B takes the latency of every
  record it sees. A slot is a latest-value channel: records that cannot be
  written in time are replaced by newer ones, never queued. Target: p99 at
  most 10 ms.
- Fan-out: one exporter, 1, 4, 8 and 16 importers on hosts of their own, each
  with a consumer, writes 2 ms apart; in peer mode (the importers connect to
  the exporter) and in client mode (everything through a Zenoh router on A).
  Target: the median with 16 importers at most 2x the median with one.
- Bursts: every millisecond the producer writes BURST_SIZE slots once; 8
  importers on hosts of their own, each with a consumer that takes the
  latency of every record it sees. Reported: the share of the written
  versions that reached the consumers, and the latency median and p99.
- Idle: an exporter of all 100 slots of a slate and its importer, nothing
  written: their threads and CPU over IDLE_SECONDS. Targets: at most 16
  threads and 1% of a CPU each.

Both sides read CLOCK_MONOTONIC, which the namespaces share. Needs Zenoh (the
`bridge` extra) and, for the chart, matplotlib. Prints the figures with met or
missed; writes build/bench/bridge.json and build/bench/bridge.png. Exits
non-zero only when something fails to run (or, with --strict, a target is missed).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

from tests.bridge_hosts import ROUTER, Hosts  # noqa: E402

OUT_DIR = ROOT / "build" / "bench"
LATENCY_RATIO_TARGET = 2.0
FORWARDING_TARGET = 20_000
OVERLOAD_P99_TARGET_US = 10_000
ONE_SLOT_TARGET = 20_000
FAN_OUT_RATIO_TARGET = 2.0
IDLE_THREADS_TARGET = 16
IDLE_CPU_TARGET = 0.01
FAN_OUTS = (1, 4, 8, 16)
BURST_IMPORTERS = 8
BURST_SIZE = 20
BURST_GAP = 0.001
MODES = ("peer", "client")
FULL = dict(samples=2000, gap=0.002, seconds=10.0, offered=30_000, fan_samples=500, idle_seconds=10.0)
QUICK = dict(samples=400, gap=0.002, seconds=4.0, offered=30_000, fan_samples=150, idle_seconds=4.0)
ZENOH_CONFIG = "{ scouting: { multicast: { enabled: false } } }"
START_TIMEOUT = 30.0
KEY = "qelbench/plain"

PLAIN_SUBSCRIBER = """
import json, sys, threading, time, zenoh
endpoint, samples, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
config = zenoh.Config()
config.insert_json5("scouting/multicast/enabled", "false")
config.insert_json5("connect/endpoints", json.dumps([endpoint]))
session = zenoh.open(config)
latencies = []
done = threading.Event()
def received(sample):
    now = time.monotonic_ns()
    payload = sample.payload.to_bytes()
    if payload[8]:  # measured, not warm-up
        latencies.append(now - int.from_bytes(payload[:8], "little"))
    if len(latencies) >= samples:
        done.set()
subscriber = session.declare_subscriber(key, received)
print("ready", flush=True)
# Until all came, or none for two seconds after the first.
deadline, count = time.monotonic() + 120, 0
while not done.wait(2) and time.monotonic() < deadline and (not latencies or len(latencies) != count):
    count = len(latencies)
print(json.dumps(latencies), flush=True)
session.close()
"""

PLAIN_PUBLISHER = """
import json, sys, time, zenoh
endpoint, samples, gap, key = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
config = zenoh.Config()
config.insert_json5("scouting/multicast/enabled", "false")
config.insert_json5("listen/endpoints", json.dumps([endpoint]))
session = zenoh.open(config)
publisher = session.declare_publisher(key)
deadline = time.monotonic() + 30
while not publisher.matching_status and time.monotonic() < deadline:
    time.sleep(0.01)
# The first puts after matching can be lost while routes settle: warm up for a second.
padding = bytes(83)
warm_up_end = time.monotonic() + 1.0
while time.monotonic() < warm_up_end:
    publisher.put(time.monotonic_ns().to_bytes(8, "little") + bytes(1) + padding)
    time.sleep(gap)
for _ in range(samples):
    publisher.put(time.monotonic_ns().to_bytes(8, "little") + bytes([1]) + padding)
    time.sleep(gap)
print("sent", flush=True)
time.sleep(1)
session.close()
"""

# Paced writes to slot 0; prints the write time of each anchor.
LATENCY_PRODUCER = """
import json, sys, time, qel
name, samples, gap = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
packets = [qel.compress_sparse([1.0 + i % 7] * 16, 0.5, i) for i in range(1, samples + 1)]
print("ready", flush=True)
sys.stdin.readline()
times = {}
for i, packet in enumerate(packets, start=1):
    times[i] = time.monotonic_ns()
    slate.write_slot(0, packet)
    time.sleep(gap)
print(json.dumps(times), flush=True)
"""

LATENCY_CONSUMER = """
import json, sys, threading, time, qel
name, samples = sys.argv[1], int(sys.argv[2])
slate = qel.PySharedSlate(name)
times = {}
def follow():
    version = 0
    while True:
        packet, version = slate.wait_for_slot(0, version)
        times[packet.anchor_id] = time.monotonic_ns()
        if packet.anchor_id >= samples:
            return
thread = threading.Thread(target=follow, daemon=True)
thread.start()
print("ready", flush=True)
thread.join(120)
print(json.dumps(times), flush=True)
"""

# Round-robin over 100 slots at `offered` writes per second; anchor = write number.
STREAM_PRODUCER = """
import sys, qel
from bench import bridge_bench
name, seconds, offered = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
table = bridge_bench.stream_floats()
print("ready", flush=True)
sys.stdin.readline()
written = bridge_bench.write_paced(slate, seconds, offered,
                                  lambda n: qel.compress_sparse(table[n % len(table)], 0.5, n))
print(written, flush=True)
"""

# Counts what the importer wrote in the middle of the stream and checks every
# record it sees.
STREAM_CONSUMER = """
import json, sys, time, qel
from bench import bridge_bench
from qelkit import region
name, seconds, margin = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
view = region.RegionView.of_name(name)
expected = bridge_bench.stream_expectations()
# Records from before the stream (the latency run's) are not the stream's.
seen, last_anchor = view.counters(), [0] * 100
print("ready", flush=True)
checked = corrupt = reordered = 0
start = time.monotonic()
first = last = None
while time.monotonic() - start < seconds:
    now = time.monotonic()
    if first is None and now - start >= margin:
        first = (now, sum(view.counters()))
    if last is None and now - start >= seconds - margin:
        last = (now, sum(view.counters()))
    counters = view.counters()
    for slot in range(100):
        if counters[slot] == seen[slot]:
            continue
        packet, seen[slot] = slate.wait_for_slot(slot, seen[slot])
        checked += 1
        anchor = packet.anchor_id
        if not bridge_bench.record_is_whole(packet, expected):
            corrupt += 1
        elif anchor <= last_anchor[slot] or anchor % 100 != slot:
            reordered += 1
        last_anchor[slot] = anchor
    time.sleep(0.0002)
forwarded = (last[1] - first[1]) / (last[0] - first[0])
print(json.dumps({"forwarded_per_s": forwarded, "checked": checked, "corrupt": corrupt, "reordered": reordered}),
      flush=True)
"""


# Slot 0 as fast as the producer can write it.
ONE_SLOT_PRODUCER = """
import sys, time, qel
name, seconds = sys.argv[1], float(sys.argv[2])
slate = qel.PySharedSlate(name)
packets = [qel.compress_sparse([1.0 + i % 7] * 16, 0.5, i) for i in range(1000)]
print("ready", flush=True)
sys.stdin.readline()
written, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    for packet in packets:
        slate.write_slot(0, packet)
    written += len(packets)
print(written, flush=True)
"""

# The rate of a slot's counter on B between `margin` and `seconds - margin`.
COUNTER_RATE = """
import json, sys, time
from qelkit import region
name, slot, seconds, margin = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
import qel
qel.PySharedSlate(name)
view = region.RegionView.of_name(name)
print("ready", flush=True)
time.sleep(margin)
first = (time.monotonic(), view.counter(slot))
time.sleep(seconds - 2 * margin)
last = (time.monotonic(), view.counter(slot))
print(json.dumps({"versions_per_s": ((last[1] - first[1]) % 2**32) / (last[0] - first[0])}), flush=True)
"""

# Round-robin over 100 slots at `offered`/s; each anchor is the write's time in us (mod 2**32).
OVERLOAD_PRODUCER = """
import sys, time, qel
from bench import bridge_bench
name, seconds, offered = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
values = [1.0] * 16
print("ready", flush=True)
sys.stdin.readline()
written = bridge_bench.write_paced(slate, seconds, offered,
                                  lambda n: qel.compress_sparse(values, 0.5, (time.monotonic_ns() // 1000) % 2**32))
print(written, flush=True)
"""

# The latency of every record seen on B in the middle of the stream.
OVERLOAD_CONSUMER = """
import json, sys, time, qel
from qelkit import region
name, seconds, margin = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
view = region.RegionView.of_name(name)
seen = view.counters()
print("ready", flush=True)
latencies, start = [], time.monotonic()
while time.monotonic() - start < seconds:
    counters = view.counters()
    for slot in range(100):
        if counters[slot] != seen[slot]:
            packet, seen[slot] = slate.wait_for_slot(slot, seen[slot])
            now_us = time.monotonic_ns() // 1000
            if margin < time.monotonic() - start < seconds - margin:
                latencies.append(((now_us - packet.anchor_id) % 2**32) * 1000)
    time.sleep(0.0002)
print(json.dumps(latencies), flush=True)
"""

# Bursts of one write to each of `size` slots, `gap` apart; anchors are write times in us.
BURST_PRODUCER = """
import sys, time, qel
name, seconds, gap, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
slate = qel.PySharedSlate(name)
values = [1.0] * 16
print("ready", flush=True)
sys.stdin.readline()
written, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    for slot in range(size):
        slate.write_slot(slot, qel.compress_sparse(values, 0.5, (time.monotonic_ns() // 1000) % 2**32))
    written += size
    time.sleep(gap)
print(written, flush=True)
"""

# --- records the stream checks --------------------------------------------------------------

STREAM_TABLE = 61


def write_paced(slate, seconds: float, offered: float, packet_of) -> int:
    """Writes round-robin over the 100 slots at `offered` writes per second
    for `seconds`: write n, as packet_of(n), into slot n % 100. Returns how
    many it wrote; the producers of the stream and of the overload run."""
    written, start = 0, time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * offered)
        while written < due:
            written += 1
            slate.write_slot(written % 100, packet_of(written))
        time.sleep(0.0005)
    return written


def stream_floats() -> list[list[float]]:
    """The dense vectors of the stream, one per anchor modulo STREAM_TABLE."""
    return [[((k * 31 + j * 7) % 19 - 9) * 0.25 if (k + j) % 5 == 0 else 0.0 for j in range(128)]
            for k in range(STREAM_TABLE)]


def stream_expectations() -> list[tuple]:
    """What a whole record of each table entry shows apart from its anchor:
    (bitmap, scale, dense values)."""
    import qel
    from qelkit import layout

    out = []
    for floats in stream_floats():
        packet = qel.compress_sparse(floats, 0.5, 0)
        dense = packet.decompress_to_npu()
        positions = [j for j, v in enumerate(floats) if abs(v) >= 0.5]
        bitmap = bytearray(layout.BITMAP_BYTES)
        for j in positions:
            bitmap[j // 8] |= 1 << (j % 8)
        out.append((bytes(bitmap), packet.scale, dense))
    return out


def record_is_whole(packet, expected) -> bool:
    from qelkit import fnv

    bitmap, scale, dense = expected[packet.anchor_id % STREAM_TABLE]
    return (packet.scale == scale and packet.decompress_to_npu() == dense
            and packet.signature == fnv.signature_of(bitmap, packet.anchor_id))


# --- running ---------------------------------------------------------------------------------

class Line:
    """Reads a child's standard output line by line with a time-out."""

    def __init__(self, process):
        self.process = process
        self.lines: list[str | None] = []
        self.ready = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            with self.ready:
                self.lines.append(line.rstrip("\n"))
                self.ready.notify_all()
        with self.ready:
            self.lines.append(None)
            self.ready.notify_all()

    def next(self, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        with self.ready:
            while not self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"process {self.process.args[-3:]} said nothing within {timeout} s")
                self.ready.wait(left)
            line = self.lines.pop(0)
        if line is None:
            raise RuntimeError(f"process ended with {self.process.wait()}")
        return line


def child(hosts, host, code, *args, stdin=False):
    process = hosts.python(host, "-c", code, *map(str, args), stdout=subprocess.PIPE, text=True,
                           stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
    return process, Line(process)


def go(process):
    process.stdin.write("go\n")
    process.stdin.flush()


def bridge(hosts, host, *args):
    process = hosts.python(host, "-m", "qelkit", "bridge", *args, stderr=subprocess.PIPE, text=True)
    said = []

    def pump():
        for line in process.stderr:
            said.append(line.rstrip("\n"))

    threading.Thread(target=pump, daemon=True).start()
    return process, said


def wait_said(said, text, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not any(text in line for line in said):
        if time.monotonic() > deadline:
            raise RuntimeError(f"bridge did not say {text!r}:\n" + "\n".join(said))
        time.sleep(0.02)


def summary_us(nanoseconds: list[int]) -> dict:
    values = sorted(n / 1000 for n in nanoseconds)
    percentiles = [values[min(len(values) - 1, len(values) * q // 100)] for q in range(1, 100)]
    return {"median_us": statistics.median(values), "p99_us": percentiles[98], "samples": len(values),
            "percentiles_us": percentiles}


def measure(options, hosts) -> dict:
    config = OUT_DIR / "bridge-zenoh.json5"
    config.write_text(ZENOH_CONFIG)
    results: dict = {"hosts": hosts.describe()}

    # Plain Zenoh between the two endpoints.
    subscriber, sub_out = child(hosts, hosts.b, PLAIN_SUBSCRIBER, hosts.a.endpoint, options["samples"], KEY)
    publisher, pub_out = child(hosts, hosts.a, PLAIN_PUBLISHER, hosts.a.endpoint, options["samples"],
                               options["gap"], KEY)
    sub_out.next(START_TIMEOUT)
    pub_out.next(options["samples"] * options["gap"] * 5 + START_TIMEOUT)
    plain = json.loads(sub_out.next(START_TIMEOUT))
    for process in (publisher, subscriber):
        process.wait(START_TIMEOUT)
    results["plain_zenoh"] = summary_us(plain)

    # The same endpoints through the bridges.
    remote = f"qel-bridge-bench-{uuid.uuid4().hex[:12]}"
    local = remote if hosts.isolated else remote + "-copy"
    exporter, exporter_said = bridge(hosts, hosts.a, "--export", remote, "--listen", hosts.a.endpoint,
                                     "--config", str(config), "--status-interval", "1")
    importer, importer_said = bridge(hosts, hosts.b, "--import", f"{remote}={local}", "--connect", hosts.a.endpoint,
                                     "--config", str(config), "--status-interval", "1")
    try:
        wait_said(importer_said, "reachable")
        consumer, consumer_out = child(hosts, hosts.b, LATENCY_CONSUMER, local, options["samples"])
        producer, producer_out = child(hosts, hosts.a, LATENCY_PRODUCER, remote, options["samples"],
                                       options["gap"], stdin=True)
        consumer_out.next(START_TIMEOUT)
        producer_out.next(START_TIMEOUT)
        time.sleep(0.5)
        go(producer)
        written = json.loads(producer_out.next(options["samples"] * options["gap"] * 5 + START_TIMEOUT))
        received = json.loads(consumer_out.next(START_TIMEOUT))
        through = [received[anchor] - written[anchor] for anchor in written if anchor in received][50:]
        results["bridge"] = summary_us(through)
        results["bridge"]["lost"] = len(written) - len(received)
        results["latency_ratio"] = results["bridge"]["median_us"] / results["plain_zenoh"]["median_us"]

        seconds = options["seconds"]
        consumer, consumer_out = child(hosts, hosts.b, STREAM_CONSUMER, local, seconds + 1.0, 1.5)
        producer, producer_out = child(hosts, hosts.a, STREAM_PRODUCER, remote, seconds, options["offered"],
                                       stdin=True)
        consumer_out.next(START_TIMEOUT)
        producer_out.next(START_TIMEOUT)
        go(producer)
        offered = int(producer_out.next(seconds + START_TIMEOUT)) / seconds
        stream = json.loads(consumer_out.next(seconds + START_TIMEOUT))
        results["forwarding"] = {"offered_per_s": offered, **stream}
        results["bridge_status"] = {"exporter": exporter_said[-2:], "importer": importer_said[-2:]}
    finally:
        for process in (importer, exporter):
            hosts.stop(process)
    return results


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def measure_more(options, hosts, fan_hosts) -> dict:
    """One slot, overload, idle (on hosts a and b) and fan-out (on fan_hosts)."""
    results: dict = {}
    remote = f"qel-bridge-bench-{uuid.uuid4().hex[:12]}"
    local = remote if hosts.isolated else remote + "-copy"
    exporter, _ = bridge(hosts, hosts.a, "--export", remote, "--listen", hosts.a.endpoint, "--status-interval", "1")
    importer, importer_said = bridge(hosts, hosts.b, "--import", f"{remote}={local}", "--connect", hosts.a.endpoint,
                                     "--status-interval", "1")
    try:
        wait_said(importer_said, "reachable")
        time.sleep(1.0)
        idle = {}
        before = {who: cpu_seconds(p.pid) for who, p in (("exporter", exporter), ("importer", importer))}
        then = time.monotonic()
        time.sleep(options["idle_seconds"])
        elapsed = time.monotonic() - then
        for who, process in (("exporter", exporter), ("importer", importer)):
            idle[who] = {"threads": threads(process.pid),
                         "cpu": (cpu_seconds(process.pid) - before[who]) / elapsed}
        results["idle"] = idle

        seconds = options["seconds"]
        rate, rate_out = child(hosts, hosts.b, COUNTER_RATE, local, 0, seconds, 1.0)
        producer, producer_out = child(hosts, hosts.a, ONE_SLOT_PRODUCER, remote, seconds, stdin=True)
        rate_out.next(START_TIMEOUT)
        producer_out.next(START_TIMEOUT)
        go(producer)
        written = int(producer_out.next(seconds + START_TIMEOUT)) / seconds
        results["one_slot"] = {"written_per_s": written, **json.loads(rate_out.next(seconds + START_TIMEOUT))}

        consumer, consumer_out = child(hosts, hosts.b, OVERLOAD_CONSUMER, local, seconds, 1.0)
        producer, producer_out = child(hosts, hosts.a, OVERLOAD_PRODUCER, remote, seconds, options["offered"],
                                       stdin=True)
        consumer_out.next(START_TIMEOUT)
        producer_out.next(START_TIMEOUT)
        go(producer)
        offered = int(producer_out.next(seconds + START_TIMEOUT)) / seconds
        results["overload"] = {"offered_per_s": offered,
                               **summary_us(json.loads(consumer_out.next(seconds + START_TIMEOUT)))}
    finally:
        for process in (importer, exporter):
            hosts.stop(process)

    results["fan_out"] = {mode: {str(n): fan_out(options, fan_hosts, mode, n) for n in FAN_OUTS} for mode in MODES}
    results["bursts"] = bursts(options, fan_hosts, BURST_IMPORTERS)
    return results


def bursts(options, hosts, count: int) -> dict:
    """Bursts over 100 slots from hosts[0] to `count` importers, each with a consumer."""
    remote = f"qel-bridge-burst-{uuid.uuid4().hex[:12]}"
    source = hosts.hosts[0]
    sinks = [hosts.hosts[1 + i] if hosts.isolated else hosts.hosts[1] for i in range(count)]
    locals_ = [remote if hosts.isolated else f"{remote}-{i}" for i in range(count)]
    seconds = options["seconds"]
    started = []
    try:
        exporter, _ = bridge(hosts, source, "--export", remote, "--listen", source.endpoint)
        started.append(exporter)
        importers = []
        for host, name in zip(sinks, locals_):
            process, said = bridge(hosts, host, "--import", f"{remote}={name}", "--connect", source.endpoint)
            started.append(process)
            importers.append(said)
        for said in importers:
            wait_said(said, "reachable")
        consumers = []
        for host, name in zip(sinks, locals_):
            process, out = child(hosts, host, OVERLOAD_CONSUMER, name, seconds + 1.0, 0.0)
            started.append(process)
            consumers.append(out)
        producer, producer_out = child(hosts, source, BURST_PRODUCER, remote, seconds, BURST_GAP, BURST_SIZE,
                                       stdin=True)
        started.append(producer)
        for out in (*consumers, producer_out):
            out.next(START_TIMEOUT)
        go(producer)
        written = int(producer_out.next(seconds + START_TIMEOUT))
        latencies = [json.loads(out.next(seconds + START_TIMEOUT)) for out in consumers]
        return {"importers": count, "written": written,
                "received_share": sum(len(seen) for seen in latencies) / (written * count),
                **summary_us([n for seen in latencies for n in seen]), "percentiles_us": None}
    finally:
        for process in reversed(started):
            if process.stdin is not None and not process.stdin.closed:
                process.stdin.close()
            hosts.stop(process)


def fan_out(options, hosts, mode: str, count: int) -> dict:
    """Latency from a producer on hosts[0] to consumers behind `count` importers."""
    remote = f"qel-bridge-fan-{uuid.uuid4().hex[:12]}"
    source = hosts.hosts[0]
    sinks = [hosts.hosts[1 + i] if hosts.isolated else hosts.hosts[1] for i in range(count)]
    locals_ = [remote if hosts.isolated else f"{remote}-{i}" for i in range(count)]
    started = []
    try:
        if mode == "client":
            router, router_out = child(hosts, source, ROUTER, source.endpoint, stdin=True)
            started.append(router)
            router_out.next(START_TIMEOUT)
            reach = ["--mode", "client", "--connect", source.endpoint]
            exporter, _ = bridge(hosts, source, "--export", f"{remote}:0", *reach)
        else:
            reach = ["--connect", source.endpoint]
            exporter, _ = bridge(hosts, source, "--export", f"{remote}:0", "--listen", source.endpoint)
        started.append(exporter)
        importers = []
        for host, name in zip(sinks, locals_):
            process, said = bridge(hosts, host, "--import", f"{remote}:0={name}", *reach)
            started.append(process)
            importers.append(said)
        for said in importers:
            wait_said(said, "reachable")
        consumers = []
        for host, name in zip(sinks, locals_):
            process, out = child(hosts, host, LATENCY_CONSUMER, name, options["fan_samples"])
            started.append(process)
            consumers.append(out)
        producer, producer_out = child(hosts, source, LATENCY_PRODUCER, remote, options["fan_samples"],
                                       options["gap"], stdin=True)
        started.append(producer)
        for out in (*consumers, producer_out):
            out.next(START_TIMEOUT)
        time.sleep(0.5)
        go(producer)
        written = json.loads(producer_out.next(options["fan_samples"] * options["gap"] * 5 + START_TIMEOUT))
        through = []
        for out in consumers:
            received = json.loads(out.next(START_TIMEOUT))
            through += [received[anchor] - written[anchor] for anchor in written if anchor in received][20:]
        return summary_us(through) | {"percentiles_us": None}
    finally:
        for process in reversed(started):
            if process.stdin is not None and not process.stdin.closed:
                process.stdin.close()  # a router ends by itself then
                try:
                    process.wait(2)
                except subprocess.TimeoutExpired:
                    pass
            hosts.stop(process)


def verdicts(results: dict) -> list[tuple[str, str, bool]]:
    plain, through, stream = results["plain_zenoh"], results["bridge"], results["forwarding"]
    found = [
        (f"bridge latency {through['median_us']:.0f} us median vs plain Zenoh {plain['median_us']:.0f} us",
         f"ratio {results['latency_ratio']:.2f}, target <= {LATENCY_RATIO_TARGET:g}",
         results["latency_ratio"] <= LATENCY_RATIO_TARGET),
        (f"sustained forwarding over 100 slots (offered {stream['offered_per_s']:.0f}/s)",
         f"{stream['forwarded_per_s']:.0f} packets/s, target >= {FORWARDING_TARGET}",
         stream["forwarded_per_s"] >= FORWARDING_TARGET),
        (f"records checked on the far side: {stream['checked']}",
         f"{stream['corrupt']} corrupt, {stream['reordered']} out of order, target 0",
         stream["corrupt"] == 0 and stream["reordered"] == 0 and stream["checked"] > 0),
    ]
    if "one_slot" in results:
        one, over, idle = results["one_slot"], results["overload"], results["idle"]
        found += [
            (f"one slot written flat out ({one['written_per_s']:.0f}/s)",
             f"{one['versions_per_s']:.0f} versions/s arrive, target >= {ONE_SLOT_TARGET}",
             one["versions_per_s"] >= ONE_SLOT_TARGET),
            (f"latency under overload (100 slots, offered {over['offered_per_s']:.0f}/s)",
             f"median {over['median_us']:.0f} us, p99 {over['p99_us']:.0f} us, target p99 <= "
             f"{OVERLOAD_P99_TARGET_US} us", over["p99_us"] <= OVERLOAD_P99_TARGET_US),
        ]
        for who, figures in idle.items():
            found.append((f"idle {who} of 100 slots",
                          f"{figures['threads']} threads, {figures['cpu'] * 100:.2f}% of a CPU, target <= "
                          f"{IDLE_THREADS_TARGET} and {IDLE_CPU_TARGET * 100:g}%",
                          figures["threads"] <= IDLE_THREADS_TARGET and figures["cpu"] <= IDLE_CPU_TARGET))
        burst = results["bursts"]
        found.append((f"bursts of {BURST_SIZE} writes {BURST_GAP * 1000:g} ms apart to {burst['importers']} importers",
                      f"{burst['received_share'] * 100:.0f}% of the versions seen, median {burst['median_us']:.0f} us, "
                      f"p99 {burst['p99_us']:.0f} us (reported)", True))
        for mode, by_count in results["fan_out"].items():
            one_median = by_count[str(FAN_OUTS[0])]["median_us"]
            most = by_count[str(FAN_OUTS[-1])]
            line = ", ".join(f"{n}: {by_count[str(n)]['median_us']:.0f}/{by_count[str(n)]['p99_us']:.0f}"
                             for n in FAN_OUTS)
            found.append((f"fan-out in {mode} mode, importers: median/p99 us", f"{line}; target 16 <= "
                          f"{FAN_OUT_RATIO_TARGET:g}x of 1", most["median_us"] <= FAN_OUT_RATIO_TARGET * one_median))
    return found


def report(results: dict) -> bool:
    plain, through = results["plain_zenoh"], results["bridge"]
    print(f"bridge bench: {results['hosts']}")
    print(f"  plain Zenoh publish -> callback      median {plain['median_us']:8.1f} us   p99 {plain['p99_us']:8.1f} us"
          f"   ({plain['samples']} samples)")
    print(f"  bridge write_slot -> wait_for_slot   median {through['median_us']:8.1f} us   p99 {through['p99_us']:8.1f} us"
          f"   ({through['samples']} samples, {through['lost']} coalesced)")
    ok = True
    for what, figure, met in verdicts(results):
        print(f"  {'met   ' if met else 'MISSED'}  {what}: {figure}")
        ok &= met
    return ok


def chart(results: dict) -> pathlib.Path | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.4))
    fractions = [q / 100 for q in range(1, 100)]
    for label, key in (("plain Zenoh publish -> callback", "plain_zenoh"), ("qel bridge write -> wait", "bridge")):
        left.plot(results[key]["percentiles_us"], fractions, label=f"{label} (median {results[key]['median_us']:.0f})")
    left.axvline(results["plain_zenoh"]["median_us"] * LATENCY_RATIO_TARGET, color="grey", linestyle="--",
                 label="2x plain Zenoh median")
    left.set_xscale("log")
    from matplotlib.ticker import FuncFormatter, NullFormatter

    left.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
    left.xaxis.set_minor_formatter(NullFormatter())
    left.set_xlabel("one-way latency (us)")
    left.set_ylabel("fraction of samples")
    left.legend(fontsize=7, loc="center right")
    stream = results["forwarding"]
    right.bar([0, 1], [stream["offered_per_s"], stream["forwarded_per_s"]], width=0.5, color=["#999", "#36c"])
    right.axhline(FORWARDING_TARGET, color="grey", linestyle="--", label="target")
    right.set_xticks([0, 1], ["offered", "forwarded"])
    right.set_ylabel("packets/s over 100 slots")
    right.legend(fontsize=8)
    fig.suptitle(f"qel bridge, {results['hosts'].split(':')[0]}", fontsize=9)
    fig.tight_layout()
    path = OUT_DIR / "bridge.png"
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path


def run(quick: bool = False, loopback: bool = False, more: bool = True) -> dict:
    """Measures and returns the figures (as written to build/bench/bridge.json)."""
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    options = QUICK if quick else FULL
    with Hosts(isolate=not loopback) as hosts:
        results = measure(options, hosts)
        if more:
            with Hosts(isolate=not loopback, count=1 + FAN_OUTS[-1]) as fan_hosts:
                results.update(measure_more(options, hosts, fan_hosts))
    results["verdicts"] = [{"what": what, "figure": figure, "met": met} for what, figure, met in verdicts(results)]
    (OUT_DIR / "bridge.json").write_text(json.dumps(results, indent=2))
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer samples, a shorter stream")
    parser.add_argument("--loopback", action="store_true", help="loopback even where namespaces can be made")
    parser.add_argument("--no-chart", action="store_true")
    parser.add_argument("--latency-only", action="store_true",
                        help="only the latency against plain Zenoh and the 100-slot stream")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    try:
        import zenoh  # noqa: F401
    except ImportError:
        print("bridge bench: skipped, Zenoh is not installed (pip install '.[bridge]')")
        return 0
    results = run(quick=args.quick, loopback=args.loopback, more=not args.latency_only)
    ok = report(results)
    if not args.no_chart:
        path = chart(results)
        if path:
            print(f"  chart: {path.relative_to(ROOT)}")
    print(f"  figures: {(OUT_DIR / 'bridge.json').relative_to(ROOT)}")
    return 1 if args.strict and not ok else 0


if __name__ == "__main__":
    sys.exit(main())
