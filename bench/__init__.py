"""The benchmarks, a package run from the repository's root: `python -m bench.run`."""
