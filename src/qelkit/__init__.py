"""Tools around the qel extension: the `qel` command (qelkit.cli), and for
code that reads slates from outside the extension the layout of a slate
(qelkit.layout), the names of its objects (qelkit.names) and a reader of its
bytes (qelkit.region). The extension itself is `qel`."""
