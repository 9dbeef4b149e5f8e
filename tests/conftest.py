"""Shared helpers for the qel test suite.

A packet's 64-byte record is not exposed to Python: only `scale`, `anchor_id`,
`signature` and `decompress_to_npu()` can be observed.  The helpers here
compute what those observations must be for a given bitmap and stored values,
and turn packets into comparable fingerprints of exact bit patterns.
"""

import ctypes
import faulthandler
import struct
import sys
import threading

import numpy as np
import pytest

DENSE_WIDTH = 128
MAX_VALUES = 9
FNV_OFFSET_BASIS = 2166136261
FNV_PRIME = 16777619
MASK32 = 0xFFFFFFFF


# --- exact floating-point helpers -------------------------------------------------

def f32(x):
    """Narrow a Python number to single precision the way the module does:
    through a double, then round to nearest even (overflow gives infinity)."""
    with np.errstate(over="ignore"):
        return np.float32(np.float64(float(x)))


def bits32(x):
    """Bit pattern of x narrowed to single precision."""
    return int(np.array([f32(x)], dtype=np.float32).view(np.uint32)[0])


def bits64(x):
    """Bit pattern of a Python float (a double)."""
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def from_bits32(b):
    """The single-precision value with bit pattern b, widened to a Python float."""
    return float(np.array([b], dtype=np.uint32).view(np.float32)[0])


# --- record arithmetic ---------------------------------------------------------------

def fnv1a32(data):
    h = FNV_OFFSET_BASIS
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK32
    return h


def bitmap_of(positions):
    bitmap = bytearray(16)
    for j in positions:
        bitmap[j // 8] |= 1 << (j % 8)
    return bytes(bitmap)


def signature_of(bitmap, anchor_id):
    return ((fnv1a32(bitmap) ^ anchor_id) * FNV_PRIME) & MASK32


def dense_of(positions, values):
    """The 128 doubles that reconstruction yields for the selected positions (in any
    order) and the stored values: the first nine positions get the values, the
    rest of the dense vector is +0.0."""
    dense = [0.0] * DENSE_WIDTH
    for j, v in zip(sorted(positions)[:MAX_VALUES], values):
        dense[j] = float(v)
    return dense


def fingerprint(packet):
    """Everything observable about a packet's record, as exact bit patterns."""
    dense = packet.decompress_to_npu()
    return (
        bits64(packet.scale),
        packet.anchor_id,
        packet.signature,
        tuple(bits64(v) for v in dense),
    )


def expected_fingerprint(positions, values, scale, anchor_id):
    """Fingerprint of the packet compression must build for these selected positions
    (all of them, not only the first nine), stored values and scale."""
    return (
        bits64(scale),
        anchor_id,
        signature_of(bitmap_of(positions), anchor_id),
        tuple(bits64(v) for v in dense_of(positions, values)),
    )


# --- the interpreter's own messages -----------------------------------------------

def interpreter_error(function, obj):
    """(type, message) of the error the interpreter's C function reports for obj.

    Used so the expected texts follow the running interpreter instead of being
    copied from one version of it."""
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


# --- fixtures --------------------------------------------------------------------------

@pytest.fixture
def unraisable(monkeypatch):
    """Records what reaches sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def run_bounded(fn, timeout=10.0):
    """Run fn() in a daemon thread; fail the test instead of hanging when it
    does not return within timeout seconds."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # noqa: BLE001
            outcome["error"] = exc

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        pytest.fail(f"call did not return within {timeout} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# --- slate tests ------------------------------------------------------------------------

@pytest.fixture(autouse=True)
def watchdog():
    # A wait that never releases the interpreter lock would block every thread;
    # faulthandler's own thread then ends the run instead of letting it hang.
    faulthandler.dump_traceback_later(180, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def names():
    """Unique slate names for one test, whose files are removed afterwards."""
    from slate_helpers import NameRegistry

    registry = NameRegistry()
    yield registry
    registry.cleanup()
