"""The truth test of a flag re-initialises the record while _replace copies it, dropping
the field objects. The copy holds the fields as they were when _replace began."""

from korvel._ravelin import RawRequestMessage

NAMES = ("method", "path", "version", "headers", "raw_headers", "should_close", "compression",
         "upgrade", "chunked", "url")


class Flag:
    def __init__(self, how, truth):
        self.how, self.truth, self.record = how, truth, None

    def __bool__(self):
        record, self.record = self.record, None
        if record is not None:
            self.how(record)
        return self.truth


def by_init(record):
    record.__init__("PUT", "/new", None, None, None, None, None, None, None, None)


def by_setstate(record):
    record.__setstate__((None,) * 3 + ("PUT", "/new") + (None,) * 5)


def check(how, at, keywords):
    values = ["GET", "/old"] + [["field", i] for i in range(2, 10)]
    expected = [v if isinstance(v, str) else list(v) for v in values]  # equal copies only
    for i in (5, 7, 8):
        expected[i] = i != at  # non-empty lists are true; the hook says False
    values[at] = flag = Flag(how, False)
    record = RawRequestMessage(*values)
    flag.record = record
    del values, flag
    copy = record._replace(**keywords)
    for name, value in keywords.items():
        expected[NAMES.index(name)] = value
    got = [getattr(copy, n) for n in NAMES]
    assert got == expected, got
    assert record.method == "PUT" and record.path == "/new"


for how in (by_init, by_setstate):
    for at in (5, 7, 8):
        check(how, at, {})
        check(how, at, {"path": "/kw", "url": "u"})
