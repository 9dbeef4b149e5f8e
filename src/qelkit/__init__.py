"""Tools around the qel extension: the `qel` command (qelkit.cli) and the layout
of its named objects (qelkit.layout). The extension itself is `qel`."""
