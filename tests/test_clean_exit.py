"""A program may end while daemon threads are inside the module.

During finalisation the interpreter ends a daemon thread that takes the
interpreter lock back by unwinding its stack. That unwind must pass through the
module's frames: one that stops it makes the C++ runtime abort the process
("terminate called without an active exception", status 134). Each program
below runs many times on the interpreter running the tests; every run must end
with status 0 and print nothing on standard error.
"""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from qeltest import usable_cpus

RUNS = 20
RUN_TIMEOUT = 60  # seconds, per run
SIDE_BY_SIDE = max(1, min(8, usable_cpus() // 2))  # runs at a time, each of several busy threads

# Consumers sleep in wait_for_slot and a writer writes every 0.5 ms: threads
# take the lock back after waits and writes at any moment.
WAITERS = """
import sys, threading, time
import qel

name = sys.argv[1]

def waiter():
    slate = qel.PySharedSlate(name)
    last = 0
    while True:
        _, last = slate.wait_for_slot(3, last)

def writer():
    slate = qel.PySharedSlate(name)
    packet = qel.compress_sparse([1.0] * 128, 0.5, 1)
    while True:
        slate.write_slot(3, packet)
        time.sleep(0.0005)

for _ in range(4):
    threading.Thread(target=waiter, daemon=True).start()
threading.Thread(target=writer, daemon=True).start()
time.sleep(0.2)
"""

# Threads that only compress and decompress take the lock back thousands of
# times a second each.
CODEC = """
import threading, time
import qel

def work():
    floats = [float(i % 5) for i in range(128)]
    while True:
        qel.compress_sparse(floats, 1.0, 7).decompress_to_npu()

for _ in range(6):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""

# Every operation, with Python code run from inside conversions (__float__,
# __index__, a sequence's iterator) and failing calls: the interpreter may end
# a thread inside any of them, not only where the module releases the lock.
EVERY_OPERATION = """
import sys, threading, time
import qel

name = sys.argv[1]

class Number:
    def __init__(self, value):
        self.value = value
    def __float__(self):
        return float(self.value)
    def __index__(self):
        return int(self.value)

class Floats:
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        return self.items[i]
    def __iter__(self):
        return iter(self.items)

def work(k):
    slate = qel.PySharedSlate(name)
    numbers = [Number(i % 4) for i in range(128)]
    sequence = Floats([float(i % 3) for i in range(128)])
    for i in range(10 ** 9):
        if i % 500 == 0:
            slate = qel.PySharedSlate(name)
        packet = qel.compress_sparse(numbers, Number(2), Number(k))
        packet = qel.compress_sparse(sequence, 1.0, 7)
        slate.write_slot(k, packet)
        slate.wait_for_slot(k, 0)[0].decompress_to_npu()
        for bad in ((100, packet), (k, 5)):
            try:
                slate.write_slot(*bad)
            except (ValueError, TypeError):
                pass
        try:
            qel.PySharedSlate("a\\0b")
        except ValueError:
            pass

for k in range(6):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(0.2)
"""

PROGRAMS = {"waiters": WAITERS, "codec": CODEC, "every operation": EVERY_OPERATION}


def run_once(code, name):
    try:
        done = subprocess.run([sys.executable, "-c", code, name], capture_output=True, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"did not end within {RUN_TIMEOUT} s"
    return done.returncode, done.stderr.decode(errors="replace")


@pytest.mark.parametrize("program", PROGRAMS, ids=list(PROGRAMS))
def test_program_ends_cleanly_while_daemon_threads_use_the_module(program, names):
    name = names.new("clean-exit")
    with ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        outcomes = list(pool.map(lambda _: run_once(PROGRAMS[program], name), range(RUNS)))
    failed = [(status, err) for status, err in outcomes if status != 0 or err]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: status {failed[0][0]}, stderr {failed[0][1]!r}"
