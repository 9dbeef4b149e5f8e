"""Entry point of the `qel` command."""

import sys

from qelcli.cli import main

if __name__ == "__main__":
    sys.exit(main())
