"""Tools around the qel extension: the `qel` command and the layout of its
named objects (qelcli.layout). Pure Python; the extension itself is `qel`."""
