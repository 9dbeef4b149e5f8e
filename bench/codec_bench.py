"""compress_sparse and decompress_to_npu against the NumPy and pure-Python
reference implementations, on a list of 128 floats and a float32 array."""

from __future__ import annotations

import math
import random
from time import perf_counter_ns

import qel

import codec_refs
from stats import per_call_ns

THRESHOLD = 2.0
ANCHOR = 12345


def sample_vector() -> list[float]:
    # About a tenth of the positions reach the threshold: more than the nine
    # stored values, so every path of the codec runs.
    rng = random.Random(20240601)
    return [math.sin(0.37 * i) * (4.0 if rng.random() < 0.12 else 1.0) for i in range(128)]


def operations() -> list[tuple[str, str, object, tuple]]:
    """(group, implementation, callable, arguments) of every timed call."""
    values = sample_vector()
    ops: list[tuple[str, str, object, tuple]] = [
        ("compress_sparse, list of 128", "qel", qel.compress_sparse, (values, THRESHOLD, ANCHOR)),
    ]
    packet = qel.compress_sparse(values, THRESHOLD, ANCHOR)
    record = codec_refs.py_compress(values, THRESHOLD, ANCHOR)
    if not codec_refs.same_packet(packet, record):
        raise AssertionError("the pure-Python reference disagrees with qel")
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None:
        if not codec_refs.same_packet(packet, codec_refs.np_compress(values, THRESHOLD, ANCHOR)):
            raise AssertionError("the NumPy reference disagrees with qel")
        ops.append(("compress_sparse, list of 128", "numpy", codec_refs.np_compress, (values, THRESHOLD, ANCHOR)))
    ops.append(("compress_sparse, list of 128", "pure Python", codec_refs.py_compress, (values, THRESHOLD, ANCHOR)))
    if np is not None:
        vector = np.asarray(values, dtype=np.float32)
        if not codec_refs.same_packet(qel.compress_sparse(vector, THRESHOLD, ANCHOR), record):
            raise AssertionError("qel on a float32 array disagrees with qel on the list")
        ops += [
            ("compress_sparse, float32 array of 128", "qel", qel.compress_sparse, (vector, THRESHOLD, ANCHOR)),
            ("compress_sparse, float32 array of 128", "numpy", codec_refs.np_compress, (vector, THRESHOLD, ANCHOR)),
            ("compress_sparse, float32 array of 128", "pure Python", codec_refs.py_compress, (vector, THRESHOLD, ANCHOR)),
        ]
    ops.append(("decompress_to_npu -> list", "qel", packet.decompress_to_npu, ()))
    if np is not None:
        ops.append(("decompress_to_npu -> list", "numpy", codec_refs.np_decompress, (record,)))
        ops.append(("decompress_to_npu -> list", "numpy (ndarray, no list)", codec_refs.np_decompress, (record, False)))
    ops.append(("decompress_to_npu -> list", "pure Python", codec_refs.py_decompress, (record,)))
    return ops


def run(reps: int, batch_ms: float) -> dict[tuple[str, str], list[float]]:
    """Per-call times (ns), one sample per batch; batches of all the
    operations are interleaved, repetition after repetition."""
    ops = operations()
    calls = {}
    for group, impl, function, args in ops:
        t0 = perf_counter_ns()
        per_call_ns(function, args, 20)
        single = (perf_counter_ns() - t0) / 20
        calls[(group, impl)] = max(10, int(batch_ms * 1e6 / max(single, 1.0)))
    samples: dict[tuple[str, str], list[float]] = {(g, i): [] for g, i, _, _ in ops}
    for _ in range(reps):
        for group, impl, function, args in ops:
            samples[(group, impl)].append(per_call_ns(function, args, calls[(group, impl)]))
    return samples
