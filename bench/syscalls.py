"""Counts the system calls of write_slot with nobody waiting, under strace."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile

CALLS = 20000
BEGIN, END = "/qel-bench-marker-begin", "/qel-bench-marker-end"

SCRIPT = f"""
import os, qel
slate = qel.PySharedSlate({{name!r}})
packet = qel.compress_sparse([1.0] * 16, 0.5, 7)
slate.write_slot({{slot}}, packet)  # first use of the slot opens its event
write = slate.write_slot
os.path.exists({BEGIN!r})
for _ in range({CALLS}):
    write({{slot}}, packet)
os.path.exists({END!r})
"""


def count(name: str, slot: int) -> tuple[int, int] | None:
    """(system calls between the markers, write_slot calls), or None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        done = subprocess.run([strace, "-f", "-qq", "-o", trace.name, sys.executable, "-c",
                               SCRIPT.format(name=name, slot=slot)], capture_output=True, timeout=120)
        if done.returncode != 0:
            return None  # e.g. ptrace not permitted here
        lines = trace.read().splitlines()
    inside = False
    calls = 0
    for line in lines:
        if BEGIN in line:
            inside = True
        elif END in line:
            break
        elif inside:
            calls += 1
    return calls, CALLS
