import pickle

import pytest

from korvel import wirefaults as wf

SINGLE_TEXT = [
    wf.BadHttpMessage, wf.BadStatusLine, wf.InvalidURLError, wf.TransferEncodingError,
    wf.ContentLengthError, wf.PayloadEncodingError, wf.ContentEncodingError,
]


@pytest.mark.parametrize("cls", SINGLE_TEXT)
def test_single_text_classes(cls):
    exc = cls("Not enough data for satisfy content length header.")
    assert exc.args == ("Not enough data for satisfy content length header.",)
    assert exc.message == "Not enough data for satisfy content length header."
    assert str(exc) == exc.message
    assert exc.code == 400 and exc.headers is None
    assert isinstance(exc, wf.BadHttpMessage) and isinstance(exc, Exception)


@pytest.mark.parametrize("cls, base", [
    (wf.BadStatusLine, wf.BadHttpMessage),
    (wf.InvalidURLError, wf.BadHttpMessage),
    (wf.LineTooLong, wf.BadHttpMessage),
    (wf.InvalidHeader, wf.BadHttpMessage),
    (wf.UnsupportedTransferCoding, wf.BadHttpMessage),
    (wf.TransferEncodingError, wf.PayloadError),
    (wf.ContentLengthError, wf.PayloadError),
    (wf.PayloadEncodingError, wf.PayloadError),
    (wf.ContentEncodingError, wf.PayloadEncodingError),
    (wf.PayloadError, wf.BadHttpMessage),
])
def test_hierarchy(cls, base):
    assert issubclass(cls, base)


@pytest.mark.parametrize("cls", [wf.BadStatusLine, wf.InvalidURLError, wf.LineTooLong, wf.InvalidHeader,
                                 wf.UnsupportedTransferCoding])
def test_head_errors_are_not_payload_errors(cls):
    assert not issubclass(cls, wf.PayloadError)


def test_headers_keyword_and_empty_message():
    exc = wf.BadHttpMessage(headers={"Connection": "close"})
    assert exc.headers == {"Connection": "close"} and exc.args == ("",)
    assert str(exc) == "Bad HTTP message"


def test_line_too_long_states_limit_and_size():
    exc = wf.LineTooLong("Header value is too long", 8190, 8191)
    assert exc.args == ("Header value is too long", 8190, 8191)
    assert (exc.message, exc.limit, exc.size) == ("Header value is too long", 8190, 8191)
    assert str(exc) == "Header value is too long: limit is 8190 bytes, got 8191"
    assert exc.code == 400


@pytest.mark.parametrize("name, shown", [("Sec-WebSocket-Key1", "'Sec-WebSocket-Key1'"), (b"X-\xff", "'X-\\udcff'")])
def test_invalid_header_keeps_the_name(name, shown):
    exc = wf.InvalidHeader(name)
    assert exc.args == (name,)
    assert str(exc) == f"Invalid HTTP header: {shown}"


def test_an_unsupported_transfer_coding_is_a_501_naming_the_coding():
    exc = wf.UnsupportedTransferCoding("gzip")
    assert exc.args == ("gzip",) and exc.coding == "gzip"
    assert exc.code == 501 and wf.BadHttpMessage("x").code == 400
    assert str(exc) == exc.message == "Unsupported transfer coding: 'gzip'"
    assert exc.headers is None
    assert not issubclass(wf.UnsupportedTransferCoding, wf.TransferEncodingError)


def test_invalid_header_keeps_the_very_object():
    from korvel.fieldnames import SEC_WEBSOCKET_KEY1
    assert wf.InvalidHeader(SEC_WEBSOCKET_KEY1).args[0] is SEC_WEBSOCKET_KEY1


@pytest.mark.parametrize("exc", [
    wf.BadStatusLine("bad method"),
    wf.LineTooLong("Status line is too long", 8190, 9000),
    wf.InvalidHeader("Sec-WebSocket-Key1"),
    wf.UnsupportedTransferCoding("x-custom"),
    wf.BadHttpMessage("x", headers={"a": "b"}),
])
def test_pickle_round_trip(exc):
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is type(exc) and back.args == exc.args and str(back) == str(exc)
    assert back.headers == exc.headers
