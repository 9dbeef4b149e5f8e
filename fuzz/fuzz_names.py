"""Fuzzes PySharedSlate names: arbitrary bytes and code points.

A name must either open a slate whose file is the one the documented escaping
(qelkit.layout) predicts, and which a second object on the same name shares, or fail with the
documented error: UnicodeEncodeError for a lone surrogate, ValueError for a
NUL, RuntimeError when the name's file is another kind of object (the slot
events live beside the slates). Files this target creates are removed again;
each process stops after a bounded number of slates (every construction keeps
a descriptor and a mapping until the process ends), and scripts/suites/fuzz.sh
starts the next one.

    python -m fuzz.fuzz_names -runs=5000
"""

import os
import struct
import sys

import atheris

with atheris.instrument_imports():
    from fuzz import reference as ref

import qel

from tests.qeltest import (
    EVENT_PREFIX,
    INITIALISED,
    SLATE_REFUSED,
    SLOT_COUNT,
    NameRegistry,
    region_view,
    slate_path,
)

PREFIX = f"qel-fuzz-{os.getpid()}-"
FIXED = ["", ".", "..", "/", "../x", "a/b", "%", "%41", "~", "qel_event_slot_0", "qel_event_slot_99",
         "qel_event_slot_100", "\u00e9", "e\u0301", "\ud800", "a\0b", "\0", " ", "\n", "\U0010ffff", "." * 300,
         "\u00ff" * 150, "x" * 255, "%" * 70]
DECODINGS = ["utf-8", "latin-1", "utf-16-le", "utf-32-le"]
EVENT_NAMES = {f"{EVENT_PREFIX}{n}": n for n in range(SLOT_COUNT)}
# Slots whose event this process holds open (it has written to them); the
# name of such an event can never open as a slate while the process lives.
held_events = set()


def draw_name(fdp):
    mode = fdp.ConsumeIntInRange(0, 4)
    if mode == 0:
        return fdp.PickValueInList(FIXED)
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 400))
    if mode == 1:
        text = raw.decode("utf-8", errors="surrogateescape")
    elif mode == 2:
        text = raw.decode(fdp.PickValueInList(DECODINGS), errors="replace")
    elif mode == 3:
        text = "".join(chr(c) for c in struct.unpack(f"<{len(raw) // 4}I", raw[: len(raw) // 4 * 4])
                       if c <= 0x10FFFF)
    else:
        text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 300))
    return text if fdp.ConsumeBool() else PREFIX + text


def expected(name):
    """None for success, else (type, message or None for 'any non-empty')."""
    try:
        raw = name.encode("utf-8")
    except UnicodeEncodeError as exc:
        return (UnicodeEncodeError, str(exc))
    if b"\0" in raw:
        return (ValueError, None)
    if EVENT_NAMES.get(name) in held_events:
        return (RuntimeError, SLATE_REFUSED)
    return None


created = 0
executed = 0


@atheris.instrument_func
def TestOneInput(data):
    global created, executed
    executed += 1
    fdp = atheris.FuzzedDataProvider(data)
    name = draw_name(fdp)
    if name in EVENT_NAMES and EVENT_NAMES[name] not in held_events:
        return  # another process's event, or a stale file: not ours to reset
    want = expected(name)
    raw = name.encode("utf-8", errors="surrogatepass")
    path = slate_path(raw)
    existed = os.path.lexists(path)
    try:
        slate = qel.PySharedSlate(name)
    except Exception as exc:  # noqa: BLE001 - compared below
        assert want is not None, f"name {name!r}: unexpected {type(exc).__name__}: {exc}"
        assert type(exc) is want[0], f"name {name!r}: {type(exc).__name__} {exc}, want {want!r}"
        assert str(exc) and (want[1] is None or str(exc) == want[1]), f"name {name!r}: message {exc}"
        assert os.path.lexists(path) == existed, f"name {name!r}: refused but left {path}"
        return
    created += 1
    assert want is None, f"name {name!r} opened, want {want!r}"
    try:
        assert os.path.isfile(path), f"name {name!r}: no file {path}"
        region = region_view(raw)
        assert region.header == INITIALISED
        packet = qel.compress_sparse([float(len(raw) % 7 + 1)], 0.5, len(raw))
        slot = len(raw) % SLOT_COUNT
        before = region.counter(slot)
        qel.PySharedSlate(name).write_slot(slot, packet)
        held_events.add(slot)
        got, version = slate.wait_for_slot(slot, before)
        assert version == (before + 1) & 0xFFFFFFFF
        assert ref.observation(got) == ref.observation(packet)
        assert region.counter(slot) == version
        region.close()
    finally:
        # Only this process made the file: removed at once, without the
        # registry's look at every other process (once per input would slow
        # the fuzzer down).
        if not existed and os.path.lexists(path):
            os.unlink(path)
    if created >= int(os.environ.get("QEL_FUZZ_NAMES_PER_PROCESS", "4000")):
        # Two descriptors and two mappings per input stay until exit.
        print(f"created {created} slates; ending this process\nDone {executed} runs", file=sys.stderr)
        os._exit(0)


if __name__ == "__main__":
    _names = NameRegistry()
    _own = qel.PySharedSlate(_names.add(f"{PREFIX}events"))
    for _slot in (0, 99):
        _own.write_slot(_slot, qel.compress_sparse([], 0.0, 0))
        held_events.add(_slot)
    _names.cleanup()  # the file goes; this process's mapping keeps the region
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
