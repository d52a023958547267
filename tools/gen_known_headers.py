#!/usr/bin/env python3
"""Generates the known-header table's C++ side from TEXTS below, its one source.

src/_ravelin/known_headers_table.h holds the number of rows, their texts and the multiplier of
find_header's hash; known_headers_match.cpp the fieldnames constant of each row. find_header
(find_header.cpp) hashes the count and five of a name's bytes to the one row it can be and
compares the name with that row's small letters; the generator picks the first multiplier of
a fixed sequence that gives every row a slot of its own, and the compiler, building the slots
from the texts, checks that again.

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
        elif not 2 <= len(text) <= LONGEST:
            problems.append(f"row {index} {text!r}: a text has 2 to {LONGEST} bytes")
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


# Names of more bytes than this are never known: a row's letters are compared within it.
LONGEST = 32
SLOT_BITS = 9  # 512 slots for at most 255 rows: a multiplier without clashes is found soon


def slot_key(text: bytes) -> int:
    """The bytes the hash reads, as the matcher puts them together (see slot_of)."""
    n = len(text)
    return ((text[0] | 0x20) | (text[1] | 0x20) << 8 | (text[n - 2] | 0x20) << 16
            | (text[n - 1] | 0x20) << 24 | (text[n >> 1] | 0x20) << 32 | n << 40)


def slot_of(key: int, multiplier: int) -> int:
    return ((key * multiplier) & (2**64 - 1)) >> (64 - SLOT_BITS)


def multiplier_for(texts: list[str]) -> int:
    """The first multiplier of a fixed sequence (odd, well mixed) that gives every row a
    slot of its own."""
    keys = [slot_key(t.encode()) for t in texts]
    if len(set(keys)) < len(keys):
        raise TableError("two rows agree in their count and the bytes the hash reads: "
                         "the matcher needs another byte")
    for step in range(1, 1 << 20):
        multiplier = (step * 0x9E3779B97F4A7C15) & (2**64 - 1) | 1
        if len({slot_of(key, multiplier) for key in keys}) == len(keys):
            return multiplier
    raise TableError("no multiplier gives every row a slot of its own")


# The output is laid out as clang-format lays it out with the repository's .clang-format,
# so that the formatting check holds for it as for hand-written sources.
COLUMN_LIMIT = 100


def aligned_rows(entries: list[str], comments: list[str]) -> list[str]:
    width = max(map(len, entries)) + 2  # trailing comments aligned, two spaces after the widest
    return [f"{entry.ljust(width)}// {comment}" for entry, comment in zip(entries, comments)]


def generate_count_header(table: list[tuple[str, str]]) -> str:
    texts = [text for text, _ in table]
    out = [
        "// GENERATED by tools/gen_known_headers.py: do not edit; change its table and rerun it.",
        "// The known-header table's rows, which follow from the generator's table.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace ravelin {",
        "",
        "// Rows of the known-header table: find_header gives 0 .. kKnownHeaderCount - 1, or -1.",
        f"inline constexpr int kKnownHeaderCount = {len(table)};",
        "// No known name has more bytes than this.",
        f"inline constexpr int kLongestKnownHeader = {LONGEST};",
        "",
        "// The rows' texts, in row order.",
        "inline constexpr const char *kKnownHeaderTexts[kKnownHeaderCount] = {",
    ]
    out += aligned_rows([f"    \"{text}\"," for text in texts], [str(i) for i in range(len(texts))])
    out += [
        "};",
        "",
        "// find_header's hash: the first multiplier of the generator's sequence that gives every",
        "// row a slot of its own, and the bits of a slot.",
        f"inline constexpr uint64_t kKnownHeaderMultiplier = {multiplier_for(texts):#x};",
        f"inline constexpr unsigned kKnownHeaderSlotBits = {SLOT_BITS};",
        "",
        "}  // namespace ravelin",
        "",
    ]
    return "\n".join(out)


def generate_matcher(table: list[tuple[str, str]]) -> str:
    out = [
        "// GENERATED by tools/gen_known_headers.py: do not edit; change the generator and rerun it.",
        "#include \"known_headers.h\"",
        "",
        "namespace ravelin {",
        "",
        "const char *const kKnownHeaderConstants[kKnownHeaderCount] = {",
    ]
    out += aligned_rows([f"    \"{constant}\"," for _, constant in table],
                        [f"{index}: {text}" for index, (text, _) in enumerate(table)])
    out += [
        "};",
        "",
        "}  // namespace ravelin",
        "",
    ]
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
