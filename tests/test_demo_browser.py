"""The home page in a real browser: Debian's chromium, headless, driven through its DevTools
protocol (--remote-debugging-port) over a WebSocket, as a visitor of `make demo` meets it."""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import time
import urllib.request

import pytest

from test_demo import TOOL_ENV, Server

from examples.homepage import ROUTES  # on the path test_demo adds

try:
    import websockets
except ImportError:
    websockets = None

pytestmark = pytest.mark.skipif(websockets is None, reason="python3-websockets is not installed")

START_LIMIT = 30  # seconds for the browser to open its DevTools port
SESSION_LIMIT = 60  # seconds for one test's whole conversation with the browser


class Browser:
    """Headless chromium in a process group of its own, with a fresh profile."""

    def __init__(self, tmp_path) -> None:
        binary = shutil.which("chromium")
        if binary is None:
            pytest.skip("chromium is not installed (Debian: chromium)")
        profile = tmp_path / "profile"
        self.log = tmp_path / "chromium.log"
        with self.log.open("wb") as log:
            # --no-sandbox: the suite may run as root, where the sandbox refuses to start.
            self.proc = subprocess.Popen(
                [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", "--remote-debugging-address=127.0.0.1",
                 "--remote-debugging-port=0", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=TOOL_ENV, start_new_session=True)
        # The browser writes the port it took (and its own endpoint) once it listens.
        active = profile / "DevToolsActivePort"
        deadline = time.monotonic() + START_LIMIT
        while not (active.exists() and len(active.read_text().split()) >= 2):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                why = "exited with %s" % self.proc.returncode if self.proc.poll() is not None else \
                    f"opened no DevTools port in {START_LIMIT} s"
                tail = self.log.read_text(errors="replace")[-600:]
                self.stop()
                pytest.skip(f"chromium cannot start here ({why}): {tail}")
            time.sleep(0.05)
        self.port = int(active.read_text().split()[0])

    def page_socket(self) -> str:
        """The DevTools WebSocket URL of a new page."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)["webSocketDebuggerUrl"]

    def stop(self) -> None:
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class Page:
    """One page over the DevTools protocol: commands answered by id, events kept in order."""

    def __init__(self, ws) -> None:
        self.ws = ws
        self.last_id = 0
        self.events: list[dict] = []

    async def call(self, method: str, **params) -> dict:
        self.last_id += 1
        await self.ws.send(json.dumps({"id": self.last_id, "method": method, "params": params}))
        while True:
            message = json.loads(await self.ws.recv())
            if message.get("id") == self.last_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]
            if "method" in message:
                self.events.append(message)

    async def wait_for(self, event: str) -> dict:
        while True:
            for message in self.events:
                if message["method"] == event:
                    self.events.remove(message)
                    return message
            message = json.loads(await self.ws.recv())
            if "method" in message:
                self.events.append(message)

    async def evaluate(self, expression: str):
        """The value of a JavaScript expression, promises awaited."""
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def open(self, url: str) -> None:
        for domain in ("Page", "Runtime", "Log"):
            await self.call(f"{domain}.enable")
        await self.call("Page.navigate", url=url)
        await self.wait_for("Page.loadEventFired")

    def errors(self) -> list:
        """What the console showed as errors: exceptions, console.error, failed loads."""
        found = []
        for message in self.events:
            method, params = message["method"], message["params"]
            if method == "Runtime.exceptionThrown" \
                    or method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert") \
                    or method == "Log.entryAdded" and params["entry"]["level"] == "error":
                found.append(params)
        return found


def until(condition: str, seconds: float = 10) -> str:
    """JavaScript awaiting `condition` (polled), failing after `seconds`."""
    return f"""new Promise((resolve, reject) => {{
      const end = performance.now() + {seconds * 1000};
      const poll = () => {{
        if ({condition}) resolve(true);
        else if (performance.now() > end) reject(new Error("timed out: " + {json.dumps(condition)}));
        else setTimeout(poll, 10);
      }};
      poll();
    }})"""


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium = Browser(tmp_path_factory.mktemp("chromium"))
    yield chromium
    chromium.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("demo"))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


def in_page(browser, session) -> object:
    """Run `session(page)` on a new page, bounded in time."""
    async def run():
        async with websockets.connect(browser.page_socket(), max_size=None) as ws:
            return await session(Page(ws))

    return asyncio.run(asyncio.wait_for(run(), SESSION_LIMIT))


def test_the_home_page_renders_and_echoes_over_its_websocket(browser, server):
    messages = ["hello", "héllo, wörld 🙂", ""]  # 5, 19 and 0 bytes of UTF-8

    async def session(page: Page):
        await page.open(server.url + "/")
        title = await page.evaluate("document.title")
        routes = await page.evaluate("[...document.querySelectorAll('#routes li > code:first-child')].map(e => e.textContent)")
        await page.evaluate(until("document.getElementById('state').textContent.startsWith('connected')"))
        state = await page.evaluate("document.getElementById('state').textContent")
        for text in messages:  # sent without waiting: the echoes come back in order
            await page.evaluate(f"document.getElementById('message').value = {json.dumps(text)}; "
                                "document.getElementById('send').click()")
        await page.evaluate(until(f"document.querySelectorAll('#echoes li').length >= {len(messages)}"))
        echoes = await page.evaluate("[...document.querySelectorAll('#echoes li')].map(e => e.textContent)")
        return title, routes, state, echoes, page.errors()

    title, routes, state, echoes, errors = in_page(browser, session)
    assert title == "korvel demo"
    assert routes == [f"{method} {target}" for method, target, _ in ROUTES]
    assert state == "connected, subprotocol echo"
    assert len(echoes) == len(messages)
    for text, echo in zip(messages, echoes):
        head, _, meta = echo.rpartition(" (")
        assert head == text
        size, _, rtt = meta.partition(" bytes, ")
        assert int(size) == len(text.encode())
        assert rtt.endswith(" ms)") and float(rtt[:-4]) >= 0
    assert errors == []


def test_the_page_is_served_on_one_keep_alive_connection_with_its_icon(browser, server):
    async def session(page: Page):
        await page.call("Network.enable")
        await page.open(server.url + "/?name=Ada")
        greeting = await page.evaluate("document.getElementById('greeting').textContent")
        icon = await page.evaluate("fetch('/favicon.ico').then(r => r.status + ' ' + r.headers.get('content-type'))")
        # fetch()'s own Accept is */*: the greeting as text.
        text = await page.evaluate("fetch('/?name=Fetch').then(r => r.text())")
        echoed = await page.evaluate(
            "fetch('/echo', {method: 'POST', body: 'Zoë', headers: {'Content-Type': 'text/plain; charset=utf-8'}})"
            ".then(r => r.text().then(t => r.headers.get('content-type') + ' ' + t))")
        # The icon may come from the browser's cache (it is cacheable for a day): not counted.
        connections = {event["params"]["response"]["connectionId"] for event in page.events
                       if event["method"] == "Network.responseReceived"
                       and not event["params"]["response"].get("fromDiskCache")}
        return greeting, icon, text, echoed, connections, page.errors()

    greeting, icon, text, echoed, connections, errors = in_page(browser, session)
    assert greeting == "Hello, Ada!"
    assert icon == "200 image/x-icon"
    assert text == "Hello, Fetch! This is the korvel demo server.\n"
    assert echoed == "text/plain; charset=utf-8 Zoë"  # the charset kept: no mojibake
    assert len(connections) == 1  # page, fetches and POST on one keep-alive connection
    assert errors == []


def test_browsers_refuse_a_websocket_answered_without_their_subprotocol(browser, server):
    """The server answers no subprotocol to a client listing only others; the browser then
    fails the connection: a page offers "echo", or no subprotocol at all."""
    attempts = {"none": [], "echo": ["echo"], "chat, then echo": ["chat", "echo"], "chat alone": ["chat"]}

    async def session(page: Page):
        await page.open(server.url + "/")
        results = {}
        for name, protocols in attempts.items():
            results[name] = await page.evaluate(f"""new Promise(resolve => {{
              const ws = new WebSocket("ws://" + location.host + "/ws", {json.dumps(protocols)});
              ws.onopen = () => {{ resolve("open: " + JSON.stringify(ws.protocol)); ws.close(); }};
              ws.onclose = (event) => resolve("closed: " + event.code);
            }})""")
        return results

    assert in_page(browser, session) == {
        "none": 'open: ""', "echo": 'open: "echo"', "chat, then echo": 'open: "echo"', "chat alone": "closed: 1006"}
