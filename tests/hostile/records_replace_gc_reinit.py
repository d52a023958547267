"""A collection started by the allocation of the copy in _replace runs a finalizer that
re-initialises the record being copied, dropping its field objects. The copy holds the
fields as they were when _replace began."""

import gc

from korvel._ravelin import RawRequestMessage

NAMES = ("method", "path", "version", "headers", "raw_headers", "should_close", "compression",
         "upgrade", "chunked", "url")


class Finalizer:
    """Garbage in a cycle; its finalizer re-initialises `record`."""

    def __init__(self, record):
        self.record = record
        self.cycle = self

    def __del__(self):
        gc.set_threshold(*THRESHOLD)
        self.record.__init__("PUT", "/new", None, None, None, None, None, None, None, None)


THRESHOLD = gc.get_threshold()
# Held alive so that no released record is at hand and the copy is a fresh allocation.
held = [RawRequestMessage.__new__(RawRequestMessage) for _ in range(300)]

for _ in range(5):
    values = ["GET", "/old"] + [["field", i] for i in range(2, 10)]
    expected = [v if isinstance(v, str) else list(v) for v in values]  # equal copies only
    for i in (5, 7, 8):
        expected[i] = True
    record = RawRequestMessage(*values)
    del values
    gc.collect()
    Finalizer(record)  # garbage from here on, collected at the next tracked allocation
    gc.set_threshold(1)
    copy = record._replace()
    gc.set_threshold(*THRESHOLD)
    got = [getattr(copy, n) for n in NAMES]
    held += [record, copy]  # kept out of the pool too
    assert record.method == "PUT", "the finalizer did not run during _replace"
    assert got == expected, got
