"""Paths that ordinary use seldom takes: the interpreter out of memory at the
allocation of a slate object or of a packet, a keyboard interrupt during a
wait, and a region whose header another process set back to 0.

Each case runs in a child interpreter of its own. Memory is made to run out
with CPython's _testcapi.set_nomemory, which the Windows test interpreter does
not have."""

import signal

import pytest

from qeltest import ON_WINDOWS, SLATE_SIZE, run_python

try:
    import _testcapi
except ImportError:
    _testcapi = None

needs_nomemory = pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"),
                                    reason="this interpreter has no _testcapi.set_nomemory")


def run_ok(code, *args):
    done = run_python(code, *args)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


# Makes the n-th allocation after set_nomemory fail, for n = 0, 1, ..., in a
# fresh name each time, until a construction succeeds. An attempt whose
# MemoryError comes after the region exists is the object's own allocation.
SLATE_WITHOUT_MEMORY = r"""
import sys, _testcapi
import qel
from qeltest import SLATE_SIZE, ON_LINUX, region_view, slate_exists, slate_path
prefix = sys.argv[1]
object_failures = 0
for n in range(100):
    name = f"{prefix}-{n}"
    _testcapi.set_nomemory(n, n + 1)
    try:
        slate = qel.PySharedSlate(name)
    except MemoryError:
        _testcapi.remove_mem_hooks()
        if slate_exists(name):
            object_failures += 1
            # The region stays open, with no object: a later construction
            # finds it initialised, the same bytes.
            if ON_LINUX:
                with open("/proc/self/maps") as maps:
                    assert sum(slate_path(name) in line for line in maps) == 1
            again = qel.PySharedSlate(name)
            with region_view(name) as region:
                assert region.header == 100, region.header
        continue
    finally:
        _testcapi.remove_mem_hooks()
    break
else:
    raise AssertionError("no construction succeeded")
print(object_failures, n)
"""


@needs_nomemory
def test_slate_object_allocation_failing_is_a_memory_error_and_the_mapping_stays(names):
    prefix = names.new("nomem")
    for n in range(100):
        names.add(f"{prefix}-{n}")
    object_failures, attempts = map(int, run_ok(SLATE_WITHOUT_MEMORY, prefix).split())
    assert object_failures == 1, (object_failures, attempts)


# Fails the n-th allocation after set_nomemory while compress_sparse runs.
PACKET_WITHOUT_MEMORY = r"""
import sys, _testcapi
import qel
floats = [0.5, -2.0, 0.1, 3.0]
n = int(sys.argv[1])
_testcapi.set_nomemory(n, n + 1)
try:
    qel.compress_sparse(floats, 1.0, 7)
except MemoryError:
    _testcapi.remove_mem_hooks()
    print("MemoryError")
else:
    _testcapi.remove_mem_hooks()
    print("made")
"""


@needs_nomemory
def test_packet_allocation_failing_ends_the_process_with_the_report():
    # The first allocations are the interpreter's, for the call itself: those
    # raise MemoryError. The packet's own ends the process, as no caller of
    # its creation can take a failure.
    for n in range(20):
        done = run_python(PACKET_WITHOUT_MEMORY, n)
        if done.returncode == 0:
            assert done.stdout.strip() == "MemoryError", (n, done.stdout)
            continue
        assert done.returncode == -signal.SIGABRT, (n, done.returncode, done.stderr)
        reports = [line for line in done.stderr.splitlines() if line.startswith("src/lib/packet_class.cpp:")]
        assert len(reports) == 1, done.stderr
        assert reports[0].endswith("unexpected error result while allocating PyQelPacket: MemoryError: "), reports
        assert "Fatal Python error: Aborted" in done.stderr and "Segmentation" not in done.stderr, done.stderr
        return
    raise AssertionError("no attempt reached the packet's allocation")


# The main thread waits; another thread interrupts it (SIGINT, as Ctrl-C
# does), then writes. The interrupt may surface only once the wait returned.
INTERRUPTED_WAIT = r"""
import signal, sys, threading, time
import qel
from qeltest import ON_WINDOWS, sample_packet
name = sys.argv[1]
slate = qel.PySharedSlate(name)
written = threading.Event()

def interrupt_then_write():
    time.sleep(0.3)
    if ON_WINDOWS:
        signal.raise_signal(signal.SIGINT)
    else:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    time.sleep(0.5)
    written.set()
    qel.PySharedSlate(name).write_slot(8, sample_packet(11))

threading.Thread(target=interrupt_then_write, daemon=True).start()
got = None
try:
    got = slate.wait_for_slot(8, 0)
    time.sleep(5)
    print("no interrupt")
except KeyboardInterrupt:
    print("interrupted", "after the write" if written.is_set() else "before the write")
print(slate.wait_for_slot(8, 0)[1] if got is None else got[1])
"""


def test_a_keyboard_interrupt_does_not_end_a_wait(names):
    assert run_ok(INTERRUPTED_WAIT, names.new("interrupted")).splitlines() == ["interrupted after the write", "1"]


# Writes slot 3, lets another process set the header back to 0, and opens the
# name again.
HEADER_SET_BACK = r"""
import subprocess, sys
import qel
from qeltest import region_view, sample_packet, record_bytes
name = sys.argv[1]
slate = qel.PySharedSlate(name)
for _ in range(3):
    slate.write_slot(3, sample_packet(12))
zero = "import sys\nfrom qeltest import region_view\nwith region_view(sys.argv[1]) as r:\n    r.header = 0"
subprocess.run([sys.executable, "-c", zero, name], check=True)
with region_view(name) as region:
    assert region.header == 0 and region.counter(3) == 3
qel.PySharedSlate(name)
with region_view(name) as region:
    assert region.header == 100 and region.counters() == [0] * 100, region.counters()
    assert region.slot(3) == record_bytes(sample_packet(12))
# The object opened before sees the same bytes: its next write is the first.
slate.write_slot(3, sample_packet(13))
print(slate.wait_for_slot(3, 0)[1])
"""


def test_a_header_set_back_to_0_is_initialised_by_the_next_open_and_records_stay(names):
    assert run_ok(HEADER_SET_BACK, names.new("set-back")).strip() == "1"
