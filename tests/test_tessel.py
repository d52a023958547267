import pickle

import pytest
from hypothesis import assume, given, strategies as st

from tessel import URL

# text, then scheme, host, port, raw_path, raw_query_string, raw_fragment, absolute
PARSED = [
    ("/index?x=1#top", "", None, None, "/index", "x=1", "top", False),
    ("*", "", None, None, "*", "", "", False),
    ("/", "", None, None, "/", "", "", False),
    ("http://example.com", "http", "example.com", 80, "/", "", "", True),
    ("https://Example.COM:8443/a/b?q#f", "https", "example.com", 8443, "/a/b", "q", "f", True),
    ("http://[::1]:8080/x", "http", "::1", 8080, "/x", "", "", True),
    ("ws://h/chat", "ws", "h", 80, "/chat", "", "", True),
    ("//h/p", "", "h", None, "/p", "", "", True),
    ("file:///etc/hosts", "file", "", None, "/etc/hosts", "", "", True),
    ("mailto:a@b.c", "mailto", None, None, "a@b.c", "", "", False),
    ("/p?a#b#c", "", None, None, "/p", "a", "b#c", False),
]


@pytest.mark.parametrize("text, scheme, host, port, raw_path, query, fragment, absolute", PARSED)
def test_parse(text, scheme, host, port, raw_path, query, fragment, absolute):
    u = URL(text, encoded=True)
    assert (u.scheme, u.host, u.port, u.raw_path, u.raw_query_string, u.raw_fragment) == (
        scheme, host, port, raw_path, query, fragment)
    assert u.is_absolute() is absolute


@pytest.mark.parametrize("text", [
    "/index?x=1#top", "*", "http://u:p@h:81/a?b#c", "http://[::1]:8080/", "file:///x", "/%E2%82%AC",
])
def test_encoded_text_round_trips(text):
    assert str(URL(text, encoded=True)) == text


def test_userinfo_and_decoded_parts():
    u = URL("http://us%65r:p%40ss@h/a%20b%2Fc?k=a+b&k=%C3%A9&e&=v#fr%61g", encoded=True)
    assert (u.user, u.password, u.raw_authority) == ("user", "p@ss", "us%65r:p%40ss@h")
    assert u.path == "/a b/c" and u.raw_path == "/a%20b%2Fc"
    assert u.fragment == "frag" and u.explicit_port is None and u.port == 80
    assert u.query.getall("k") == ["a b", "é"] and u.query["e"] == "" and u.query[""] == "v"
    assert u.path_qs == "/a b/c?k=a+b&k=é&e&=v"
    assert u.raw_path_qs == "/a%20b%2Fc?k=a+b&k=%C3%A9&e&=v"


def test_query_is_read_only_and_case_sensitive():
    q = URL("/?a=1&A=2", encoded=True).query
    assert q["a"] == "1" and q["A"] == "2"
    with pytest.raises(TypeError):
        q["a"] = "3"


def test_undecodable_escapes_are_kept_as_surrogates():
    assert URL("/%FF", encoded=True).path == "/\udcff"
    assert URL("/\udcff").raw_path == "/%FF"


@pytest.mark.parametrize("text, expected", [
    ("http://x/ä b?c d#e f", "http://x/%C3%A4%20b?c%20d#e%20f"),
    ("/a%20b%zz", "/a%20b%25zz"),
    ("http://Bücher.DE/", "http://xn--bcher-kva.de/"),
    ("/a;b=c/@:!$'()*+,", "/a;b=c/@:!$'()*+,"),
])
def test_not_encoded_text_is_encoded(text, expected):
    assert str(URL(text)) == expected


@pytest.mark.parametrize("text", [
    "http://h:abc/", "http://h:99999/", "http://h:-1/", "http://[::1/", "http://h:８０/", "http://a]:80/",
])
def test_malformed_authority_is_refused(text):
    with pytest.raises(ValueError):
        URL(text, encoded=True)


def test_non_str_is_refused():
    with pytest.raises(TypeError):
        URL(b"/x")


class TestBuild:
    def test_origin_form_as_the_parser_builds_it(self):
        u = URL.build(path="/a#b", query_string="c", fragment="", encoded=True)
        assert (u.raw_path, u.raw_query_string, u.raw_fragment) == ("/a#b", "c", "")
        assert not u.is_absolute() and u.host is None and u.port is None
        assert str(u) == "/a#b?c"

    @pytest.mark.parametrize("authority, host, port", [
        ("example.com:443", "example.com", 443),
        ("[::1]:8443", "::1", 8443),
        ("example.com", "example.com", None),
        ("/path", "/path", None),
    ])
    def test_authority_form(self, authority, host, port):
        u = URL.build(authority=authority, encoded=True)
        assert (u.host, u.port, u.raw_authority) == (host, port, authority)
        assert u.is_absolute()

    def test_from_parts_encodes(self):
        u = URL.build(scheme="HTTP", user="a b", password="p:w", host="::1", port=8080,
                      path="/x y", query_string="q=é", fragment="f g")
        assert str(u) == "http://a%20b:p%3Aw@[::1]:8080/x%20y?q=%C3%A9#f%20g"
        assert (u.user, u.password, u.host, u.port) == ("a b", "p:w", "::1", 8080)
        assert u == URL(str(u), encoded=True)

    @pytest.mark.parametrize("kwargs, error", [
        (dict(authority="h", host="h"), ValueError),
        (dict(authority="h", port=80), ValueError),
        (dict(port=80), ValueError),
        (dict(user="u"), ValueError),
        (dict(host="h", port=70000), ValueError),
        (dict(host="h", port=-1), ValueError),
        (dict(host="h", port="80"), TypeError),
        (dict(authority="h:x", encoded=True), ValueError),
        (dict(scheme="1http", host="h"), ValueError),
        (dict(host="h", path="relative"), ValueError),
    ])
    def test_refused(self, kwargs, error):
        with pytest.raises(error):
            URL.build(**kwargs)

    def test_positional_parts_are_refused(self):
        with pytest.raises(TypeError):
            URL.build("http")


def test_equality_hash_and_pickle():
    a = URL("http://h/p?q", encoded=True)
    b = URL.build(scheme="http", host="h", path="/p", query_string="q", encoded=True)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != URL("http://h/p", encoded=True) and a != "http://h/p?q"
    assert pickle.loads(pickle.dumps(a)) == a
    assert repr(a) == "URL('http://h/p?q')"


def test_immutable():
    u = URL("/x", encoded=True)
    with pytest.raises(AttributeError):
        u.path = "/y"
    with pytest.raises(AttributeError):
        u.other = 1


# No "%": build keeps a valid %XX escape as it stands, so such a part reads back decoded.
segment = st.text(alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="/?#%"), max_size=8)


@given(st.lists(segment, max_size=4), segment, segment)
def test_encode_then_decode_gives_the_parts_back(segments, query, fragment):
    path = "/" + "/".join(segments)
    assume(not path.startswith("//"))  # such a text reads back as an authority
    u = URL.build(path=path, query_string=query, fragment=fragment)
    assert u.path == path and u.query_string == query and u.fragment == fragment
    assert str(URL(str(u), encoded=True)) == str(u)


@pytest.mark.parametrize("text, wire", [("%41", "%41"), ("%00", "%00"), ("%", "%25"), ("a%2", "a%252"),
                                         ("%zz", "%25zz")])
def test_build_keeps_valid_escapes_and_encodes_a_lone_percent(text, wire):
    u = URL.build(path="/" + text, query_string=text, fragment=text)
    assert str(u) == f"/{wire}?{wire}#{wire}"


@pytest.mark.parametrize("parts", [("/a", "x=1", "f"), ("/", "", ""), ("//h", "?", "#")])
def test_the_origin_factory_and_its_data_make_what_build_makes(parts):
    factory, build, build_code, init, init_code, fixed, slots = URL._origin_factory
    assert (build, build_code) == (URL.build.__func__, URL.build.__func__.__code__)
    assert (init, init_code) == (URL.__init__, URL.__init__.__code__)
    # The data names every slot once, as a native caller follows it.
    assert sorted([name for name, _ in fixed] + list(slots)) == sorted(URL.__slots__)
    expected = URL.build(path=parts[0], query_string=parts[1], fragment=parts[2], encoded=True)
    made = factory(URL, *parts)
    followed = object.__new__(URL)
    for name, value in [*fixed, *zip(slots, parts)]:
        setattr(followed, name, value)
    for slot in URL.__slots__:
        assert getattr(made, slot) == getattr(followed, slot) == getattr(expected, slot), slot
    if parts == ("/", "", ""):
        assert all(getattr(URL("/", encoded=True), s) == getattr(made, s) for s in URL.__slots__)
