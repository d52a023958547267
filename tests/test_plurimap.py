import copy
import pickle

import pytest
from hypothesis import given, strategies as st

from plurimap import CIPlurimap, CIPlurimapProxy, Plurimap, PlurimapProxy, istr


@pytest.fixture
def headers():
    m = CIPlurimap()
    m.add(istr("Content-Type"), "text/html")
    m.add("Set-Cookie", "a=1")
    m.add("set-cookie", "b=2")
    m.add("Host", "example.com")
    return m


class TestIstr:
    def test_is_a_plain_str_in_text_and_equality(self):
        s = istr("Content-Type")
        assert isinstance(s, str)
        assert s == "Content-Type" and s != "content-type"
        assert hash(s) == hash("Content-Type")
        assert type(str(s)) is str and str(s) == "Content-Type"

    def test_each_call_gives_a_new_object(self):
        assert istr("Host") is not istr("Host")

    def test_pickle_round_trip(self):
        s = pickle.loads(pickle.dumps(istr("ETag")))
        assert type(s) is istr and s == "ETag"


class TestReading:
    @pytest.mark.parametrize("key", ["content-type", "CONTENT-TYPE", "Content-Type", istr("cOnTeNt-TyPe")])
    def test_lookup_ignores_case(self, headers, key):
        assert headers[key] == "text/html"
        assert key in headers

    def test_first_value_and_all_values(self, headers):
        assert headers["SET-COOKIE"] == "a=1"
        assert headers.getone("set-cookie") == "a=1"
        assert headers.getall("Set-Cookie") == ["a=1", "b=2"]

    @pytest.mark.parametrize("call", [
        lambda m: m["Missing"],
        lambda m: m.getone("Missing"),
        lambda m: m.getall("Missing"),
    ])
    def test_absent_key_raises_keyerror(self, headers, call):
        with pytest.raises(KeyError, match="Missing"):
            call(headers)

    def test_defaults(self, headers):
        assert headers.get("Missing") is None
        assert headers.get("Missing", "d") == "d"
        assert headers.getone("Missing", "d") == "d"
        assert headers.getall("Missing", []) == []
        assert headers.get("HOST") == "example.com"

    def test_non_str_keys_are_absent(self, headers):
        assert 1 not in headers and b"Host" not in headers
        assert headers.get(b"Host") is None

    def test_order_duplicates_and_spelling_kept(self, headers):
        assert len(headers) == 4
        assert list(headers) == ["Content-Type", "Set-Cookie", "set-cookie", "Host"]
        assert list(headers.keys()) == list(headers)
        assert list(headers.values()) == ["text/html", "a=1", "b=2", "example.com"]
        assert list(headers.items())[1:3] == [("Set-Cookie", "a=1"), ("set-cookie", "b=2")]
        assert len(headers.items()) == 4

    def test_views_are_live_and_test_membership(self, headers):
        items = headers.items()
        assert ("SET-COOKIE", "b=2") in items and ("Set-Cookie", "c") not in items
        assert "HOST" in headers.keys() and "b=2" in headers.values()
        headers.add("Via", "1.1 proxy")
        assert len(items) == 5

    def test_repr_shows_entries(self, headers):
        assert repr(headers).startswith("<CIPlurimap('Content-Type': 'text/html', 'Set-Cookie': 'a=1'")


class TestWriting:
    def test_add_rejects_non_str_key(self):
        with pytest.raises(TypeError):
            CIPlurimap().add(b"Host", "x")

    def test_setitem_replaces_all_in_place_of_first(self, headers):
        headers["SET-cookie"] = "c=3"
        assert list(headers.items()) == [
            ("Content-Type", "text/html"), ("SET-cookie", "c=3"), ("Host", "example.com")]
        headers["New"] = "n"
        assert headers.getall("new") == ["n"]

    def test_delitem_removes_every_value(self, headers):
        del headers["set-cookie"]
        assert "Set-Cookie" not in headers and len(headers) == 2
        with pytest.raises(KeyError):
            del headers["set-cookie"]

    def test_popone_takes_first_and_promotes_next(self, headers):
        assert headers.popone("Set-Cookie") == "a=1"
        assert headers["set-cookie"] == "b=2"
        assert headers.popone("set-cookie") == "b=2"
        assert "set-cookie" not in headers
        assert headers.popone("set-cookie", None) is None
        with pytest.raises(KeyError):
            headers.popone("set-cookie")

    def test_popall(self, headers):
        assert headers.popall("SET-COOKIE") == ["a=1", "b=2"]
        assert headers.popall("SET-COOKIE", "d") == "d"
        with pytest.raises(KeyError):
            headers.popall("SET-COOKIE")
        assert list(headers) == ["Content-Type", "Host"]

    @pytest.mark.parametrize("source", [
        {"A": "1", "b": "2"},
        [("A", "1"), ("b", "2")],
        CIPlurimap([("A", "1"), ("b", "2")]),
    ])
    def test_construct_and_extend_from_mapping_pairs_and_keywords(self, source):
        m = CIPlurimap(source, c="3")
        assert list(m.items()) == [("A", "1"), ("b", "2"), ("c", "3")]
        m.extend(source, a="4")
        assert m.getall("a") == ["1", "1", "4"]

    @pytest.mark.parametrize("bad", [[("a",)], [1], 5])
    def test_bad_constructor_input(self, bad):
        with pytest.raises(TypeError):
            CIPlurimap(bad)

    def test_copy_is_independent(self, headers):
        for dup in (headers.copy(), copy.copy(headers)):
            assert type(dup) is CIPlurimap and dup == headers
            dup.add("Extra", "1")
            assert "Extra" not in headers


class TestEquality:
    def test_case_insensitive_and_order_of_distinct_keys_irrelevant(self):
        a = CIPlurimap([("A", "1"), ("B", "2"), ("a", "3")])
        b = CIPlurimap([("b", "2"), ("a", "1"), ("A", "3")])
        assert a == b and a == CIPlurimapProxy(b)

    def test_order_of_values_under_one_key_matters(self):
        assert CIPlurimap([("a", "1"), ("a", "2")]) != CIPlurimap([("a", "2"), ("a", "1")])

    @pytest.mark.parametrize("other, equal", [
        ({"host": "x", "ACCEPT": "y"}, True),
        ({"host": "x"}, False),
        ({"host": "x", "accept": "z"}, False),
        ({1: "x", "accept": "y"}, False),
    ])
    def test_against_dict(self, other, equal):
        assert (CIPlurimap([("Host", "x"), ("Accept", "y")]) == other) is equal

    def test_not_equal_to_non_mappings_and_unhashable(self):
        assert CIPlurimap() != []
        with pytest.raises(TypeError):
            hash(CIPlurimap())

    def test_case_sensitive_map_keeps_case(self):
        m = Plurimap([("a", "1"), ("A", "2")])
        assert m.getall("a") == ["1"] and "A" in m and m.get("b") is None
        assert m != Plurimap([("a", "1"), ("a", "2")])
        with pytest.raises(TypeError):
            m.add(1, "x")


class TestProxy:
    def test_read_api_is_live(self, headers):
        p = CIPlurimapProxy(headers)
        assert p["content-type"] == "text/html" and p.getall("set-cookie") == ["a=1", "b=2"]
        assert p.get("x", 1) == 1 and p.getone("HOST") == "example.com"
        assert p.getall("x", None) is None
        headers.add("X-New", "1")
        assert "x-new" in p and len(p) == 5
        assert list(p) == list(headers) and list(p.items()) == list(headers.items())
        assert list(p.keys()) == list(headers.keys()) and list(p.values()) == list(headers.values())
        assert p == headers
        assert repr(p).startswith("<CIPlurimapProxy('Content-Type'")

    def test_membership_of_shared_constant(self, headers):
        from korvel.fieldnames import SEC_WEBSOCKET_KEY1
        p = CIPlurimapProxy(headers)
        assert SEC_WEBSOCKET_KEY1 not in p and 3 not in p
        headers.add("sec-websocket-KEY1", "x")
        assert SEC_WEBSOCKET_KEY1 in p

    def test_copy_is_mutable_map(self, headers):
        c = CIPlurimapProxy(headers).copy()
        assert type(c) is CIPlurimap and c == headers
        c.add("a", "b")
        assert "a" not in headers

    @pytest.mark.parametrize("mutate", [
        lambda p: p.__setitem__("a", "b"),
        lambda p: p.__delitem__("Host"),
        lambda p: p.add("a", "b"),
        lambda p: p.extend({"a": "b"}),
        lambda p: p.popone("Host"),
        lambda p: p.popall("Host"),
        lambda p: p.clear(),
    ])
    def test_refuses_mutation(self, headers, mutate):
        with pytest.raises(TypeError, match="read-only"):
            mutate(CIPlurimapProxy(headers))
        assert len(headers) == 4

    @pytest.mark.parametrize("target", [{}, Plurimap(), [], None])
    def test_wraps_only_a_ci_map(self, target, headers):
        with pytest.raises(TypeError, match="requires a CIPlurimap"):
            CIPlurimapProxy(target)
        with pytest.raises(TypeError):
            CIPlurimapProxy(CIPlurimapProxy(headers))

    def test_case_sensitive_proxy(self):
        p = PlurimapProxy(Plurimap(a="1"))
        assert p["a"] == "1" and "A" not in p
        with pytest.raises(TypeError):
            PlurimapProxy({})


pairs = st.lists(
    st.tuples(st.text(alphabet="abcABC-1\xe9", max_size=6), st.text(max_size=4)), max_size=12)


@given(pairs)
def test_agrees_with_a_list_scan(entries):
    m = CIPlurimap(entries)
    assert list(m.items()) == entries
    for k, _ in entries:
        expected = [v for kk, v in entries if kk.lower() == k.lower()]
        assert m.getall(k.upper()) == expected
        assert m[k.swapcase()] == expected[0]


@given(pairs, st.data())
def test_mutations_keep_index_consistent(entries, data):
    m = CIPlurimap(entries)
    for _ in range(data.draw(st.integers(0, 5))):
        if not len(m):
            break
        key = data.draw(st.sampled_from(list(m)))
        op = data.draw(st.sampled_from(["popone", "popall", "set", "del"]))
        if op == "popone":
            m.popone(key)
        elif op == "popall":
            m.popall(key)
        elif op == "set":
            m[key] = "new"
        else:
            del m[key]
    rebuilt = CIPlurimap(list(m.items()))
    for k in m:
        assert m[k] == rebuilt[k] and m.getall(k) == rebuilt.getall(k)
    assert m == rebuilt
