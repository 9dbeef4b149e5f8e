"""The module and another Windows program on the same slates: raw_peer.exe
(tests/windows/raw_peer.cpp) knows only the byte layout and the object names and
uses only the six kernel32 calls, with infinite waits. Records cross in both
directions, and the peer's single SetEvent per write releases every waiter of
the module on that slot number.

The peer is built and named by scripts/suites/windows-python.sh (QEL_RAW_PEER).
Every peer process is bounded by a time-out and reaped."""

import os
import subprocess

import pytest

import qel
from qeltest import (
    OBSERVE,
    ON_WINDOWS,
    PROMPT,
    SETTLE,
    Call,
    agent,
    digest_of,
    nonce_packet,
    observation_of_record,
    observe,
    record_bytes,
    start_wait,
    wait_result,
)

RAW_PEER = os.environ.get("QEL_RAW_PEER")

pytestmark = [
    pytest.mark.skipif(not ON_WINDOWS, reason="raw_peer.exe is a Windows program"),
    pytest.mark.skipif(ON_WINDOWS and not RAW_PEER,
                       reason="QEL_RAW_PEER names no raw_peer.exe (scripts/suites/windows-python.sh builds one)"),
]


class Peer:
    """One run of raw_peer.exe; killed and reaped if it outlives its test."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([RAW_PEER, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)

    def running_after(self, seconds):
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return True
        return False

    def finish(self, timeout=PROMPT):
        """The peer's standard output, once it has exited with success."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"raw_peer {self.proc.args[1:]} did not end within {timeout} s") from None
        assert self.proc.returncode == 0, f"raw_peer {self.proc.args[1:]} exited {self.proc.returncode}: {err}"
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def peers():
    started = []

    def start(*args):
        started.append(Peer(*args))
        return started[-1]

    yield start
    for peer in started:
        peer.kill()


def read_line(out):
    version, record = out.split()
    return int(version), bytes.fromhex(record)


def test_python_writes_are_read_by_the_raw_peer(names, peers):
    name = names.new()
    slate = qel.PySharedSlate(name)
    first, second = nonce_packet(1), nonce_packet(2)
    slate.write_slot(5, first)
    # The counter is past last_seen: the peer reads at once.
    assert read_line(peers("read", name, 5, 0).finish()) == (1, record_bytes(first))
    # It is not: the peer sleeps in WaitForSingleObject until the next write.
    waiting = peers("read", name, 5, 1)
    assert waiting.running_after(OBSERVE), "the raw peer returned without a new write"
    slate.write_slot(5, second)
    assert read_line(waiting.finish()) == (2, record_bytes(second))


def test_raw_peer_writes_wake_a_python_waiter(names, peers):
    name = names.new()
    slate = qel.PySharedSlate(name)
    waiting = Call(slate.wait_for_slot, 6, 0)
    assert waiting.still_waiting()
    peers("write", name, 6, 0x5A).finish()
    got, version = waiting.join(PROMPT)
    assert (version, observe(got)) == (1, observation_of_record(bytes([0x5A]) * 64))
    # The peer opened the existing region and reset nothing: a second write
    # counts on from there, and the module's own writes after it as well.
    peers("write", name, 6, 0x11).finish()
    got, version = slate.wait_for_slot(6, 1)
    assert (version, observe(got)) == (2, observation_of_record(bytes([0x11]) * 64))
    slate.write_slot(6, nonce_packet(3))
    assert read_line(peers("read", name, 6, 2).finish()) == (3, record_bytes(nonce_packet(3)))


def test_one_raw_signal_releases_every_python_waiter(names, peers, children):
    slot = 7
    a, b = names.new("a"), names.new("b")
    a1, a2, b1 = qel.PySharedSlate(a), qel.PySharedSlate(a), qel.PySharedSlate(b)
    # Waiters the peer's one write to a must release: two threads sharing one
    # object, one on a second object, two processes.
    passing_threads = [Call(a1.wait_for_slot, slot, 0), Call(a1.wait_for_slot, slot, 0),
                       Call(a2.wait_for_slot, slot, 0)]
    passing_children = [agent(children, a) for _ in range(2)]
    for child in passing_children:
        start_wait(child, a, slot, 0)
    # Waiters it must not release: the same slot number of another slate, and
    # a's slot awaited beyond version 1.
    other_slate = Call(b1.wait_for_slot, slot, 0)
    second_write = Call(a2.wait_for_slot, slot, 1)
    peer_waiter = peers("read", a, slot, 1)
    # Let them all fall asleep, so that the release comes from the signal.
    assert other_slate.still_waiting(SETTLE) and all(c.alive() for c in passing_threads)

    peers("write", a, slot, 0x33).finish()  # one record, one increment, one SetEvent
    expected = observation_of_record(bytes([0x33]) * 64)
    for call in passing_threads:
        got, version = call.join(PROMPT)
        assert (version, observe(got)) == (1, expected)
    for child in passing_children:
        version, got = wait_result(child)
        assert version == 1 and got == digest_of(expected)
    assert other_slate.still_waiting(OBSERVE), "a waiter of another slate returned"
    assert second_write.alive() and peer_waiter.running_after(0), "a waiter whose counter has not passed returned"

    # A write of the module releases the module's waiter and the peer's alike.
    p = nonce_packet(4)
    a1.write_slot(slot, p)
    got, version = second_write.join(PROMPT)
    assert (version, observe(got)) == (2, observe(p))
    assert read_line(peer_waiter.finish()) == (2, record_bytes(p))
    qel.PySharedSlate(b).write_slot(slot, nonce_packet(5))
    assert other_slate.join(PROMPT)[1] == 1
    for child in passing_children:
        child.finish()

