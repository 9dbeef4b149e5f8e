"""Binding comes before the receiver's access: a call with bad arguments on a
slate held by another call fails on its arguments, not on the access (which
comes before the conversions, see test_slate.py)."""

import threading

import pytest

import qel
from qeltest import wait_until_held

WS = "PySharedSlate.write_slot()"
WF = "PySharedSlate.wait_for_slot()"


@pytest.fixture
def held_slate(names):
    """A slate object held (shared) by a wait_for_slot in another thread."""
    name = names.new("binding-order")
    slate = qel.PySharedSlate(name)
    packet = qel.compress_sparse([1.0], 0.5, 1)
    waiter = threading.Thread(target=slate.wait_for_slot, args=(0, 0), daemon=True)
    waiter.start()
    wait_until_held(slate)
    yield slate
    qel.PySharedSlate(name).write_slot(0, packet)
    waiter.join(10)
    assert not waiter.is_alive()


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("write_slot", (0,), {}, f"{WS} missing 1 required positional argument: 'packet'"),
        ("write_slot", (0, 5, 6), {}, f"{WS} takes 2 positional arguments but 3 were given"),
        ("write_slot", (0, 5), {"slot": 1}, f"{WS} got an unexpected keyword argument 'slot'"),
        ("wait_for_slot", (0, 0), {"slot_id": 0}, f"{WF} got multiple values for argument 'slot_id'"),
    ],
)
def test_binding_errors_come_before_the_access_check(held_slate, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(held_slate, method)(*args, **kwargs)
    assert type(info.value) is TypeError and str(info.value) == message
    # and the object is still held: the access check itself still refuses
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        held_slate.write_slot(0, 5)
