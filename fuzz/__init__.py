"""The fuzz targets, a package run from the repository's root: `python -m fuzz.fuzz_names`."""
