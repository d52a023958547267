"""A record subclass whose __dict__ lookup re-initialises the record while __reduce__ runs,
dropping the field objects. The state holds the fields as they were when __reduce__ began,
then the dict."""

from korvel._ravelin import RawRequestMessage, RawResponseMessage


def fresh():
    return ["only the record holds this"]


class DictRequest(RawRequestMessage):
    @property
    def __dict__(self):
        self.__init__("PUT", "/new", None, None, None, None, None, None, None, None)
        return {"note": 1}


class GetattributeRequest(RawRequestMessage):
    def __getattribute__(self, name):
        if name == "__dict__":
            self.__setstate__((None,) * 3 + ("PUT", "/new") + (None,) * 5)
        return super().__getattribute__(name)


class DictResponse(RawResponseMessage):
    @property
    def __dict__(self):
        self.__setstate__((None, 500) + (None,) * 7)
        return {"note": 1}


class GetattributeResponse(RawResponseMessage):
    def __getattribute__(self, name):
        if name == "__dict__":
            self.__init__(None, 500, "New", None, None, None, None, None, None)
        return super().__getattribute__(name)


def check_request(cls):
    values = ["GET", "/old"] + [fresh() for _ in range(8)]
    record = cls(*values)
    values = [v if isinstance(v, str) else list(v) for v in values]  # equal copies only
    function, args, state = record.__reduce__()
    by_name = dict(zip(
        ["method", "path", "version", "headers", "raw_headers", "should_close", "compression",
         "upgrade", "chunked", "url"], values))
    assert args == (cls, 0x1408252, None), args
    assert state[:10] == tuple(by_name[n] for n in sorted(by_name)), state
    assert len(state) == 11 and isinstance(state[10], dict), state
    assert record.method == "PUT" and record.path == "/new"


def check_response(cls):
    values = [fresh(), 200, "Old"] + [fresh() for _ in range(6)]
    record = cls(*values)
    values = [v if isinstance(v, (str, int)) else list(v) for v in values]  # equal copies only
    function, args, state = record.__reduce__()
    by_name = dict(zip(
        ["version", "code", "reason", "headers", "raw_headers", "should_close", "compression",
         "upgrade", "chunked"], values))
    assert args == (cls, 0xC7706DC, None), args
    assert state[:9] == tuple(by_name[n] for n in sorted(by_name)), state
    assert len(state) == 10 and isinstance(state[9], dict), state
    assert record.code == 500


for _ in range(3):
    check_request(DictRequest)
    check_request(GetattributeRequest)
    check_response(DictResponse)
    check_response(GetattributeResponse)
