"""Reference implementations of the packet codec, NumPy (the fastest version
found, and the idiomatic one it replaced) and pure Python, with exactly qel's
results: the first 128 values narrowed to float32, a position selected when
|x| >= threshold (NaN never), the bitmap least significant bit first, the
first 9 selected values, scale = the float32 sum of the selected magnitudes in
position order divided by the stored count, and the FNV-1a signature of the
bitmap mixed with the anchor id.

All produce the 64-byte little-endian record; `same_packet` compares the
fields of a qel packet with one, so that all can be compared."""

from __future__ import annotations

import struct
from array import array

DENSE_WIDTH = 128
MAX_VALUES = 9
FNV_OFFSET = 2166136261
FNV_PRIME = 16777619
_RECORD = struct.Struct("<16sfII9f")


def fnv_signature(bitmap: bytes, anchor_id: int) -> int:
    # Unrolled, and reduced mod 2^32 only twice: the low 32 bits of a product
    # depend only on the low 32 bits of its factors, and XOR with a byte only
    # on the low 8, so the wider intermediate values give the same result.
    b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15 = bitmap
    p = FNV_PRIME
    h = (((((((((FNV_OFFSET ^ b0) * p ^ b1) * p ^ b2) * p ^ b3) * p ^ b4) * p ^ b5) * p ^ b6) * p ^ b7) * p
         & 0xFFFF_FFFF)
    h = ((((((((h ^ b8) * p ^ b9) * p ^ b10) * p ^ b11) * p ^ b12) * p ^ b13) * p ^ b14) * p ^ b15) * p
    return ((h ^ anchor_id) * p) & 0xFFFF_FFFF


def fnv_signature_loop(bitmap: bytes, anchor_id: int) -> int:
    """The same signature, one byte per loop turn (the previous reference's)."""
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
    bits = int.from_bytes(record[:16], "little")
    values = struct.unpack_from("<9f", record, 28)
    dense = [0.0] * DENSE_WIDTH
    for value in values:
        if not bits:
            break
        lowest = bits & -bits
        dense[lowest.bit_length() - 1] = value
        bits ^= lowest
    return dense


# --- NumPy -----------------------------------------------------------------

# The fastest NumPy version found (bench/README.md tells what each choice
# buys): lists converted by fromiter, no errstate block (an ordered comparison
# with NaN is quietly False), the packed bitmap and the stored values taken as
# bytes and padded, the sum by cumsum (one float32 addition at a time, in
# order; sum() would add pairwise), the signature unrolled.
_HEADER = struct.Struct("<16sfII")
_VALUES = struct.Struct("<9f")


def np_compress(floats, threshold: float, anchor_id: int) -> bytes:
    import numpy as np

    if type(floats) is list or type(floats) is tuple:
        x = np.fromiter(floats, "<f4")
    else:
        x = np.asarray(floats, dtype="<f4")
    x = x[:DENSE_WIDTH]
    selected = np.abs(x) >= np.float32(threshold)
    chosen = x[selected]
    count = min(chosen.size, MAX_VALUES)
    scale = np.cumsum(np.abs(chosen))[-1] / np.float32(count) if count else 0.0
    bitmap = np.packbits(selected, bitorder="little").tobytes().ljust(16, b"\0")
    header = _HEADER.pack(bitmap, scale, anchor_id, fnv_signature(bitmap, anchor_id))
    return header + chosen[:count].tobytes().ljust(4 * MAX_VALUES, b"\0")


def np_decompress(record: bytes, as_list: bool = True):
    import numpy as np

    positions = np.flatnonzero(np.unpackbits(np.frombuffer(record, np.uint8, 16), bitorder="little"))[:MAX_VALUES]
    if not as_list:
        dense = np.zeros(DENSE_WIDTH, dtype=np.float32)
        dense[positions] = np.frombuffer(record, dtype="<f4", count=positions.size, offset=28)
        return dense
    # At most nine entries differ from 0.0: set them in a list rather than
    # converting a whole dense array with tolist(); the values come as Python
    # floats straight from the record.
    dense = [0.0] * DENSE_WIDTH
    for position, value in zip(positions.tolist(), _VALUES.unpack_from(record, 28)):
        dense[position] = value
    return dense


# The previous reference: idiomatic NumPy, kept to show what the choices above
# are worth.
def np_compress_idiomatic(floats, threshold: float, anchor_id: int) -> bytes:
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
        total = np.cumsum(np.abs(chosen), dtype=np.float32)[-1]
        scale = total / np.float32(count)
    else:
        scale = np.float32(0.0)
    bitmap_bytes = bitmap.tobytes()
    header = struct.pack("<16sfII", bitmap_bytes, scale, anchor_id, fnv_signature_loop(bitmap_bytes, anchor_id))
    return header + values.astype("<f4").tobytes()


def np_decompress_idiomatic(record: bytes):
    import numpy as np

    raw = np.frombuffer(record, dtype=np.uint8)
    positions = np.flatnonzero(np.unpackbits(raw[:16], bitorder="little"))[:MAX_VALUES]
    dense = np.zeros(DENSE_WIDTH, dtype=np.float32)
    dense[positions] = np.frombuffer(record, dtype="<f4", count=positions.size, offset=28)
    return dense.tolist()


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
