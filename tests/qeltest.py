"""What the tests, fuzzers, stress harness and benchmarks of qel share.

Every test file takes from here what it needs and redefines none of it:

- the slate's layout and the names of its objects, from qelkit.layout,
  qelkit.names, qelkit.fnv and qelkit.record (the one description of them in
  Python; re-exported here);
- the platform seam: where the Linux and Windows tests differ (a region seen
  by name, whether an object exists, resident size, the module's file name),
  and the reason given to tests that only make sense on Linux;
- exact values: floats narrowed as the module narrows them, bit patterns,
  what a packet shows and what it must show for a given record;
- raises_exactly, bounded calls, line-talking child processes and the
  registry behind the `names` fixture.

Kept free of pytest and numpy at import: child processes and the tools outside
tests/ import this module too (the few helpers that need numpy import it
themselves).

Two oracles stay apart on purpose and must not import this module: the numpy
model of tests/test_differential.py and the conversion model of
fuzz/reference.py. They check the module against an independent reading of its
documentation, which a shared helper would quietly turn into the same reading.
"""

import contextlib
import hashlib
import mmap
import os
import queue
import random
import struct
import subprocess
import sys
import threading
import time
import uuid

try:
    import pytest
except ImportError:  # the tools outside tests/ run without it
    pytest = None

import qel
from qelkit.fnv import FNV32_OFFSET_BASIS, FNV32_PRIME, fnv1a32, signature_of  # noqa: F401 - re-exported
from qelkit.layout import (  # noqa: F401 - re-exported for the test files
    DENSE_WIDTH,
    EVENT_SIZE,
    INITIALISED,
    MASK32,
    MAX_VALUES,
    RECORD_SIZE,
    SLATE_SIZE,
    SLOT_COUNT,
    SLOTS_OFFSET,
    VERSIONS_OFFSET,
    BUSY_OFFSET,
    PROTOCOL_OFFSET,
    fresh_region_bytes,
    slot_offset,
    version_offset,
)
from qelkit.names import (  # noqa: F401 - re-exported for the test files
    EVENT_PREFIX,
    HASH_MARK,
    escape_name,
    event_name,
    event_path,
    namespace_dir,
    raw_name,
    slate_path,
)
from qelkit.record import Record  # noqa: F401 - re-exported for the test files
from qelkit.region import RegionView

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The construction error of a slate whose region cannot be had.
SLATE_REFUSED = "Failed to initialize Shared Memory Slate."

# --- the platform seam ---------------------------------------------------------------

ON_LINUX = sys.platform.startswith("linux")
ON_WINDOWS = sys.platform == "win32"

# Why a test runs on Linux only: it checks how the Linux platform layer keeps
# its objects (files of one private directory, open-file-description locks).
# On Windows the objects are the kernel's named objects, which have no path.
LINUX_ONLY = "Linux objects are files of the per-user namespace directory"
if pytest is not None:
    linux_only = pytest.mark.skipif(not ON_LINUX, reason=LINUX_ONLY)

# The file the stable-ABI build is imported from: the abi3 tag in the name on
# Linux; on Windows an abi3 module has no tag in its name.
MODULE_FILE_NAME = "qel.pyd" if ON_WINDOWS else "qel.abi3.so"

if ON_WINDOWS:
    import ctypes
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.OpenFileMappingA.argtypes = [wintypes.DWORD, wintypes.BOOL, ctypes.c_char_p]
    _kernel32.OpenFileMappingA.restype = wintypes.HANDLE
    _kernel32.MapViewOfFile.argtypes = [wintypes.HANDLE, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD,
                                        ctypes.c_size_t]
    _kernel32.MapViewOfFile.restype = ctypes.c_void_p
    _kernel32.UnmapViewOfFile.argtypes = [ctypes.c_void_p]
    _kernel32.UnmapViewOfFile.restype = wintypes.BOOL
    _kernel32.OpenEventA.argtypes = [wintypes.DWORD, wintypes.BOOL, ctypes.c_char_p]
    _kernel32.OpenEventA.restype = wintypes.HANDLE
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _kernel32.CloseHandle.restype = wintypes.BOOL
    _kernel32.GetCurrentProcess.restype = wintypes.HANDLE

    class _MemoryCounters(ctypes.Structure):
        _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
            (field, ctypes.c_size_t) for field in (
                "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]

    _kernel32.K32GetProcessMemoryInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(_MemoryCounters),
                                                  wintypes.DWORD]
    _kernel32.K32GetProcessMemoryInfo.restype = wintypes.BOOL

    _FILE_MAP_WRITE = 0x0002
    _FILE_MAP_READ = 0x0004
    _SYNCHRONIZE = 0x00100000

    def _open_named(opener, access, name):
        """A handle to the existing object of that name, or None. The module
        hands its names to the kernel32 A calls as UTF-8 bytes, so the same
        bytes through the same calls reach the same object."""
        handle = opener(access, False, raw_name(name))
        return handle or None

    def _kernel_object_exists(opener, access, name):
        handle = _open_named(opener, access, name)
        if handle is None:
            return False
        _kernel32.CloseHandle(handle)
        return True

    def _kernel_object_view(name, *, writable=False):
        """The region of a named mapping, opened (never created) by name."""
        access = _FILE_MAP_WRITE if writable else _FILE_MAP_READ
        handle = _open_named(_kernel32.OpenFileMappingA, access, name)
        if handle is None:
            raise ctypes.WinError(ctypes.get_last_error())
        address = _kernel32.MapViewOfFile(handle, access, 0, 0, SLATE_SIZE)
        if not address:
            error = ctypes.get_last_error()
            _kernel32.CloseHandle(handle)
            raise ctypes.WinError(error)

        def release():
            _kernel32.UnmapViewOfFile(address)
            _kernel32.CloseHandle(handle)

        return RegionView.over(memoryview((ctypes.c_char * SLATE_SIZE).from_address(address)), release)


# Names the platform itself refuses with the slate's error. On Windows they are
# the kernel's rules for object names: a backslash reaches into a directory of
# the object namespace (none exists for these names), a name has at most
# MAX_PATH - 1 = 259 bytes, and the empty name is no name (its mapping would be
# private to the one opener). On Linux every name without a NUL has its file.
def refused_by_platform(name):
    if not ON_WINDOWS:
        return False
    raw = raw_name(name)
    return not raw or b"\\" in raw or len(raw) >= 260


def region_view(name):
    """The bytes of the slate `name`, read and written from outside the module.
    Only for a region this process holds (a slate object on the name lives):
    on Linux nobody can reset the file under the view then, and on Windows
    the mapping is only opened, never created."""
    if ON_WINDOWS:
        return _kernel_object_view(name, writable=True)
    return RegionView.of_name(name, writable=True)


@contextlib.contextmanager
def foreign_object(name, content):
    """An object that is not a slate (of len(content) bytes) under the slate
    name `name`, held by this process while the context lasts; yields a
    function that reads its bytes back. Linux: a file of the namespace with the
    lifetime lock every opener takes; Windows: a paging-file mapping."""
    if ON_WINDOWS:
        with mmap.mmap(-1, len(content), tagname=name) as mapping:
            mapping[:] = content
            yield lambda: bytes(mapping)
        return
    import fcntl

    fd = os.open(slate_path(name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, content)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
        yield lambda: os.pread(fd, len(content) + 1, 0)
    finally:
        os.close(fd)  # the lock goes with the descriptor


def slate_exists(name):
    """Whether a region of that name exists now, in this process or another."""
    if ON_WINDOWS:
        return _kernel_object_exists(_kernel32.OpenFileMappingA, _FILE_MAP_READ, name)
    return os.path.lexists(slate_path(name))


def event_exists(slot_id):
    """Whether the named event of that slot number exists now."""
    if ON_WINDOWS:
        return _kernel_object_exists(_kernel32.OpenEventA, _SYNCHRONIZE, event_name(slot_id))
    return os.path.lexists(event_path(slot_id))


def resident_size():
    """Bytes of this process in memory: its resident set on Linux, its
    working set on Windows."""
    if ON_WINDOWS:
        counters = _MemoryCounters()
        counters.cb = ctypes.sizeof(counters)
        if not _kernel32.K32GetProcessMemoryInfo(_kernel32.GetCurrentProcess(), ctypes.byref(counters),
                                                 counters.cb):
            raise ctypes.WinError(ctypes.get_last_error())
        return counters.WorkingSetSize
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def usable_cpus():
    """How many CPUs this process may run on: its affinity mask where the
    platform has one (a container or taskset gives fewer than the machine
    has), else the machine's count."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


# --- exact values -------------------------------------------------------------------

def f32(x):
    """Narrow a Python number to single precision the way the module does:
    through a double, then round to nearest even (overflow gives infinity).
    A numpy float32, so that arithmetic on it stays in single precision."""
    import numpy as np

    with np.errstate(over="ignore"):
        return np.float32(np.float64(float(x)))


def bits32(x):
    """Bit pattern of x narrowed to single precision."""
    import numpy as np

    return int(np.array([f32(x)], dtype=np.float32).view(np.uint32)[0])


def bits64(x):
    """Bit pattern of a Python float (a double)."""
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def from_bits32(b):
    """The single-precision value with bit pattern b, widened to a Python float."""
    return struct.unpack("<f", struct.pack("<I", b))[0]


def bitmap_of(positions):
    bitmap = bytearray(DENSE_WIDTH // 8)
    for j in positions:
        bitmap[j // 8] |= 1 << (j % 8)
    return bytes(bitmap)


def dense_of(positions, values):
    """The 128 doubles that reconstruction yields for the selected positions (in any
    order) and the stored values: the first nine positions get the values, the
    rest of the dense vector is +0.0."""
    dense = [0.0] * DENSE_WIDTH
    for j, v in zip(sorted(positions)[:MAX_VALUES], values):
        dense[j] = float(v)
    return dense


# --- what a packet shows ------------------------------------------------------------
# A packet's 64-byte record is not exposed to Python: only scale, anchor_id,
# signature and decompress_to_npu() can be observed. An observation is all of
# them as exact bit patterns, so NaNs, signed zeros and infinities count.

def observe(packet):
    """Everything Python can see of a packet, as exact bit patterns."""
    return (bits64(packet.scale), packet.anchor_id, packet.signature,
            tuple(bits64(v) for v in packet.decompress_to_npu()))


def expected_observation(positions, values, scale, anchor_id):
    """What compression must show for these selected positions (all of them,
    not only the first nine), stored values and scale."""
    return (bits64(scale), anchor_id, signature_of(bitmap_of(positions), anchor_id),
            tuple(bits64(v) for v in dense_of(positions, values)))


def observation_of_record(raw):
    """What a packet holding these raw 64 bytes must show: no check of the
    signature, the first nine set bits get the stored values."""
    record = Record.parse(raw)
    dense = [0.0] * DENSE_WIDTH
    for j, v in record.stored():
        dense[j] = v
    return (bits64(record.scale), record.anchor_id, record.signature, tuple(bits64(v) for v in dense))


def record_bytes(packet):
    """The 64 bytes of a packet's record, rebuilt from what Python sees. Valid
    for packets whose selected positions (at most nine) all hold non-zero values."""
    dense = packet.decompress_to_npu()
    positions = [j for j, v in enumerate(dense) if v != 0.0]
    assert len(positions) <= MAX_VALUES
    values = [dense[j] for j in positions] + [0.0] * (MAX_VALUES - len(positions))
    return (bitmap_of(positions) + struct.pack("<fII", packet.scale, packet.anchor_id, packet.signature)
            + struct.pack(f"<{MAX_VALUES}f", *values))


def digest_of(observation):
    """A short text for an observation, for child processes to report."""
    return hashlib.sha256(repr(observation).encode()).hexdigest()[:16]


def digest(packet):
    return digest_of(observe(packet))


def nonce_floats(nonce):
    rng = random.Random(nonce)
    floats = [0.0] * DENSE_WIDTH
    for j in rng.sample(range(DENSE_WIDTH), MAX_VALUES):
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


def sample_packet(anchor_id=7):
    return qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, anchor_id)


# --- errors ---------------------------------------------------------------------------

def raises_exactly(exc_type, message, call):
    """call() raises exc_type itself (not a subclass) whose only argument is message."""
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - checked below
        assert type(exc) is exc_type, f"{type(exc).__name__}: {exc}"
        assert str(exc) == message
        assert exc.args == (message,)
        return exc
    raise AssertionError(f"no {exc_type.__name__} raised")


def interpreter_error(function, obj):
    """(type, message) of the error the interpreter's C function reports for obj.

    Used so the expected texts follow the running interpreter instead of being
    copied from one version of it."""
    import ctypes

    restype = {
        "PyLong_AsUnsignedLongLong": ctypes.c_ulonglong,
        "PyFloat_AsDouble": ctypes.c_double,
        "PyNumber_Index": ctypes.py_object,
    }[function]
    fn = getattr(ctypes.pythonapi, function)
    fn.argtypes = [ctypes.py_object]
    fn.restype = restype
    try:
        fn(obj)
    except BaseException as exc:  # noqa: BLE001 - we want whatever it raised
        return type(exc), str(exc)
    raise AssertionError(f"{function}({obj!r}) did not fail")


# --- bounded calls ---------------------------------------------------------------------

JOIN_TIMEOUT = 10.0
# How long a waiter must stay blocked to count as "keeps waiting".
OBSERVE = 0.3


class Call:
    """One call run in a daemon thread; never joined without a time-out, so a
    call that hangs fails its test instead of the run."""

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
    """fn(*args) for a call that must not block: its result, or its error."""
    return Call(fn, *args).join(5.0)


def wait_until_held(slate):
    """Returns once another thread's call holds `slate` (shared or exclusive):
    a write with a bad packet fails on the access check when the object is
    held, on the packet otherwise, and writes nothing either way."""
    deadline = time.monotonic() + JOIN_TIMEOUT
    while True:
        try:
            slate.write_slot(0, None)
        except RuntimeError:
            return
        except TypeError:
            pass
        assert time.monotonic() < deadline, "the other call never took the object"
        time.sleep(0.001)


# --- child processes ------------------------------------------------------------------

# A child under wine starts a whole Windows process with its interpreter: on a
# loaded machine, with several started at once, that alone can take tens of
# seconds.
CHILD_TIMEOUT = 60.0 if ON_WINDOWS else 20.0


class Child:
    """A Python child that talks in lines over its stdin and stdout; it can
    import this module."""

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
        """Ends the child at once (SIGKILL, TerminateProcess) and reaps it."""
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


# How long waiters get to fall asleep before the write that must wake them.
SETTLE = 0.3
# A write must wake its waiters within this time.
PROMPT = 5.0


# A child that opens slates and writes and waits on them, one command per line
# of its stdin:
#   open NAME | write NAME SLOT NONCE | wait NAME SLOT LAST | bytes NAME
AGENT = r"""
import sys
import qel
from qeltest import digest, nonce_packet, region_view
slates = {}
print("ready", flush=True)
for line in sys.stdin:
    cmd, *a = line.split()
    if cmd == "open":
        slates[a[0]] = qel.PySharedSlate(a[0])
        print("opened", flush=True)
    elif cmd == "write":
        slates[a[0]].write_slot(int(a[1]), nonce_packet(int(a[2])))
        print("written", flush=True)
    elif cmd == "wait":
        print("waiting", flush=True)
        packet, version = slates[a[0]].wait_for_slot(int(a[1]), int(a[2]))
        print(version, digest(packet), flush=True)
    elif cmd == "bytes":
        with region_view(a[0]) as region:
            print(region.bytes().hex(), flush=True)
"""


def agent(children, *opens):
    child = children.spawn(AGENT)
    child.expect("ready")
    for name in opens:
        child.send(f"open {name}")
        child.expect("opened")
    return child


def start_wait(child, name, slot_id, last_seen):
    child.send(f"wait {name} {slot_id} {last_seen}")
    child.expect("waiting")


def wait_result(child, timeout=PROMPT):
    version, got = child.line(timeout).split()
    return int(version), got


# --- hostile surroundings ---------------------------------------------------------------
# Children that run in a /dev/shm of their own or as another user. Both need
# root (the suites run as root where they can); a test that needs them is
# skipped with the reason where the machine does not allow it.

# Users made for a test by setuid in its child: no account is needed.
OTHER_UID = 4242
SECOND_OTHER_UID = 4243


def run_python(code, *args, prefix=(), timeout=CHILD_TIMEOUT):
    """Runs `code` in a new interpreter (after the command `prefix`, if any)
    that can import this module; returns the finished process. A child still
    running after `timeout` is ended with SIGABRT, on which it prints its
    stacks (-X faulthandler, so that no watchdog thread of its own changes what
    it measures), and fails the test with them."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p)
    command = [*prefix, sys.executable, "-X", "faulthandler", "-c", code, *map(str, args)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            if ON_WINDOWS:
                proc.kill()
            else:
                import signal

                proc.send_signal(signal.SIGABRT)
            stdout, stderr = proc.communicate()
            raise AssertionError(f"child did not end within {timeout} s\n{stdout}{stderr}") from None
    return subprocess.CompletedProcess(command, proc.returncode, stdout, stderr)


def become(uid):
    """Turns this process into user `uid` (group `uid`, no other groups).
    Everything the child imports must be imported before: the interpreter's
    own files may not be readable by that user."""
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


_SMALL_SHM_SIZE = "1m"
# The prefix that runs a command with a tmpfs of _SMALL_SHM_SIZE as its /dev/shm.
SMALL_SHM = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs -o size={_SMALL_SHM_SIZE},mode=1777 small-shm /dev/shm && exec \"$@\"", "small-shm")

_reasons = {}


def _reason(key, probe):
    if key not in _reasons:
        _reasons[key] = probe()
    return _reasons[key]


def small_shm_unavailable():
    """Why children cannot have a small /dev/shm of their own here, or None."""
    def probe():
        if not ON_LINUX:
            return LINUX_ONLY
        if os.geteuid() != 0:
            return "a private tmpfs on /dev/shm needs root"
        try:
            done = subprocess.run([*SMALL_SHM, "true"], capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        except OSError as exc:
            return f"unshare: {exc}"
        return None if done.returncode == 0 else f"no private tmpfs on /dev/shm: {done.stderr.strip()}"
    return _reason("small shm", probe)


def other_users_unavailable():
    """Why children cannot act as other users here, or None."""
    def probe():
        if not ON_LINUX:
            return LINUX_ONLY
        if os.geteuid() != 0:
            return "children act as other users only when the tests run as root"
        done = run_python(f"from qeltest import become; become({OTHER_UID}); import os; print(os.geteuid())")
        if done.returncode != 0 or done.stdout.strip() != str(OTHER_UID):
            return f"setuid({OTHER_UID}) is not allowed here: {done.stderr.strip()}"
        return None
    return _reason("other users", probe)


# --- names ------------------------------------------------------------------------------

def unique_name(tag="slate"):
    return f"qel-test-{tag}-{os.getpid()}-{uuid.uuid4().hex}"


class NameRegistry:
    """The names one test (or tool) used. On Linux their files are removed
    afterwards unless another live process still holds them; Windows removes
    a named object itself with its last handle."""

    def __init__(self):
        self.names = []

    def new(self, tag="slate"):
        return self.add(unique_name(tag))

    def add(self, name):
        self.names.append(name)
        return name

    def cleanup(self):
        if not ON_LINUX:
            return
        paths = [slate_path(n) for n in self.names]
        if not any(os.path.exists(p) for p in paths):
            return
        held = _files_held_by_other_processes()
        for path in paths:
            try:
                st = os.stat(path)
                if (st.st_dev, st.st_ino) not in held:
                    os.unlink(path)
            except OSError:
                pass


def _files_held_by_other_processes():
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
