"""Compression and reconstruction against an independent model in numpy float32
arithmetic, on seeded random inputs, compared as bit patterns.

The model is an oracle of its own, written from the documented behaviour: it
must not import qeltest (nor qelkit), so that it never shares a helper, and so
a mistake, with the code it checks the module against."""

import math
import random

import numpy as np
import pytest

import qel

DENSE_WIDTH = 128
MAX_VALUES = 9
OFFSET_BASIS = 0x811C9DC5
PRIME = 0x01000193

F32_MAX = float(np.finfo(np.float32).max)
F32_TINY = float(np.finfo(np.float32).tiny)      # smallest normal
F32_SUB = float.fromhex("0x1p-149")             # smallest subnormal


def narrow(x):
    """Python number -> double -> float32, as the module reads floats."""
    with np.errstate(over="ignore"):
        return np.float32(np.float64(float(x)))


def model(floats, threshold, anchor_id):
    """Returns (scale, anchor_id, signature, dense) with scale and dense as float32."""
    with np.errstate(all="ignore"):
        return _model(floats, threshold, anchor_id)


def _model(floats, threshold, anchor_id):
    elements = np.array([float(x) for x in floats], dtype=np.float64).astype(np.float32)[:DENSE_WIDTH]
    magnitudes = np.abs(elements)
    selected = np.flatnonzero(magnitudes >= narrow(threshold))  # NaN compares false
    bitmap = bytearray(16)
    total = np.float32(0.0)
    for i in selected:
        bitmap[i >> 3] |= 1 << (i & 7)
        total = np.float32(total + magnitudes[i])  # one float32 addition at a time, in order
    stored = selected[:MAX_VALUES]
    h = OFFSET_BASIS
    for b in bitmap:
        h = ((h ^ b) * PRIME) & 0xFFFFFFFF
    scale = np.float32(total / np.float32(len(stored))) if len(stored) else np.float32(0.0)
    signature = ((h ^ anchor_id) * PRIME) & 0xFFFFFFFF
    dense = np.zeros(DENSE_WIDTH, dtype=np.float32)
    dense[stored] = elements[stored]
    return scale, anchor_id, signature, dense


def as_bits(doubles):
    return np.asarray(doubles, dtype=np.float64).view(np.uint64)


class Inputs:
    """Random inputs biased toward the values where faults hide."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def threshold(self):
        r = self.rng
        return r.choice([
            lambda: r.choice([0.0, -0.0, 1.0, 0.5, 0.1, -1.0, math.inf, -math.inf, math.nan, 1e39, -1e39]),
            lambda: r.choice([2.0**-150, 3 * 2.0**-151, F32_SUB, F32_TINY, F32_MAX, 2.0**-126 / 3]),
            lambda: r.choice([0, 1, 2, 3, 10**39, True]),
            lambda: abs(r.gauss(0.0, 2.0)),
            lambda: r.uniform(-1.0, 3.0),
            lambda: 10.0 ** r.uniform(-45, 39),
        ])()

    def element(self, threshold):
        r = self.rng
        t = float(threshold)
        kind = r.randrange(12)
        if kind == 0:
            return r.choice([t, -t])                                       # at the threshold
        if kind == 1:                                                      # next to it, in double
            return t * (1 + r.choice([-1, 1]) * r.choice([2.0**-30, 2.0**-24, 2.0**-23]))
        if kind == 2:
            return r.choice([0.0, -0.0])
        if kind == 3:
            return r.choice([math.nan, -math.nan, math.inf, -math.inf])
        if kind == 4:                                                      # subnormal or tiny
            return r.choice([1, -1]) * r.choice([F32_SUB, 3 * F32_SUB, F32_TINY / 2, 1e-40, 1e-46, 1e-50, 5e-324])
        if kind == 5:                                                      # beyond float32
            return r.choice([1, -1]) * r.choice([1e39, 3.5e38, 1e300, float.fromhex("0x1.ffffffp+127"), F32_MAX])
        if kind == 6:                                                      # Python ints
            return r.choice([0, 1, -1, 7, -300, 2**24 + 1, -(2**53 + 1), 2**53 + 2**29 + 1, 10**39, True, False])
        if kind == 7:
            return r.gauss(0.0, 1e30)
        return r.gauss(0.0, 2.0)

    def case(self):
        r = self.rng
        threshold = self.threshold()
        length = r.choice([r.randrange(0, 12), r.randrange(0, 129), r.randrange(120, 301), 128, 129])
        if r.random() < 0.3:
            # Elements of one magnitude make long selections with more than nine values.
            base = r.choice([1.0, 0.1, 3e37, float(threshold) if math.isfinite(float(threshold)) else 1.0])
            floats = [base * r.choice([1, -1]) for _ in range(length)]
        else:
            floats = [self.element(threshold) for _ in range(length)]
        anchor_id = r.choice([0, 1, 4294967295, 2**31, r.randrange(2**32)])
        container = r.choice([list, tuple])
        return container(floats), threshold, anchor_id


def differences(floats, threshold, anchor_id):
    """What the module's packet gets wrong against the model, as text (empty when right)."""
    p = qel.compress_sparse(floats, threshold, anchor_id)
    scale, anchor, signature, dense = model(floats, threshold, anchor_id)
    got = p.decompress_to_npu()
    wrong = []
    if type(p.scale) is not float or as_bits([p.scale])[0] != as_bits([np.float64(scale)])[0]:
        wrong.append(f"scale {p.scale!r} != {float(scale)!r}")
    if p.anchor_id != anchor:
        wrong.append(f"anchor_id {p.anchor_id} != {anchor}")
    if p.signature != signature:
        wrong.append(f"signature {p.signature:#010x} != {signature:#010x}")
    if len(got) != DENSE_WIDTH:
        wrong.append(f"{len(got)} dense values")
    else:
        bad = np.flatnonzero(as_bits(got) != as_bits(dense.astype(np.float64)))
        wrong += [f"dense[{j}] {got[j]!r} != {float(dense[j])!r}" for j in bad[:5]]
    # Invariants of every built packet.
    if math.isnan(p.scale) or math.copysign(1.0, p.scale) != 1.0:
        wrong.append(f"scale {p.scale!r} is not +0.0, positive or +inf")
    return wrong


@pytest.mark.parametrize("seed", range(6))
def test_codec_matches_float32_model(seed):
    inputs = Inputs(0x51E5 + seed)
    for _ in range(500):
        floats, threshold, anchor_id = inputs.case()
        wrong = differences(floats, threshold, anchor_id)
        if wrong:
            pytest.fail(
                f"compress_sparse({list(floats)!r}, {threshold!r}, {anchor_id}): " + "; ".join(wrong)
            )
