"""The fields of a 64-byte packet record, read from its bytes."""

from __future__ import annotations

import dataclasses
import struct

from qelkit.fnv import signature_of
from qelkit.layout import BITMAP_BYTES, DENSE_WIDTH, MAX_VALUES, RECORD_SIZE, SCALE_OFFSET, VALUES_OFFSET


@dataclasses.dataclass(frozen=True)
class Record:
    """The fields of one 64-byte packet record."""

    bitmap: bytes
    scale: float
    anchor_id: int
    signature: int
    values: tuple[float, ...]

    @classmethod
    def parse(cls, raw: bytes) -> "Record":
        if len(raw) != RECORD_SIZE:
            raise ValueError(f"a record is {RECORD_SIZE} bytes, not {len(raw)}")
        scale, anchor_id, signature = struct.unpack_from("<fII", raw, SCALE_OFFSET)
        values = struct.unpack_from(f"<{MAX_VALUES}f", raw, VALUES_OFFSET)
        return cls(bytes(raw[:BITMAP_BYTES]), scale, anchor_id, signature, values)

    def positions(self) -> list[int]:
        """The selected positions, in order."""
        return [j for j in range(DENSE_WIDTH) if self.bitmap[j // 8] >> (j % 8) & 1]

    def stored(self) -> list[tuple[int, float]]:
        """(position, value) of each stored value: the first MAX_VALUES set bits."""
        return list(zip(self.positions(), self.values))

    def signature_matches(self) -> bool:
        return signature_of(self.bitmap, self.anchor_id) == self.signature
