"""Fixtures of the qel test suite; the helpers themselves are in qeltest."""

import faulthandler
import sys

import pytest

# The whole suite runs with qelkit loaded beside qel: one core between them,
# whose fork handlers and dead-sleeper repairs the tests of qel exercise.
import qelkit  # noqa: F401

import qel

from qeltest import ChildPool, NameRegistry


@pytest.fixture(autouse=True)
def watchdog():
    # A wait that never releases the interpreter lock would block every thread;
    # faulthandler's own thread then ends the run instead of letting it hang.
    faulthandler.dump_traceback_later(180, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def unraisable(monkeypatch):
    """Records what reaches sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.fixture
def names():
    """Unique slate names for one test, whose files are removed afterwards."""
    registry = NameRegistry()
    yield registry
    registry.cleanup()


@pytest.fixture
def name(names):
    """A slate name of the test's own."""
    return names.new()


@pytest.fixture
def slate(name):
    return qel.PySharedSlate(name)


@pytest.fixture
def children():
    """Child processes of one test, killed and reaped at its end."""
    pool = ChildPool()
    yield pool
    pool.reap()
