"""Runs one benchmarked call many times, for a profiler:

    OPENBLAS_NUM_THREADS=1 PYTHONHASHSEED=0 setarch -R \
        valgrind --tool=callgrind --callgrind-out-file=build/bench/callgrind.%p \
        python3 -m bench.profile_calls compress_array 5000
    callgrind_annotate --inclusive=yes build/bench/callgrind.<pid> | head -60

The three settings make the instruction count repeatable to the instruction
(OpenBLAS's spinning threads, hash randomisation and address layout otherwise
move it by tens of millions); the count of one call is then the difference
between two runs of different lengths, divided by the difference in calls.
Or `perf record -g python3 -m bench.profile_calls write_slot 2000000`.
Operations: compress_list, compress_array, decompress, write_slot,
wait_ready (a wait_for_slot that returns at once), np_compress_list,
np_compress_array, np_decompress, and the same three with _idiomatic for the
previous NumPy reference.
"""

from __future__ import annotations

import os
import pathlib
import sys

import qel
from qelkit.names import slate_path

from bench import codec_bench, codec_refs


def main() -> None:
    op, calls = sys.argv[1], int(sys.argv[2])
    values = codec_bench.sample_vector()
    threshold, anchor = codec_bench.THRESHOLD, codec_bench.ANCHOR
    packet = qel.compress_sparse(values, threshold, anchor)
    record = codec_refs.py_compress(values, threshold, anchor)
    name = f"qel-bench-{os.getpid()}-profile"
    slate = qel.PySharedSlate(name)
    slate.write_slot(50, packet)
    if op in ("compress_array", "np_compress_array", "np_compress_array_idiomatic"):
        import numpy as np

        values = np.asarray(values, dtype=np.float32)
    table = {
        "compress_list": (qel.compress_sparse, (values, threshold, anchor)),
        "compress_array": (qel.compress_sparse, (values, threshold, anchor)),
        "decompress": (packet.decompress_to_npu, ()),
        "write_slot": (slate.write_slot, (50, packet)),
        "wait_ready": (slate.wait_for_slot, (50, 0)),
        "np_compress_list": (codec_refs.np_compress, (values, threshold, anchor)),
        "np_compress_array": (codec_refs.np_compress, (values, threshold, anchor)),
        "np_decompress": (codec_refs.np_decompress, (record,)),
        "np_compress_list_idiomatic": (codec_refs.np_compress_idiomatic, (values, threshold, anchor)),
        "np_compress_array_idiomatic": (codec_refs.np_compress_idiomatic, (values, threshold, anchor)),
        "np_decompress_idiomatic": (codec_refs.np_decompress_idiomatic, (record,)),
    }
    function, args = table[op]
    for _ in range(calls):
        function(*args)
    pathlib.Path(slate_path(name)).unlink(missing_ok=True)


if __name__ == "__main__":
    main()
