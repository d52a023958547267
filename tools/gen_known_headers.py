#!/usr/bin/env python3
"""Generates the known-header table's C++ side from TEXTS below, its one source.

src/_ravelin/known_headers_table.h holds the number of rows; known_headers_match.cpp the
fieldnames constant of each row and the matcher, a decision tree over the bytes of a name:
at each position a test of the byte (both cases of a letter), a switch where the rows part
ways, and a test of the count wherever a row's text ends. It never reads at or beyond the
count and keeps no folded copy.

The rows and their order are part of the parser's exported interface (find_header returns
the row's index), so they do not change; fieldnames.py and its stub name the same rows, and
the tests hold all of them to the table.

Usage: gen_known_headers.py            writes both files into the source tree
       gen_known_headers.py --check    exits 1, naming what differs, if they are not current
"""

from __future__ import annotations

import sys
from pathlib import Path

# The header texts with their usual capitals, in table order: the index of a row is the
# rank of its text in ascending byte order, so capitals sort before small letters (URI
# before Upgrade). The fieldnames constant of a row is its text in capitals, with each
# hyphen an underscore.
TEXTS = (
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges",
    "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods", "Access-Control-Allow-Origin",
    "Access-Control-Expose-Headers", "Access-Control-Max-Age",
    "Access-Control-Request-Headers", "Access-Control-Request-Method", "Age", "Allow",
    "Authorization", "Cache-Control", "Connection", "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Length", "Content-Location", "Content-MD5", "Content-Range",
    "Content-Transfer-Encoding", "Content-Type", "Cookie", "Date", "Destination", "Digest",
    "ETag", "Expect", "Expires", "Forwarded", "From", "Host", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Range", "If-Unmodified-Since", "Keep-Alive", "Last-Event-ID",
    "Last-Modified", "Link", "Location", "Max-Forwards", "Origin", "Pragma",
    "Proxy-Authenticate", "Proxy-Authorization", "Range", "Referer", "Retry-After",
    "Sec-WebSocket-Accept", "Sec-WebSocket-Extensions", "Sec-WebSocket-Key",
    "Sec-WebSocket-Key1", "Sec-WebSocket-Protocol", "Sec-WebSocket-Version", "Server",
    "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "URI", "Upgrade", "User-Agent", "Vary",
    "Via", "WWW-Authenticate", "Want-Digest", "Warning", "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto",
)

SOURCE_DIR = Path(__file__).resolve().parent.parent / "src" / "_ravelin"
MATCHER = "known_headers_match.cpp"
COUNT_HEADER = "known_headers_table.h"
# The parser keeps a byte per known name for its rows of seen headers (1 + the row).
MAX_ROWS = 255


class TableError(ValueError):
    """The table breaks a rule the matcher and the parser rely on; the text says which."""


def constant_of(text: str) -> str:
    return text.upper().replace("-", "_")


def rows(texts: tuple[str, ...] = TEXTS) -> list[tuple[str, str]]:
    """(text, fieldnames constant) in table order, after checking the table."""
    problems = []
    for index, text in enumerate(texts):
        if not text or not text.isascii() or not text[0].isalpha() or \
                not all(c.isalnum() or c == "-" for c in text):
            problems.append(f"row {index} {text!r}: a text is an ASCII letter followed by "
                            "letters, digits and hyphens")
    seen: dict[str, int] = {}
    for index, text in enumerate(texts):
        folded = text.lower()  # the matcher ignores letter case
        if folded in seen:
            problems.append(f"row {index} {text!r} repeats row {seen[folded]} "
                            f"{texts[seen[folded]]!r} (letter case aside)")
        seen.setdefault(folded, index)
    for index in range(1, len(texts)):
        before, text = texts[index - 1], texts[index]
        if before.encode() >= text.encode():
            problems.append(f"row {index - 1} {before!r} must come after row {index} {text!r}: "
                            "the rows are in ascending byte order of their texts")
    if not 0 < len(texts) <= MAX_ROWS:
        problems.append(f"{len(texts)} rows: the table holds 1 to {MAX_ROWS}")
    if problems:
        raise TableError("the known-header table is not valid:\n  " + "\n  ".join(problems))
    return [(t, constant_of(t)) for t in texts]


def test(depth: int, ch: str) -> str:
    """The test that the byte at `depth` is not `ch`, in either case for a letter.

    Setting bit 0x20 maps exactly the two cases of an ASCII letter to its small letter and no
    other byte to it; other bytes are compared as they are.
    """
    if ch.isalpha():
        return f"(name[{depth}] | 0x20) != '{ch.lower()}'"
    return f"name[{depth}] != '{ch}'"


def labels(ch: str) -> list[str]:
    """The case labels of one byte: both cases of a letter, else the byte alone."""
    if ch.isalpha():
        return [f"case '{ch.upper()}':", f"case '{ch.lower()}':"]
    return [f"case '{ch}':"]


def emit(out: list[str], group: list[tuple[str, int]], depth: int, indent: int) -> None:
    """The tree for `group` (texts sharing their first `depth` bytes, folded), from `depth` on.

    A chain of positions with one way on is written as consecutive tests at one level;
    only a position where the rows part ways nests, as a switch.
    """
    pad = "    " * indent
    while True:
        ending = [index for text, index in group if len(text) == depth]
        longer = [(text, index) for text, index in group if len(text) > depth]
        out.append(f"{pad}if (count == {depth}) return {ending[0] if ending else -1};")
        if not longer:
            out.append(f"{pad}return -1;")
            return
        branches: dict[str, list[tuple[str, int]]] = {}
        for text, index in longer:
            branches.setdefault(text[depth].lower(), []).append((text, index))
        if len(branches) == 1:
            ((ch, sub),) = branches.items()
            out.append(f"{pad}if ({test(depth, sub[0][0][depth])}) return -1;")
            group, depth = sub, depth + 1
            continue
        out.append(f"{pad}switch (name[{depth}]) {{")
        for ch in sorted(branches, key=lambda c: c.encode("ascii")):
            sub = branches[ch]
            *first, last = labels(sub[0][0][depth])
            out += [f"{pad}    {label}" for label in first]
            out.append(f"{pad}    {last} {{")
            emit(out, sub, depth + 1, indent + 2)
            out.append(f"{pad}    }}")
        out.append(f"{pad}    default:")
        out.append(f"{pad}        return -1;")
        out.append(f"{pad}}}")
        return


# The output is laid out as clang-format lays it out with the repository's .clang-format,
# so that the formatting check holds for it as for hand-written sources.
COLUMN_LIMIT = 100


def generate_count_header(table: list[tuple[str, str]]) -> str:
    return "\n".join([
        "// GENERATED by tools/gen_known_headers.py: do not edit; change its table and rerun it.",
        "// The size of the known-header table, which follows from the generator's rows.",
        "#pragma once",
        "",
        "namespace ravelin {",
        "",
        "// Rows of the known-header table: find_header gives 0 .. kKnownHeaderCount - 1, or -1.",
        f"inline constexpr int kKnownHeaderCount = {len(table)};",
        "",
        "}  // namespace ravelin",
        "",
    ])


def generate_matcher(table: list[tuple[str, str]]) -> str:
    out = [
        "// GENERATED by tools/gen_known_headers.py: do not edit; change the generator and rerun it.",
        "#include \"known_headers.h\"",
        "",
        "namespace ravelin {",
        "",
        "const char *const kKnownHeaderConstants[kKnownHeaderCount] = {",
    ]
    entries = [f"    \"{constant}\"," for _, constant in table]
    width = max(map(len, entries)) + 2  # trailing comments aligned, two spaces after the widest
    out += [
        f"{entry.ljust(width)}// {index}: {text}"
        for index, (entry, (text, _)) in enumerate(zip(entries, table))
    ]
    out += [
        "};",
        "",
        "}  // namespace ravelin",
        "",
        "extern \"C\" int find_header(const char *name, int count) {",
        "    if (count <= 0) return -1;",
    ]
    body: list[str] = []
    emit(body, [(text, index) for index, (text, _) in enumerate(table)], 0, 1)
    out += body[1:]  # the count test at position 0 is the one above
    out += ["}", ""]
    return "\n".join(out)


def outputs(texts: tuple[str, ...] = TEXTS) -> dict[Path, str]:
    """The generated files: their paths in the source tree and their texts."""
    table = rows(texts)
    result = {
        SOURCE_DIR / COUNT_HEADER: generate_count_header(table),
        SOURCE_DIR / MATCHER: generate_matcher(table),
    }
    for path, text in result.items():
        too_long = [line for line in text.splitlines() if len(line) > COLUMN_LIMIT]
        if too_long:
            raise TableError(f"{path.name}: lines over {COLUMN_LIMIT} columns, which "
                             f"clang-format would wrap: {too_long[:3]}")
    return result


def stale(files: dict[Path, str]) -> list[str]:
    """What differs between the generated texts and the files in the tree, one line each."""
    found = []
    for path, text in files.items():
        old = path.read_text() if path.exists() else None
        if old is None:
            found.append(f"{path.name} is missing")
        elif old != text:
            lines = list(zip(old.splitlines(), text.splitlines()))
            at = next((i for i, (a, b) in enumerate(lines) if a != b), len(lines))
            found.append(f"{path.name} differs from line {at + 1} on")
    return found


def main(argv: list[str]) -> int:
    try:
        files = outputs()
    except TableError as error:
        print(f"{Path(argv[0]).name}: {error}", file=sys.stderr)
        return 1
    if argv[1:] == ["--check"]:
        found = stale(files)
        for line in found:
            print(f"{Path(argv[0]).name}: {line}: run it without --check", file=sys.stderr)
        return 1 if found else 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, text in files.items():
        path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
