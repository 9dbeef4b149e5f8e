"""Hosts for bridge tests and benchmarks: two (a and b), or more.

As root with `ip`, `unshare` and `nsenter`: one network namespace per host,
each joined by a veth pair to a bridge device in a hub namespace (a switch),
each with a mount namespace of its own whose /dev/shm is a private tmpfs, so
each host has its own slates. A process is put on a host by entering the
namespaces of that host's keeper process.

Otherwise: every host is this machine on loopback, sharing /dev/shm; the
caller then has to use different slate names on different hosts.

Everything made here is removed by close(): processes killed and reaped,
namespaces deleted (which deletes the veth pairs and the bridge).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUBNET = "10.213.77"
PORT = 7447
STOP_TIMEOUT = 10.0

# A Zenoh router on argv[1], as in the documented recipe for client mode: it
# runs until its standard input closes.
ROUTER = """
import json, sys, zenoh
config = zenoh.Config()
config.insert_json5("mode", '"router"')
config.insert_json5("scouting/multicast/enabled", "false")
config.insert_json5("listen/endpoints", json.dumps([sys.argv[1]]))
session = zenoh.open(config)
print("ready", flush=True)
sys.stdin.read()
session.close()
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


class Host:
    def __init__(self, label, address, keeper=None):
        self.label = label
        self.address = address
        self.keeper = keeper
        # Both loopback "hosts" share one port space.
        self.port = PORT if keeper is not None else free_port()

    @property
    def endpoint(self):
        return f"tcp/{self.address}:{self.port}"

    def command(self, argv):
        if self.keeper is None:
            return list(argv)
        return ["nsenter", "-t", str(self.keeper.pid), "-m", "-n", "--", *argv]


class Hosts:
    """`count` hosts (hosts[0] is a, hosts[1] is b); `isolated` tells whether
    they are namespaces or loopback, and `reason` why they are not."""

    def __init__(self, isolate=True, count=2):
        self.processes = []
        self.namespaces = []
        self.isolated = False
        self.reason = "loopback asked for"
        if isolate:
            try:
                self._make_namespaces(count)
                self.isolated = True
                return
            except (OSError, subprocess.SubprocessError, RuntimeError) as error:
                self.close()
                detail = getattr(error, "stderr", None) or str(error)
                if isinstance(detail, bytes):
                    detail = detail.decode(errors="replace")
                self.reason = detail.strip().splitlines()[0] if detail.strip() else type(error).__name__
        self.hosts = [Host(chr(ord("a") + i) if i < 26 else f"h{i}", "127.0.0.1") for i in range(count)]
        self.a, self.b = self.hosts[0], self.hosts[1]

    def describe(self):
        if self.isolated:
            return (f"{len(self.hosts)} hosts: network namespaces joined by veth pairs to one switch, each with a "
                    "private /dev/shm")
        return f"loopback fallback, one /dev/shm, a slate name per host (no namespaces: {self.reason})"

    def _make_namespaces(self, count):
        if os.geteuid() != 0:
            raise RuntimeError("not root")
        for tool in ("ip", "unshare", "nsenter"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} not found")
        tag = uuid.uuid4().hex[:8]
        self.veth = f"qv{tag}"
        hub = f"qel-{tag}-hub"
        _run("ip", "netns", "add", hub)
        self.namespaces.append(hub)
        _run("ip", "-n", hub, "link", "add", "switch", "type", "bridge")
        _run("ip", "-n", hub, "link", "set", "switch", "up")
        made = []
        for index in range(count):
            label = chr(ord("a") + index) if index < 26 else f"h{index}"
            namespace = f"qel-{tag}-{label}"
            address = f"{SUBNET}.{index + 1}"
            _run("ip", "netns", "add", namespace)
            self.namespaces.append(namespace)
            inside, outside = f"{self.veth}{index}", f"{self.veth}{index}s"
            _run("ip", "link", "add", inside, "netns", namespace, "type", "veth", "peer", "name", outside,
                 "netns", hub)
            _run("ip", "-n", hub, "link", "set", outside, "master", "switch")
            _run("ip", "-n", hub, "link", "set", outside, "up")
            _run("ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", inside)
            _run("ip", "-n", namespace, "link", "set", inside, "up")
            _run("ip", "-n", namespace, "link", "set", "lo", "up")
            keeper = subprocess.Popen(
                ["ip", "netns", "exec", namespace, "unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && exec sleep 100000"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.processes.append(keeper)
            made.append(Host(label, address, keeper))
        self.hosts = made
        self.a, self.b = made[0], made[1]
        # A keeper is ready once it runs sleep: its /dev/shm was mounted before.
        deadline = time.monotonic() + 10
        for host in made:
            while not _runs_sleep(host.keeper.pid):
                if host.keeper.poll() is not None:
                    raise RuntimeError(f"namespace keeper failed: {host.keeper.stderr.read().decode().strip()}")
                if time.monotonic() > deadline:
                    raise RuntimeError("namespace keeper did not start")
                time.sleep(0.02)

    def cut(self):
        """Takes host a's link down (namespaces only)."""
        _run("ip", "-n", self.namespaces[1], "link", "set", f"{self.veth}0", "down")

    def restore(self):
        _run("ip", "-n", self.namespaces[1], "link", "set", f"{self.veth}0", "up")

    def throttle(self, rate):
        """Limits what host a sends to `rate` (tc's form, like 10mbit), or
        lifts the limit with None (namespaces only)."""
        device = ["dev", f"{self.veth}0", "root"]
        if rate is None:
            _run("ip", "netns", "exec", self.namespaces[1], "tc", "qdisc", "del", *device)
        else:
            _run("ip", "netns", "exec", self.namespaces[1], "tc", "qdisc", "add", *device, "tbf", "rate", rate,
                 "burst", "16kb", "latency", "20ms")

    def spawn(self, host, argv, **popen):
        """A process on `host`; killed and reaped by close() if still running."""
        popen.setdefault("stdin", subprocess.DEVNULL)
        env = dict(os.environ)
        # Entering a host's mount namespace leaves the working directory behind:
        # the shared helpers (tests/) and the tools' packages (the root: bench,
        # fuzz, stress) are found through the path instead.
        paths = (os.path.join(ROOT, "tests"), ROOT, env.get("PYTHONPATH"))
        env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
        process = subprocess.Popen(host.command(argv), env=env, **popen)
        self.processes.append(process)
        return process

    def python(self, host, *args, **popen):
        return self.spawn(host, [sys.executable, *args], **popen)

    def stop(self, process, timeout=STOP_TIMEOUT):
        """SIGINT, then SIGKILL after `timeout`; returns the exit status."""
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.processes = []
        self._remove_namespaces()

    def _remove_namespaces(self):
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "del", namespace], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)
        self.namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _runs_sleep(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip() == "sleep"
    except OSError:
        return False
