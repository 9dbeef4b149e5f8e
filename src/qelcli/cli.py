"""The `qel` command."""

import argparse


def build_parser() -> argparse.ArgumentParser:
    return argparse.ArgumentParser(prog="qel", description="See, clean and bridge qel slates.")


def main(argv=None) -> int:
    build_parser().parse_args(argv)
    return 0
