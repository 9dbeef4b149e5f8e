"""How the bytes of qel's named objects are laid out: a slate's region, the
packet record in its slots, and a Linux event object.

The one description of these formats for Python code that reads slates
without the extension: the `qel` command, and the project's tests, fuzzers,
stress harness and benchmarks. Where the objects live and what they are
called is qelkit.names; reading a region is qelkit.region. Standard library only.

A slate is SLATE_SIZE bytes: a 32-bit header (SLOT_COUNT once initialised),
SLOT_COUNT 32-bit version counters, WRITE_MARK_WORDS in-progress mark words in
the padding, then SLOT_COUNT records of RECORD_SIZE bytes. All little-endian.
"""

from __future__ import annotations

import dataclasses
import struct

# --- the region -------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class RegionLayout:
    """Where each part of a region sits: sizes and offsets in bytes."""

    size: int
    slot_count: int
    header_offset: int
    versions_offset: int
    write_marks_offset: int
    write_mark_words: int
    slots_offset: int
    record_size: int

    @property
    def initialised(self) -> int:
        """The header of an initialised region."""
        return self.slot_count

    def version_offset(self, slot_id: int) -> int:
        return self.versions_offset + 4 * slot_id

    def slot_offset(self, slot_id: int) -> int:
        return self.slots_offset + self.record_size * slot_id

    def mark_offset(self, slot_id: int) -> int:
        return self.write_marks_offset + 4 * (slot_id % self.write_mark_words)

    def fresh_bytes(self) -> bytes:
        """The bytes of a region just initialised: the header, all else zero."""
        return struct.pack("<I", self.initialised) + bytes(self.size - 4)


SLATE = RegionLayout(size=6848, slot_count=100, header_offset=0, versions_offset=4, write_marks_offset=404,
                     write_mark_words=11, slots_offset=448, record_size=64)

SLOT_COUNT = SLATE.slot_count
SLATE_SIZE = SLATE.size
HEADER_OFFSET = SLATE.header_offset
VERSIONS_OFFSET = SLATE.versions_offset
WRITE_MARKS_OFFSET = SLATE.write_marks_offset
WRITE_MARK_WORDS = SLATE.write_mark_words
SLOTS_OFFSET = SLATE.slots_offset
RECORD_SIZE = SLATE.record_size
INITIALISED = SLATE.initialised

version_offset = SLATE.version_offset
slot_offset = SLATE.slot_offset
mark_offset = SLATE.mark_offset
fresh_region_bytes = SLATE.fresh_bytes

# A write mark word: writers in progress (bits 0-11), of those presumed dead
# (bits 12-23), generation bumped by every end (bits 24-31).
MARK_FIELD_MASK = 0xFFF
MARK_PRESUMED_DEAD_SHIFT = 12
MARK_GENERATION_SHIFT = 24

# --- the packet record ------------------------------------------------------------

DENSE_WIDTH = 128
MAX_VALUES = 9
BITMAP_BYTES = DENSE_WIDTH // 8
SCALE_OFFSET = 16
ANCHOR_ID_OFFSET = 20
SIGNATURE_OFFSET = 24
VALUES_OFFSET = 28
MASK32 = 0xFFFFFFFF

# --- a Linux event object -----------------------------------------------------------

EVENT_SIZE = 64
# First word of a Linux event object ("qEv1" little-endian).
EVENT_MAGIC = 0x31764571

# Byte ranges of a Linux object file that carry open-file-description locks:
# every opener holds a read lock on LIFETIME_LOCK_BYTE for as long as it lives;
# a process with sleepers registered on an event holds SLEEPER_LOCK_BYTE.
LIFETIME_LOCK_BYTE = 0
SLEEPER_LOCK_BYTE = 1
