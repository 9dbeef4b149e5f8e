"""Runs every row of the table of bad inputs in docs/errors.md: the call raises exactly the
listed exception with exactly the listed message, and leaves the slate's
region, the packet and (on Linux) the namespace directory as they were."""

import os
import pathlib
import re

import pytest

import qel
from qeltest import namespace_dir, region_view

TABLE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "errors.md"
SECTION = re.compile(r"<!-- begin section: bad-inputs -->(.*?)<!-- end section: bad-inputs -->", re.S)
CODE = re.compile(r"`([^`]+)`")


def table_rows():
    section = SECTION.search(TABLE.read_text(encoding="utf-8")).group(1)
    rows = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        assert len(cells) == 4, f"malformed row: {line}"
        call, exception, message, _ = cells
        rows.append((CODE.search(call).group(1), CODE.search(exception).group(1), CODE.search(message).group(1)))
    return rows


ROWS = table_rows()


def namespace_files():
    """The files of the namespace directory; None where objects have no path.
    Names that begin "qel-" are left out: the unique names of tests, fuzzers
    and benchmarks that other processes of this user may be running meanwhile,
    and none of this table's calls makes such a name."""
    directory = namespace_dir()
    return None if directory is None else {f for f in os.listdir(directory) if not f.startswith("qel-")}


@pytest.fixture
def slate_env(names):
    name = names.new("bad-inputs")
    s = qel.PySharedSlate(name)
    p = qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)
    s.write_slot(0, p)  # this process now holds slot 0's event
    with region_view(name) as region:
        yield s, p, region


def test_the_table_has_rows():
    assert len(ROWS) >= 20


@pytest.mark.parametrize("call, exception, message", ROWS, ids=[r[0] for r in ROWS])
def test_bad_input_row(call, exception, message, slate_env):
    s, p, region = slate_env
    before_region = region.bytes()
    before_packet = (p.scale, p.anchor_id, p.signature, p.decompress_to_npu())
    before_files = namespace_files()

    with pytest.raises(BaseException) as info:
        eval(call, {"qel": qel, "s": s, "p": p})  # noqa: S307 - the documentation's own table
    exc = info.value
    assert type(exc).__name__ == exception and type(exc).__module__ == "builtins"
    assert str(exc) == message
    assert exc.args and isinstance(exc.args[0], str) or isinstance(exc, UnicodeEncodeError)

    assert region.bytes() == before_region
    assert (p.scale, p.anchor_id, p.signature, p.decompress_to_npu()) == before_packet
    if before_files is not None:
        assert namespace_files() - before_files == set()
    # The slate is free again.
    s.write_slot(1, p)
    assert s.wait_for_slot(1, 0)[1] == 1
