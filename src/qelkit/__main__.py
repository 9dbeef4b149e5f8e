"""Entry point of the `qel` command."""

import sys

from qelkit.cli import main

if __name__ == "__main__":
    sys.exit(main())
