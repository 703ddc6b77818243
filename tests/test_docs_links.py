"""Every relative link of the documentation (README.md and docs/*.md) leads to a file that exists
and, where it names an anchor, to a heading of that file. Links with a scheme (http:, https:,
mailto:, ...) and links inside code (fenced blocks, indented blocks, inline code spans) are not
checked. Anchors follow GitHub's rules: the heading's text as shown, lower-cased, punctuation
dropped except hyphens and underscores, each space a hyphen, and a repeated anchor numbered
-1, -2, ... in the order of the headings."""

import re
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$")
_CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# An inline link or image: [text](target "title"); the target may sit in angle brackets.
_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+\"[^\"]*\")?\s*\)")
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
_LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s")


def outside_fences(text):
    """The lines of a Markdown text outside fenced code blocks, with their line numbers; a fenced
    block runs to its closing fence (or the end of the text)."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        if fence:
            stripped = line.strip()
            if stripped.startswith(fence) and set(stripped) == {fence[0]}:
                fence = None
            continue
        opening = _FENCE.match(line)
        if opening:
            fence = opening.group(1)
            continue
        yield number, line


def prose_lines(text):
    """The lines of a Markdown text that are not code, with their line numbers; inline code
    spans are blanked out. Code is a fenced block, or an indented block: a run of lines indented
    by four spaces (or a tab) after a blank line, not inside a list."""
    previous_blank = True
    in_list = False
    in_indented = False
    for number, line in outside_fences(text):
        blank = not line.strip()
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and not blank and (in_indented or (previous_blank and not in_list)):
            in_indented = True
            previous_blank = False
            continue
        if not blank:
            in_indented = False
            if _LIST_ITEM.match(line):
                in_list = True
            elif not indented and not line.startswith("  "):
                in_list = False
        previous_blank = blank
        yield number, _CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def heading_text(raw):
    """A heading's text as a reader sees it: code spans keep their text, links their label,
    emphasis markers go."""
    text = _CODE_SPAN.sub(lambda m: m.group(2).strip(), raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*{1,3}(?=\S)(.+?)(?<=\S)\*{1,3}", r"\1", text)
    return re.sub(r"(?<!\w)_{1,3}(?=\S)(.+?)(?<=\S)_{1,3}(?!\w)", r"\1", text)


def slug(text):
    """GitHub's anchor of a heading text (before numbering repeats)."""
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor that the headings of a Markdown text define, repeats numbered."""
    found = set()
    seen = {}
    for _, line in outside_fences(text):
        match = _HEADING.match(line)
        if not match:
            continue
        base = slug(heading_text(match.group(2)))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def broken_links(pages):
    """(page, line, target, reason) for every relative link among `pages` that leads nowhere."""
    problems = []
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            anchor_cache[path] = anchors(path.read_text(encoding="utf-8"))
        return anchor_cache[path]

    for page in pages:
        for number, line in prose_lines(page.read_text(encoding="utf-8")):
            for match in _LINK.finditer(line):
                target = match.group(1).strip("<>")
                if _SCHEME.match(target):
                    continue
                file_part, _, anchor = target.partition("#")
                dest = (page.parent / file_part).resolve() if file_part else page
                if not dest.exists():
                    problems.append((page, number, target, "no such file"))
                elif anchor and (dest.is_dir() or dest.suffix != ".md"):
                    problems.append((page, number, target, "an anchor into a file that is not a page"))
                elif anchor and anchor not in anchors_of(dest):
                    problems.append((page, number, target, "no such heading"))
    return problems


def documentation_pages():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def test_every_documentation_link_leads_somewhere():
    problems = broken_links(documentation_pages())
    assert not problems, "\n".join(
        f"{page.relative_to(ROOT)}:{line}: {target} ({reason})" for page, line, target, reason in problems)


def test_readme_lists_every_docs_page():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    linked = {(ROOT / m.group(1).strip("<>").partition("#")[0]).resolve()
              for _, line in prose_lines(readme) for m in _LINK.finditer(line)}
    missing = [p.name for p in sorted((ROOT / "docs").glob("*.md")) if p.resolve() not in linked]
    assert not missing, f"docs pages missing from the README's table of contents: {missing}"


@pytest.mark.parametrize("heading, anchor", [
    ("Cache import", "cache-import"),
    ("How the import runs beside the server's other work", "how-the-import-runs-beside-the-servers-other-work"),
    ("`GET /zeb-quillo/cache/size`", "get-zeb-quillocachesize"),
    ("Platform environment and product update", "platform-environment-and-product-update"),
    ("Limits: what outside input may cost", "limits-what-outside-input-may-cost"),
    ("snake_case and kebab-case", "snake_case-and-kebab-case"),
    ("_slanted_ and a_b_c", "slanted-and-a_b_c"),
    ("The [routes](routes.md) page", "the-routes-page"),
    ("**Bold** words, *slanted*", "bold-words-slanted"),
    ("Python 3.13", "python-313"),
])
def test_anchor_of_a_heading(heading, anchor):
    assert anchors(f"# {heading}\n") == {anchor}


def test_repeated_headings_are_numbered_and_code_is_no_heading():
    text = "# Errors\n## Errors\n```\n# Errors\n```\n### Errors\n"
    assert anchors(text) == {"errors", "errors-1", "errors-2"}


def test_checker_finds_a_renamed_page_and_a_renamed_heading(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "cache.md").write_text("# The cache\n\n## The clear\n", encoding="utf-8")
    page = tmp_path / "README.md"
    page.write_text(textwrap.dedent("""\
        # Front page

        - [clear](docs/cache.md#the-clear) and [top](#front-page) lead somewhere;
        - [gone](docs/caches.md) names a page that was renamed;
        - [old](docs/cache.md#clearing-the-cache) names a heading that was renamed;
        - [web](https://example.com/x.md), [mail](mailto:a@example.com) are not checked.

        `[code](nowhere.md)` is code, and so is this block:

        ```
        [code](nowhere.md)
        ```

            [indented](nowhere.md)
        """), encoding="utf-8")
    found = [(line, target, reason) for _, line, target, reason in broken_links([page])]
    assert found == [
        (4, "docs/caches.md", "no such file"),
        (5, "docs/cache.md#clearing-the-cache", "no such heading"),
    ]
