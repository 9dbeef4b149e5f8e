"""The stress harness, a package run from the repository's root: `python -m stress.slate_stress`."""
