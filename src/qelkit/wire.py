"""What `qel bridge` sends over Zenoh, and the checks on what it receives.

One slot's latest record travels under the key PREFIX/NAME/SLOT, where NAME
is the slate name escaped as the module escapes file names (so any name is one
valid key chunk) and SLOT is the slot number in decimal. The payload:

    offset  size  field
         0     4  magic b"qelB"
         4     1  format (FORMAT)
         5     3  zero
         8     4  version: the slot's counter value of this record, little-endian
        12    16  the sending bridge's id
        28    64  the record, byte for byte as in the slate

Standard library only: the checks run, and are tested, without Zenoh.
"""

from __future__ import annotations

import re
import struct

from qelkit import layout, names

MAGIC = b"qelB"
FORMAT = 1
BRIDGE_ID_SIZE = 16
_PAYLOAD = struct.Struct(f"<4sB3xI{BRIDGE_ID_SIZE}s{layout.RECORD_SIZE}s")
PAYLOAD_SIZE = _PAYLOAD.size

# Why a packet from the network was dropped; each kind is reported once.
BAD_SIZE = "size"
BAD_FORMAT = "format"
BAD_SLOT = "slot"
BAD_KEY = "key"
BAD_KINDS = (BAD_SIZE, BAD_FORMAT, BAD_SLOT, BAD_KEY)

_PREFIX_CHUNK = re.compile(r"[^*$?#/]+")
# Zenoh's <protocol>/<address>[?<metadata>][#<config>], with the address of
# the IP transports as HOST:PORT (HOST a name, an IPv4 address or [IPv6]).
_ENDPOINT = re.compile(r"(?P<protocol>[a-z][a-z0-9-]*)/(?P<address>[^?#]+)(\?[^#]*)?(#.*)?")
_IP_PROTOCOLS = frozenset({"tcp", "udp", "tls", "quic", "ws"})
_HOST_PORT = re.compile(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):(?P<port>[0-9]{1,5})")
_SLOTS = re.compile(r"[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*")


class BadPacket(Exception):
    def __init__(self, kind: str, detail: str):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind
        self.detail = detail


def encode(version: int, bridge_id: bytes, record: bytes) -> bytes:
    return _PAYLOAD.pack(MAGIC, FORMAT, version, bridge_id, record)


def decode(payload: bytes) -> tuple[int, bytes, bytes]:
    """(version, sender's bridge id, record) of a payload, or BadPacket."""
    if len(payload) != PAYLOAD_SIZE:
        raise BadPacket(BAD_SIZE, f"{len(payload)} bytes, not {PAYLOAD_SIZE}")
    magic, version_format, version, bridge_id, record = _PAYLOAD.unpack(payload)
    if magic != MAGIC or version_format != FORMAT:
        raise BadPacket(BAD_FORMAT, f"magic {magic!r}, format {version_format} (this bridge reads {FORMAT})")
    return version, bridge_id, record


def key_chunk(name: str) -> str:
    return names.escape_name(name)


def slot_key(prefix: str, name: str, slot_id: int) -> str:
    return f"{prefix}/{key_chunk(name)}/{slot_id}"


def parse_slot_key(prefix: str, chunk: str, key: str) -> int:
    """The slot of a received key PREFIX/CHUNK/SLOT, or BadPacket."""
    head = f"{prefix}/{chunk}/"
    if not key.startswith(head):
        raise BadPacket(BAD_KEY, f"key {key[:120]!r} is not under {head!r}")
    text = key[len(head):]
    if not text.isascii() or not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise BadPacket(BAD_KEY, f"slot {text[:40]!r} of key {key[:120]!r} is not a slot number")
    slot_id = int(text)
    if slot_id >= layout.SLOT_COUNT:
        raise BadPacket(BAD_SLOT, f"slot {slot_id} of key {key[:120]!r} is not below {layout.SLOT_COUNT}")
    return slot_id


# --- the command line's forms --------------------------------------------------------------

def check_prefix(prefix: str) -> str:
    chunks = prefix.split("/")
    if not all(_PREFIX_CHUNK.fullmatch(chunk) for chunk in chunks):
        raise ValueError(f"--prefix {prefix!r} must be a plain key: chunks separated by '/', none empty, "
                         "no '*', '$', '?' or '#'")
    return prefix


def check_endpoint(option: str, endpoint: str) -> str:
    """An endpoint as Zenoh takes it, checked here so that a typing error is
    one line naming the option (Zenoh itself accepts `tcp/nonsense` and then
    never connects)."""
    form = _ENDPOINT.fullmatch(endpoint)
    if form is None:
        raise ValueError(f"{option} {endpoint!r} is not an endpoint like tcp/192.0.2.1:7447 "
                         "(PROTOCOL/ADDRESS)")
    if form["protocol"] in _IP_PROTOCOLS:
        address = _HOST_PORT.fullmatch(form["address"])
        if address is None or int(address["port"]) > 65535:
            raise ValueError(f"{option} {endpoint!r}: the address of {form['protocol']}/ is HOST:PORT, "
                             "the port 0-65535, an IPv6 host in brackets")
    return endpoint


def parse_slots(text: str) -> frozenset[int]:
    """SLOTS like 0-9,20 as a set of slot numbers."""
    if not _SLOTS.fullmatch(text):
        raise ValueError(f"slots {text!r} are not like 0-9,20")
    slots: set[int] = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        low, high = int(first), int(last or first)
        if low > high or high >= layout.SLOT_COUNT:
            raise ValueError(f"slots {part!r} are not a range within 0-{layout.SLOT_COUNT - 1}")
        slots.update(range(low, high + 1))
    return frozenset(slots)


def split_name_slots(text: str) -> tuple[str, frozenset[int]]:
    """NAME[:SLOTS]; a ':' followed by anything but a slot list belongs to the name."""
    name, colon, slots = text.rpartition(":")
    if colon and _SLOTS.fullmatch(slots):
        return name, parse_slots(slots)
    return text, frozenset(range(layout.SLOT_COUNT))


def parse_export(text: str) -> tuple[str, frozenset[int]]:
    return split_name_slots(text)


def parse_import(text: str) -> tuple[str, frozenset[int], str]:
    """NAME[:SLOTS][=LOCAL_NAME] as (remote name, slots, local name); the
    first '=' ends the remote name."""
    remote, equals, local = text.partition("=")
    name, slots = split_name_slots(remote)
    return name, slots, local if equals else name
