"""What a slate costs the process on Linux: one descriptor and one mapping per
name however often it is constructed, nothing left behind by a failed
construction, and waits and writes that still work in a child forked while
other threads wait and write.

Each case runs in a child interpreter of its own, so that its resource limits
and forks touch nothing of the test run.
"""

import sys

import pytest

from qeltest import run_python

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="descriptors, /proc and fork are Linux facts")

CHILD_TIMEOUT = 120

COUNTS = r"""
import os, resource

def descriptors():
    # Counted without opening anything: it must work with none to spare.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    count = 0
    for fd in range(min(limit, 65536)):
        try:
            os.fstat(fd)
            count += 1
        except OSError:
            pass
    return count

def mappings():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)
"""


def run_child(code, *args):
    proc = run_python(COUNTS + code, *args, timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


ONE_NAME = r"""
import resource, sys
import qel
name, *others = sys.argv[1:]
# Far below the number of constructions: one descriptor each would fail soon.
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
qel.PySharedSlate(name)
before = descriptors(), mappings()
for _ in range(100_000):
    qel.PySharedSlate(name)
assert (descriptors(), mappings()) == before, ((descriptors(), mappings()), before)
for other in others:
    qel.PySharedSlate(other)
    qel.PySharedSlate(other)
# Each name: the slate and its writer registry.
grown = descriptors() - before[0], mappings() - before[1]
assert grown == (2 * len(others), 2 * len(others)), grown
"""


def test_constructions_cost_two_descriptors_and_two_mappings_per_name(names):
    run_child(ONE_NAME, names.new("flat"), *(names.new("flat-other") for _ in range(5)))


OUT_OF_DESCRIPTORS = r"""
import errno, os, resource, sys
import qel
name = sys.argv[1]
qel.PySharedSlate(name + "-warm")  # the namespace directory is open
maps_before = mappings()
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as exc:
        assert exc.errno == errno.EMFILE
        break
descriptors_before = descriptors()
try:
    qel.PySharedSlate(name)
except RuntimeError as exc:
    error = exc
else:
    raise AssertionError("constructed without a descriptor to spare")
descriptors_after = descriptors()
for fd in fillers:
    os.close(fd)
assert type(error) is RuntimeError and error.args == ("Failed to initialize Shared Memory Slate.",), error.args
cause = error.__cause__
assert type(cause) is OSError and cause.errno == errno.EMFILE, repr(cause)
assert os.strerror(errno.EMFILE) in cause.strerror, cause.strerror
assert descriptors_after == descriptors_before, (descriptors_after, descriptors_before)
assert mappings() == maps_before
qel.PySharedSlate(name)  # with descriptors again, the name opens
"""


def test_construction_without_descriptors_chains_the_errno_and_leaves_nothing(names):
    name = names.new("starved")
    names.add(name + "-warm")
    run_child(OUT_OF_DESCRIPTORS, name)


FORK_WHILE_WAITING = r"""
import os, sys, threading, time, warnings
import qel
from qelkit.names import slate_path
name, child_prefix = sys.argv[1:]
SLOT, FORKS, CHILD_SECONDS = 61, 100, 10
packet = qel.compress_sparse([1.0] * 8, 0.5, 1)
stop = threading.Event()

def waiter():
    slate, seen = qel.PySharedSlate(name), 0
    while not stop.is_set():
        seen = slate.wait_for_slot(SLOT, seen)[1]

def writer():
    slate = qel.PySharedSlate(name)
    while not stop.is_set():
        slate.write_slot(SLOT, packet)
        time.sleep(0.0001)
    for _ in range(4):
        slate.write_slot(SLOT, packet)  # releases the waiters for good

threads = [threading.Thread(target=waiter) for _ in range(3)] + [threading.Thread(target=writer)]
for t in threads:
    t.start()

def child():
    # A slate of the child's own: only its own write can release its waiter.
    own = qel.PySharedSlate(f"{child_prefix}-{os.getpid()}")
    qel.PySharedSlate(name).write_slot(SLOT, packet)
    got = []
    t = threading.Thread(target=lambda: got.append(own.wait_for_slot(SLOT, 0)[1]), daemon=True)
    t.start()
    time.sleep(0.002)
    qel.PySharedSlate(f"{child_prefix}-{os.getpid()}").write_slot(SLOT, packet)
    t.join(CHILD_SECONDS)
    os.unlink(slate_path(f"{child_prefix}-{os.getpid()}"))
    return 0 if got == [1] else 1

failures = 0
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on purpose
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            os._exit(child())
        deadline = time.monotonic() + CHILD_SECONDS + 5
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failures += os.waitstatus_to_exitcode(status) != 0
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                failures += 1
                break
            time.sleep(0.001)
stop.set()
for t in threads:
    t.join(10)
    assert not t.is_alive()
assert failures == 0, f"{failures} of {FORKS} forked children did not finish their wait and write"
"""


def test_fork_while_threads_wait_and_write(names):
    run_child(FORK_WHILE_WAITING, names.new("fork"), names.new("fork-child"))


FORK_WHILE_HELD = r"""
import os, sys, warnings
import qel, qelkit
from qeltest import Call, sample_packet, wait_until_held
slate = qel.PySharedSlate(sys.argv[1])
# The method's wait, or qelkit's: each module gives back its own calls' holds.
waiter = Call(slate.wait_for_slot, 5, 0) if sys.argv[2] == "method" else Call(qelkit.wait_for_slot, slate, 5, 0)
wait_until_held(slate)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on purpose
    pid = os.fork()
if pid == 0:
    # The waiting thread does not exist here, and neither does its hold.
    try:
        slate.write_slot(6, sample_packet(3))
        packet, version = slate.wait_for_slot(6, 0)
        os._exit(0 if (packet.anchor_id, version) == (3, 1) else 2)
    except BaseException as exc:
        print(f"child: {type(exc).__name__}: {exc}", flush=True)
        os._exit(1)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
try:
    slate.write_slot(5, sample_packet(4))
except RuntimeError as exc:
    held = str(exc)
qel.PySharedSlate(sys.argv[1]).write_slot(5, sample_packet(4))
print(status, held, waiter.join()[1])
"""


@pytest.mark.parametrize("wait", ["method", "qelkit"])
def test_a_child_forked_while_another_thread_waits_can_use_the_slate(names, wait):
    # In the parent the waiting thread keeps its hold until its wait ends.
    assert run_child(FORK_WHILE_HELD, names.new("held"), wait).splitlines()[-1] == "0 Already borrowed 1"
