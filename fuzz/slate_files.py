"""Where a slate's bytes live on Linux, and a direct mapping of them: the
per-user directory /dev/shm/qel-<euid>, one file per escaped name."""

import mmap
import os
import struct

import reference as ref

SLATE_SIZE = 6848
VERSIONS_OFFSET = 4
SLOTS_OFFSET = 448
RECORD_SIZE = 64


def namespace_dir():
    return f"/dev/shm/qel-{os.geteuid()}"


def slate_path(raw_name):
    return os.path.join(namespace_dir(), ref.escaped_name(raw_name))


class RegionFile:
    """The region of one slate, mapped by this process itself."""

    def __init__(self, raw_name):
        fd = os.open(slate_path(raw_name), os.O_RDWR)
        try:
            self.map = mmap.mmap(fd, SLATE_SIZE)
        finally:
            os.close(fd)

    def version(self, slot):
        return struct.unpack_from("<I", self.map, VERSIONS_OFFSET + 4 * slot)[0]

    def set_version(self, slot, value):
        struct.pack_into("<I", self.map, VERSIONS_OFFSET + 4 * slot, value)

    def record(self, slot):
        start = SLOTS_OFFSET + RECORD_SIZE * slot
        return bytes(self.map[start:start + RECORD_SIZE])

    def set_record(self, slot, raw):
        start = SLOTS_OFFSET + RECORD_SIZE * slot
        self.map[start:start + RECORD_SIZE] = raw

    def header(self):
        return struct.unpack_from("<I", self.map, 0)[0]
