from korvel.quillet import HttpVersion, HttpVersion10, HttpVersion11


def test_versions_are_named_tuples():
    assert HttpVersion(1, 1) == HttpVersion11 == (1, 1)
    assert (HttpVersion10.major, HttpVersion10.minor) == (1, 0)
    assert HttpVersion10 < HttpVersion11 < HttpVersion(2, 0)
    assert repr(HttpVersion(0, 9)) == "HttpVersion(major=0, minor=9)"
