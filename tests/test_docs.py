"""The documentation holds together: every relative link of the README and of
the pages under docs/ leads to a file that exists (and to a heading of it when
it names one), every page under docs/ is linked from the README, and the
README's first example runs and prints what its comments say."""

import pathlib
import re
import subprocess
import sys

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
