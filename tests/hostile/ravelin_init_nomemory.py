"""__init__ failing part way (out of memory at each allocation in turn) leaves a parser
that refuses to parse with RuntimeError, never one that reads fields of the wrong type;
a later successful __init__ makes it whole."""

import _testcapi

from korvel import _ravelin

GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"

for cls in (_ravelin.HttpRequestParser, _ravelin.HttpResponseParser):
    failures = 0
    for start in range(200):
        parser = cls.__new__(cls)
        _testcapi.set_nomemory(start, 0)
        try:
            parser.__init__(None, None, 2**16)
        except MemoryError:
            failed = True
        else:
            failed = False
        finally:
            _testcapi.remove_mem_hooks()
        if not failed:
            break
        failures += 1
        for call in (lambda: parser.feed_data(GET), parser.feed_eof):
            try:
                call()
            except RuntimeError as exc:
                assert "not initialised" in str(exc), exc
            else:
                raise AssertionError(f"{cls.__name__} parsed after __init__ failed at {start}")
        parser.__init__(None, None, 2**16)
        data = GET if cls is _ravelin.HttpRequestParser else b"HTTP/1.1 200 OK\r\n\r\n"
        messages, _, _ = parser.feed_data(data)
        assert len(messages) == 1, messages
    assert failures > 0, "no allocation of __init__ was made to fail"
