"""The usage guide: its snippets run as shown, and its example server, run as a user runs
it, answers over a real socket."""

import asyncio
import doctest
import importlib.util
import re
import select
import socket
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"
GUIDE = DOCS / "usage.md"
EXAMPLE = DOCS / "example_server.py"
TIMEOUT = 15  # seconds, for the start and for each read
SNIPPETS_TIMEOUT = 120  # seconds, for the snippets of one document (under ASan too)


# The documents whose code blocks are checked. In them a ```pycon block runs as a doctest, a
# ```python block runs as a module, both in order in one namespace per document (a later
# block uses what an earlier one defined). A block preceded by <!-- fragment: REASON --> is
# not run, and one preceded by <!-- quoted from example_server.py --> must appear there
# word for word.
DOCUMENTS = {"usage": GUIDE, "readme": GUIDE.parent.parent / "README.md"}
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
MARK = re.compile(r"<!-- (fragment|quoted from example_server\.py)(?::(.*?))? -->\n\Z", re.S)


class Block:
    def __init__(self, path, line, language, code, mark, reason):
        self.path, self.line, self.language, self.code = path, line, language, code
        self.mark, self.reason = mark, (reason or "").strip()

    @property
    def where(self):
        return f"{self.path.name}:{self.line}"


def blocks(path):
    text = path.read_text()
    for match in FENCE.finditer(text):
        before = text[: match.start()]
        mark = MARK.search(before)
        yield Block(path, before.count("\n") + 1, match.group(1), match.group(2),
                    mark and mark.group(1).split()[0], mark and mark.group(2))


def problems_of(block):
    if block.mark == "fragment":
        return [] if block.reason else [f"{block.where}: a fragment names no reason"]
    if block.mark == "quoted":
        if block.code not in EXAMPLE.read_text():
            return [f"{block.where}: the quoted block is not in {EXAMPLE.name} as it stands"]
        return []
    if block.language == "pycon":
        return [] if ">>> " in block.code else [f"{block.where}: a pycon block without >>>"]
    if block.language == "python":
        return []
    return [f"{block.where}: a ```{block.language} block that is neither run nor marked as a "
            "fragment with its reason"]


@pytest.mark.parametrize("path", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_every_code_block_is_run_quoted_or_a_fragment_with_a_reason(path):
    problems = [p for block in blocks(path) for p in problems_of(block)]
    assert not problems, "\n".join(problems)
    # Examples outside a pycon block would escape the run below.
    prompts = sum(block.code.count("\n>>> ") + block.code.startswith(">>> ")
                  for block in blocks(path) if block.language == "pycon")
    assert prompts == len(re.findall(r"^>>> ", path.read_text(), re.M))


def run_blocks(path):
    """Runs the document's blocks in order; its namespace, and what failed where."""
    namespace = {"__name__": "__main__"}  # as in an interactive session
    parser = doctest.DocTestParser()
    failures = []
    for block in blocks(path):
        if block.mark is not None:
            continue
        if block.language == "python":
            try:
                exec(compile(block.code, block.where, "exec"), namespace)
            except Exception as exc:
                failures.append(f"{block.where}: {type(exc).__name__}: {exc}")
        elif block.language == "pycon":
            test = parser.get_doctest(block.code, namespace, block.where, str(path), block.line)
            out = []
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
            result = runner.run(test, out=out.append, clear_globs=False)
            namespace.update(test.globs)
            if result.failed:
                failures.append("".join(out))
    return namespace, failures


@pytest.mark.parametrize("path", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_the_snippets_run_and_give_what_they_show(path):
    # In a process of its own, bounded: doctest catches the timeout's exception in an
    # example and would go on to the next.
    result = subprocess.run([sys.executable, __file__, str(path)], capture_output=True,
                            text=True, timeout=SNIPPETS_TIMEOUT, cwd=Path(__file__).parent)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def python_blocks(path):
    """The namespace of a document's python blocks, run in order (no doctests)."""
    namespace = {"__name__": f"{path.stem}_snippets"}
    for block in blocks(path):
        if block.mark is None and block.language == "python":
            exec(compile(block.code, block.where, "exec"), namespace)
    return namespace


def test_a_faulty_snippet_is_named(tmp_path):
    """The runner reports a wrong output and a raising block with their places."""
    doc = tmp_path / "doc.md"
    doc.write_text("text\n\n```pycon\n>>> 1 + 1\n3\n\n```\n\n```python\nraise KeyError('k')\n```\n"
                   "\n```sh\nls\n```\n\n<!-- fragment: a shell line -->\n```sh\nls\n```\n")
    _, failures = run_blocks(doc)
    assert len(failures) == 2
    assert "doc.md:3" in failures[0] and "Expected:\n    3\nGot:\n    2" in failures[0]
    assert failures[1] == "doc.md:9: KeyError: 'k'"
    assert [p for block in blocks(doc) for p in problems_of(block)] == [
        "doc.md:13: a ```sh block that is neither run nor marked as a fragment with its reason"]


@pytest.fixture(scope="module")
def port():
    proc = subprocess.Popen([sys.executable, str(EXAMPLE), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        banner = proc.stdout.readline() if ready else ""
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/\n", banner)
        assert match, (banner, proc.poll())
        yield int(match.group(1))
    finally:
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
    assert "Traceback" not in err, err


def exchange(port, data):
    """Sends data in one piece, then reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    return received


def responses(data):
    """(status, headers, body) of each Content-Length framed response in data."""
    out = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        assert sep, head
        status_line, *lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines)
        size = int(headers["Content-Length"])
        out.append((int(status_line.split()[1]), headers, data[:size]))
        data = data[size:]
    return out


GET_A = b"GET /?name=a HTTP/1.1\r\nHost: x\r\n\r\n"
ECHO = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/x-demo\r\nContent-Length: 5\r\n\r\nhello"
CHUNKED = (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
LAST = b"GET /?name=z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
MALFORMED = b"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n"


def test_pipelined_requests_are_answered_in_order(port):
    got = responses(exchange(port, GET_A + ECHO + CHUNKED + b"GET /missing HTTP/1.1\r\n\r\n" + LAST))
    assert [(status, body) for status, _, body in got] == [
        (200, b"Hello, a!\n"), (200, b"hello"), (200, b"abcde"), (404, b"Not Found\n"),
        (200, b"Hello, z!\n")]
    assert got[1][1]["Content-Type"] == "text/x-demo"
    assert got[-1][1]["Connection"] == "close"


HELLO_A, HELLO = (200, b"Hello, a!\n"), (200, b"hello")


# A byte llhttp refuses in the target, and a target the URL class refuses (ValueError).
BAD_TARGETS = {"control-byte": MALFORMED, "bad-url": b"GET http://[x/ HTTP/1.1\r\nHost: x\r\n\r\n"}


@pytest.mark.parametrize("malformed", BAD_TARGETS.values(), ids=BAD_TARGETS.keys())
@pytest.mark.parametrize("before, answers", [
    (b"", []), (GET_A, [HELLO_A]), (GET_A + ECHO, [HELLO_A, HELLO])],
    ids=["alone", "after-one", "after-two"])
def test_malformed_input_is_answered_400_after_the_requests_before_it(port, before, answers,
                                                                       malformed):
    got = responses(exchange(port, before + malformed + GET_A))
    assert [(status, body) for status, _, body in got[:-1]] == answers
    status, headers, body = got[-1]
    assert (status, headers["Connection"], body) == (400, "close", b"Bad Request\n")


def test_a_declined_upgrade_leaves_http_in_place(port):
    upgrade = b"GET /?name=u HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n"
    got = responses(exchange(port, upgrade + LAST))
    assert [(status, body) for status, _, body in got] == [
        (200, b"Hello, u!\n"), (200, b"Hello, z!\n")]


def test_a_line_over_its_limit_is_refused_with_its_own_status(port):
    got = responses(exchange(port, GET_A + b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n"))
    assert [status for status, _, _ in got] == [200, 414]


def load_example():
    spec = importlib.util.spec_from_file_location("example_server", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class RecordingTransport(asyncio.Transport):
    """Keeps what the server writes; closing is an event to wait for."""

    def __init__(self):
        super().__init__()
        self.written = []
        self.closed = asyncio.Event()

    def write(self, data):
        self.written.append(bytes(data))

    def writelines(self, pieces):
        self.written.extend(bytes(p) for p in pieces)

    def close(self):
        self.closed.set()

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass


def serve_pieces(pieces):
    """Hands the pieces to one connection of the example server, as a socket would; the
    bytes it wrote by the time it closed."""
    example = load_example()

    async def run():
        connection = example.Connection()
        transport = RecordingTransport()
        connection.connection_made(transport)
        for piece in pieces:
            connection.data_received(piece)
        await asyncio.wait_for(transport.closed.wait(), TIMEOUT)
        return b"".join(transport.written)

    return asyncio.run(run())


UPGRADE_WITH_BODY = (b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: other\r\n"
                     b"Content-Length: 5\r\n\r\nhello")


# The switch is reported with the end of the body: in a later piece than the head when the
# body comes later, with no new pair in that piece's result.
@pytest.mark.parametrize("cut", range(1, len(UPGRADE_WITH_BODY + LAST)))
def test_an_upgrade_declined_whichever_piece_ends_it(cut):
    data = UPGRADE_WITH_BODY + LAST
    got = responses(serve_pieces([data[:cut], data[cut:]]))
    assert [(status, body) for status, _, body in got] == [HELLO, (200, b"Hello, z!\n")]


def test_a_connect_whose_end_comes_later_is_refused():
    connect = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
    got = responses(serve_pieces([connect[:20], connect[20:], GET_A]))
    assert [(status, headers.get("Connection")) for status, headers, _ in got] == [(405, "close")]


def read_head(sock):
    """The bytes of one head, up to its empty line."""
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        assert chunk, data
        data += chunk
    return data


def expecting(length, extra=b""):
    return (b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + extra +
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % length)


@pytest.mark.parametrize("before, answers", [(b"", []), (GET_A, [HELLO_A])],
                         ids=["alone", "after-a-request"])
def test_a_client_expecting_100_continue_gets_it_before_sending_the_body(port, before, answers):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(before + expecting(5))
        for status, body in answers:  # the answers before it come first, in order
            head = read_head(sock)
            assert head.startswith(b"HTTP/1.1 %d " % status)
            assert sock.recv(len(body), socket.MSG_WAITALL) == body
        assert read_head(sock) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"hello")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    assert [(status, body) for status, _, body in responses(received)] == [HELLO]


@pytest.mark.parametrize("head, status", [
    (expecting(2**20 + 1), 413),
    (expecting(5).replace(b"100-continue", b"something-else"), 417),
], ids=["too-large", "unknown-expectation"])
def test_a_client_expecting_100_continue_gets_the_final_answer_instead(port, head, status):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(head)  # and never the body
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    (got, headers, _), = responses(received)
    assert (got, headers["Connection"]) == (status, "close")


def test_an_http10_request_is_not_sent_100_continue():
    head = expecting(5).replace(b"HTTP/1.1", b"HTTP/1.0")
    got = serve_pieces([head, b"hello"])
    assert [(status, body) for status, _, body in responses(got)] == [HELLO]


def test_the_guides_pipelined_client_reads_every_answer_in_order(port):
    get_pipelined = python_blocks(GUIDE)["get_pipelined"]
    paths = ["/?name=a", "/missing", "/?name=b", "/echo"]
    answers = asyncio.run(asyncio.wait_for(get_pipelined("127.0.0.1", port, paths), TIMEOUT))
    assert answers == [(200, b"Hello, a!\n"), (404, b"Not Found\n"), (200, b"Hello, b!\n"),
                       (405, b"Method Not Allowed\n")]


if __name__ == "__main__":
    # The snippets of one document, run as the test above runs them: what failed, if any.
    _, failed = run_blocks(Path(sys.argv[1]))
    print("\n".join(failed), end="")
    sys.exit(1 if failed else 0)
