"""What the Windows binaries of a wheel import, and whether a user's machine has it.

    python scripts/windows_binaries.py WHEEL...        check every binary in each wheel
    python scripts/windows_binaries.py --show FILE...  print a binary's header facts and imports

A module or DLL of the project may import only what every Windows machine
that runs CPython has: python3.dll (the stable ABI, never a versioned
pythonXY.dll), KERNEL32.dll, the Universal CRT (api-ms-win-crt-*.dll), the VC
runtime that CPython itself ships (VCRUNTIME140.dll, VCRUNTIME140_1.dll;
with the hybrid CRT the build links it in, so it is not imported at all), and
the project's own DLLs (qel*.dll), which the wheel must then ship. Anything
else (MSVCP140.dll, msvcrt.dll, a compiler's runtime) fails the check.

Each binary must also be for the machine that the wheel's tag names and be
linked by Microsoft's linker (major linker version 14; GNU ld writes 2), so that
a wheel built by another toolchain by mistake is not taken for this one.

The reader needs nothing but the standard library; the tests under tests/ use
it too (by path) on the module as installed.
"""

import fnmatch
import struct
import sys
import zipfile
from dataclasses import dataclass, field

# Imports any Windows machine with CPython 3.11 or later has, as patterns of
# lower-case names.
SYSTEM_DLLS = ("python3.dll", "kernel32.dll", "vcruntime140.dll", "vcruntime140_1.dll", "api-ms-win-crt-*-l1-*.dll")
# DLLs of the project's own making: imported only from the wheel.
PROJECT_DLLS = ("qel*.dll", "libqel*.dll")
MICROSOFT_LINKER_MAJOR = 14

MACHINES = {0x8664: "AMD64", 0xAA64: "ARM64", 0x014C: "I386"}
MACHINE_OF_TAG = {"win_amd64": "AMD64", "win_arm64": "ARM64", "win32": "I386"}
BINARY_SUFFIXES = (".pyd", ".dll", ".exe")

IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY = 1, 13
PE32_PLUS = 0x20B


class NotPE(ValueError):
    """The bytes are not a Portable Executable image."""


@dataclass
class PEInfo:
    machine: str
    linker_version: tuple
    imports: dict = field(default_factory=dict)  # DLL name -> imported names ("#n" by ordinal)
    delay_imports: dict = field(default_factory=dict)

    def all_dlls(self):
        return list(self.imports) + [name for name in self.delay_imports if name not in self.imports]


def read_pe(data):
    """The machine, linker version and import tables of the PE image in data (bytes)."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise NotPE("no MZ header")
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise NotPE("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe_offset + 4)
    optional = pe_offset + 24
    magic, linker_major, linker_minor = struct.unpack_from("<HBB", data, optional)
    wide = magic == PE32_PLUS
    directories_at = optional + (112 if wide else 96)
    (directory_count,) = struct.unpack_from("<I", data, directories_at - 4)

    section_table = optional + optional_size
    ranges = []
    for index in range(sections):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", data, section_table + 40 * index + 8)
        ranges.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(rva):
        for start, size, raw in ranges:
            if start <= rva < start + size:
                return rva - start + raw
        raise NotPE(f"address {rva:#x} is in no section")

    def string(rva):
        at = offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii", "replace")

    def names(thunks_rva):
        found, at = [], offset(thunks_rva)
        size, ordinal_flag = (8, 1 << 63) if wide else (4, 1 << 31)
        while True:
            (thunk,) = struct.unpack_from("<Q" if wide else "<I", data, at)
            if thunk == 0:
                return found
            found.append(f"#{thunk & 0xFFFF}" if thunk & ordinal_flag else string((thunk & 0x7FFFFFFF) + 2))
            at += size

    def directory(index):
        if index >= directory_count:
            return 0
        rva, _ = struct.unpack_from("<II", data, directories_at + 8 * index)
        return rva

    info = PEInfo(MACHINES.get(machine, f"{machine:#06x}"), (linker_major, linker_minor))
    rva = directory(IMPORT_DIRECTORY)
    while rva:
        lookup, _, _, name, address = struct.unpack_from("<IIIII", data, offset(rva))
        if name == 0:
            break
        info.imports[string(name)] = names(lookup or address)
        rva += 20
    rva = directory(DELAY_IMPORT_DIRECTORY)
    while rva:
        _, name, _, _, lookup, _, _, _ = struct.unpack_from("<IIIIIIII", data, offset(rva))
        if name == 0:
            break
        info.delay_imports[string(name)] = names(lookup)
        rva += 32
    return info


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name.lower(), pattern) for pattern in patterns)


def problems(path, info, machine, shipped):
    """What is wrong with the binary at path (its PEInfo info) in a wheel for
    machine whose files, lower-cased, are shipped."""
    found = []
    if info.machine != machine:
        found.append(f"{path}: built for {info.machine}, the wheel is for {machine}")
    if info.linker_version[0] != MICROSOFT_LINKER_MAJOR:
        found.append(f"{path}: linker version {info.linker_version[0]}.{info.linker_version[1]}, "
                     f"not Microsoft's ({MICROSOFT_LINKER_MAJOR}.x)")
    shipped_names = {name.rpartition("/")[2] for name in shipped}
    for dll in info.all_dlls():
        if matches(dll, SYSTEM_DLLS):
            continue
        if matches(dll, PROJECT_DLLS):
            if dll.lower() not in shipped_names:
                found.append(f"{path}: imports {dll}, which the wheel does not ship")
            continue
        found.append(f"{path}: imports {dll}, which is not on the allow-list")
    return found


def wheel_machine(wheel_name):
    tag = wheel_name.removesuffix(".whl").rsplit("-", 1)[-1]
    platforms = {MACHINE_OF_TAG[part] for part in tag.split(".") if part in MACHINE_OF_TAG}
    if len(platforms) != 1:
        raise ValueError(f"{wheel_name}: no single Windows platform in its tag {tag!r}")
    return platforms.pop()


def check_wheel(wheel):
    """(the binaries with their PEInfo, the problems found) for the wheel at path wheel."""
    machine = wheel_machine(wheel.replace("\\", "/").rsplit("/", 1)[-1])
    with zipfile.ZipFile(wheel) as archive:
        files = archive.namelist()
        shipped = {name.lower() for name in files}
        binaries = [(name, read_pe(archive.read(name))) for name in files if name.lower().endswith(BINARY_SUFFIXES)]
    found = [problem for name, info in binaries for problem in problems(name, info, machine, shipped)]
    if not binaries:
        found.append(f"{wheel}: no Windows binary in the wheel")
    return binaries, found


def describe(name, info, functions=False):
    """The binary's machine, linker and imported DLLs; with functions, what it
    takes from each."""
    lines = [f"{name}: {info.machine}, linker {info.linker_version[0]}.{info.linker_version[1]}"]
    for kind, table in (("imports", info.imports), ("delay-loads", info.delay_imports)):
        for dll, names in table.items():
            lines.append(f"  {kind} {dll}: {len(names)} names" + (f": {' '.join(sorted(names))}" if functions else ""))
    return "\n".join(lines)


def main(argv):
    if argv[:1] == ["--show"]:
        for path in argv[1:]:
            with open(path, "rb") as file:
                print(describe(path, read_pe(file.read()), functions=True))
        return 0
    if not argv:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    status = 0
    for wheel in argv:
        binaries, found = check_wheel(wheel)
        for name, info in binaries:
            print(describe(name, info))
        for problem in found:
            print(f"windows_binaries: {problem}", file=sys.stderr)
        status = status or (1 if found else 0)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
