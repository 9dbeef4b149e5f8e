"""The FNV-1a hashes of qel: the 32-bit one behind a record's signature, the
128-bit one that ends the file name of a long slate name (qelkit.names)."""

from __future__ import annotations

from qelkit.layout import MASK32

FNV32_OFFSET_BASIS = 2166136261
FNV32_PRIME = 16777619
FNV128_OFFSET_BASIS = 0x6C62272E07BB014262B821756295C58D
FNV128_PRIME = (1 << 88) | 0x13B
MASK128 = (1 << 128) - 1


def fnv1a32(data: bytes, basis: int = FNV32_OFFSET_BASIS) -> int:
    h = basis
    for b in data:
        h = ((h ^ b) * FNV32_PRIME) & MASK32
    return h


def fnv1a128(data: bytes) -> int:
    h = FNV128_OFFSET_BASIS
    for b in data:
        h = ((h ^ b) * FNV128_PRIME) & MASK128
    return h


def signature_of(bitmap: bytes, anchor_id: int) -> int:
    """A record's signature: FNV-1a-32 of the bitmap, xor the anchor id, times the prime."""
    return ((fnv1a32(bitmap) ^ anchor_id) * FNV32_PRIME) & MASK32
