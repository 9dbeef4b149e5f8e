"""`qel bridge`: what it sends and refuses (no Zenoh needed), and the bridge
end to end between two hosts (Zenoh needed)."""

import importlib.util
import json
import os
import queue
import signal
import shutil
import subprocess
import threading
import time
import uuid

import pytest

from qelkit import bridge, cli, layout, wire
from qelkit.names import slate_path
from qelkit.region import RegionView
from qeltest import NameRegistry, nonce_packet, record_bytes

HAVE_ZENOH = importlib.util.find_spec("zenoh") is not None
needs_zenoh = pytest.mark.skipif(not HAVE_ZENOH, reason="Zenoh is not installed (pip install '.[bridge]')")

RECORD = bytes(range(64))


def nonce_record(nonce):
    return record_bytes(nonce_packet(nonce))
SENDER = b"S" * 16


# --- the wire format -----------------------------------------------------------------------

@pytest.mark.parametrize("payload, kind", [
    (b"", wire.BAD_SIZE),
    (wire.encode(1, SENDER, RECORD)[:-1], wire.BAD_SIZE),
    (wire.encode(1, SENDER, RECORD) + b"\0", wire.BAD_SIZE),
    (b"QELB" + wire.encode(1, SENDER, RECORD)[4:], wire.BAD_FORMAT),
    (wire.encode(1, SENDER, RECORD)[:4] + bytes([wire.FORMAT + 1]) + wire.encode(1, SENDER, RECORD)[5:],
     wire.BAD_FORMAT),
])
def test_bad_payloads_are_refused(payload, kind):
    with pytest.raises(wire.BadPacket) as refused:
        wire.decode(payload)
    assert refused.value.kind == kind


def test_payload_round_trip():
    assert wire.decode(wire.encode(0xFFFFFFFF, SENDER, RECORD)) == (0xFFFFFFFF, SENDER, RECORD)


@pytest.mark.parametrize("key, outcome", [
    ("qel/imu/0", 0),
    ("qel/imu/99", 99),
    ("qel/imu/100", wire.BAD_SLOT),
    ("qel/imu/4294967296", wire.BAD_SLOT),
    ("qel/imu/07", wire.BAD_KEY),
    ("qel/imu/-1", wire.BAD_KEY),
    ("qel/imu/abc", wire.BAD_KEY),
    ("qel/imu/\u0663", wire.BAD_KEY),  # a digit, but not an ASCII one
    ("qel/other/3", wire.BAD_KEY),
    ("qel/imu/3/4", wire.BAD_KEY),
])
def test_keys(key, outcome):
    if isinstance(outcome, int):
        assert wire.parse_slot_key("qel", "imu", key) == outcome
    else:
        with pytest.raises(wire.BadPacket) as refused:
            wire.parse_slot_key("qel", "imu", key)
        assert refused.value.kind == outcome


def test_names_become_one_key_chunk():
    assert wire.slot_key("qel", "a/b*c", 5) == "qel/a%2Fb%2Ac/5"


# --- the command line --------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("imu", ("imu", frozenset(range(100)), "imu")),
    ("imu:0-2,7", ("imu", frozenset({0, 1, 2, 7}), "imu")),
    ("imu=copy", ("imu", frozenset(range(100)), "copy")),
    ("imu:5=copy", ("imu", frozenset({5}), "copy")),
    ("host:port", ("host:port", frozenset(range(100)), "host:port")),
    ("a=b=c", ("a", frozenset(range(100)), "b=c")),
])
def test_import_forms(text, expected):
    assert wire.parse_import(text) == expected


@pytest.mark.parametrize("argv, message", [
    (["bridge"], "nothing to do"),
    (["bridge", "--export", "s:3", "--import", "s:0-5"], "both exported and imported"),
    (["bridge", "--export", "s", "--import", "r=s"], "both exported and imported"),
    (["bridge", "--import", "r:1=s", "--import", "q:1=s"], "imported from both"),
    (["bridge", "--export", "s:5-3"], "not a range"),
    (["bridge", "--export", "s:100"], "not a range"),
    (["bridge", "--export", "s", "--prefix", "qel/*"], "--prefix"),
    (["bridge", "--export", "s", "--prefix", "qel//x"], "--prefix"),
    (["bridge", "--export", "s", "--status-interval", "0"], "--status-interval"),
    (["bridge", "--import", "s=qel_event_slot_3"], "slot events"),
    (["bridge", "--export", "qel_event_slot_99"], "slot events"),
    (["bridge", "--export", "s", "--connect", "foo"], "--connect 'foo' is not an endpoint"),
    (["bridge", "--export", "s", "--listen", "tcp/nonsense"], "HOST:PORT"),
    (["bridge", "--export", "s", "--connect", "tcp/192.0.2.1:99999"], "HOST:PORT"),
    (["bridge", "--export", "s", "--mode", "client"], "--mode client needs --connect"),
    (["bridge", "--export", "s", "--mode", "client", "--connect", "tcp/192.0.2.1:7447", "--listen",
      "tcp/192.0.2.1:7447"], "takes no --listen"),
    (["bridge", "--export", "s", "--connect", "tls/192.0.2.1:7447", "--tls-ca", "ca.pem"], "missing --tls-cert"),
    (["bridge", "--export", "s", "--connect", "tcp/192.0.2.1:7447", "--tls-ca", __file__, "--tls-cert", __file__,
      "--tls-key", __file__], "tls/ endpoints"),
])
def test_refused_plans(argv, message, capsys):
    assert cli.main(argv) == cli.EXIT_UNSUPPORTED
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err


# --- what an importer takes ------------------------------------------------------------------

OTHER = b"O" * 16
HEAL = bridge.HEAL_AFTER


LAST = 2**32 - 5  # the version last taken: the table crosses the wrap


@pytest.mark.parametrize("sender, version, at, taken", [
    (SENDER, LAST + 1, 0.0, True),       # the next version
    (SENDER, 3, 0.0, True),              # ahead across the wrap
    (SENDER, LAST, HEAL * 4, False),     # the same record again: never written twice
    (SENDER, LAST - 1, 0.0, False),      # older: a query's answer that crossed a newer record
    (SENDER, LAST - 1, HEAL, True),      # older still after HEAL_AFTER: the sender went back
    (OTHER, 3, 0.0, True),               # another sender (an exporter restarted)
])
def test_what_an_importer_takes(sender, version, at, taken):
    imported = bridge.Imported(None, "imu", None)
    assert imported.take(5, SENDER, LAST, 0.0)
    assert imported.take(5, sender, version, at) is taken
    # A record dropped as older asks the exporter again once HEAL_AFTER has passed.
    assert imported.heal_due == ({} if taken or version == LAST else {5: HEAL})


def test_an_importer_writes_the_newest_record_of_each_slot(names):
    """A slot is a latest-value channel: records that came while a write was
    in progress are replaced by newer ones, never queued."""
    import qel
    import qelkit

    name = names.new("conflated")
    names.add(bridge.Marks.PREFIX + name)
    plan = bridge.Plan({}, (), (), (), None, "qel", 1.0)
    importer = bridge.Bridge(plan, session=None, zenoh_module=None)
    local = qel.PySharedSlate(name)
    importer.imported.append(bridge.Imported(bridge.Import("imu", frozenset({3, 4}), name), "imu", local,
                                             bridge.Marks(name)))
    # Another thread is writing meanwhile: the records wait, the newest of each slot.
    with importer.write_lock:
        for version in range(1, 51):
            importer.receive(0, "qel/imu/3", wire.encode(version, SENDER, nonce_record(version)))
        importer.receive(0, "qel/imu/4", wire.encode(7, SENDER, nonce_record(200)))
    importer.write_pending()
    written = {slot: qelkit.read_slot(local, slot) for slot in (3, 4)}
    assert {slot: (packet.anchor_id, version) for slot, (packet, version) in written.items()} == {3: (50, 1), 4: (200, 1)}
    assert importer.stats.counts["conflated"] == 49


def test_repeated_lines_are_counted(capsys, monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(bridge.time, "monotonic", lambda: clock[0])
    quiet = bridge.QuietLog(window=10.0)
    for n in range(30):
        quiet.say("peer", f"peer {n} connected")
        clock[0] += 0.1
    quiet.say("exporter", "exporter x reachable")
    quiet.flush()
    assert capsys.readouterr().err.splitlines() == ["qel bridge: peer 0 connected", "qel bridge: exporter x reachable"]
    clock[0] += 10.0
    quiet.flush()
    assert capsys.readouterr().err.splitlines() == [
        "qel bridge: peer 29 connected (29 changes of this kind in the last 10 s)"]


# --- end to end ----------------------------------------------------------------------------------

WAIT = 30.0
# Short leases, so a cut link is noticed in seconds; no multicast scouting, so
# bridges of other runs on this machine are never met.
ZENOH_CONFIG = "{ scouting: { multicast: { enabled: false } }, transport: { link: { tx: { lease: 2000 } } } }"

# Reads "SLOT FIRST LAST" (writes nonces FIRST..LAST) or "SLOT counter VALUE"
# (puts the slot's counter at VALUE, as if that many writes had been made, the
# last of them nonce 0).
PRODUCER = """
import sys, qeltest, qel
from qelkit.region import RegionView
slate = qel.PySharedSlate(sys.argv[1])
print("ready", flush=True)
for line in sys.stdin:
    slot, first, last = line.split()
    if first == "counter":
        with RegionView.of_name(sys.argv[1], writable=True) as view:
            view.set_slot(int(slot), qeltest.record_bytes(qeltest.nonce_packet(0)))
            view.set_counter(int(slot), int(last))
    else:
        for nonce in range(int(first), int(last) + 1):
            slate.write_slot(int(slot), qeltest.nonce_packet(nonce))
    print("written", flush=True)
"""

# Follows one slot until a record with anchor `until` arrives: every record
# must be whole (it is the nonce packet of its anchor) and the anchors must rise.
CONSUMER = """
import sys, threading, qeltest, qel
slate = qel.PySharedSlate(sys.argv[1])
slot, until, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
seen = []
def follow():
    version = 0
    while True:
        packet, version = slate.wait_for_slot(slot, version)
        nonce = packet.anchor_id
        if qeltest.observe(packet) != qeltest.observe(qeltest.nonce_packet(nonce)):
            print("torn", nonce, flush=True); return
        if seen and nonce <= seen[-1]:
            print("reordered", seen[-1], nonce, flush=True); return
        seen.append(nonce)
        if nonce == until:
            print("done", len(seen), flush=True); return
thread = threading.Thread(target=follow, daemon=True)
thread.start()
thread.join(seconds)
if thread.is_alive():
    print("timeout", seen[-5:], flush=True)
"""

GARBAGE = """
import sys, time, json, zenoh
endpoint, prefix = sys.argv[1], sys.argv[2]
config = zenoh.Config()
config.insert_json5("scouting/multicast/enabled", "false")
config.insert_json5("connect/endpoints", json.dumps([endpoint]))
session = zenoh.open(config)
deadline = time.monotonic() + 20
while not session.info.peers_zid() and time.monotonic() < deadline:
    time.sleep(0.05)
time.sleep(0.5)  # the bridge's subscriptions reach this session
for key, payload in json.loads(sys.stdin.read()):
    session.put(prefix + key, bytes.fromhex(payload))
time.sleep(0.5)
session.close()
print("sent", flush=True)
"""


class Bridge:
    """A `qel bridge` process whose standard error is collected line by line."""

    def __init__(self, hosts, host, *args):
        self.process = hosts.python(host, "-m", "qelkit", "bridge", *args, stderr=subprocess.PIPE, text=True)
        self.hosts = hosts
        self.lines = []
        self._new = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_for("ready")

    def _pump(self):
        for line in self.process.stderr:
            with self._new:
                self.lines.append(line.rstrip("\n"))
                self._new.notify_all()
        with self._new:
            self.lines.append(None)
            self._new.notify_all()

    def text(self):
        return "\n".join(line for line in self.lines if line is not None)

    def wait_for(self, text, timeout=WAIT, start=0):
        deadline = time.monotonic() + timeout
        with self._new:
            while True:
                for line in self.lines[start:]:
                    if line is None:
                        raise AssertionError(f"bridge ended (rc {self.process.poll()}) before {text!r}:\n{self.text()}")
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"bridge did not say {text!r} within {timeout} s:\n{self.text()}")
                self._new.wait(left)

    def count(self, text):
        return sum(1 for line in self.lines if line is not None and text in line)

    def stop(self):
        rc = self.hosts.stop(self.process)
        assert rc == 0, f"bridge exited with {rc}:\n{self.text()}"


class Side:
    """Producer and consumer processes on one host."""

    def __init__(self, hosts, host):
        self.hosts = hosts
        self.host = host

    def producer(self, name):
        process = self.hosts.python(self.host, "-c", PRODUCER, name, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        assert process.stdout.readline().strip() == "ready"
        return process

    def consume(self, name, slot, until, seconds=WAIT):
        """Starts a consumer; its verdict comes from result()."""
        process = self.hosts.python(self.host, "-c", CONSUMER, name, str(slot), str(until), str(seconds),
                                    stdout=subprocess.PIPE,
                                    text=True)
        result = queue.Queue()
        threading.Thread(target=lambda: result.put(process.stdout.readline().strip()), daemon=True).start()
        return lambda: result.get(timeout=seconds + 20)


def set_counter(producer, slot, value):
    producer.stdin.write(f"{slot} counter {value}\n")
    producer.stdin.flush()
    assert producer.stdout.readline().strip() == "written"


def write(producer, slot, first, last=None):
    producer.stdin.write(f"{slot} {first} {first if last is None else last}\n")
    producer.stdin.flush()
    assert producer.stdout.readline().strip() == "written"


@pytest.fixture(scope="module")
def two_hosts(request, tmp_path_factory):
    if not HAVE_ZENOH:
        pytest.skip("Zenoh is not installed (pip install '.[bridge]')")
    from bridge_hosts import Hosts

    # QEL_BRIDGE_LOOPBACK=1 runs the fallback even where namespaces can be made.
    hosts = Hosts(isolate=os.environ.get("QEL_BRIDGE_LOOPBACK") != "1")
    # Said in the run's output, past pytest's capturing: which kind of hosts ran.
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    if reporter is not None and capture is not None:
        with capture.global_and_fixture_disabled():
            reporter.write_line(f"test_bridge: {hosts.describe()}")
    config = tmp_path_factory.mktemp("bridge") / "zenoh.json5"
    config.write_text(ZENOH_CONFIG)
    remote = f"qel-bridge-test-{uuid.uuid4().hex}"
    # On loopback both sides share /dev/shm: the importer writes another name.
    local = remote if hosts.isolated else remote + "-copy"
    setup = {
        "hosts": hosts, "config": str(config), "remote": remote, "local": local,
        "a": Side(hosts, hosts.a), "b": Side(hosts, hosts.b),
    }
    try:
        setup["exporter"] = Bridge(hosts, hosts.a, "--export", remote, "--listen", hosts.a.endpoint,
                                   "--config", str(config), "--status-interval", "0.5")
        setup["importer"] = Bridge(hosts, hosts.b, "--import", f"{remote}={local}", "--connect", hosts.a.endpoint,
                                   "--listen", hosts.b.endpoint, "--config", str(config), "--status-interval", "0.5")
        setup["importer"].wait_for("reachable")
        setup["producer"] = setup["a"].producer(remote)
        yield setup
        setup["importer"].stop()
        setup["exporter"].stop()
    finally:
        hosts.close()
        if not hosts.isolated:
            remove_slates(remote, local)


def remove_slates(*names):
    """Removes the slates of these names that no other process holds open."""
    registry = NameRegistry()
    for name in names:
        registry.add(name)
    registry.cleanup()


@needs_zenoh
def test_records_arrive_whole_and_in_order(two_hosts):
    verdict = two_hosts["b"].consume(two_hosts["local"], 7, 1300)
    time.sleep(0.5)  # the consumer waits
    write(two_hosts["producer"], 7, 1001, 1300)
    assert verdict().startswith("done"), two_hosts["importer"].text()


@needs_zenoh
def test_late_importer_gets_the_current_record(two_hosts):
    hosts, remote = two_hosts["hosts"], two_hosts["remote"]
    write(two_hosts["producer"], 11, 5001)
    late_name = f"{two_hosts['local']}-late"
    late = Bridge(hosts, hosts.b, "--import", f"{remote}:11={late_name}", "--connect", hosts.a.endpoint,
                  "--config", two_hosts["config"])
    try:
        assert two_hosts["b"].consume(late_name, 11, 5001)().startswith("done"), late.text()
    finally:
        late.stop()
        if not hosts.isolated:
            os.unlink(slate_path(late_name))


@needs_zenoh
def test_link_cut_and_restored(two_hosts):
    hosts, importer = two_hosts["hosts"], two_hosts["importer"]
    before = len(importer.lines)
    if hosts.isolated:
        hosts.cut()
    else:
        # One machine: the link goes down with the exporter.
        two_hosts["exporter"].stop()
    try:
        importer.wait_for("no longer reachable", start=before)
        write(two_hosts["producer"], 12, 7001)
    finally:
        if hosts.isolated:
            hosts.restore()
        else:
            two_hosts["exporter"] = Bridge(hosts, hosts.a, "--export", two_hosts["remote"], "--listen",
                                           hosts.a.endpoint, "--config", two_hosts["config"])
    # Written while the link was down: it comes with the query after reconnecting.
    assert two_hosts["b"].consume(two_hosts["local"], 12, 7001)().startswith("done"), importer.text()
    verdict = two_hosts["b"].consume(two_hosts["local"], 12, 7002)
    time.sleep(0.5)
    write(two_hosts["producer"], 12, 7002)
    assert verdict().startswith("done"), importer.text()


@needs_zenoh
def test_garbage_on_the_key_space_is_dropped(two_hosts):
    hosts, importer, local = two_hosts["hosts"], two_hosts["importer"], two_hosts["local"]
    good = wire.encode(1, SENDER, RECORD)
    garbage = [
        ("/13", good[:-1]),
        ("/13", b"x" * 500),
        ("/13", b"QELB" + good[4:]),
        ("/13", good[:4] + bytes([9]) + good[5:]),
        ("/100", good),
        ("/013", good),
        ("/slot", good),
    ]
    chunk = wire.key_chunk(two_hosts["remote"])
    sender = hosts.python(hosts.b, "-c", GARBAGE, hosts.b.endpoint, f"qel/{chunk}", stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
    # Each kind twice: reported once, counted both times.
    out, _ = sender.communicate(json.dumps([(key, payload.hex()) for key, payload in garbage * 2]), timeout=WAIT)
    assert out.strip() == "sent"
    for kind in wire.BAD_KINDS:
        importer.wait_for(f"dropped a packet from the network ({kind}:")
        assert importer.count(f"dropped a packet from the network ({kind}:") == 1, importer.text()
    # Nothing was written into slot 13 (a consumer from version 0 would get it
    # at once, and it is no nonce packet); good records still go through.
    verdict = two_hosts["b"].consume(local, 13, 9001)
    time.sleep(0.5)
    write(two_hosts["producer"], 13, 9001)
    assert verdict() == "done 1", importer.text()


@needs_zenoh
def test_a_bridge_ignores_its_own_records(tmp_path):
    """One bridge exporting a slate and importing that same remote name into
    another slate receives its own publications; it must not write them."""
    from bridge_hosts import Hosts

    source, target = f"qel-bridge-own-{uuid.uuid4().hex}", f"qel-bridge-own-{uuid.uuid4().hex}"
    config = tmp_path / "zenoh.json5"
    config.write_text(ZENOH_CONFIG)
    hosts = Hosts(isolate=False)
    try:
        here = hosts.a
        bridge = Bridge(hosts, here, "--export", source, "--import", f"{source}={target}", "--listen", here.endpoint,
                        "--config", str(config), "--status-interval", "0.2")
        import qel

        qel.PySharedSlate(source).write_slot(4, nonce_packet(3))
        bridge.wait_for("(1 out")
        time.sleep(0.5)
        with RegionView.of_name(target) as view:
            assert view.counters() == [0] * layout.SLOT_COUNT
        bridge.stop()
    finally:
        hosts.close()
        remove_slates(source, target)


@needs_zenoh
@pytest.mark.parametrize("slot, counter", [(14, 2**31 + 3), (15, 2**32 - 3)])
def test_forwarding_past_half_and_across_the_wrap(two_hosts, slot, counter):
    """The exporter's counter passes 2**31 (the exporter last published 0) or wraps to 0."""
    set_counter(two_hosts["producer"], slot, counter)
    verdict = two_hosts["b"].consume(two_hosts["local"], slot, 11006)
    time.sleep(0.5)
    write(two_hosts["producer"], slot, 11001, 11006)
    assert verdict().startswith("done"), two_hosts["importer"].text()


# Connects to both bridges, takes the sender id from one genuine record of
# the slot, and sends one record with that id and a version 2**30 ahead.
FORGER = """
import sys, time, json, threading, zenoh
from qelkit import wire
import qeltest
endpoints, key, nonce = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
config = zenoh.Config()
config.insert_json5("scouting/multicast/enabled", "false")
config.insert_json5("listen/endpoints", "[]")
config.insert_json5("connect/endpoints", json.dumps(endpoints))
session = zenoh.open(config)
genuine = []
got = threading.Event()
def seen(sample):
    genuine.append(wire.decode(sample.payload.to_bytes()))
    got.set()
subscriber = session.declare_subscriber(key, seen)
print("ready", flush=True)
if not got.wait(20):
    print("no genuine record", flush=True); sys.exit(1)
version, sender, _ = genuine[0]
session.put(key, wire.encode((version + 2**30) % 2**32, sender, qeltest.record_bytes(qeltest.nonce_packet(nonce))))
print("sent", flush=True)
time.sleep(0.5)
session.close()
"""


@needs_zenoh
def test_a_forged_record_far_ahead_heals(two_hosts):
    """One record with the exporter's own id and a version far ahead: the
    exporter's next records are taken again within a second."""
    hosts, slot = two_hosts["hosts"], 16
    forger = hosts.python(hosts.b, "-c", FORGER, json.dumps([hosts.a.endpoint, hosts.b.endpoint]),
                          wire.slot_key("qel", two_hosts["remote"], slot), "21002",
                          stdout=subprocess.PIPE, text=True)
    assert forger.stdout.readline().strip() == "ready"
    time.sleep(0.5)  # the forger's subscription reaches the exporter
    write(two_hosts["producer"], slot, 21001)
    assert forger.stdout.readline().strip() == "sent"
    # The first written at once after the forged record and then nothing:
    # it comes when the importer asks the exporter again.
    for last in (21003, 21004):
        verdict = two_hosts["b"].consume(two_hosts["local"], slot, last, seconds=5.0)
        write(two_hosts["producer"], slot, last)
        assert verdict().startswith("done"), two_hosts["importer"].text()


# Writes every slot of a slate round-robin, flat out, for the given seconds;
# prints the nonce of each slot's last record.
FLOOD = """
import json, sys, time, qel, qeltest
slate = qel.PySharedSlate(sys.argv[1])
packets = [qeltest.nonce_packet(nonce) for nonce in range(1, 100 * 200 + 1)]
last = [0] * 100
deadline = time.monotonic() + float(sys.argv[2])
nonce = 0
while time.monotonic() < deadline:
    for slot in range(100):
        nonce = nonce % len(packets) + 1
        slate.write_slot(slot, packets[nonce - 1])
        last[slot] = nonce
print(json.dumps(last), flush=True)
"""

# Prints the anchors of every slot's record once they are the given ones, or
# after the given seconds as they stand, and how long it waited.
CONVERGED = """
import json, sys, time, qel, qelkit
slate = qel.PySharedSlate(sys.argv[1])
expected = json.loads(sys.stdin.readline())
started = time.monotonic()
while True:
    anchors = [packet.anchor_id if version else 0
               for packet, version in (qelkit.read_slot(slate, slot) for slot in range(100))]
    if anchors == expected or time.monotonic() - started > float(sys.argv[2]):
        break
    time.sleep(0.05)
print(json.dumps([anchors, time.monotonic() - started]), flush=True)
"""


@needs_zenoh
def test_every_slot_converges_to_the_last_version_after_drops(two_hosts):
    """Through a link slower than the writes Zenoh drops what its sending
    queue has no room for, also the last version of a slot; once the writes
    stop every imported slot must still end on the exporter's last record."""
    from bridge_hosts import free_port

    hosts = two_hosts["hosts"]
    if not hosts.isolated:
        pytest.skip("needs a link of limited rate: two hosts in network namespaces (as root)")
    remote = f"{two_hosts['remote']}-flood"
    endpoint = f"tcp/{hosts.a.address}:{free_port()}"
    exporter = Bridge(hosts, hosts.a, "--export", remote, "--listen", endpoint, "--status-interval", "0.5")
    importer = Bridge(hosts, hosts.b, "--import", remote, "--connect", endpoint, "--status-interval", "0.5")
    try:
        importer.wait_for("reachable")
        # About a third of what the exporter sends of 100 slots written flat out.
        hosts.throttle("10mbit")
        try:
            flood = hosts.python(hosts.a, "-c", FLOOD, remote, "2.0", stdout=subprocess.PIPE, text=True)
            last, _ = flood.communicate(timeout=WAIT)
            checker = hosts.python(hosts.b, "-c", CONVERGED, remote, "5.0", stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
            out, _ = checker.communicate(last, timeout=WAIT)
        finally:
            hosts.throttle(None)
        anchors, waited = json.loads(out)
        stale = {slot: (got, want) for slot, (got, want) in enumerate(zip(anchors, json.loads(last))) if got != want}
        assert not stale, (f"{len(stale)} slots (slot: (anchor, last written)) still stale after {waited:.1f} s: "
                           f"{dict(list(stale.items())[:5])}\n{exporter.text()}\n{importer.text()}")
    finally:
        exporter.stop()
        importer.stop()

def open_sockets(pid):
    """(protocol, local address) of every TCP socket of the process that
    listens and every UDP socket it has (bound, so reachable from outside)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = []
    for protocol in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/{pid}/net/{protocol}") as table:
            for row in list(table)[1:]:
                fields = row.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if inode in inodes and (protocol.startswith("udp") or state == "0A"):
                    found.append((protocol, local))
    return found


@needs_zenoh
def test_an_importer_that_only_connects_offers_nothing(two_hosts):
    """No listener, no scouting socket: a peer that knows no address of the
    importer has nothing to reach it by."""
    hosts = two_hosts["hosts"]
    name = f"{two_hosts['local']}-closed"
    importer = Bridge(hosts, hosts.b, "--import", f"{two_hosts['remote']}:17={name}", "--connect", hosts.a.endpoint)
    try:
        importer.wait_for("reachable")
        assert open_sockets(importer.process.pid) == [], importer.text()
    finally:
        importer.stop()
        if not hosts.isolated:
            os.unlink(slate_path(name))


def make_certificates(folder, hosts):
    """A certificate authority and a certificate for each bridge signed by it,
    naming the hosts' addresses; and a stranger's own authority and certificate."""
    def run(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True, timeout=60, cwd=folder)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    names = folder / "names.ext"
    names.write_text("subjectAltName=" + ",".join(sorted({f"IP:{host.address}" for host in (hosts.a, hosts.b)}))
                     + "\nbasicConstraints=CA:FALSE\n")
    for authority in ("ca", "stranger-ca"):
        run("req", "-x509", *key, "-keyout", f"{authority}.key", "-out", f"{authority}.pem", "-days", "2",
            "-subj", f"/CN={authority}")
    for who, authority in (("a", "ca"), ("b", "ca"), ("stranger", "stranger-ca")):
        run("req", *key, "-keyout", f"{who}.key", "-out", f"{who}.csr", "-subj", f"/CN={who}")
        run("x509", "-req", "-in", f"{who}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
            "-CAcreateserial", "-out", f"{who}.pem", "-days", "2", "-extfile", str(names))
    return {who: ["--tls-ca", str(folder / "ca.pem"), "--tls-cert", str(folder / f"{who}.pem"),
                  "--tls-key", str(folder / f"{who}.key")] for who in ("a", "b")}


# A Zenoh peer with its own certificate that connects to ENDPOINT and puts a
# valid record on KEY; says how many peers it reached.
STRANGER = """
import sys, time, json, zenoh
from qelkit import wire
import qeltest
endpoint, key, folder = sys.argv[1], sys.argv[2], sys.argv[3]
config = zenoh.Config()
for setting, value in {
    "scouting/multicast/enabled": False, "listen/endpoints": [], "connect/endpoints": [endpoint],
    "transport/link/tls/root_ca_certificate": folder + "/ca.pem",
    "transport/link/tls/connect_certificate": folder + "/stranger.pem",
    "transport/link/tls/connect_private_key": folder + "/stranger.key",
    "transport/link/tls/enable_mtls": True,
}.items():
    config.insert_json5(setting, json.dumps(value))
session = zenoh.open(config)
deadline = time.monotonic() + 3
while not session.info.peers_zid() and time.monotonic() < deadline:
    time.sleep(0.05)
session.put(key, wire.encode(1, b"X" * 16, qeltest.record_bytes(qeltest.nonce_packet(1))))
time.sleep(0.5)
print("peers", len(session.info.peers_zid()), flush=True)
session.close()
"""


@needs_zenoh
def test_mutual_tls(two_hosts, tmp_path):
    """Bridges with certificates of one authority link over tls/; a peer whose
    certificate that authority did not sign is refused and writes nothing."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    from bridge_hosts import free_port

    hosts, slot = two_hosts["hosts"], 18
    options = make_certificates(tmp_path, hosts)
    remote = f"{two_hosts['remote']}-tls"
    local = remote if hosts.isolated else remote + "-copy"
    endpoint = f"tls/{hosts.b.address}:{free_port()}"
    # The importer listens: a stranger that reached it could write into its slate.
    importer = Bridge(hosts, hosts.b, "--import", f"{remote}:{slot}={local}", "--listen", endpoint, *options["b"],
                      "--status-interval", "0.5")
    exporter = Bridge(hosts, hosts.a, "--export", f"{remote}:{slot}", "--connect", endpoint, *options["a"])
    producer = two_hosts["a"].producer(remote)
    try:
        importer.wait_for("reachable")
        stranger = hosts.python(hosts.b, "-c", STRANGER, endpoint, wire.slot_key("qel", remote, slot), str(tmp_path),
                                stdout=subprocess.PIPE, text=True)
        out, _ = stranger.communicate(timeout=WAIT)
        assert out.strip() == "peers 0"
        # Nothing came before the exporter's record (a consumer from version 0 would have it).
        verdict = two_hosts["b"].consume(local, slot, 31001)
        time.sleep(0.5)
        write(producer, slot, 31001)
        assert verdict() == "done 1", importer.text()
    finally:
        producer.stdin.close()
        producer.wait(WAIT)
        exporter.stop()
        importer.stop()
        if not hosts.isolated:
            remove_slates(remote, local)


@needs_zenoh
def test_unreachable_endpoint_is_told_and_signals_end_the_bridge(two_hosts):
    from bridge_hosts import free_port

    hosts = two_hosts["hosts"]
    endpoint = f"tcp/{hosts.a.address}:{free_port()}"
    bridge = Bridge(hosts, hosts.b, "--import", f"{two_hosts['remote']}:19={two_hosts['local']}-nowhere",
                    "--connect", endpoint, "--status-interval", "0.5")
    try:
        assert "0 peers" not in bridge.wait_for(f"cannot reach {endpoint}"), bridge.text()
    finally:
        bridge.process.send_signal(signal.SIGTERM)
        started = time.monotonic()
        rc = bridge.process.wait(WAIT)
        # A second is the promise; the bound leaves room for a loaded machine.
        assert (rc, time.monotonic() - started < 3.0) == (0, True), bridge.text()
        if not hosts.isolated:
            os.unlink(slate_path(f"{two_hosts['local']}-nowhere"))


@needs_zenoh
def test_client_mode_through_a_router(two_hosts):
    """Client bridges reach each other through the router they name; a peer
    bridge that names only a router says how to go through it."""
    from bridge_hosts import ROUTER, free_port

    hosts, slot = two_hosts["hosts"], 20
    remote = f"{two_hosts['remote']}-routed"
    local = remote if hosts.isolated else remote + "-copy"
    router_endpoint = f"tcp/{hosts.a.address}:{free_port()}"
    router = hosts.python(hosts.a, "-c", ROUTER, router_endpoint, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
    assert router.stdout.readline().strip() == "ready"
    peer = Bridge(hosts, hosts.b, "--import", f"{remote}:{slot}={local}-peer", "--connect", router_endpoint,
                  "--status-interval", "0.5")
    importer = Bridge(hosts, hosts.b, "--import", f"{remote}:{slot}={local}", "--mode", "client",
                      "--connect", router_endpoint)
    exporter = Bridge(hosts, hosts.a, "--export", f"{remote}:{slot}", "--mode", "client", "--connect", router_endpoint)
    producer = two_hosts["a"].producer(remote)
    try:
        importer.wait_for("reachable")
        verdict = two_hosts["b"].consume(local, slot, 41001)
        time.sleep(0.5)
        write(producer, slot, 41001)
        assert verdict() == "done 1", importer.text()
        peer.wait_for("--mode client on every bridge")
    finally:
        producer.stdin.close()
        router.stdin.close()
        for process in (producer, router):
            process.wait(WAIT)
        for bridge in (exporter, importer, peer):
            bridge.stop()
        if not hosts.isolated:
            remove_slates(remote, local, f"{local}-peer")


# Prints the counters of the given slots of a slate after a while.
COUNTERS = """
import json, sys, time, qel, qelkit
slate = qel.PySharedSlate(sys.argv[1])
time.sleep(float(sys.argv[2]))
print(json.dumps([qelkit.read_slot(slate, int(slot))[1] for slot in sys.argv[3:]]), flush=True)
"""


@needs_zenoh
@pytest.mark.parametrize("shape", [
    # one bridge exports slot 0, another imports it into the same slate
    [("--export", "{x}:0", "--listen", "{here}"), ("--import", "{x}:0", "--connect", "{here}")],
    # two bridges both ways: each exports one slot and imports the other's
    [("--export", "{x}:0", "--import", "{x}:1", "--listen", "{here}"),
     ("--export", "{x}:1", "--import", "{x}:0", "--connect", "{here}")],
], ids=["export-and-import", "both-ways"])
def test_bridges_sharing_a_slate_do_not_echo(two_hosts, shape):
    from bridge_hosts import free_port

    hosts = two_hosts["hosts"]
    host = hosts.a
    name = f"{two_hosts['remote']}-shared-{len(shape[0])}"
    here = f"tcp/{host.address}:{free_port()}"
    bridges = [Bridge(hosts, host, *(part.format(x=name, here=here) for part in argv), "--status-interval", "0.5")
               for argv in shape]
    producer = Side(hosts, host).producer(name)
    try:
        for bridge_ in bridges[1:]:
            bridge_.wait_for("reachable")
        slots = sorted({int(part.rsplit(":", 1)[1]) for argv in shape for part in argv if part.startswith("{x}:")})
        for slot in slots:
            write(producer, slot, 51001 + slot)
        reader = hosts.python(host, "-c", COUNTERS, name, "2.0", *map(str, slots), stdout=subprocess.PIPE, text=True)
        out, _ = reader.communicate(timeout=WAIT)
        # Each slot: the producer's write and the importing bridge's, then nothing.
        assert json.loads(out) == [2] * len(slots), "\n".join(b.text() for b in bridges)
        assert any("written by a bridge" in line for b in bridges for line in b.lines if line and " 1 written" in line)
    finally:
        producer.stdin.close()
        producer.wait(WAIT)
        for bridge_ in bridges:
            bridge_.stop()
        if not hosts.isolated:
            remove_slates(name, "qel-bridge-marks:" + name)


@needs_zenoh
@pytest.mark.parametrize("reset", [False, True], ids=["exporter-restarted", "slate-reset"])
def test_a_restarted_exporter_and_a_reset_slate_are_followed(two_hosts, reset):
    """A new exporter (a new id), on the same slate or on one reset to counter 0, is taken at once."""
    from bridge_hosts import free_port

    hosts, slot = two_hosts["hosts"], 21
    remote = f"{two_hosts['remote']}-restart-{int(reset)}"
    local = remote if hosts.isolated else remote + "-copy"
    endpoint = f"tcp/{hosts.a.address}:{free_port()}"
    exporter = Bridge(hosts, hosts.a, "--export", f"{remote}:{slot}", "--listen", endpoint)
    importer = Bridge(hosts, hosts.b, "--import", f"{remote}:{slot}={local}", "--connect", endpoint)
    producer = two_hosts["a"].producer(remote)
    try:
        importer.wait_for("reachable")
        verdict = two_hosts["b"].consume(local, slot, 61005)
        time.sleep(0.5)
        write(producer, slot, 61001, 61005)
        assert verdict().startswith("done"), importer.text()
        exporter.stop()
        if reset:
            # Nobody holds the slate now: the next opener finds it fresh, its counters at 0.
            producer.stdin.close()
            producer.wait(WAIT)
            producer = two_hosts["a"].producer(remote)
        exporter = Bridge(hosts, hosts.a, "--export", f"{remote}:{slot}", "--listen", endpoint)
        # Live or with the query when the new exporter's token appears.
        verdict = two_hosts["b"].consume(local, slot, 61006)
        write(producer, slot, 61006)
        assert verdict().startswith("done"), importer.text()
    finally:
        producer.stdin.close()
        producer.wait(WAIT)
        exporter.stop()
        importer.stop()
        if not hosts.isolated:
            remove_slates(remote, local)


@needs_zenoh
def test_an_idle_exporter_of_a_whole_slate_is_small(two_hosts):
    """One waiting thread for all 100 slots and a fixed few for Zenoh; no busy loop."""
    from bridge_hosts import free_port

    hosts = two_hosts["hosts"]
    name = f"{two_hosts['remote']}-idle"
    exporter = Bridge(hosts, hosts.a, "--export", name, "--listen", f"tcp/{hosts.a.address}:{free_port()}")
    try:
        time.sleep(1.0)
        pid = exporter.process.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        before, started = cpu_seconds(pid), time.monotonic()
        time.sleep(2.0)
        cpu = (cpu_seconds(pid) - before) / (time.monotonic() - started)
        assert threads <= 16, f"{threads} threads"
        # The target is 1%; this bound only catches a wait that spins.
        assert cpu < 0.2, f"{cpu:.1%} of a CPU"
    finally:
        exporter.stop()
        if not hosts.isolated:
            remove_slates(name, "qel-bridge-marks:" + name)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
