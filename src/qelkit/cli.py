"""The `qel` command: see, clean and bridge qel slates.

ls, show, watch, rm and clean read the files of the namespace directory
themselves (Linux); only bridge uses the extension (and Zenoh).
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import json
import math
import os
import struct
import sys
import time

from qelkit import layout, locks, names, objects
from qelkit.record import Record
from qelkit.region import RegionFile, RegionGone, Writers

EXIT_OK = 0
EXIT_FAILED = 1  # a name missing, in use or not a slate
EXIT_UNSUPPORTED = 2


class CommandError(Exception):
    """A failure told to the user in one line; the command exits with `status`."""

    def __init__(self, message: str, status: int = EXIT_FAILED):
        super().__init__(message)
        self.status = status


# --- output -------------------------------------------------------------------------

# What --json writes for a value that JSON has no number for (a scale of inf
# or NaN): a string that Python's float() and JavaScript's Number() read back.
NON_FINITE = {math.inf: "Infinity", -math.inf: "-Infinity"}


def strict(value):
    """`value` with every non-finite float a string, so that strict JSON parsers take it."""
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else NON_FINITE[value]
    if isinstance(value, dict):
        return {key: strict(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict(item) for item in value]
    return value


def emit_json(obj: dict) -> None:
    print(json.dumps(strict(obj), ensure_ascii=False, allow_nan=False), flush=True)


def printable(text: str) -> str:
    """`text` for a terminal: control and other unprintable characters escaped as Python does."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def name_argument(text: str) -> bytes:
    """A NAME from the command line as the bytes the user typed: a name that
    is no UTF-8 reaches Python with its bytes as surrogates."""
    return os.fsencode(text)


def shown_name(name: str | bytes) -> str:
    raw = name if isinstance(name, bytes) else names.raw_name(name)
    return printable(raw.decode("utf-8", errors="backslashreplace"))


def iso_time(seconds: float) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat(timespec="seconds")


def number(value: float) -> str:
    """A stored single-precision value in the fewest digits that give it back."""
    if not math.isfinite(value):
        return str(value)
    for digits in range(6, 9):
        text = f"{value:.{digits}g}"
        try:
            if struct.unpack("<f", struct.pack("<f", float(text)))[0] == value:
                return text
        except OverflowError:  # rounded up past the largest single-precision value
            pass
    return f"{value:.9g}"


def namespace() -> objects.Namespace:
    try:
        return objects.Namespace.open()
    except objects.NoNamespace:
        raise CommandError(f"slates on {sys.platform} are kernel objects that cannot be listed or read from outside; "
                           "only `qel bridge` works here", EXIT_UNSUPPORTED) from None
    except objects.NotPrivate as error:
        raise CommandError(f"refusing the namespace directory: {error}") from None


# --- ls -------------------------------------------------------------------------------

def command_ls(args: argparse.Namespace) -> int:
    with namespace() as ns:
        entries = [entry for entry in ns.entries() if args.all or entry.kind not in objects.SERVING_KINDS]
    if args.json:
        for entry in entries:
            emit_json({
                "kind": entry.kind,
                "name": entry.display_name(),
                "file": entry.file,
                "hashed": bool(entry.name and entry.name.hashed),
                "size": entry.size,
                "in_use": entry.in_use,
                "holders": entry.holders,
                "changed": iso_time(entry.changed),
            })
        return EXIT_OK
    if not entries:
        print("no objects" if args.all else "no slates (-a also lists the slot events)")
        return EXIT_OK
    rows = [("KIND", "STATE", "HOLDERS", "SIZE", "CHANGED", "NAME")]
    for entry in entries:
        state = "in use" if entry.in_use else "free"
        holders = "-" if entry.holders is None or entry.kind not in ("slate", "event") else str(entry.holders)
        rows.append((entry.kind, state, holders, str(entry.size), iso_time(entry.changed),
                     printable(entry.display_name())))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[5])
    return EXIT_OK


# --- show and watch --------------------------------------------------------------------

# A free slate being reset is cut to 0 bytes and back for a moment: a size
# other than a slate's is looked at again this often before it counts.
RESET_LOOKS = 3


def open_slate(ns: objects.Namespace, name: bytes) -> RegionFile:
    try:
        for _ in range(RESET_LOOKS - 1):
            try:
                return ns.open_slate(name)
            except ValueError:
                time.sleep(0.01)
        return ns.open_slate(name)
    except FileNotFoundError:
        raise CommandError(f"no slate named '{shown_name(name)}' (`qel ls` lists the names)") from None
    except ValueError:
        raise CommandError(f"'{shown_name(name)}' names an object that is not a slate (`qel ls` shows its kind)") \
            from None


def slot_state(region: RegionFile, slot_id: int, writers: Writers | None = None) -> dict:
    copy = region.read_slot(slot_id)
    if copy is None:
        # The slot stayed busy: a writer inside its write (paused, perhaps for
        # good), or one that ended there and that the module has not yet set
        # back. Its record is not shown: it may be half of two.
        state = {"slot": slot_id, "version": region.counter(slot_id), "unsettled": True}
        holder = writers.holder(slot_id) if writers is not None else None
        if holder is not None:
            state["writer"] = dataclasses.asdict(holder) | {"description": holder.describe()}
        return state
    raw, version = copy
    record = Record.parse(raw)
    stored = record.stored()
    return {
        "slot": slot_id,
        "version": version,
        "anchor_id": record.anchor_id,
        "scale": record.scale,
        "signature": record.signature,
        "signature_ok": record.signature_matches(),
        "values": [[position, value] for position, value in stored],
        "positions_without_value": len(record.positions()) - len(stored),
    }


def slate_header(name: bytes, region: RegionFile, writers: Writers | None = None) -> dict:
    return {"slate": name.decode("utf-8", errors="backslashreplace"), "file": names.escape_name(name),
            "in_use": locks.locked_elsewhere(region.fd), "header": region.header,
            "protocol_ok": region.protocol == layout.PROTOCOL_MARKER,
            "unregistered_writes": writers.unregistered_writes if writers is not None else 0}


def slate_state(region: RegionFile, writers: Writers | None = None) -> list[dict]:
    return [slot_state(region, slot_id, writers) for slot_id, version in enumerate(region.counters()) if version != 0]


def slot_line(state: dict, rate: float | None = None) -> str:
    rate_text = "" if rate is None else f"{rate:>10.1f}  "
    if state.get("unsettled"):
        writer = state.get("writer")
        who = f": {writer['description']}" if writer else ""
        return f"{state['slot']:>4}  {state['version']:>10}  {rate_text}(a write in progress{who})"
    values = " ".join(f"{position}:{number(value)}" for position, value in state["values"])
    if state["positions_without_value"]:
        values += f" (+{state['positions_without_value']} positions without value)"
    signature = f"{state['signature']:08x}" + ("" if state["signature_ok"] else "!")
    return (f"{state['slot']:>4}  {state['version']:>10}  {rate_text}{state['anchor_id']:>10}  "
            f"{number(state['scale']):>12}  {signature}  {values}")


def header_line(header: dict) -> str:
    state = "in use" if header["in_use"] else "free"
    initialised = "" if header["header"] == layout.INITIALISED else f", header {header['header']} (not initialised)"
    notes = ""
    if not header.get("protocol_ok", True) and header["header"] == layout.INITIALISED:
        notes += ", written by an older version of qel"
    if header.get("unregistered_writes"):
        notes += (f", {header['unregistered_writes']} writes by writers without a registry entry"
                  " (the weaker rule)")
    return f"slate '{printable(header['slate'])}' ({state}{initialised}{notes})"


def table_heading(with_rate: bool) -> str:
    rate = f"{'writes/s':>10}  " if with_rate else ""
    return f"{'SLOT':>4}  {'VERSION':>10}  {rate}{'ANCHOR':>10}  {'SCALE':>12}  SIGNATURE  VALUES (position:value)"


def command_show(args: argparse.Namespace) -> int:
    name = name_argument(args.name)
    with namespace() as ns, open_slate(ns, name) as region, ns.open_writers(name) as writers:
        header = slate_header(name, region, writers)
        slots = slate_state(region, writers)
    if args.json:
        emit_json(header)
        for state in slots:
            emit_json(state)
        return EXIT_OK
    print(header_line(header))
    if not slots:
        print("no slot written yet")
        return EXIT_OK
    print(table_heading(False))
    for state in slots:
        print(slot_line(state))
    if any(not state.get("signature_ok", True) for state in slots):
        print("(a signature marked ! does not match its record's bitmap and anchor id)")
    return EXIT_OK


# The terminal's alternate screen: a live view leaves the scrollback as it was.
ALTERNATE_SCREEN, MAIN_SCREEN, HOME_AND_CLEAR = "\x1b[?1049h", "\x1b[?1049l", "\x1b[H\x1b[2J"


class Keys:
    """Single key presses on a terminal's standard input (no echo, no Enter
    needed) for as long as the watch runs; on anything else, none."""

    def __init__(self) -> None:
        self.saved = None
        self.fd = sys.stdin.fileno() if sys.stdin is not None and sys.stdin.isatty() else None
        if self.fd is not None:
            import termios
            import tty

            self.saved = termios.tcgetattr(self.fd)
            tty.setcbreak(self.fd)

    def wait(self, seconds: float) -> str:
        """Sleeps up to `seconds`; returns a key pressed meanwhile, or ""."""
        if self.fd is None:
            time.sleep(seconds)
            return ""
        import select

        if select.select([self.fd], [], [], seconds)[0]:
            return os.read(self.fd, 1).decode(errors="replace")
        return ""

    def close(self) -> None:
        if self.saved is not None:
            import termios

            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)


def command_watch(args: argparse.Namespace) -> int:
    if not args.interval > 0:
        raise CommandError("--interval must be a positive number of seconds", EXIT_UNSUPPORTED)
    live = sys.stdout.isatty() and not args.json
    name = name_argument(args.name)
    with namespace() as ns:
        region = open_slate(ns, name)
        keys = Keys() if live else None
        if live:
            sys.stdout.write(ALTERNATE_SCREEN)
        try:
            watch(ns, args, name, region, keys)
        except KeyboardInterrupt:
            pass
        finally:
            if live:
                sys.stdout.write(MAIN_SCREEN)
                sys.stdout.flush()
            if keys is not None:
                keys.close()
    return EXIT_OK


def watch(ns: objects.Namespace, args: argparse.Namespace, name: bytes, region: RegionFile | None,
          keys: Keys | None) -> None:
    file = names.escape_name(name)
    shown = name.decode("utf-8", errors="backslashreplace")
    previous: list[int] | None = None
    then = time.monotonic()
    while True:
        if region is None or not ns.still_names(file, region.fd):
            # Removed (and perhaps made again): follow the name.
            if region is not None:
                region.close()
                region = None
                if args.json:
                    emit_json({"time": iso_time(time.time()), "slate": shown, "removed": True})
            try:
                region = ns.open_slate(name)
            except (FileNotFoundError, ValueError):
                region = None
            previous = None
        now = time.monotonic()
        counters = None
        try:
            if region is None:
                if keys is not None:
                    sys.stdout.write(HOME_AND_CLEAR + f"no slate '{printable(shown)}' now; waiting for it to be "
                                     "made again (q quits)\n")
                    sys.stdout.flush()
            else:
                with ns.open_writers(name) as writers:
                    counters = show_changes(args, name, region, writers, previous, now - then, keys is not None)
        except RegionGone:
            counters = None
        previous, then = counters, now
        if keys is None:
            time.sleep(args.interval)
        elif keys.wait(args.interval) in ("q", "Q"):
            return


def show_changes(args: argparse.Namespace, name: bytes, region: RegionFile, writers: Writers | None,
                 previous: list[int] | None, elapsed: float, live: bool) -> list[int]:
    shown = name.decode("utf-8", errors="backslashreplace")
    counters = region.counters()
    elapsed = max(elapsed, 1e-9)
    if previous is not None and any(c < p for c, p in zip(counters, previous)):
        # Counters only fall when the region was reset.
        if args.json:
            emit_json({"time": iso_time(time.time()), "slate": shown, "reset": True})
        previous = None
    rates = [0.0 if previous is None else ((c - p) & layout.MASK32) / elapsed
             for c, p in zip(counters, previous or counters)]
    changed = [i for i, c in enumerate(counters) if c != 0 and (previous is None or c != previous[i])]
    if args.json:
        stamp = iso_time(time.time())
        for slot_id in changed:
            emit_json({"time": stamp, **slot_state(region, slot_id, writers),
                       "writes_per_second": None if previous is None else rates[slot_id]})
        return counters
    header = slate_header(name, region, writers)
    ends = "q quits" if live else "Ctrl-C ends"
    lines = [header_line(header) + f", every {args.interval:g} s, {ends}", table_heading(True)]
    lines += [slot_line(slot_state(region, i, writers), rates[i]) for i, c in enumerate(counters) if c != 0]
    if live:
        sys.stdout.write(HOME_AND_CLEAR)
    print("\n".join(lines), flush=True)
    return counters


# --- rm and clean -------------------------------------------------------------------------

def command_rm(args: argparse.Namespace) -> int:
    status = EXIT_OK
    with namespace() as ns:
        for text in args.names:
            name = name_argument(text)
            file = names.escape_name(name)
            outcome = ns.remove(file)
            if outcome == "removed":
                ns.remove(names.registry_file(file))  # its writer registry, unless someone still holds it
            if args.json:
                emit_json({"name": name.decode("utf-8", errors="backslashreplace"), "outcome": outcome})
            elif outcome == "removed":
                print(f"removed '{shown_name(name)}'")
            if outcome != "removed":
                status = EXIT_FAILED
                if not args.json:
                    print(f"qel rm: '{shown_name(name)}' {refusal(outcome)}", file=sys.stderr)
    return status


def refusal(outcome: str) -> str:
    return {
        "in use": "is in use (a process holds it); not removed",
        "missing": "does not exist (`qel ls` lists the names)",
        "not an object": "is not an object of the module; not removed",
    }[outcome]


def command_clean(args: argparse.Namespace) -> int:
    removed = kept = 0
    with namespace() as ns:
        for file in ns.files():
            outcome = ns.remove(file, dry_run=args.dry_run)
            if args.json:
                name = names.unescape_name(file)
                emit_json({"name": name.display() if name else file, "file": file, "outcome": outcome})
            elif args.dry_run and outcome == "free":
                name = names.unescape_name(file)
                print(f"would remove {printable(name.display() if name else file)}")
            removed += outcome in ("removed", "free")
            kept += outcome == "in use"
    if not args.json:
        done = "would remove" if args.dry_run else "removed"
        print(f"{done} {removed} free object{'s' if removed != 1 else ''}, {kept} in use kept")
    return EXIT_OK


# --- bridge ------------------------------------------------------------------------------

def command_bridge(args: argparse.Namespace) -> int:
    from qelkit import bridge

    try:
        plan = bridge.Plan.from_args(args)
    except ValueError as error:
        raise CommandError(str(error), EXIT_UNSUPPORTED) from None
    return bridge.run(plan)


# --- the parser --------------------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="qel",
        description="See, clean and bridge qel slates. The names are those given to qel.PySharedSlate.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, help_text: str, handler, json_help: str | None = None) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.set_defaults(handler=handler)
        if json_help:
            sub.add_argument("--json", action="store_true", help=json_help)
        return sub

    ls = command("ls", "list the slates of this user's namespace (and with -a every object): kind, name, in use "
                       "or free, holding processes, size, last reset", command_ls, "one JSON object per line")
    ls.add_argument("-a", "--all", action="store_true", help="also the module's slot events and writer registries")

    show = command("show", "a slate's header and every written slot, read without changing anything",
                   command_show, "one JSON object per line: the header, then one per slot")
    show.add_argument("name", metavar="NAME")

    watch_parser = command("watch", "a live view of a slate with each slot's writes per second, following the name "
                                    "when the slate is made again; q or Ctrl-C ends",
                           command_watch, "one JSON object per line for every slot that changed")
    watch_parser.add_argument("name", metavar="NAME")
    watch_parser.add_argument("--interval", type=float, default=1.0, metavar="SECONDS",
                              help="time between looks (default 1)")

    rm = command("rm", "remove names that no process holds; a name in use is refused",
                 command_rm, "one JSON object per line per name")
    rm.add_argument("names", metavar="NAME", nargs="+")

    clean = command("clean", "remove every object of the namespace that no process holds, and say how many",
                    command_clean, "one JSON object per line per object")
    clean.add_argument("--dry-run", action="store_true", help="only say what would be removed")

    bridge_parser = command("bridge", "mirror slots between hosts over Zenoh (needs the `bridge` extra)",
                            command_bridge)
    bridge_parser.add_argument("--export", action="append", default=[], metavar="NAME[:SLOTS]",
                               help="publish the slots of a local slate (SLOTS like 0-9,20; default all 100)")
    bridge_parser.add_argument("--import", dest="imports", action="append", default=[],
                               metavar="NAME[:SLOTS][=LOCAL_NAME]",
                               help="write a remote slate's slots into LOCAL_NAME (default the same name)")
    bridge_parser.add_argument("--listen", action="append", default=[], metavar="ENDPOINT",
                               help="Zenoh endpoint to listen on, such as tcp/192.0.2.1:7447 "
                                    "(default: none; the bridge only connects)")
    bridge_parser.add_argument("--connect", action="append", default=[], metavar="ENDPOINT",
                               help="Zenoh endpoint to connect to, such as tcp/192.0.2.1:7447; "
                                    "the bridge links to no other")
    bridge_parser.add_argument("--mode", choices=("peer", "client"), default=None,
                               help="peer (default): link directly with the endpoints named; "
                                    "client: everything through the Zenoh router named by --connect")
    bridge_parser.add_argument("--tls-ca", metavar="FILE",
                               help="mutual TLS on tls/ endpoints: the certificate authority that signs "
                                    "every trusted bridge (PEM)")
    bridge_parser.add_argument("--tls-cert", metavar="FILE", help="this bridge's certificate (PEM)")
    bridge_parser.add_argument("--tls-key", metavar="FILE", help="this bridge's private key (PEM)")
    bridge_parser.add_argument("--config", metavar="FILE",
                               help="Zenoh configuration file (authentication, scouting, ...); "
                                    "--listen, --connect, --mode and --tls-* replace its settings")
    bridge_parser.add_argument("--prefix", default="qel", metavar="KEY",
                               help="Zenoh key under which slots are published (default qel)")
    bridge_parser.add_argument("--status-interval", type=float, default=5.0, metavar="SECONDS",
                               help="time between status lines on standard error (default 5)")
    return parser


def package_version() -> str:
    """The version of the distribution that installed this package, found
    by the package rather than by the distribution's name, which is spelled
    once, in pyproject.toml."""
    try:
        from importlib.metadata import packages_distributions, version

        return version(packages_distributions()[__name__.partition(".")[0]][0])
    except Exception:  # noqa: BLE001 - run from a source tree
        return "unknown"


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.handler(args)
    except CommandError as error:
        print(f"qel {args.command}: {error}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        return 130
    except RegionGone:
        print(f"qel {args.command}: the slate was reset or removed while it was read; run the command again",
              file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        # `qel ls | head`: the reader went away.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except OSError as error:
        # A name replaced or removed under the command, a directory that went away.
        where = f" ({error.filename})" if error.filename else ""
        print(f"qel {args.command}: {error.strerror or error}{where}", file=sys.stderr)
        return EXIT_FAILED
