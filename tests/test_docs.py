"""The documentation holds together: every relative link of the README and of
the pages under docs/ leads to a file that exists (and to a heading of it when
it names one), every page under docs/ is linked from the README, and the
README's first example runs and prints what its comments say. Every code
block marked to run does (see MARKED_BLOCK), with loopback stand-ins for the
addresses it names: nothing is sent off the machine."""

import importlib.util
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))
DOCUMENTS = [README, ROOT / "CHANGELOG.md", ROOT / "bench" / "README.md", *PAGES]

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
INLINE_CODE = re.compile(r"`[^`\n]*`")
# [text](target) and ![alt](target); the text may itself hold code spans.
LINK = re.compile(r"!?\[(?:[^\]\n]|`[^`\n]*`)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.+?)\s*#*\s*$", re.M)
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# A block meant to run says so on the line before it: `<!-- runs -->` runs it
# as it is (python, or sh with bash) and expects status 0; `<!-- runs: bridges -->`
# starts each command of an sh block as a `qel bridge` that lasts, each in a
# private /dev/shm as on a host of its own, and expects them to meet and to end
# with status 0 on SIGTERM. A python block runs from a file, so that processes
# it starts by spawning can import its functions.
MARKED_BLOCK = re.compile(r"^<!-- runs(?:: (?P<how>[a-z]+))? -->\n```(?P<language>\w+)\n(?P<code>.*?)^```", re.S | re.M)
DOCUMENTATION_ADDRESS = re.compile(r"\b(?:192\.0\.2\.\d+|0\.0\.0\.0)(?::(?P<port>\d+))?")
RUN_TIMEOUT = 60


def prose(text):
    """The text without its code blocks, where a bracket is no link."""
    return FENCE.sub("", text)


def anchors(path):
    """The anchors a Markdown renderer gives the headings of `path`: lower
    case, punctuation dropped, spaces turned into hyphens, repeats numbered."""
    seen = {}
    result = set()
    for heading in HEADING.findall(prose(path.read_text(encoding="utf-8"))):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def relative_links(path):
    text = prose(path.read_text(encoding="utf-8"))
    # A code span may hold brackets and parentheses that are no link, but a
    # link's text may hold a code span: blank the spans outside link texts.
    links = LINK.findall(text)
    links += LINK.findall(INLINE_CODE.sub("", text))
    return sorted({t for t in links if not re.match(r"[a-z][a-z0-9+.-]*:", t)})


CASES = [(doc, target) for doc in DOCUMENTS for target in relative_links(doc)]


@pytest.mark.parametrize(("document", "target"), CASES,
                         ids=[f"{d.relative_to(ROOT)}->{t}" for d, t in CASES])
def test_relative_link_resolves(document, target):
    file_part, _, anchor = target.partition("#")
    destination = (document.parent / file_part).resolve() if file_part else document
    assert destination.exists(), f"{document.relative_to(ROOT)} links to {target}: no such file"
    if anchor:
        assert destination.suffix == ".md", f"{target}: an anchor into a file that is not Markdown"
        assert anchor in anchors(destination), \
            f"{document.relative_to(ROOT)} links to {target}: no such heading in {destination.name}"


def test_every_docs_page_is_linked_from_the_readme():
    linked = {(ROOT / t.partition("#")[0]).resolve() for t in relative_links(README)}
    missing = [p.relative_to(ROOT).as_posix() for p in PAGES if p.resolve() not in linked]
    assert not missing, f"pages under docs/ that the README does not link: {missing}"


def test_readme_first_example_runs(names):
    (example,) = PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))
    for name in re.findall(r'PySharedSlate\("([^"]+)"\)', example):
        names.add(name)
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # Each print's comment starts with what it prints (on a fresh slate).
    promised = re.findall(r"^print\(.*\)\s+# (.+)$", example, re.M)
    printed = run.stdout.splitlines()
    assert len(printed) == len(promised), run.stdout
    for line, comment in zip(printed, promised):
        assert comment.startswith(line), f"the example printed {line!r} where the README says {comment!r}"


MARKED = [(doc, match) for doc in (README, *PAGES)
          for match in MARKED_BLOCK.finditer(doc.read_text(encoding="utf-8"))]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def on_loopback(code):
    """The code with its documentation addresses on 127.0.0.1, each port a free one."""
    ports = {}

    def stand_in(match):
        port = match["port"]
        if port is None:
            return "127.0.0.1"
        return f"127.0.0.1:{ports.setdefault(port, free_port())}"

    return DOCUMENTATION_ADDRESS.sub(stand_in, code)


def private_shm(argv):
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o mode=1777 qel-doc /dev/shm && exec "$@"', "qel-doc", *argv]


def run_bridges(code, tmp_path):
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        pytest.skip("the bridges of a block run in private /dev/shm folders, which needs Linux and root")
    if importlib.util.find_spec("zenoh") is None:
        pytest.skip("Zenoh is not installed (pip install '.[bridge]')")
    commands = [line.split() for line in on_loopback(code).splitlines() if line.strip() and not line.startswith("#")]
    assert commands and all(argv[:2] == ["qel", "bridge"] for argv in commands), commands
    said = []
    processes = []
    try:
        for argv in commands:
            process = subprocess.Popen(private_shm([sys.executable, "-m", "qelkit", *argv[1:]]), cwd=tmp_path,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
            processes.append(process)
            threading.Thread(target=lambda stream=process.stderr: said.extend(stream), daemon=True).start()
        deadline = time.monotonic() + RUN_TIMEOUT
        while not any("reachable" in line for line in said):
            assert time.monotonic() < deadline, "the bridges never met:\n" + "".join(said)
            assert all(p.poll() is None for p in processes), "a bridge ended:\n" + "".join(said)
            time.sleep(0.05)
        for process in processes:
            process.send_signal(signal.SIGTERM)
        assert [p.wait(RUN_TIMEOUT) for p in processes] == [0] * len(processes), "".join(said)
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


@pytest.mark.parametrize(("document", "block"), MARKED,
                         ids=[f"{d.relative_to(ROOT)}:{d.read_text(encoding='utf-8')[:m.start()].count(chr(10)) + 2}"
                              for d, m in MARKED])
def test_marked_block_runs(document, block, names, tmp_path):
    code, language, how = block["code"], block["language"], block["how"]
    if how == "bridges":
        assert language == "sh"
        run_bridges(code, tmp_path)
        return
    assert how is None, f"no way to run a block {how!r}"
    for name in re.findall(r'PySharedSlate\("([^"]+)"\)', code):
        names.add(name)
    if language == "python":
        script = tmp_path / "block.py"
        script.write_text(on_loopback(code), encoding="utf-8")
        command = [sys.executable, str(script)]
    else:
        command = ["bash", "-e", "-c", on_loopback(code)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
