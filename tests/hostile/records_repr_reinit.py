"""A field's __repr__ re-initialises the record, dropping the other field objects while
the record's repr is being built. The repr shows the fields as they were when it began."""

from korvel._ravelin import RawRequestMessage, RawResponseMessage

REQUEST_STATE_SIZE = 10
RESPONSE_STATE_SIZE = 9


class Reinit:
    """Re-initialises `record` on its first repr, with fresh values for every field."""

    def __init__(self, how):
        self.how = how
        self.record = None

    def __repr__(self):
        record, self.record = self.record, None
        if record is not None:
            self.how(record)
        return "reinit"


def request_init(record):
    record.__init__("PUT", "/new", None, None, None, None, None, None, None, None)


def request_setstate(record):
    record.__setstate__(("x",) * 3 + ("PUT", "/new") + ("x",) * 5)


def response_init(record):
    record.__init__(None, 500, "New", None, None, None, None, None, None)


def response_setstate(record):
    record.__setstate__(("x", 500) + ("x",) * 7)


def check_request(how):
    hook = Reinit(how)
    # Every field after the hook is a fresh object that only the record holds.
    record = RawRequestMessage(
        "GET", "/old", hook, ["headers"], [("raw",)], ["close"], ["gzip"], ["up"], ["chunk"], ["url"]
    )
    hook.record = record
    text = repr(record)
    assert text == (
        "<RawRequestMessage(method='GET', path='/old', version=reinit, headers=['headers'], "
        "raw_headers=[('raw',)], should_close=['close'], compression=['gzip'], upgrade=['up'], "
        "chunked=['chunk'], url=['url'])>"
    ), text
    assert record.method == "PUT" and record.path == "/new"


def check_response(how):
    hook = Reinit(how)
    record = RawResponseMessage(hook, 200, "Old", ["headers"], [("raw",)], ["close"], ["gzip"], ["up"], ["chunk"])
    hook.record = record
    text = repr(record)
    assert text == (
        "<RawResponseMessage(version=reinit, code=200, reason='Old', headers=['headers'], "
        "raw_headers=[('raw',)], should_close=['close'], compression=['gzip'], upgrade=['up'], "
        "chunked=['chunk'])>"
    ), text
    assert record.code == 500


for _ in range(3):
    check_request(request_init)
    check_request(request_setstate)
    check_response(response_init)
    check_response(response_setstate)
