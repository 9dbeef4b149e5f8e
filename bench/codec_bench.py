"""compress_sparse and decompress_to_npu against the NumPy (fastest and
idiomatic) and pure-Python reference implementations, on a list of 128 floats
and a float32 array. Every reference is checked bit for bit against qel on a
table of inputs before anything is timed."""

from __future__ import annotations

import math
import random
import struct
import warnings
from time import perf_counter_ns

import qel

from bench import codec_refs
from bench.stats import per_call_ns

THRESHOLD = 2.0
ANCHOR = 12345


def sample_vector() -> list[float]:
    # About a tenth of the positions reach the threshold: more than the nine
    # stored values, so every path of the codec runs.
    rng = random.Random(20240601)
    return [math.sin(0.37 * i) * (4.0 if rng.random() < 0.12 else 1.0) for i in range(128)]


def check_inputs(np) -> list:
    """Inputs on which every reference must give qel's packet bit for bit:
    the benchmarked vector, nothing selected, NaN, signed zeros and
    infinities, values that overflow float32, more than 128 values, integers,
    and sums whose float32 rounding depends on the order of the additions."""
    nan, inf = float("nan"), float("inf")
    lists = [sample_vector(), [], [0.5] * 40, [nan, -0.0, 0.0, inf, -inf, 2.0, -2.0, 1.9999999] * 20,
             [1e39, -1e39, 3.4028235e38, 2.0000001] * 3, [float(i % 7) - 3.0 for i in range(300)],
             list(range(-64, 64)), [16777216.0] + [3.0] * 20, [3.0] * 20 + [16777216.0]]
    out = []
    for values in lists:
        out.append(values)
        out.append(tuple(values))
        if np is not None:
            out.append(np.asarray(values, dtype=np.float32))
            out.append(np.asarray(values, dtype=np.float64))
    return out


def check_references(np) -> None:
    compressors = {"pure Python": codec_refs.py_compress}
    if np is not None:
        compressors.update({"numpy": codec_refs.np_compress, "numpy, idiomatic": codec_refs.np_compress_idiomatic})
    decompressors = {"pure Python": codec_refs.py_decompress}
    if np is not None:
        decompressors.update({"numpy": codec_refs.np_decompress, "numpy, idiomatic": codec_refs.np_decompress_idiomatic,
                              "numpy (ndarray, no list)": lambda r: codec_refs.np_decompress(r, False).tolist()})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # float32 overflow in the conversions
        for values in check_inputs(np):
            packet = qel.compress_sparse(values, THRESHOLD, ANCHOR)
            expected = [struct.pack("<f", v) for v in packet.decompress_to_npu()]
            for name, compress in compressors.items():
                record = compress(values, THRESHOLD, ANCHOR)
                if not codec_refs.same_packet(packet, record):
                    raise AssertionError(f"the {name} reference disagrees with qel on {values!r}")
                for dname, decompress in decompressors.items():
                    if [struct.pack("<f", v) for v in decompress(record)] != expected:
                        raise AssertionError(f"the {dname} decompression disagrees with qel on {values!r}")


def operations() -> list[tuple[str, str, object, tuple]]:
    """(group, implementation, callable, arguments) of every timed call."""
    try:
        import numpy as np
    except ImportError:
        np = None
    check_references(np)
    values = sample_vector()
    packet = qel.compress_sparse(values, THRESHOLD, ANCHOR)
    record = codec_refs.py_compress(values, THRESHOLD, ANCHOR)
    lst, arr, dec = "compress_sparse, list of 128", "compress_sparse, float32 array of 128", "decompress_to_npu -> list"
    ops: list[tuple[str, str, object, tuple]] = [(lst, "qel", qel.compress_sparse, (values, THRESHOLD, ANCHOR))]
    if np is not None:
        ops.append((lst, "numpy", codec_refs.np_compress, (values, THRESHOLD, ANCHOR)))
        ops.append((lst, "numpy, idiomatic", codec_refs.np_compress_idiomatic, (values, THRESHOLD, ANCHOR)))
    ops.append((lst, "pure Python", codec_refs.py_compress, (values, THRESHOLD, ANCHOR)))
    if np is not None:
        vector = np.asarray(values, dtype=np.float32)
        ops += [
            (arr, "qel", qel.compress_sparse, (vector, THRESHOLD, ANCHOR)),
            (arr, "numpy", codec_refs.np_compress, (vector, THRESHOLD, ANCHOR)),
            (arr, "numpy, idiomatic", codec_refs.np_compress_idiomatic, (vector, THRESHOLD, ANCHOR)),
            (arr, "pure Python", codec_refs.py_compress, (vector, THRESHOLD, ANCHOR)),
        ]
    ops.append((dec, "qel", packet.decompress_to_npu, ()))
    if np is not None:
        ops.append((dec, "numpy", codec_refs.np_decompress, (record,)))
        ops.append((dec, "numpy, idiomatic", codec_refs.np_decompress_idiomatic, (record,)))
        ops.append((dec, "numpy (ndarray, no list)", codec_refs.np_decompress, (record, False)))
    ops.append((dec, "pure Python", codec_refs.py_decompress, (record,)))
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
