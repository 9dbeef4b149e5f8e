"""How the bytes of qel's named objects are laid out: a slate's region, the
packet record in its slots, and a Linux event object.

The one description of these formats for Python code that reads slates
without the extension: the `qel` command, and the project's tests, fuzzers,
stress harness and benchmarks. Where the objects live and what they are
called is qelkit.names; reading a region is qelkit.region. Standard library only.

A slate is SLATE_SIZE bytes: a 32-bit header (SLOT_COUNT once initialised),
SLOT_COUNT 32-bit version counters, in the padding BUSY_WORDS words of busy
bits and the protocol marker, then SLOT_COUNT records of RECORD_SIZE bytes.
Beside it, its writer registry (REGISTRY). All little-endian.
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
    busy_offset: int
    busy_words: int
    slots_per_busy_word: int
    protocol_offset: int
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

    def busy_word_offset(self, slot_id: int) -> int:
        """The word that holds the slot's busy bit."""
        return self.busy_offset + 4 * (slot_id // self.slots_per_busy_word)

    def busy_bit(self, slot_id: int) -> int:
        return 1 << (slot_id % self.slots_per_busy_word)

    def watched_part(self, word: int, slot_id: int) -> int:
        """What a copy of the slot depends on in its busy word: its bit and the
        word's restorations (bits slots_per_busy_word and up)."""
        return word & (self.busy_bit(slot_id) | (0xFFFFFFFF << self.slots_per_busy_word & 0xFFFFFFFF))

    def fresh_bytes(self) -> bytes:
        """The bytes of a region just initialised: the header and the
        protocol marker, all else zero."""
        raw = bytearray(self.size)
        struct.pack_into("<I", raw, self.header_offset, self.initialised)
        struct.pack_into("<I", raw, self.protocol_offset, PROTOCOL_MARKER)
        return bytes(raw)


# The protocol marker of the padding ("qSl2"): the slate's writers raise busy
# bits and register (REGISTRY); a region without it was written by an older
# generation.
PROTOCOL_MARKER = 0x326C5371

SLATE = RegionLayout(size=6848, slot_count=100, header_offset=0, versions_offset=4, busy_offset=404, busy_words=4,
                     slots_per_busy_word=25, protocol_offset=420, slots_offset=448, record_size=64)

SLOT_COUNT = SLATE.slot_count
SLATE_SIZE = SLATE.size
HEADER_OFFSET = SLATE.header_offset
VERSIONS_OFFSET = SLATE.versions_offset
BUSY_OFFSET = SLATE.busy_offset
BUSY_WORDS = SLATE.busy_words
PROTOCOL_OFFSET = SLATE.protocol_offset
SLOTS_OFFSET = SLATE.slots_offset
RECORD_SIZE = SLATE.record_size
INITIALISED = SLATE.initialised

version_offset = SLATE.version_offset
slot_offset = SLATE.slot_offset
busy_word_offset = SLATE.busy_word_offset
busy_bit = SLATE.busy_bit
fresh_region_bytes = SLATE.fresh_bytes

# --- the writer registry beside a slate -----------------------------------------------
#
# Who owns each slot while writing it, and the entries of the writing threads
# (src/slate/writer_registry.hpp). A companion file (Linux: ".<escaped
# name>.writers" in the namespace directory) or mapping (Windows: "<name>.writers").


@dataclasses.dataclass(frozen=True)
class RegistryLayout:
    size: int
    magic: int
    entry_count: int
    unregistered_writes_offset: int
    owners_offset: int
    owner_stride: int
    entries_offset: int
    entry_size: int
    # Within an entry:
    life_offset: int
    process_offset: int
    thread_offset: int
    pid_namespace_offset: int
    phase_offset: int
    storing_slot_offset: int
    counter_before_offset: int
    backup_offset: int

    def owner_offset(self, slot_id: int) -> int:
        return self.owners_offset + self.owner_stride * slot_id

    def entry_offset(self, number: int) -> int:
        """Where entry `number` (1-based, as owner words name it) begins."""
        return self.entries_offset + self.entry_size * (number - 1)


REGISTRY = RegistryLayout(size=64 + 64 * 100 + 192 * 256, magic=0x31725771, entry_count=256,
                          unregistered_writes_offset=8, owners_offset=64, owner_stride=64, entries_offset=6464,
                          entry_size=192, life_offset=0, process_offset=48, thread_offset=52,
                          pid_namespace_offset=56, phase_offset=64, storing_slot_offset=68, counter_before_offset=72,
                          backup_offset=128)
REGISTRY_KIND = "writers"
REGISTRY_SIZE = REGISTRY.size
# Owner words: 0 free, 1..entry_count an entry, this bit set: a writer without one.
OWNER_UNREGISTERED = 0x80000000
PHASE_STORING = 1
# A Linux life cell is a robust mutex whose first word holds its owner's
# thread id and, once that thread has ended, this bit.
FUTEX_OWNER_DIED = 0x40000000
FUTEX_TID_MASK = 0x3FFFFFFF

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
# every opener of an event holds SLEEPER_LOCK_BYTE as well (0.1.0 held it
# only while it had sleepers registered).
LIFETIME_LOCK_BYTE = 0
SLEEPER_LOCK_BYTE = 1

# --- the sleeper registry of a Linux namespace ------------------------------------------
#
# One entry per thread and event it sleeps on: the thread's life cell, the
# event's incarnation and the thread's registrations on it
# (src/slate/linux/sleeper_registry.hpp). Its file is names.SLEEPERS_FILE.

SLEEPERS_ENTRY_COUNT = 4096
SLEEPERS_SIZE = 64 + 64 * SLEEPERS_ENTRY_COUNT
# First word of the registry ("qSl1" little-endian).
SLEEPERS_MAGIC = 0x316C5371
