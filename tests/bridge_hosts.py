"""Two "hosts" for bridge tests and benchmarks.

As root with `ip`, `unshare` and `nsenter`: two network namespaces joined by
a veth pair, each with a mount namespace of its own whose /dev/shm is a
private tmpfs, so each side has its own slates. A process is put on a host by
entering the namespaces of that host's keeper process.

Otherwise: both hosts are this machine on loopback, sharing /dev/shm; the
caller then has to use different slate names on the two sides.

Everything made here is removed by close(): processes killed and reaped,
namespaces deleted (which deletes the veth pair).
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
    """Two hosts; `isolated` tells whether they are namespaces or loopback, and
    `reason` why they are not."""

    def __init__(self, isolate=True):
        self.processes = []
        self.namespaces = []
        self.isolated = False
        self.reason = "loopback asked for"
        if isolate:
            try:
                self._make_namespaces()
                self.isolated = True
                return
            except (OSError, subprocess.SubprocessError, RuntimeError) as error:
                self.close()
                detail = getattr(error, "stderr", None) or str(error)
                if isinstance(detail, bytes):
                    detail = detail.decode(errors="replace")
                self.reason = detail.strip().splitlines()[0] if detail.strip() else type(error).__name__
        self.a = Host("a", "127.0.0.1")
        self.b = Host("b", "127.0.0.1")

    def describe(self):
        if self.isolated:
            return "two hosts: network namespaces joined by a veth pair, each with a private /dev/shm"
        return f"loopback fallback, one /dev/shm, two slate names (no namespaces: {self.reason})"

    def _make_namespaces(self):
        if os.geteuid() != 0:
            raise RuntimeError("not root")
        for tool in ("ip", "unshare", "nsenter"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} not found")
        tag = uuid.uuid4().hex[:8]
        self.veth = f"qv{tag}"
        hosts = []
        for index, label in enumerate("ab", start=1):
            namespace = f"qel-{tag}-{label}"
            _run("ip", "netns", "add", namespace)
            self.namespaces.append(namespace)
            hosts.append((label, namespace, f"{SUBNET}.{index}"))
        (label_a, ns_a, _), (label_b, ns_b, _) = hosts
        _run("ip", "link", "add", f"{self.veth}a", "netns", ns_a, "type", "veth", "peer", "name", f"{self.veth}b",
             "netns", ns_b)
        made = []
        for label, namespace, address in hosts:
            _run("ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", f"{self.veth}{label}")
            _run("ip", "-n", namespace, "link", "set", f"{self.veth}{label}", "up")
            _run("ip", "-n", namespace, "link", "set", "lo", "up")
            keeper = subprocess.Popen(
                ["ip", "netns", "exec", namespace, "unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && exec sleep 100000"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.processes.append(keeper)
            made.append(Host(label, address, keeper))
        self.a, self.b = made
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
        """Takes the link between the hosts down (namespaces only)."""
        _run("ip", "-n", self.namespaces[0], "link", "set", f"{self.veth}a", "down")

    def restore(self):
        _run("ip", "-n", self.namespaces[0], "link", "set", f"{self.veth}a", "up")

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
