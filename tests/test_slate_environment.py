"""What the machine around a slate can do to it on Linux, and what the user
then sees: a full /dev/shm, a restrictive umask, a namespace directory that
another user made first, a lifetime lock held by another process.

Each case runs in a child of its own: with a small tmpfs as its /dev/shm, or
as another user (the suites run as root, which no permission check stops).
Where the machine allows neither, the case is skipped with the reason."""

import pytest

from qeltest import (
    OTHER_UID,
    SMALL_SHM,
    other_users_unavailable,
    run_python,
    small_shm_unavailable,
)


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
