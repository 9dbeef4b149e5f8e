"""The module object, its names and the shape of its classes."""

import gc
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import qel
from qeltest import MODULE_FILE_NAME

CLASSES = [qel.PyQelPacket, qel.PySharedSlate]

Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


@pytest.fixture
def packet():
    return qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)


# --- module ------------------------------------------------------------------------

def test_all_lists_the_three_names_in_registration_order():
    assert qel.__all__ == ["PyQelPacket", "PySharedSlate", "compress_sparse"]
    assert type(qel.__all__) is list


def test_public_names_are_exactly_those_of_all():
    public = sorted(n for n in dir(qel) if not n.startswith("_"))
    assert public == sorted(qel.__all__)


def test_module_identity_and_docstring():
    assert qel.__name__ == "qel"
    assert sys.modules["qel"] is qel
    doc = qel.__doc__
    assert isinstance(doc, str)
    assert doc.startswith("qelbind ")
    assert "native entry point" in doc
    assert "\n" not in doc.strip()


def test_extension_is_built_for_the_stable_abi():
    assert qel.__file__ is not None
    assert os.path.basename(qel.__file__) == MODULE_FILE_NAME


def test_compress_sparse_is_a_builtin_bound_to_the_module():
    f = qel.compress_sparse
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__self__ is qel
    assert f.__module__ == "qel"
    assert f.__name__ == "compress_sparse"
    assert f.__qualname__ == "compress_sparse"


# --- classes -----------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_identity(cls):
    name = {qel.PyQelPacket: "PyQelPacket", qel.PySharedSlate: "PySharedSlate"}[cls]
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__mro__ == (cls, object)
    assert cls.__flags__ & Py_TPFLAGS_HEAPTYPE
    assert not cls.__flags__ & Py_TPFLAGS_HAVE_GC
    assert "__dict__" not in cls.__dict__
    assert "__weakref__" not in cls.__dict__


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    assert not cls.__flags__ & Py_TPFLAGS_BASETYPE
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_packet_cannot_be_constructed():
    msg = "No constructor defined for PyQelPacket"
    for call in (
        lambda: qel.PyQelPacket(),
        lambda: qel.PyQelPacket(1, 2, key=3),
        lambda: qel.PyQelPacket.__new__(qel.PyQelPacket),
    ):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == msg
        assert info.value.args == (msg,)


def test_constructor_message_reads_the_class_name_at_call_time():
    # Renaming a class changes interpreter-wide state of the type, so do it in a child.
    script = textwrap.dedent(
        """
        import qel
        qel.PyQelPacket.__name__ = "Renamed"
        try:
            qel.PyQelPacket()
        except TypeError as exc:
            print(exc)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "No constructor defined for Renamed"


# --- packet instances ----------------------------------------------------------------

def test_packet_attributes_are_read_only(packet):
    before = (packet.scale, packet.anchor_id, packet.signature)
    with pytest.raises(AttributeError):
        packet.scale = 1.0
    with pytest.raises(AttributeError):
        del packet.anchor_id
    with pytest.raises(AttributeError):
        packet.signature = 0
    with pytest.raises(AttributeError):
        packet.extra = 1
    assert (packet.scale, packet.anchor_id, packet.signature) == before


def test_packet_has_no_dict_no_weakref_and_is_not_gc_tracked(packet):
    assert not hasattr(packet, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(packet)
    assert not gc.is_tracked(packet)


@pytest.mark.parametrize("name", ["scale", "anchor_id", "signature"])
def test_getters_are_plain_descriptors_with_empty_docstrings(name):
    descriptor = qel.PyQelPacket.__dict__[name]
    assert type(descriptor).__name__ == "getset_descriptor"
    assert descriptor.__doc__ == ""
    with pytest.raises(TypeError):
        descriptor.__get__(5, int)


def test_packets_compare_and_hash_by_identity():
    a = qel.compress_sparse([1.0], 0.5, 3)
    b = qel.compress_sparse([1.0], 0.5, 3)
    assert a == a and not (a != a)
    assert a != b
    assert hash(a) != hash(b)
    assert repr(a).startswith("<builtins.PyQelPacket object at 0x")


def test_packet_offers_no_pickling(packet):
    with pytest.raises(TypeError):
        pickle.dumps(packet)


def test_decompress_takes_no_arguments(packet):
    with pytest.raises(TypeError):
        packet.decompress_to_npu(1)
    with pytest.raises(TypeError):
        packet.decompress_to_npu(x=1)
    with pytest.raises(TypeError):
        qel.PyQelPacket.decompress_to_npu(5)


# --- docstrings and text signatures ----------------------------------------------------

@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (qel.compress_sparse, "(floats, threshold, anchor_id)",
         "Native High-Speed Sparse Compression Function"),
        (qel.PyQelPacket.decompress_to_npu, "($self)",
         "Zero-GIL Hardware Decompression directly into a Python Float List"),
        (qel.PyQelPacket, None, "Native Python Wrapper for QelPacket"),
        (qel.PySharedSlate, "(name)", "Native Python Wrapper for Shared Slate"),
        (qel.PySharedSlate.write_slot, "($self, slot_id, packet)",
         "Writes packet with ZERO-GIL overhead!"),
    ],
    ids=["compress_sparse", "decompress_to_npu", "PyQelPacket", "PySharedSlate", "write_slot"],
)
def test_docstrings_and_text_signatures(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_wait_for_slot_docstring():
    method = qel.PySharedSlate.wait_for_slot
    assert method.__text_signature__ == "($self, slot_id, last_seen_version)"
    head = "Waits for slot with ZERO-GIL overhead! ("
    assert method.__doc__.startswith(head)
    assert method.__doc__.endswith(")")
    assert len(method.__doc__) > len(head) + 1


@pytest.mark.parametrize(
    "obj, names",
    [
        (qel.compress_sparse, ["floats", "threshold", "anchor_id"]),
        (qel.PySharedSlate, ["name"]),
        (qel.PySharedSlate.write_slot, ["self", "slot_id", "packet"]),
        (qel.PySharedSlate.wait_for_slot, ["self", "slot_id", "last_seen_version"]),
        (qel.PyQelPacket.decompress_to_npu, ["self"]),
    ],
)
def test_inspect_signature_parameters(obj, names):
    params = list(inspect.signature(obj).parameters.values())
    assert [p.name for p in params] == names
    for p in params:
        if p.name != "self":
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is inspect.Parameter.empty


# --- initialisation happens once per process -----------------------------------------

REINIT_MESSAGE = (
    "qelbind modules compiled for CPython 3.8 or older may only be initialized once per "
    "interpreter process"
)


def test_second_initialisation_is_refused_and_first_module_stays_usable():
    script = textwrap.dedent(
        """
        import sys
        import qel
        first = qel
        results = []
        del sys.modules["qel"]
        for attempt in range(2):
            try:
                import qel
            except ImportError as exc:
                results.append((type(exc).__name__, str(exc)))
            else:
                results.append(("imported", None))
            sys.modules.pop("qel", None)
        p = first.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)
        results.append(p.signature)
        print(repr(results))
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    results = eval(proc.stdout.strip())  # noqa: S307 - our own child's repr
    expected_error = ("ImportError", REINIT_MESSAGE)
    assert results == [expected_error, expected_error, 2969490200]


SUBINTERPRETER_SCRIPT = r'''
import qel
try:
    from _testcapi import run_in_subinterp
except ImportError:
    # Windows builds ship no _testcapi; the interpreters module runs code in a
    # subinterpreter just the same.
    try:
        import _xxsubinterpreters
    except ImportError:
        print("no subinterpreters")
        raise SystemExit(0)

    def run_in_subinterp(code):
        _xxsubinterpreters.run_string(_xxsubinterpreters.create(), code)
code = """
import os
try:
    import qel
except ImportError as exc:
    os.write(1, ("ImportError: " + str(exc) + "\\n").encode())
else:
    os.write(1, b"imported\\n")
"""
run_in_subinterp(code)
print(qel.compress_sparse([1.0], 0.5, 1).anchor_id)
'''


def test_initialisation_in_a_subinterpreter_is_refused():
    proc = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "no subinterpreters":
        pytest.skip("interpreter built without _testcapi and _xxsubinterpreters")
    assert proc.stdout.splitlines() == [f"ImportError: {REINIT_MESSAGE}", "1"]
