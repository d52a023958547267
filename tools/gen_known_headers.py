#!/usr/bin/env python3
"""Generates src/_ravelin/known_headers_match.cpp, the matcher of the known header names.

The matcher is a decision tree over the bytes of a name: at each position a test of the
byte (both cases of a letter), a switch where the rows part ways, and a test of the count
wherever a row's text ends. It never reads at or beyond the count and keeps no folded copy.

Usage: gen_known_headers.py [OUTPUT]   (default: the file in the source tree; "-" for stdout)
"""

from __future__ import annotations

import sys
from pathlib import Path

# The header texts with their usual capitals. The table index is the rank of the text in
# ascending byte order, so capitals sort before small letters (URI before Upgrade).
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

DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "src" / "_ravelin" / "known_headers_match.cpp"


def rows() -> list[tuple[str, str]]:
    """(text, fieldnames constant) in table order."""
    texts = sorted(TEXTS, key=lambda t: t.encode("ascii"))
    assert len(texts) == len(set(texts)) == 77
    return [(t, t.upper().replace("-", "_")) for t in texts]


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


def generate() -> str:
    table = rows()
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
    too_long = [line for line in out if len(line) > COLUMN_LIMIT]
    assert not too_long, f"lines over {COLUMN_LIMIT} columns: {too_long[:3]}"
    return "\n".join(out)


def main(argv: list[str]) -> int:
    text = generate()
    target = argv[1] if len(argv) > 1 else str(DEFAULT_OUTPUT)
    if target == "-":
        sys.stdout.write(text)
    else:
        Path(target).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
