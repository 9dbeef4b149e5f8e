"""The `qel` command against real slates made and written through the module."""

import json
import math
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import qel
from qelkit import cli, layout, locks
from qelkit.names import escape_name, slate_path
from qelkit.region import RegionFile
from qeltest import CHILD_TIMEOUT, TESTS_DIR, linux_only, region_view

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



def test_version_is_the_distributions():
    import tomllib

    with open(os.path.join(TESTS_DIR, os.pardir, "pyproject.toml"), "rb") as project:
        expected = tomllib.load(project)["project"]["version"]
    shown = qel_command("--version")
    assert shown.returncode == 0
    assert shown.stdout.split() == ["qel", expected]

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
    import json, os, subprocess, sys
    import qel
    from qelkit.names import namespace_dir
    def run(*args):
        return subprocess.run([sys.executable, "-m", "qelkit", *args], capture_output=True, timeout=60)
    def qel_command(*args):
        done = run(*args)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode()
    def listing(*args):
        return {(entry["name"], entry["kind"]): entry
                for entry in map(json.loads, qel_command("ls", "--json", *args).splitlines())}
    def make_free(name, slot):
        subprocess.run([sys.executable, "-c", "import sys, qel; qel.PySharedSlate(sys.argv[1]).write_slot("
                        + str(slot) + ", qel.compress_sparse([1.0], 0.5, 1))", name], check=True, timeout=60)

    assert qel_command("ls", "-a") == "no objects\\n"
    held = qel.PySharedSlate("held/one")
    held.write_slot(2, qel.compress_sparse([1.0], 0.5, 1))
    make_free("free one", 40)
    make_free("x" * 300, 41)
    found = listing("-a")
    slate = found["held/one", "slate"]
    assert slate == {**slate, "in_use": True, "hashed": False, "file": "held%2Fone", "size": 6848, "holders": 1}, found
    assert not found["free one", "slate"]["in_use"] and found["free one", "slate"]["holders"] == 0, found
    hashed = [entry for entry in found.values() if entry["hashed"]]
    assert len(hashed) == 2 and all(entry["name"].startswith("x" * 100) and not entry["in_use"]
                                    for entry in hashed), found
    # Each slate's writer registry, under the slate's name and held as the
    # slate is; slot events: 2 held by this process, 40 and 41 by nobody. Both
    # listed with -a only.
    registry = found["held/one", "registry"]
    assert registry == {**registry, "in_use": True, "file": ".held%2Fone.writers", "holders": 1}, found
    assert not found["free one", "registry"]["in_use"], found
    assert found["qel_event_slot_2", "event"]["in_use"], found
    assert not found["qel_event_slot_40", "event"]["in_use"] and not found["qel_event_slot_41", "event"]["in_use"]
    # The namespace's sleeper registry, held by every process that opened an event.
    sleepers = found[".sleepers", "sleepers"]
    assert sleepers == {**sleepers, "in_use": True, "file": ".sleepers", "holders": 1}, found
    assert not any(kind in ("event", "registry", "sleepers") for _, kind in listing())

    # Objects of other kinds are listed as such; a name's control characters are escaped.
    os.mkdir(os.path.join(namespace_dir(), "a-directory"))
    os.mkfifo(os.path.join(namespace_dir(), "a-fifo"))
    make_free("bell\\x07 and\\nnewline", 42)
    kinds = {name: kind for name, kind in listing()}
    assert (kinds["a-directory"], kinds["a-fifo"]) == ("directory", "fifo"), kinds
    table = qel_command("ls")
    assert "\\x07" not in table and "bell\\\\x07 and\\\\nnewline" in table, table

    # A name that is no UTF-8 (the module takes only text; any program can make the file).
    with open(os.path.join(namespace_dir(), "odd-%FF"), "wb") as made:
        made.write(bytes(6848))
    removed = run("rm", os.fsdecode(b"odd-\\xff"))
    assert removed.returncode == 0 and b"removed 'odd-\\\\xff'" in removed.stdout, removed

    said = qel_command("clean", "--dry-run")
    assert "would remove 9 free objects, 4 in use kept" in said and "would remove free one" in said, said
    assert qel_command("clean", "--dry-run") == said
    said = qel_command("clean")
    assert said == "removed 9 free objects, 4 in use kept\\n", said
    assert sorted(name for name, _ in listing("-a")) == [".sleepers", "a-directory", "a-fifo", "held/one",
                                                         "held/one", "qel_event_slot_2"]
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


def refuse_constant(text):
    raise AssertionError(f"not strict JSON: {text}")


@linux_only
def test_json_is_strict(names):
    """A scale JSON has no number for is a string that float() reads back."""
    name = names.new("strict")
    slate = qel.PySharedSlate(name)
    cases = {3: (math.inf, "Infinity"), 4: (-math.inf, "-Infinity"), 5: (math.nan, "NaN")}
    with region_view(name) as view:
        for slot, (scale, _) in cases.items():
            slate.write_slot(slot, packet([1.0], slot))
            record = bytearray(view.slot(slot))
            record[layout.SCALE_OFFSET:layout.SCALE_OFFSET + 4] = struct.pack("<f", scale)
            view.set_slot(slot, bytes(record))
    shown = qel_command("show", name, "--json")
    assert shown.returncode == 0, shown.stderr
    _, *slots = [json.loads(line, parse_constant=refuse_constant) for line in shown.stdout.splitlines()]
    assert {s["slot"]: s["scale"] for s in slots} == {slot: text for slot, (_, text) in cases.items()}
    assert all(math.isnan(float(s["scale"])) or float(s["scale"]) == cases[s["slot"]][0] for s in slots)


# Resets a free slate over and over, the ways a name changes under a reader:
# the module's reset (cut to 0 bytes and back, then the header), the file
# removed, and the file replaced by another.
CHURN = """
import os, struct, sys, time
from qelkit import layout
path, seconds = sys.argv[1], float(sys.argv[2])
fresh = layout.fresh_region_bytes()
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    os.truncate(fd, 0)
    time.sleep(0.0005)  # a reset in progress, as a reader may meet it
    os.truncate(fd, layout.SLATE_SIZE)
    os.pwrite(fd, fresh[:4], 0)
    os.close(fd)
    os.unlink(path)
    time.sleep(0.0005)
    with open(path + ".new", "wb") as new:
        new.write(fresh)
    os.rename(path + ".new", path)
"""


@linux_only
def test_commands_survive_a_slate_that_changes_under_them(names):
    name = names.new("churn")
    make_free(name, [(3, [1.0, 2.0], 5)])
    churn = subprocess.Popen([sys.executable, "-c", CHURN, slate_path(name), "30"], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert churn.stdout.readline().strip() == "ready"
        for _ in range(25):
            for command in (("show", name), ("show", name, "--json"), ("ls",)):
                done = qel_command(*command)
                assert done.returncode in (0, 1) and "Traceback" not in done.stderr, (command, done.stderr)
                assert len(done.stderr.splitlines()) <= 1, (command, done.stderr)
                assert (done.returncode == 0) is (done.stderr == ""), (command, done.stderr)
    finally:
        churn.kill()
        churn.wait()


@linux_only
def test_watch_follows_the_name(names):
    name = names.new("follow")
    qel.PySharedSlate(name).write_slot(5, packet([1.0], 1))
    watcher = start_watch(name, "--json", "--interval", "0.05")
    try:
        assert json.loads(watcher.stdout.readline())["anchor_id"] == 1
        os.unlink(slate_path(name))
        assert json.loads(watcher.stdout.readline()).get("removed") is True
        # Opened afresh by name: a new file.
        qel.PySharedSlate(name).write_slot(6, packet([1.0], 2))
        change = json.loads(watcher.stdout.readline())
        assert (change["slot"], change["version"], change["anchor_id"]) == (6, 1, 2)
    finally:
        rc, _, err = interrupt(watcher)
    assert rc == 0 and "Traceback" not in err


@linux_only
def test_watch_on_a_terminal_uses_the_alternate_screen_and_quits_on_q(names):
    import pty

    name = names.new("screen")
    qel.PySharedSlate(name).write_slot(0, packet([2.0], 4))
    leader, follower = pty.openpty()
    watcher = subprocess.Popen([sys.executable, "-m", "qelkit", "watch", name, "--interval", "0.05"],
                               stdin=follower, stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    shown = b""
    try:
        deadline = time.monotonic() + CHILD_TIMEOUT
        while b"writes/s" not in shown:
            assert time.monotonic() < deadline, f"watch never showed a frame: {shown!r}"
            if select.select([leader], [], [], 0.1)[0]:
                shown += os.read(leader, 65536)
        assert shown.startswith(cli.ALTERNATE_SCREEN.encode()), shown[:40]
        os.write(leader, b"q")
        rc = watcher.wait(CHILD_TIMEOUT)
        while select.select([leader], [], [], 0.2)[0]:
            try:
                shown += os.read(leader, 65536)
            except OSError:  # the terminal's last user is gone
                break
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()
        os.close(leader)
    assert rc == 0, watcher.stderr.read()
    assert shown.rstrip().endswith(cli.MAIN_SCREEN.encode()), shown[-80:]
