"""Whole records while a writer is paused or dies inside its stores.

One writer process alternates two records A and B on one slot; reader
processes classify every packet they get as A, B or mixed. The writer is
paused in the middle of its stores (stopped again and again until the slot's
bytes in memory are half A and half B, then held there), throttled by a CPU
quota, or killed there: no reader ever gets a mixed packet, and the slot
recovers whole. Pausing is SIGSTOP on Linux and SuspendThread of every thread
on Windows; a killed writer is SIGKILL / TerminateProcess.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

import qel
from qelkit.layout import PROTOCOL_MARKER
from qeltest import (
    BUSY_OFFSET,
    ON_WINDOWS,
    PROTOCOL_OFFSET,
    SLATE_REFUSED,
    Child,
    linux_only,
    nonce_packet,
    record_bytes,
    region_view,
    run_python,
)

SLOT = 33
A, B = 1, 2
# How long to keep stopping the writer for the landings wanted. A stop lands
# between the stores of a write a few times a second on a quiet machine (the
# stores are nanoseconds of each microsecond of a write_slot call).
LANDING_TIME = 40

WRITER = r"""
import sys
import qel
from qeltest import nonce_packet
slate = qel.PySharedSlate(sys.argv[1])
slot = int(sys.argv[2])
a, b = nonce_packet(1), nonce_packet(2)
print("ready", flush=True)
while True:
    slate.write_slot(slot, a)
    slate.write_slot(slot, b)
"""

READER = r"""
import sys, threading
import qel
from qeltest import nonce_packet, record_bytes
slate = qel.PySharedSlate(sys.argv[1])
slot = int(sys.argv[2])
known = {record_bytes(nonce_packet(1)): "a", record_bytes(nonce_packet(2)): "b"}
counts = {"a": 0, "b": 0, "mixed": 0}
stop = threading.Event()
print("ready", flush=True)
sys.stdin.readline()  # go
threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
seen = 0
while not stop.is_set():
    packet, seen = slate.wait_for_slot(slot, seen)
    counts[known.get(record_bytes(packet), "mixed")] += 1
print(counts["a"], counts["b"], counts["mixed"], flush=True)
"""


class Pauser:
    """Pauses and resumes a child process as a whole."""

    def __init__(self, proc):
        self.proc = proc
        if ON_WINDOWS:
            self._threads = _windows_threads(proc.pid)

    def pause(self):
        if ON_WINDOWS:
            for handle in self._threads:
                ctypes.windll.kernel32.SuspendThread(handle)
        else:
            os.kill(self.proc.pid, signal.SIGSTOP)
            os.waitpid(self.proc.pid, os.WUNTRACED)  # stopped for sure, not yet reaped

    def resume(self):
        if ON_WINDOWS:
            for handle in self._threads:
                ctypes.windll.kernel32.ResumeThread(handle)
        else:
            os.kill(self.proc.pid, signal.SIGCONT)


def _windows_threads(pid):
    """Handles of every thread of the process (a Toolhelp snapshot)."""
    from ctypes import wintypes

    class THREADENTRY32(ctypes.Structure):
        _fields_ = [("dwSize", wintypes.DWORD), ("cntUsage", wintypes.DWORD), ("th32ThreadID", wintypes.DWORD),
                    ("th32OwnerProcessID", wintypes.DWORD), ("tpBasePri", wintypes.LONG),
                    ("tpDeltaPri", wintypes.LONG), ("dwFlags", wintypes.DWORD)]

    kernel32 = ctypes.windll.kernel32
    kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
    kernel32.OpenThread.restype = wintypes.HANDLE
    snapshot = kernel32.CreateToolhelp32Snapshot(0x4, 0)  # TH32CS_SNAPTHREAD
    entry = THREADENTRY32()
    entry.dwSize = ctypes.sizeof(entry)
    handles = []
    more = kernel32.Thread32First(snapshot, ctypes.byref(entry))
    while more:
        if entry.th32OwnerProcessID == pid:
            handle = kernel32.OpenThread(0x0002, False, entry.th32ThreadID)  # THREAD_SUSPEND_RESUME
            if handle:
                handles.append(handle)
        more = kernel32.Thread32Next(snapshot, ctypes.byref(entry))
    kernel32.CloseHandle(snapshot)
    return handles


@pytest.fixture
def slate_name(names):
    return names.new("whole")


def start_writer(name):
    writer = Child(WRITER, name, SLOT)
    writer.expect("ready")
    return writer


def skip_too_busy(inside):
    pytest.skip(f"no stop landed between the writer's stores in {LANDING_TIME} s ({inside} inside its write): "
                "the machine is too busy")


@pytest.fixture
def stopped_writer(slate_name):
    """The slate with A in SLOT, a writer of it stopped between its stores
    there, and a view of its region; skips when no stop lands in time."""
    slate = qel.PySharedSlate(slate_name)
    slate.write_slot(SLOT, nonce_packet(A))
    writer = start_writer(slate_name)
    view = region_view(slate_name)
    try:
        torn, inside = stop_inside_store(Pauser(writer.proc), view, time.monotonic() + LANDING_TIME)
        if not torn:
            skip_too_busy(inside)
        yield slate, writer, view
    finally:
        writer.kill()
        view.close()


def stop_inside_store(pauser, view, deadline):
    """Pauses the writer again and again until its slot's bytes are torn in
    memory (half A, half B); True with the writer paused there, False (the
    writer running) if that did not happen before the deadline. Returns also
    how many pauses found it inside a write (its busy bit up)."""
    whole = {record_bytes(nonce_packet(A)), record_bytes(nonce_packet(B))}
    inside = 0
    while time.monotonic() < deadline:
        pauser.pause()
        if view.busy(SLOT):
            inside += 1
            if view.slot(SLOT) not in whole:
                return True, inside
        pauser.resume()
    return False, inside


def run_readers(name, count=2):
    readers = [Child(READER, name, SLOT) for _ in range(count)]
    for reader in readers:
        reader.expect("ready")
    for reader in readers:
        reader.send("go")
    return readers


def finish_readers(readers):
    totals = [0, 0, 0]
    for reader in readers:
        reader.send("stop")
        counts = [int(x) for x in reader.line().split()]
        reader.finish()
        totals = [t + c for t, c in zip(totals, counts)]
    return totals


@pytest.mark.parametrize("hold, stops", [(0.2, 5), (2.5, 1)], ids=["held 200 ms", "held 2.5 s"])
def test_writer_stopped_inside_its_stores(slate_name, hold, stops):
    slate = qel.PySharedSlate(slate_name)
    slate.write_slot(SLOT, nonce_packet(A))
    writer = start_writer(slate_name)
    readers = run_readers(slate_name)
    view = region_view(slate_name)
    pauser = Pauser(writer.proc)
    landed = inside = 0
    try:
        deadline = time.monotonic() + LANDING_TIME
        while landed < stops and time.monotonic() < deadline:
            torn, pauses_inside = stop_inside_store(pauser, view, deadline)
            inside += pauses_inside
            if torn:
                landed += 1
                time.sleep(hold)  # the readers keep asking meanwhile
                pauser.resume()
                time.sleep(0.05)
        a, b, mixed = finish_readers(readers)
    finally:
        writer.kill()
        view.close()
    print(f"stops inside a write {inside}, with the slot torn in memory {landed}; "
          f"packets read: A {a}, B {b}, mixed {mixed}")
    assert mixed == 0
    if landed == 0:
        skip_too_busy(inside)
    assert a > 0 and b > 0


def test_writer_killed_inside_its_stores(stopped_writer):
    slate, writer, view = stopped_writer
    version = view.counter(SLOT)
    writer.kill()  # SIGKILL while stopped inside its stores
    started = time.monotonic()
    packet, seen = slate.wait_for_slot(SLOT, version - 1)
    recovered = time.monotonic() - started
    assert seen == version and record_bytes(packet) in {record_bytes(nonce_packet(A)),
                                                        record_bytes(nonce_packet(B))}
    assert not view.busy(SLOT) and view.slot(SLOT) == record_bytes(packet), "the slot is set back, whole"
    assert recovered < 5
    slate.write_slot(SLOT, nonce_packet(3))
    assert record_bytes(slate.wait_for_slot(SLOT, version)[0]) == record_bytes(nonce_packet(3))


def _cpu_quota_group():
    """A fresh cgroup with a CPU quota of 0.1 CPU (10 ms per 100 ms), as a
    function that moves a process into it, and the cleanup; or the reason none
    can be made here."""
    name = f"qel-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    v2, v1 = "/sys/fs/cgroup", "/sys/fs/cgroup/cpu"
    candidates = []
    if os.path.exists(os.path.join(v2, "cgroup.controllers")):
        candidates.append(("v2", v2))
    if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
        candidates.append(("v1", v1))
    if os.path.exists("/sys/fs/cgroup/unified/cgroup.controllers"):
        candidates.append(("v2", "/sys/fs/cgroup/unified"))
    reasons = []
    for version, root in candidates:
        path = os.path.join(root, name)
        try:
            os.mkdir(path)
        except OSError as error:
            reasons.append(f"{root}: {error.strerror}")
            continue
        try:
            if version == "v1":
                with open(os.path.join(path, "cpu.cfs_period_us"), "w") as f:
                    f.write("100000")
                with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as f:
                    f.write("10000")
            else:
                with open(os.path.join(path, "cpu.max"), "w") as f:
                    f.write("10000 100000")
        except OSError as error:
            os.rmdir(path)
            reasons.append(f"{path}: {error.strerror}")
            continue

        def join(pid, path=path):
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(pid))

        def remove(path=path, root=root):
            # Anything still inside goes back to the root first.
            try:
                with open(os.path.join(path, "cgroup.procs")) as f:
                    pids = f.read().split()
                for pid in pids:
                    try:
                        with open(os.path.join(root, "cgroup.procs"), "w") as f:
                            f.write(pid)
                    except OSError:
                        pass
            finally:
                for _ in range(50):
                    try:
                        os.rmdir(path)
                        return
                    except FileNotFoundError:
                        return
                    except OSError:
                        time.sleep(0.1)

        return join, remove, None
    return None, None, "; ".join(reasons) or "no cgroup with a CPU controller is mounted"


@linux_only
def test_writer_throttled_by_a_cpu_quota(slate_name):
    join, remove, reason = _cpu_quota_group()
    if join is None:
        pytest.skip(f"no CPU quota can be set here: {reason}")
    try:
        slate = qel.PySharedSlate(slate_name)
        slate.write_slot(SLOT, nonce_packet(A))
        writer = start_writer(slate_name)
        try:
            join(writer.proc.pid)
            readers = run_readers(slate_name, 2)
            time.sleep(8)  # the writer runs 10 ms of every 100 ms: throttled inside stores again and again
            a, b, mixed = finish_readers(readers)
        finally:
            writer.kill()
    finally:
        remove()
    print(f"packets read with the writer at 0.1 CPU: A {a}, B {b}, mixed {mixed}")
    assert mixed == 0
    assert a > 0 and b > 0


@linux_only
def test_show_names_a_writer_stopped_inside_its_stores(stopped_writer, slate_name):
    _, writer, _ = stopped_writer
    shown = subprocess.run([sys.executable, "-m", "qelkit", "show", "--json", slate_name], capture_output=True,
                           text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    state = next(s for s in map(json.loads, shown.stdout.splitlines()[1:]) if s["slot"] == SLOT)
    assert state["unsettled"] and "anchor_id" not in state, state
    writer_seen = state["writer"]
    assert writer_seen["process"] == writer.proc.pid and writer_seen["stopped"] is True, writer_seen
    assert writer_seen["ended"] is False and writer_seen["storing"] is True, writer_seen
    table = subprocess.run([sys.executable, "-m", "qelkit", "show", slate_name], capture_output=True,
                           text=True, timeout=60).stdout
    assert f"process {writer.proc.pid}" in table and "stopped" in table, table


OPEN_AGAIN = r"""
import sys
import qel
try:
    qel.PySharedSlate(sys.argv[1])
except RuntimeError as error:
    print(error.args[0], "|", error.__cause__)
else:
    print("opened")
"""


def test_slate_of_an_older_protocol_is_refused(slate_name):
    # The padding as writers of the earlier protocol left it: a write-mark
    # word with a generation, no marker. Held by this process meanwhile.
    slate = qel.PySharedSlate(slate_name)
    slate.write_slot(3, nonce_packet(A))
    view = region_view(slate_name)
    try:
        view.store.set_u32(PROTOCOL_OFFSET, 0)
        view.store.set_u32(BUSY_OFFSET + 12, 5 << 24)
        done = run_python(OPEN_AGAIN, slate_name)
        assert done.returncode == 0, done.stderr
        said = done.stdout.strip()
        assert said.startswith(SLATE_REFUSED) and "older version of qel" in said, said
        # A padding of zeros (a program that follows only the plain format) is taken and stamped.
        view.store.set_u32(BUSY_OFFSET + 12, 0)
        done = run_python(OPEN_AGAIN, slate_name)
        assert done.stdout.strip() == "opened" and view.protocol == PROTOCOL_MARKER, done.stdout + done.stderr
    finally:
        view.close()
