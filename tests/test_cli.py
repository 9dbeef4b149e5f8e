"""The `qel` command against real slates made and written through the module."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import qel
from qelkit import layout, locks
from qelkit.names import escape_name, slate_path
from qelkit.region import RegionFile
from qeltest import CHILD_TIMEOUT, TESTS_DIR, linux_only

COMMANDS = ("ls", "show", "watch", "rm", "clean", "bridge")


def qel_command(*args, timeout=CHILD_TIMEOUT):
    return subprocess.run([sys.executable, "-m", "qelkit", *args], capture_output=True, text=True, timeout=timeout)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


def packet(values, anchor_id):
    return qel.compress_sparse(values, 0.5, anchor_id)


def make_free(name, writes=()):
    """A slate written by a process that has ended: nobody holds it."""
    code = "import sys, qel\ns = qel.PySharedSlate(sys.argv[1])\n" + "".join(
        f"s.write_slot({slot}, qel.compress_sparse({values!r}, 0.5, {anchor}))\n" for slot, values, anchor in writes)
    subprocess.run([sys.executable, "-c", code, name], check=True, timeout=CHILD_TIMEOUT)


def test_help_lists_every_command():
    # The console script itself, as installed beside this interpreter.
    script = shutil.which("qel", path=os.path.dirname(sys.executable)) or shutil.which("qel")
    assert script, "the qel console script is not installed"
    shown = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert shown.returncode == 0
    for command in COMMANDS:
        assert command in shown.stdout
        assert qel_command(command, "--help").returncode == 0


@linux_only
def test_show_reads_every_written_slot(names):
    name = names.new("show")
    slate = qel.PySharedSlate(name)
    slate.write_slot(3, packet([0.0, 2.5, 0.0, -1.25], 41))
    slate.write_slot(3, packet([0.0, 2.5, 0.0, -1.5], 42))
    # A high slot other than 97: test_slate_processes needs the event of 97
    # held by no process of the run, and this one keeps what it opens.
    slate.write_slot(98, packet([7.0] * 12, 9))

    shown = qel_command("show", name, "--json")
    assert shown.returncode == 0, shown.stderr
    header, *slots = json_lines(shown.stdout)
    assert header == {"slate": name, "file": escape_name(name), "in_use": True, "header": layout.INITIALISED,
                      "protocol_ok": True, "unregistered_writes": 0}
    assert [(s["slot"], s["version"], s["anchor_id"]) for s in slots] == [(3, 2, 42), (98, 1, 9)]
    assert slots[0]["values"] == [[1, 2.5], [3, -1.5]]
    assert [position for position, _ in slots[1]["values"]] == list(range(9))
    assert slots[1]["positions_without_value"] == 3
    assert all(s["signature_ok"] for s in slots)

    text = qel_command("show", name)
    assert text.returncode == 0
    assert "1:2.5 3:-1.5" in text.stdout and "(+3 positions without value)" in text.stdout


@linux_only
@pytest.mark.parametrize("command", ["show", "watch"])
def test_a_missing_name_is_told_in_one_line(names, command):
    name = names.new("missing")
    shown = qel_command(command, name)
    assert shown.returncode == 1
    assert shown.stdout == ""
    assert len(shown.stderr.splitlines()) == 1 and name in shown.stderr and "qel ls" in shown.stderr
    assert not os.path.exists(slate_path(name)), "a look created the name"


@linux_only
def test_looking_changes_nothing(names):
    """show on a slate nobody holds neither resets it nor takes it over."""
    name = names.new("free")
    make_free(name, [(8, [1.0, 2.0], 5)])
    before = RegionFile(slate_path(name))
    try:
        raw = before.bytes()
        shown = qel_command("show", name, "--json")
        assert shown.returncode == 0, shown.stderr
        header, slot = json_lines(shown.stdout)
        assert header["in_use"] is False and slot["anchor_id"] == 5
        assert before.bytes() == raw
        assert not locks.locked_elsewhere(before.fd)
    finally:
        before.close()


def start_watch(*args):
    return subprocess.Popen([sys.executable, "-m", "qelkit", "watch", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def interrupt(process):
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("watch did not end on SIGINT") from None
    return process.returncode, out, err


@linux_only
def test_watch_prints_each_change_and_ends_on_ctrl_c(names):
    name = names.new("watch")
    slate = qel.PySharedSlate(name)
    slate.write_slot(5, packet([1.0], 1))
    watcher = start_watch(name, "--json", "--interval", "0.05")
    try:
        first = json.loads(watcher.stdout.readline())
        assert (first["slot"], first["version"], first["anchor_id"]) == (5, 1, 1)
        for anchor in range(2, 12):
            slate.write_slot(5, packet([1.0], anchor))
        deadline = time.monotonic() + CHILD_TIMEOUT
        while True:
            change = json.loads(watcher.stdout.readline())
            assert change["slot"] == 5 and change["writes_per_second"] > 0
            if change["version"] == 11:
                assert change["anchor_id"] == 11
                break
            assert time.monotonic() < deadline, "watch never showed the last write"
    finally:
        rc, _, err = interrupt(watcher)
    assert rc == 0 and "Traceback" not in err


@linux_only
def test_watch_table_view(names):
    name = names.new("watch-table")
    qel.PySharedSlate(name).write_slot(0, packet([2.0], 4))
    watcher = start_watch(name, "--interval", "0.05")
    # Interrupted only once it shows its first frame: a SIGINT that comes
    # before the interpreter has set up its handler (a slow start, under the
    # sanitizers say) would end it as the signal's default does.
    shown = []
    deadline = time.monotonic() + CHILD_TIMEOUT
    while not any("writes/s" in line for line in shown):
        assert time.monotonic() < deadline, "watch never showed a frame"
        if select.select([watcher.stdout], [], [], 0.1)[0]:
            shown.append(watcher.stdout.readline())
    rc, out, err = interrupt(watcher)
    assert rc == 0 and "Traceback" not in err
    assert f"slate {name!r}" in "".join(shown) + out


@linux_only
@pytest.mark.parametrize("state, rc, removed, message", [
    ("held", 1, False, "is in use"),
    ("free", 0, True, None),
    ("missing", 1, False, "does not exist"),
])
def test_rm(names, state, rc, removed, message):
    name = names.new("rm")
    if state == "held":
        qel.PySharedSlate(name)
    elif state == "free":
        make_free(name)
    result = qel_command("rm", name)
    assert result.returncode == rc
    assert os.path.exists(slate_path(name)) is (state == "held")
    if message:
        assert message in result.stderr and name in result.stderr
    assert (f"removed {name!r}" in result.stdout) is removed


# Runs inside a mount namespace of its own with a fresh /dev/shm, so it sees
# and cleans only the objects it made.
PRIVATE_NAMESPACE = textwrap.dedent("""
    import json, subprocess, sys
    import qel
    def qel_command(*args):
        done = subprocess.run([sys.executable, "-m", "qelkit", *args], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout
    def listing():
        return {(entry["name"], entry["kind"]): entry
                for entry in map(json.loads, qel_command("ls", "--json").splitlines())}
    def make_free(name, slot):
        subprocess.run([sys.executable, "-c", "import sys, qel; qel.PySharedSlate(sys.argv[1]).write_slot("
                        + str(slot) + ", qel.compress_sparse([1.0], 0.5, 1))", name], check=True, timeout=60)

    assert qel_command("ls") == "no objects\\n"
    held = qel.PySharedSlate("held/one")
    held.write_slot(2, qel.compress_sparse([1.0], 0.5, 1))
    make_free("free one", 40)
    make_free("x" * 300, 41)
    found = listing()
    slate = found["held/one", "slate"]
    assert slate == {**slate, "in_use": True, "hashed": False, "file": "held%2Fone", "size": 6848}, found
    # Each slate's writer registry, under the slate's name, held as the slate is.
    registry = found["held/one", "registry"]
    assert registry == {**registry, "in_use": True, "file": ".held%2Fone.writers"}, found
    assert not found["free one", "slate"]["in_use"] and not found["free one", "registry"]["in_use"], found
    hashed = [entry for entry in found.values() if entry["hashed"]]
    assert len(hashed) == 2 and all(entry["name"].startswith("x" * 100) and not entry["in_use"]
                                    for entry in hashed), found
    # Slot events: 2 held by this process, 40 and 41 by nobody.
    assert found["qel_event_slot_2", "event"]["in_use"], found
    assert not found["qel_event_slot_40", "event"]["in_use"] and not found["qel_event_slot_41", "event"]["in_use"]

    said = qel_command("clean")
    assert said == "removed 6 free objects, 3 in use kept\\n", said
    assert sorted(listing()) == [("held/one", "registry"), ("held/one", "slate"), ("qel_event_slot_2", "event")]
    print("ok")
""")


@linux_only
def test_ls_and_clean_in_a_private_namespace():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /dev/shm")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (TESTS_DIR, os.environ.get("PYTHONPATH")) if p))
    script = (f"mount -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm && exec {sys.executable} -c \"$0\"")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, PRIVATE_NAMESPACE],
                          capture_output=True, text=True, timeout=120, env=env)
    if done.returncode != 0 and "unshare" in done.stderr and "Traceback" not in done.stderr:
        pytest.skip(f"no private mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
