"""Reference implementations of the packet codec, one idiomatic NumPy and one
pure Python, with exactly qel's results: the first 128 values narrowed to
float32, a position selected when |x| >= threshold (NaN never), the bitmap
least significant bit first, the first 9 selected values, scale = the float32
sum of the selected magnitudes in position order divided by the stored count,
and the FNV-1a signature of the bitmap mixed with the anchor id.

Both produce the 64-byte little-endian record; `same_packet` compares the
fields of a qel packet so the three can be compared."""

from __future__ import annotations

import struct
from array import array

DENSE_WIDTH = 128
MAX_VALUES = 9
FNV_OFFSET = 2166136261
FNV_PRIME = 16777619
_RECORD = struct.Struct("<16sfII9f")


def fnv_signature(bitmap: bytes, anchor_id: int) -> int:
    h = FNV_OFFSET
    for byte in bitmap:
        h = ((h ^ byte) * FNV_PRIME) & 0xFFFF_FFFF
    return ((h ^ anchor_id) * FNV_PRIME) & 0xFFFF_FFFF


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


# --- pure Python -----------------------------------------------------------

def py_compress(floats, threshold: float, anchor_id: int) -> bytes:
    narrowed = array("f", floats)  # float32, round to nearest
    threshold = array("f", [threshold])[0]
    bitmap = bytearray(16)
    values: list[float] = []
    total = 0.0
    for j, x in enumerate(narrowed[:DENSE_WIDTH]):
        magnitude = abs(x)
        if magnitude >= threshold:
            bitmap[j >> 3] |= 1 << (j & 7)
            total = _f32(total + magnitude)
            if len(values) < MAX_VALUES:
                values.append(x)
    scale = _f32(total / len(values)) if values else 0.0
    values += [0.0] * (MAX_VALUES - len(values))
    bitmap = bytes(bitmap)
    return _RECORD.pack(bitmap, scale, anchor_id, fnv_signature(bitmap, anchor_id), *values)


def py_decompress(record: bytes) -> list[float]:
    bitmap = record[:16]
    values = struct.unpack_from("<9f", record, 28)
    dense = [0.0] * DENSE_WIDTH
    k = 0
    for j in range(DENSE_WIDTH):
        if bitmap[j >> 3] >> (j & 7) & 1:
            dense[j] = values[k]
            k += 1
            if k == MAX_VALUES:
                break
    return dense


# --- NumPy -----------------------------------------------------------------

def np_compress(floats, threshold: float, anchor_id: int) -> bytes:
    import numpy as np

    x = np.asarray(floats, dtype=np.float32)[:DENSE_WIDTH]
    with np.errstate(invalid="ignore"):
        selected = np.abs(x) >= np.float32(threshold)
    bitmap = np.zeros(16, dtype=np.uint8)
    packed = np.packbits(selected, bitorder="little")
    bitmap[: packed.size] = packed
    chosen = x[selected]
    count = min(chosen.size, MAX_VALUES)
    values = np.zeros(MAX_VALUES, dtype=np.float32)
    values[:count] = chosen[:count]
    if count:
        # cumsum adds in order, one float32 operation at a time (sum() would pair).
        total = np.cumsum(np.abs(chosen), dtype=np.float32)[-1]
        scale = total / np.float32(count)
    else:
        scale = np.float32(0.0)
    bitmap_bytes = bitmap.tobytes()
    header = struct.pack("<16sfII", bitmap_bytes, scale, anchor_id, fnv_signature(bitmap_bytes, anchor_id))
    return header + values.astype("<f4").tobytes()


def np_decompress(record: bytes, as_list: bool = True):
    import numpy as np

    raw = np.frombuffer(record, dtype=np.uint8)
    positions = np.flatnonzero(np.unpackbits(raw[:16], bitorder="little"))[:MAX_VALUES]
    dense = np.zeros(DENSE_WIDTH, dtype=np.float32)
    dense[positions] = np.frombuffer(record, dtype="<f4", count=positions.size, offset=28)
    return dense.tolist() if as_list else dense


# --- qel -------------------------------------------------------------------

def same_packet(packet, record: bytes) -> bool:
    """True when qel's packet has the fields of the reference record."""
    bitmap, scale, anchor_id, signature, *_ = _RECORD.unpack(record)
    return (
        struct.pack("<f", packet.scale) == struct.pack("<f", scale)
        and packet.anchor_id == anchor_id
        and packet.signature == signature
        and [struct.pack("<f", v) for v in packet.decompress_to_npu()]
        == [struct.pack("<f", v) for v in py_decompress(record)]
    )
