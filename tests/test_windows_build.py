"""The Windows build, tested as built and as it is made.

On Windows: every binary of the installed distribution imports only what the
allow-list of scripts/windows_binaries.py admits (python3.dll, KERNEL32, the
Universal CRT, the VC runtime CPython ships, the project's own DLLs that the
wheel ships), is built for this machine and is linked by Microsoft's linker, as read
from its PE import table.

On Linux: the wrapper that runs the MSVC tools under wine
(cmake/msvc_wine_tool.py) hands the tools Z:\\ paths for the build's Unix
paths, in arguments and in response files, leaves options alone, and turns
the paths the tools print back into Unix paths that exist, so that Ninja's
record of a source's headers matches the files.
"""

import importlib.metadata
import importlib.util
import os
import platform

import pytest

from qeltest import MODULE_FILE_NAME, ON_LINUX, ON_WINDOWS, TESTS_DIR

ROOT = os.path.dirname(TESTS_DIR)


def build_tool(relative):
    """A Python module of the build, from its file in the checkout."""
    path = os.path.join(ROOT, *relative.split("/"))
    if not os.path.exists(path):
        pytest.skip(f"{relative} is not in this tree")
    located = importlib.util.spec_from_file_location(os.path.basename(path).removesuffix(".py"), path)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


# --- the binaries, as installed (Windows) ------------------------------------------


def installed_binaries():
    """(path relative to the install folder, absolute path) of each module and
    DLL that the distribution holding qel installed. The console script's .exe
    is left out: the installer makes it, the wheel does not carry it."""
    for distribution in importlib.metadata.distributions():
        files = distribution.files or []
        if any(file.name.lower() == MODULE_FILE_NAME for file in files):
            return [(file.as_posix(), str(file.locate())) for file in files
                    if file.suffix.lower() in (".pyd", ".dll")]
    pytest.fail(f"no installed distribution holds {MODULE_FILE_NAME}")


@pytest.mark.skipif(not ON_WINDOWS, reason="reads the installed Windows binaries")
def test_installed_binaries_import_only_the_allowed_dlls():
    pe = build_tool("scripts/windows_binaries.py")
    binaries = installed_binaries()
    assert MODULE_FILE_NAME in [name.lower() for name, _ in binaries]
    shipped = {name.lower() for name, _ in binaries}
    machine = pe.MACHINE_OF_TAG["win_arm64" if platform.machine().upper() == "ARM64" else "win_amd64"]
    found = []
    for name, path in binaries:
        with open(path, "rb") as file:
            info = pe.read_pe(file.read())
        assert "python3.dll" in [dll.lower() for dll in info.all_dlls()] or not name.endswith(".pyd"), \
            f"{name} does not import the stable ABI's python3.dll"
        found += pe.problems(name, info, machine, shipped)
    assert found == []


# --- the wrapper's paths (Linux) ------------------------------------------------------

linux_host = pytest.mark.skipif(not ON_LINUX, reason="the wrapper runs the MSVC tools from a Linux host")


def windows(path):
    return "Z:" + path.replace("/", "\\")


@linux_host
def test_arguments_with_paths_become_z_drive_paths():
    tool = build_tool("cmake/msvc_wine_tool.py")
    here = TESTS_DIR
    spaced = f"{here}/Windows Kits/10/Include"
    cases = [
        (f"{here}/module.cpp", windows(f"{here}/module.cpp")),
        (spaced, windows(spaced)),
        (f"-I{here}", f"-I{windows(here)}"),
        (f"/external:I{here}", f"/external:I{windows(here)}"),
        (f"/Fo{here}/module.cpp.obj", f"/Fo{windows(here)}\\module.cpp.obj"),
        (f"/fo{here}/version.res", f"/fo{windows(here)}\\version.res"),
        (f"/out:{here}/qel.pyd", f"/out:{windows(here)}\\qel.pyd"),
        (f"-LIBPATH:{here}", f"-LIBPATH:{windows(here)}"),
        (f"/def:{here}/python3.def", f"/def:{windows(here)}\\python3.def"),
        (f"-outputresource:{here}/qel.pyd;#2", f"-outputresource:{windows(here)}\\qel.pyd;#2"),
    ]
    # Options, relative paths and names: as they were, even where one could
    # be read as a path of the root folder (/lib exists here).
    unchanged = ["/W4", "/std:c++latest", "/MT", "/lib", "/nologo", "-c", "/machine:x64", "ucrt.lib",
                 "/NODEFAULTLIB:libucrt.lib", '-DQEL_VERSION=\\"0.1.0\\"', "src/lib/module.cpp.obj",
                 "/Fosrc/lib/module.cpp.obj", "/DEF:qel.def", "/nowhere/at/all"]
    cases += [(argument, argument) for argument in unchanged]
    assert [tool.convert_argument(argument) for argument, _ in cases] == [expected for _, expected in cases]


@linux_host
def test_response_files_are_converted_into_a_copy(tmp_path):
    tool = build_tool("cmake/msvc_wine_tool.py")
    spaced = tmp_path / "Windows Kits"
    spaced.mkdir()
    response = tmp_path / "link.rsp"
    original = f'/nologo src/a.obj "{spaced}/b.lib" {tmp_path}/python3.lib /out:{tmp_path}/qel.pyd'
    response.write_text(original)
    temporaries = []
    converted = tool.convert_arguments([f"@{response}", "/dll"], temporaries)
    try:
        assert len(temporaries) == 1 and converted == [f"@{windows(temporaries[0])}", "/dll"]
        with open(temporaries[0]) as file:
            assert tool.split_response(file.read()) == [
                "/nologo", "src/a.obj", windows(f"{spaced}/b.lib"), windows(f"{tmp_path}/python3.lib"),
                f"/out:{windows(str(tmp_path))}\\qel.pyd"]
    finally:
        for path in temporaries:
            os.unlink(path)
    assert response.read_text() == original


@linux_host
def test_printed_paths_become_unix_paths_that_exist(tmp_path):
    tool = build_tool("cmake/msvc_wine_tool.py")
    (tmp_path / "Windows Kits").mkdir()
    header = tmp_path / "Windows Kits" / "WinBase.h"
    header.touch()
    z = windows(str(tmp_path)).encode()
    output = (b"module.cpp\r\n"
              b"Note: including file:   " + z + b"\\windows kits\\winbase.h\r\n"
              b"Note: including file: " + z + b"\\missing.h\r\n" +
              z + b"\\module.cpp(12): error C2065: 'a\\b': undeclared identifier\r\n")
    base = str(tmp_path).encode()
    assert tool.from_windows(output).split(b"\n") == [
        b"module.cpp",
        b"Note: including file:   " + str(header).encode(),
        b"Note: including file: " + base + b"/missing.h",
        base + b"/module.cpp(12): error C2065: 'a\\b': undeclared identifier",
        b"",
    ]
