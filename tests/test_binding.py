"""Argument binding, the order of the call frame's checks and how conversion
failures are named."""

import pytest

import qel
from qeltest import Call, interpreter_error, raises_exactly, returns_at_once, wait_until_held


# --- argument binding of compress_sparse -------------------------------------------------

CS = "compress_sparse()"

BINDING_ERRORS = [
    # too many positional arguments: the count is checked before any keyword
    ((1, 2, 3, 4), {}, f"{CS} takes 3 positional arguments but 4 were given"),
    ((1, 2, 3, 4, 5), {}, f"{CS} takes 3 positional arguments but 5 were given"),
    ((1, 2, 3, 4), {"bogus": 1}, f"{CS} takes 3 positional arguments but 4 were given"),
    ((1, 2, 3, 4), {"floats": 1}, f"{CS} takes 3 positional arguments but 4 were given"),
    # missing arguments, listed in parameter order
    ((), {}, f"{CS} missing 3 required positional arguments: 'floats', 'threshold', and 'anchor_id'"),
    (([1.0],), {}, f"{CS} missing 2 required positional arguments: 'threshold' and 'anchor_id'"),
    (([1.0], 0.5), {}, f"{CS} missing 1 required positional argument: 'anchor_id'"),
    (([1.0],), {"anchor_id": 1}, f"{CS} missing 1 required positional argument: 'threshold'"),
    ((), {"threshold": 0.5}, f"{CS} missing 2 required positional arguments: 'floats' and 'anchor_id'"),
    ((), {"anchor_id": 1}, f"{CS} missing 2 required positional arguments: 'floats' and 'threshold'"),
    # binding fails before any argument is converted
    (("abc", "x"), {}, f"{CS} missing 1 required positional argument: 'anchor_id'"),
    # unknown keywords, matched exactly against the parameter names
    (([1.0], 0.5, 7), {"bogus": 1}, f"{CS} got an unexpected keyword argument 'bogus'"),
    ((), {"Floats": [1.0], "threshold": 0.5, "anchor_id": 1}, f"{CS} got an unexpected keyword argument 'Floats'"),
    ((), {"float": [1.0]}, f"{CS} got an unexpected keyword argument 'float'"),
    ((), {"floatsx": [1.0]}, f"{CS} got an unexpected keyword argument 'floatsx'"),
    ((), {"floats\0": [1.0]}, f"{CS} got an unexpected keyword argument 'floats\0'"),
    ((), {"fl\u00f6ats": [1.0]}, f"{CS} got an unexpected keyword argument 'fl\u00f6ats'"),
    ((), {"anchor_id ": 1}, f"{CS} got an unexpected keyword argument 'anchor_id '"),
    ((), {"\ud800": 1}, f"{CS} got an unexpected keyword argument '\ud800'"),
    # a keyword that repeats a filled slot
    (([1.0], 0.5, 7), {"floats": [2.0]}, f"{CS} got multiple values for argument 'floats'"),
    (([1.0],), {"threshold": 0.5, "floats": [2.0]}, f"{CS} got multiple values for argument 'floats'"),
    (([1.0], 0.5), {"threshold": 0.5}, f"{CS} got multiple values for argument 'threshold'"),
    # keywords are walked in the order written: the first bad one is reported
    (([1.0],), {"floats": 1, "bogus": 1}, f"{CS} got multiple values for argument 'floats'"),
    (([1.0],), {"bogus": 1, "floats": 1}, f"{CS} got an unexpected keyword argument 'bogus'"),
    # a keyword error wins over a missing argument
    ((), {"threshold": 0.5, "bogus": 1}, f"{CS} got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_compress_sparse_binding_errors(args, kwargs, message):
    raises_exactly(TypeError, message, lambda: qel.compress_sparse(*args, **kwargs))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([1.0], 0.5, 7), {}),
        ((), {"anchor_id": 7, "threshold": 0.5, "floats": [1.0]}),
        (([1.0],), {"anchor_id": 7, "threshold": 0.5}),
        (([1.0], 0.5), {"anchor_id": 7}),
    ],
)
def test_positional_and_keyword_forms_agree(args, kwargs):
    p = qel.compress_sparse(*args, **kwargs)
    assert (p.scale, p.anchor_id) == (1.0, 7)
    assert p.decompress_to_npu()[0] == 1.0


def test_non_str_keyword_is_an_unexpected_keyword():
    raises_exactly(
        TypeError,
        f"{CS} got an unexpected keyword argument '1'",
        lambda: qel.compress_sparse(**{1: 2}),
    )


class Unprintable:
    def __str__(self):
        raise ValueError("no text for you")

    __repr__ = __str__


class UnprintableKey(str):
    def __str__(self):
        raise ValueError("no text for you")


@pytest.mark.parametrize("key, shown", [(Unprintable(), "Unprintable"), (UnprintableKey("zz"), "UnprintableKey")])
def test_unprintable_keyword_key(unraisable, key, shown):
    raises_exactly(
        TypeError,
        f"{CS} got an unexpected keyword argument '<unprintable {shown} object>'",
        lambda: qel.compress_sparse(**{key: 1}),
    )
    assert len(unraisable) == 1
    assert type(unraisable[0].exc_value) is ValueError
    assert str(unraisable[0].exc_value) == "no text for you"


def test_str_subclass_keyword_matches_by_its_text():
    p = qel.compress_sparse(**{UnprintableKey("floats"): [1.0], "threshold": 0.5, "anchor_id": 4})
    assert p.anchor_id == 4


def test_constructor_binding_errors():
    raises_exactly(
        TypeError,
        "PySharedSlate.__new__() missing 1 required positional argument: 'name'",
        lambda: qel.PySharedSlate(),
    )
    raises_exactly(
        TypeError,
        "PySharedSlate.__new__() takes 1 positional arguments but 2 were given",
        lambda: qel.PySharedSlate("a", "b"),
    )
    raises_exactly(
        TypeError,
        "PySharedSlate.__new__() got an unexpected keyword argument 'nam'",
        lambda: qel.PySharedSlate(nam="a"),
    )
    raises_exactly(
        TypeError,
        "PySharedSlate.__new__() got multiple values for argument 'name'",
        lambda: qel.PySharedSlate("a", name="a"),
    )


# --- order of conversions and the argument-naming rule ---------------------------------------

FLOAT_STR = interpreter_error("PyFloat_AsDouble", "x")[1]
NEGATIVE = interpreter_error("PyLong_AsUnsignedLongLong", -1)[1]


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message",
    [
        # floats, then threshold, then anchor_id, whatever the keyword order
        (("abc", "x", -1), {}, TypeError, "argument 'floats': "),
        ((), {"anchor_id": -1, "threshold": "x", "floats": 5}, TypeError,
         "argument 'floats': 'int' object cannot be converted to 'Sequence'"),
        (([1.0], "x", -1), {}, TypeError, f"argument 'threshold': {FLOAT_STR}"),
        ((), {"anchor_id": -1, "threshold": "x", "floats": [1.0]}, TypeError,
         f"argument 'threshold': {FLOAT_STR}"),
        (([1.0], 0.5, -1), {}, OverflowError, NEGATIVE),
        (([1.0, "x"], "x", -1), {}, TypeError, f"argument 'floats': {FLOAT_STR}"),
    ],
)
def test_arguments_are_converted_in_parameter_order(args, kwargs, exc_type, message):
    with pytest.raises(BaseException) as info:
        qel.compress_sparse(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value).startswith(message)
    if exc_type is OverflowError:
        assert str(info.value) == message


class FloatRaising:
    """An element whose __float__ raises the exception it is given."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class TypeErrorSubclass(TypeError):
    pass


def test_named_error_is_a_new_plain_type_error_with_the_original_cause():
    root = ValueError("root cause")
    original = TypeError("inner text")
    original.__cause__ = root
    with pytest.raises(TypeError) as info:
        qel.compress_sparse([1.0, FloatRaising(original)], 0.5, 1)
    exc = info.value
    assert type(exc) is TypeError
    assert exc is not original
    assert exc.args == ("argument 'floats': inner text",)
    assert exc.__cause__ is root
    assert exc.__context__ is not original


def test_named_error_without_cause_has_none():
    with pytest.raises(TypeError) as info:
        qel.compress_sparse([FloatRaising(TypeError("plain"))], 0.5, 1)
    assert str(info.value) == "argument 'floats': plain"
    assert info.value.__cause__ is None
    assert not isinstance(info.value.__context__, TypeError)


@pytest.mark.parametrize(
    "exc",
    [TypeErrorSubclass("sub"), ValueError("val"), OverflowError("ovf"), KeyError("key"), ZeroDivisionError("zero")],
    ids=lambda e: type(e).__name__,
)
def test_other_errors_pass_through_unchanged(exc):
    with pytest.raises(BaseException) as info:
        qel.compress_sparse([FloatRaising(exc)], 0.5, 1)
    assert info.value is exc


def test_unprintable_conversion_error(unraisable):
    with pytest.raises(TypeError) as info:
        qel.compress_sparse([FloatRaising(TypeError(Unprintable()))], 0.5, 1)
    assert str(info.value) == "argument 'floats': <unprintable TypeError object>"
    assert len(unraisable) == 1
    assert type(unraisable[0].exc_value) is ValueError


class IndexRaising:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def test_index_errors_of_anchor_id():
    with pytest.raises(TypeError) as info:
        qel.compress_sparse([1.0], 0.5, IndexRaising(TypeError("no index")))
    assert str(info.value) == "argument 'anchor_id': no index"
    err = ValueError("bad index")
    with pytest.raises(ValueError) as info:
        qel.compress_sparse([1.0], 0.5, IndexRaising(err))
    assert info.value is err


# --- binding and conversion on a slate --------------------------------------------------------

@pytest.fixture
def packet():
    return qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)


WS = "PySharedSlate.write_slot()"
WF = "PySharedSlate.wait_for_slot()"


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("write_slot", (0, "p", 1), {}, f"{WS} takes 2 positional arguments but 3 were given"),
        ("write_slot", (0, "p", 1), {"slot": 1}, f"{WS} takes 2 positional arguments but 3 were given"),
        ("write_slot", (0,), {"packet": "p", "slot": 1}, f"{WS} got an unexpected keyword argument 'slot'"),
        ("write_slot", (), {}, f"{WS} missing 2 required positional arguments: 'slot_id' and 'packet'"),
        ("write_slot", (0,), {"slot_id": 0}, f"{WS} got multiple values for argument 'slot_id'"),
        ("wait_for_slot", (), {}, f"{WF} missing 2 required positional arguments: 'slot_id' and 'last_seen_version'"),
        ("wait_for_slot", (0,), {}, f"{WF} missing 1 required positional argument: 'last_seen_version'"),
        ("wait_for_slot", (0, 0, 0, 0), {}, f"{WF} takes 2 positional arguments but 4 were given"),
    ],
)
def test_slate_method_binding_errors(slate, method, args, kwargs, message):
    raises_exactly(TypeError, message, lambda: getattr(slate, method)(*args, **kwargs))


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        ((1.5, 0), TypeError, "argument 'slot_id': " + str(interpreter_error("PyNumber_Index", 1.5)[1])),
        ((0, "1"), TypeError, "argument 'last_seen_version': " + str(interpreter_error("PyNumber_Index", "1")[1])),
        ((-1, 0), OverflowError, NEGATIVE),
        ((0, 4294967296), OverflowError, "out of range integral type conversion attempted"),
        ((0, 2**64), OverflowError, interpreter_error("PyLong_AsUnsignedLongLong", 2**64)[1]),
        # conversions come before the bounds check of the slot number
        ((100, -1), OverflowError, NEGATIVE),
        ((100, 0), ValueError, "Slot ID out of bounds."),
    ],
)
def test_wait_for_slot_argument_failures(slate, args, exc_type, message):
    raises_exactly(exc_type, message, lambda: returns_at_once(slate.wait_for_slot, *args))


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        ((0, 5), TypeError, "argument 'packet': 'int' object cannot be converted to 'PyQelPacket'"),
        ((0, None), TypeError, "argument 'packet': 'NoneType' object cannot be converted to 'PyQelPacket'"),
        ((0, qel.PySharedSlate), TypeError, "argument 'packet': 'type' object cannot be converted to 'PyQelPacket'"),
        ((-1, 5), OverflowError, NEGATIVE),
        ((100, 5), TypeError, "argument 'packet': 'int' object cannot be converted to 'PyQelPacket'"),
    ],
)
def test_write_slot_argument_failures_leave_the_slate_free(slate, packet, args, exc_type, message):
    raises_exactly(exc_type, message, lambda: slate.write_slot(*args))
    assert slate.write_slot(0, packet) is None
    got, version = returns_at_once(slate.wait_for_slot, 0, 0)
    assert version == 1
    assert (got.scale, got.anchor_id, got.signature) == (packet.scale, packet.anchor_id, packet.signature)


def test_bool_slot_id_is_slot_one(slate, packet):
    slate.write_slot(1, packet)
    got, version = returns_at_once(slate.wait_for_slot, True, False)
    assert version == 1
    assert got.signature == packet.signature
    with pytest.raises(ValueError):
        slate.write_slot(100, packet)


def test_waiting_call_holds_the_object_and_a_second_object_wakes_it(slate, name, packet):
    waiter = Call(slate.wait_for_slot, 0, 0)
    wait_until_held(slate)
    raises_exactly(RuntimeError, "Already borrowed", lambda: slate.write_slot(0, packet))
    assert waiter.alive()

    other = qel.PySharedSlate(name)
    other.write_slot(0, packet)
    got, version = waiter.join()
    assert version == 1
    assert (got.scale, got.anchor_id, got.signature) == (packet.scale, packet.anchor_id, packet.signature)
