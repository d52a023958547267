"""A name's or value's __str__ that rewrites what the serializer walks: the list items()
returned, the pair being unpacked, the mapping itself, each pass seeing another state."""

import gc

from korvel._quillet import _serialize_headers

NEWLINE_ERROR = (
    "Newline or carriage return character detected in HTTP status message or header. "
    "This is a potential security issue."
)


class Acting(str):
    """Shows `shown` and runs `action` on each __str__ call."""

    def __new__(cls, text, action, shown="v"):
        self = super().__new__(cls, text)
        self.action, self.shown = action, shown
        return self

    def __str__(self):
        self.action()
        return self.shown


class Items:
    def __init__(self, make):
        self.make = make

    def items(self):
        return self.make()


def refused(headers):
    try:
        _serialize_headers("S", headers)
    except ValueError as exc:
        assert exc.args == (NEWLINE_ERROR,), exc.args
        return True
    return False


# The one list items() hands out both times is emptied, its pair lists too, while the value
# of the first pair is converted: the second pass finds nothing left to write.
pairs = []
pair = ["A", Acting("x", lambda: (pair.clear(), pairs.clear(), gc.collect()))]
pairs.extend([pair, ["B", "b"]])
assert _serialize_headers("S", Items(lambda: pairs)) == b"S\r\n\r\n"

# Each pass gets a fresh list of fresh pair lists; the conversion drops the last references to
# the list being walked and puts a line break into the pairs the next pass will be given.
state = {"value": "ok"}


def fresh():
    value = Acting("x", lambda: (state.pop("list", None), gc.collect()), state["value"])
    state["list"] = [["A", value], ["B", "b"]]
    state["value"] = "ok\r\nInjected: 1"
    return state["list"]


assert refused(Items(fresh))

# An exact dict whose entries are replaced, same size, under either pass; the replaced value
# is an exact str, so only the writing pass's own test stops it.
for bad_pass in (1, 2):
    calls = []
    headers = {}

    def swap():
        calls.append(1)
        if len(calls) == bad_pass:
            headers.clear()
            headers["A"] = "first"
            headers["Z"] = "z\nInjected: 1"
            gc.collect()

    headers["A"] = Acting("a", swap)
    headers["Z"] = "z"
    assert refused(headers), bad_pass

# Pairs given as iterators whose source list is emptied while the first value converts.
source = []
source.extend([("A", Acting("x", lambda: (source.clear(), gc.collect()))), ("B", "b")])
assert _serialize_headers("S", Items(lambda: [iter(p) for p in source])) == b"S\r\n\r\n"

print("ok")
