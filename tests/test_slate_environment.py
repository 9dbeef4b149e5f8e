"""What the machine around a slate can do to it on Linux, and what the user
then sees: a full /dev/shm, a restrictive umask, a namespace directory that
another user made first, a lifetime lock held by another process.

Each case runs in a child of its own: with a small tmpfs as its /dev/shm, or
as another user (the suites run as root, which no permission check stops).
Where the machine allows neither, the case is skipped with the reason."""

import contextlib
import errno
import json
import os
import shutil
import stat
import time

import pytest

import qel
from qelkit import locks

from qeltest import (
    CHILD_TIMEOUT,
    LINUX_ONLY,
    ON_LINUX,
    OTHER_UID,
    SLATE_SIZE,
    SMALL_SHM,
    other_users_unavailable,
    run_python,
    slate_path,
    small_shm_unavailable,
)

pytestmark = pytest.mark.skipif(not ON_LINUX, reason=LINUX_ONLY)


def require(reason):
    if reason is not None:
        pytest.skip(reason)


def run_ok(code, *args, prefix=()):
    done = run_python(code, *args, prefix=prefix)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


# --- a full /dev/shm -------------------------------------------------------------------

# Runs one case in a /dev/shm of 1 MiB that a filler file has made full; the
# slate "early" was opened before it filled up.
FULL_SHM = r"""
import errno, os, sys, threading
import qel
from qeltest import SLATE_REFUSED, sample_packet, slate_path
case = sys.argv[1]
early = qel.PySharedSlate("early")
filler = os.open("/dev/shm/filler", os.O_WRONLY | os.O_CREAT, 0o600)
page = b"\xff" * 4096
try:
    while True:
        os.write(filler, page)
except OSError as exc:
    assert exc.errno == errno.ENOSPC, exc

if case == "fresh slate":
    try:
        qel.PySharedSlate("fresh")
    except RuntimeError as exc:
        assert exc.args == (SLATE_REFUSED,), exc.args
        cause = exc.__cause__
        assert type(cause) is OSError and cause.errno == errno.ENOSPC, repr(cause)
        assert cause.filename == slate_path("fresh"), cause.filename
        print(cause)
    else:
        raise AssertionError("a slate was made on a full file system")
    # The file made for it is gone again, and the name opens once there is room.
    assert not os.path.lexists(slate_path("fresh"))
    os.close(filler)
    os.unlink("/dev/shm/filler")
    qel.PySharedSlate("fresh").write_slot(99, sample_packet())
elif case == "last slot":
    early.write_slot(99, sample_packet(5))
    assert early.wait_for_slot(99, 0)[0].anchor_id == 5
elif case == "new event":
    # Neither side has the slot's event: the write signals nobody, the wait
    # polls the counter.
    got = []
    waiter = threading.Thread(target=lambda: got.append(early.wait_for_slot(42, 0)))
    waiter.start()
    qel.PySharedSlate("early").write_slot(42, sample_packet(6))
    waiter.join(20)
    assert got and got[0][0].anchor_id == 6 and got[0][1] == 1, got
elif case == "reopened":
    again = qel.PySharedSlate("early")
    again.write_slot(0, sample_packet(7))
    assert early.wait_for_slot(0, 0)[0].anchor_id == 7
print("done")
"""


@pytest.mark.parametrize("case", ["fresh slate", "last slot", "new event", "reopened"])
def test_full_dev_shm_is_an_error_never_a_sigbus(case):
    require(small_shm_unavailable())
    out = run_ok(FULL_SHM, case, prefix=SMALL_SHM)
    assert out.endswith("done\n"), out


# --- other users: umask and squatters -------------------------------------------------

# As user argv[1] under umask argv[2] (octal), opens each slate named after
# them, writes and reads slot 1; prints per name "ok" or its cause as JSON.
OPEN_AS_USER = r"""
import json, os, sys
import qel
from qeltest import become, sample_packet
uid, umask, *names = sys.argv[1:]
become(int(uid))
os.umask(int(umask, 8))
for name in names:
    try:
        slate = qel.PySharedSlate(name)
        slate.write_slot(1, sample_packet(9))
        assert slate.wait_for_slot(1, 0)[0].anchor_id == 9
        print(json.dumps("ok"))
    except RuntimeError as exc:
        cause = exc.__cause__
        print(json.dumps([type(cause).__name__, cause.errno, cause.filename, cause.strerror or str(cause)]))
"""


def open_as_user(uid, umask, *slate_names):
    out = run_ok(OPEN_AS_USER, uid, f"{umask:o}", *slate_names)
    return [json.loads(line) for line in out.splitlines()]


def user_dir(uid):
    return f"/dev/shm/qel-{uid}"


@pytest.fixture
def other_user():
    """OTHER_UID, with no namespace directory before the test and none after."""
    require(other_users_unavailable())

    def clear():
        path = user_dir(OTHER_UID)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)

    clear()
    yield OTHER_UID
    clear()


def modes(uid):
    """The permission bits of the user's namespace directory and of its files."""
    path = user_dir(uid)
    return stat.S_IMODE(os.lstat(path).st_mode), {
        stat.S_IMODE(os.lstat(os.path.join(path, leaf)).st_mode) for leaf in os.listdir(path)}


@pytest.mark.parametrize("umask", [0o477, 0o777, 0o077], ids="umask {:04o}".format)
def test_a_restrictive_umask_at_first_use_locks_nobody_out(other_user, umask):
    assert open_as_user(other_user, umask, "first") == ["ok"]
    assert modes(other_user) == (0o700, {0o600})
    # A later process, under an ordinary umask, uses the same objects and makes new ones.
    assert open_as_user(other_user, 0o022, "first", "second") == ["ok", "ok"]
    assert modes(other_user) == (0o700, {0o600})


def test_own_directory_and_files_without_the_owner_s_rights_are_repaired(other_user):
    assert open_as_user(other_user, 0o077, "kept") == ["ok"]
    path = user_dir(other_user)
    for leaf in os.listdir(path):
        os.chmod(os.path.join(path, leaf), 0)
    os.chmod(path, 0)
    assert open_as_user(other_user, 0o022, "kept", "new") == ["ok", "ok"]
    assert modes(other_user) == (0o700, {0o600})


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_file(path):
    with open(path, "w"):
        pass


def make_link(path):
    os.symlink("/tmp", path)


SQUATS = {"directory": os.mkdir, "regular file": make_file, "FIFO": make_fifo, "symbolic link": make_link}
SQUATTER_UID = 65534


@pytest.mark.parametrize("kind", SQUATS)
def test_a_squatted_namespace_path_names_its_owner_and_the_remedy(other_user, kind):
    path = user_dir(other_user)
    SQUATS[kind](path)
    os.lchown(path, SQUATTER_UID, SQUATTER_UID)
    [(error, errno_value, filename, text)] = open_as_user(other_user, 0o022, "victim")
    assert (error, errno_value, filename) == ("FileExistsError", errno.EEXIST, path), text
    assert f"a {kind} owned by uid {SQUATTER_UID}" in text, text
    import pwd

    try:
        assert f"({pwd.getpwuid(SQUATTER_UID).pw_name})" in text, text
    except KeyError:
        pass  # no account of that uid here: the uid alone is named
    assert f"this user (uid {other_user})" in text and "an administrator removes it" in text, text
    # Left as it was: the module removes nothing of another user's.
    assert os.lstat(path).st_uid == SQUATTER_UID


# --- a lifetime lock held by another process --------------------------------------------

# Opens argv[1] in a thread while the test holds the slate's lifetime lock
# exclusively; meanwhile another thread beats every 0.1 s and the main thread
# forks. Prints how long the fork took, then, once told, what the open gave and
# the longest gap between two beats.
OPEN_WHILE_LOCKED = r"""
import os, sys, threading, time, warnings
import qel
from qeltest import Call
gap = [0.0]

def heartbeat():
    last = time.monotonic()
    while True:
        time.sleep(0.1)
        now = time.monotonic()
        gap[0] = max(gap[0], now - last)
        last = now

threading.Thread(target=heartbeat, daemon=True).start()
opener = Call(qel.PySharedSlate, sys.argv[1])
due = time.monotonic() + 0.5  # timed from here: a frozen process would not wake in time
time.sleep(0.5)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on purpose
    pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print(f"forked in {time.monotonic() - due:.3f} s", flush=True)
sys.stdin.readline()
try:
    opener.join(20)
    print("opened", flush=True)
except RuntimeError as exc:
    print(f"{type(exc.__cause__).__name__}: {exc.__cause__}", flush=True)
print(f"{gap[0]:.3f}", flush=True)
"""

# A fork or a beat held up by the waiting opener takes as long as the lock is
# held (a second here, or for ever); the bounds only catch that.
STALL_BOUND = 0.5


@contextlib.contextmanager
def lifetime_lock_held(name):
    """The slate file of `name` (a fresh region) with its lifetime lock held
    exclusively, as a reset or `qel rm` holds it, while the context lasts."""
    qel.PySharedSlate(name + "-warm")  # the namespace directory exists
    fd = os.open(slate_path(name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, SLATE_SIZE)
        assert locks.try_exclusive(fd)
        yield
    finally:
        os.close(fd)


@pytest.mark.parametrize("released", [True, False], ids=["released", "held on"])
def test_an_opener_waiting_for_another_process_stalls_nothing_and_gives_up(children, names, released):
    name = names.new("locked")
    names.add(name + "-warm")
    with lifetime_lock_held(name):
        child = children.spawn(OPEN_WHILE_LOCKED, name)
        forked = child.line()
        assert float(forked.split()[2]) < STALL_BOUND, forked
        if released:
            time.sleep(0.5)
        else:  # held until the opener gives up
            child.send("")
            result = child.line()
            assert result.startswith("TimeoutError: [Errno 110]"), result
            assert f"held exclusively by pid {os.getpid()} (" in result and slate_path(name) in result, result
    if released:
        child.send("")
        assert child.line() == "opened"
    gap = float(child.line())
    assert gap < STALL_BOUND, f"a 0.1 s heartbeat stalled {gap} s while the opener waited"
    child.finish()
