"""Helpers for the slate tests: where a slate lives on Linux, its raw bytes,
self-checking records and bounded child processes.

Kept free of pytest and numpy so that child processes can import it cheaply.
"""

import hashlib
import mmap
import os
import queue
import random
import struct
import subprocess
import sys
import threading
import uuid

import qel

SLATE_SIZE = 6848
SLOT_COUNT = 100
VERSIONS_OFFSET = 4
PADDING_OFFSET = 404
SLOTS_OFFSET = 448
RECORD_SIZE = 64
INITIALISED = 100
EVENT_PREFIX = "qel_event_slot_"

NAMESPACE_DIR = f"/dev/shm/qel-{os.geteuid()}"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# --- names -------------------------------------------------------------------------

_ESCAPED_NAME_LIMIT = 200
_HASH_HEX_DIGITS = 32
_FNV128_OFFSET = 0x6C62272E07BB014262B821756295C58D
_FNV128_PRIME = (1 << 88) | 0x13B
_KEPT = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


def _fnv1a_128(raw):
    h = _FNV128_OFFSET
    for b in raw:
        h = ((h ^ b) * _FNV128_PRIME) & ((1 << 128) - 1)
    return h


def escape_name(name):
    """File name of a slate or event name inside the namespace directory:
    [A-Za-z0-9._-] kept (a leading '.' escaped), every other byte %XX, the
    empty name "%", and a name whose escape exceeds 200 bytes cut between
    escapes and ended by "~" and the 128-bit FNV-1a hash of the raw bytes."""
    raw = name.encode("utf-8") if isinstance(name, str) else bytes(name)
    if not raw:
        return "%"
    prefix_limit = _ESCAPED_NAME_LIMIT - 1 - _HASH_HEX_DIGITS
    out = ""
    prefix_end = 0
    for i, b in enumerate(raw):
        out += chr(b) if b in _KEPT or (b == ord(".") and i > 0) else f"%{b:02X}"
        if len(out) <= prefix_limit:
            prefix_end = len(out)
    if len(out) <= _ESCAPED_NAME_LIMIT:
        return out
    return out[:prefix_end] + "~" + f"{_fnv1a_128(raw):032X}"


def slate_path(name):
    return os.path.join(NAMESPACE_DIR, escape_name(name))


def event_path(slot_id):
    return os.path.join(NAMESPACE_DIR, EVENT_PREFIX + str(slot_id))


def unique_name(tag="slate"):
    return f"qel-test-{tag}-{os.getpid()}-{uuid.uuid4().hex}"


class NameRegistry:
    """Names a test used; their files are removed afterwards unless another
    live process still holds them."""

    def __init__(self):
        self.names = []

    def new(self, tag="slate"):
        return self.add(unique_name(tag))

    def add(self, name):
        self.names.append(name)
        return name

    def cleanup(self):
        paths = [slate_path(n) for n in self.names]
        if not any(os.path.exists(p) for p in paths):
            return
        held = files_held_by_other_processes()
        for path in paths:
            try:
                st = os.stat(path)
                if (st.st_dev, st.st_ino) not in held:
                    os.unlink(path)
            except OSError:
                pass


def files_held_by_other_processes():
    """(device, inode) of every file that another live process has open."""
    held = set()
    me = str(os.getpid())
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == me:
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            held.add((st.st_dev, st.st_ino))
    return held


# --- raw region bytes -----------------------------------------------------------

def version_offset(slot_id):
    return VERSIONS_OFFSET + 4 * slot_id


def slot_offset(slot_id):
    return SLOTS_OFFSET + RECORD_SIZE * slot_id


class RegionView:
    """The bytes of a slate through its file. Only for regions that this
    process holds (a slate object on the name was made), so that nobody can
    reset the file while it is mapped here."""

    def __init__(self, name):
        fd = os.open(slate_path(name), os.O_RDWR)
        try:
            self._map = mmap.mmap(fd, SLATE_SIZE)
        finally:
            os.close(fd)

    def close(self):
        self._map.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def bytes(self):
        return bytes(self._map[:SLATE_SIZE])

    def _u32(self, offset):
        return struct.unpack_from("<I", self._map, offset)[0]

    def _set_u32(self, offset, value):
        struct.pack_into("<I", self._map, offset, value)

    @property
    def header(self):
        return self._u32(0)

    @header.setter
    def header(self, value):
        self._set_u32(0, value)

    def counter(self, slot_id):
        return self._u32(version_offset(slot_id))

    def counters(self):
        return list(struct.unpack_from(f"<{SLOT_COUNT}I", self._map, VERSIONS_OFFSET))

    def set_counter(self, slot_id, value):
        self._set_u32(version_offset(slot_id), value)

    def slot(self, slot_id):
        off = slot_offset(slot_id)
        return bytes(self._map[off:off + RECORD_SIZE])

    def set_slot(self, slot_id, record):
        assert len(record) == RECORD_SIZE
        off = slot_offset(slot_id)
        self._map[off:off + RECORD_SIZE] = record


def fresh_region_bytes():
    return struct.pack("<I", INITIALISED) + bytes(SLATE_SIZE - 4)


# --- records ----------------------------------------------------------------------

def _f32_bytes(x):
    return struct.pack("<f", x)


def _f64_bits(x):
    return struct.pack("<d", x)


def observe(packet):
    """Everything Python can see of a packet, as exact bit patterns."""
    return (
        _f64_bits(packet.scale),
        packet.anchor_id,
        packet.signature,
        tuple(_f64_bits(v) for v in packet.decompress_to_npu()),
    )


def record_bytes(packet):
    """The 64 bytes of a packet's record, rebuilt from what Python sees. Valid
    for packets whose selected positions (at most nine) all hold non-zero values."""
    dense = packet.decompress_to_npu()
    positions = [j for j, v in enumerate(dense) if v != 0.0]
    assert len(positions) <= 9
    bitmap = bytearray(16)
    for j in positions:
        bitmap[j // 8] |= 1 << (j % 8)
    values = [dense[j] for j in positions] + [0.0] * (9 - len(positions))
    return (bytes(bitmap) + _f32_bytes(packet.scale) + struct.pack("<II", packet.anchor_id, packet.signature)
            + b"".join(_f32_bytes(v) for v in values))


def observation_of_record(record):
    """What a packet holding these raw 64 bytes must show."""
    bitmap = record[:16]
    scale, = struct.unpack_from("<f", record, 16)
    anchor_id, signature = struct.unpack_from("<II", record, 20)
    values = struct.unpack_from("<9f", record, 28)
    dense = [0.0] * 128
    set_bits = [j for j in range(128) if bitmap[j // 8] >> (j % 8) & 1]
    for j, v in zip(set_bits, values):
        dense[j] = v
    return (_f64_bits(scale), anchor_id, signature, tuple(_f64_bits(v) for v in dense))


def nonce_floats(nonce):
    rng = random.Random(nonce)
    floats = [0.0] * 128
    for j in rng.sample(range(128), 9):
        floats[j] = rng.choice((-1.0, 1.0)) * rng.uniform(1.0, 100.0)
    return floats


def nonce_packet(nonce):
    """A packet whose every byte follows from one number: positions, values,
    scale and signature from the nonce, and anchor_id the nonce itself."""
    return qel.compress_sparse(nonce_floats(nonce), 0.5, nonce)


HAMMER_PERIOD = 997


def hammer_nonce(version):
    """Nonce of the record written with the version-th write of a hammer."""
    return (version - 1) % HAMMER_PERIOD + 1


def digest(packet):
    return hashlib.sha256(repr(observe(packet)).encode()).hexdigest()[:16]


def sample_packet(anchor_id=7):
    return qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, anchor_id)


# --- bounded calls ---------------------------------------------------------------

JOIN_TIMEOUT = 10.0
# How long a waiter must stay blocked to count as "keeps waiting".
OBSERVE = 0.3


class Call:
    """One call run in a daemon thread; never joined without a time-out."""

    def __init__(self, fn, *args):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        self.thread.start()

    def _run(self, fn, args):
        try:
            self.result = fn(*args)
        except BaseException as exc:  # noqa: BLE001
            self.error = exc

    def alive(self):
        return self.thread.is_alive()

    def join(self, timeout=JOIN_TIMEOUT):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"call did not return within {timeout} s"
        if self.error is not None:
            raise self.error
        return self.result

    def still_waiting(self, seconds=OBSERVE):
        self.thread.join(seconds)
        return self.thread.is_alive()


def returns_at_once(fn, *args):
    return Call(fn, *args).join(5.0)


# --- child processes ------------------------------------------------------------

CHILD_TIMEOUT = 20.0


class Child:
    """A Python child that talks in lines over its stdin and stdout."""

    def __init__(self, code, *args):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=env,
        )
        self._lines = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self._stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        sink(None)

    @property
    def stderr(self):
        return "\n".join(s for s in self._stderr if s is not None)

    def line(self, timeout=CHILD_TIMEOUT):
        try:
            got = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"child {self.proc.pid} said nothing within {timeout} s\n{self.stderr}") from None
        if got is None:
            self._lines.put(None)
            self.proc.wait(timeout)
            raise AssertionError(f"child {self.proc.pid} ended (rc {self.proc.returncode})\n{self.stderr}")
        return got

    def expect(self, text, timeout=CHILD_TIMEOUT):
        got = self.line(timeout)
        assert got == text, f"child said {got!r}, expected {text!r}\n{self.stderr}"

    def silent_for(self, seconds):
        """True when the child prints nothing for that long."""
        try:
            got = self._lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self._lines.put(got)
        return False

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=CHILD_TIMEOUT):
        """Close stdin, wait for the exit and require success."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"child {self.proc.pid} did not exit within {timeout} s") from None
        assert rc == 0, f"child {self.proc.pid} exited with {rc}\n{self.stderr}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class ChildPool:
    def __init__(self):
        self.children = []

    def spawn(self, code, *args):
        child = Child(code, *args)
        self.children.append(child)
        return child

    def reap(self):
        for child in self.children:
            child.kill()
