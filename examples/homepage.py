"""The demo's home page for browsers: what each route does, and a live WebSocket echo.

One small HTML page with its style and script inline (nothing else to fetch), the choice
between it and the plain-text greeting by the request's Accept, and the site icon.
"""

from __future__ import annotations

import html
import re
import struct
import zlib

# The routes as the page lists them: method, target, what it does.
ROUTES = [
    ("GET", "/", "this page; <code>?name=Ada</code> or a cookie <code>name</code> changes the greeting. "
                 "Clients that do not ask for HTML get the greeting as plain text."),
    ("POST", "/echo", "answers the request body (Content-Length or chunked; gzip, deflate and br "
                      "bodies arrive decoded) with the request's Content-Type, up to 4 MiB"),
    ("GET", "/ws", "WebSocket echo of text and binary messages (subprotocol <code>echo</code> "
                   "when the client offers it), used by the box below"),
    ("GET", "/favicon.ico", "the site icon"),
    ("OPTIONS", "*", "the methods the server answers"),
]

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>korvel demo</title>
<style>
body {{ font: 16px/1.5 system-ui, sans-serif; max-width: 44em; margin: 2em auto; padding: 0 1em; }}
code, #echoes {{ font-family: ui-monospace, monospace; }}
#routes li {{ margin: .3em 0; }}
#echoes {{ padding-left: 1.5em; }}
.meta {{ color: #666; }}
</style>
</head>
<body>
<h1 id="greeting">Hello, {name}!</h1>
<p>This is the korvel demo server: HTTP/1.1 and WebSocket served by korvel's native parser.</p>
<h2>Routes</h2>
<ul id="routes">
{routes}
</ul>
<h2>WebSocket echo</h2>
<form id="echo">
<input id="message" size="40" autocomplete="off" placeholder="a message" aria-label="message">
<button id="send" disabled>Send</button>
<span id="state" class="meta">connecting&hellip;</span>
</form>
<ol id="echoes"></ol>
<script>
"use strict";
const state = document.getElementById("state"), send = document.getElementById("send");
const input = document.getElementById("message"), echoes = document.getElementById("echoes");
const sent = [];  // when each message still unanswered went out: echoes come back in order
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws", ["echo"]);
ws.onopen = () => {{ state.textContent = "connected, subprotocol " + ws.protocol; send.disabled = false; }};
ws.onclose = (event) => {{ state.textContent = "closed (" + event.code + ")"; send.disabled = true; }};
ws.onmessage = (event) => {{
  const ms = performance.now() - sent.shift();
  const item = document.createElement("li"), meta = document.createElement("span");
  item.textContent = event.data + " ";
  meta.className = "meta";
  meta.textContent = "(" + new TextEncoder().encode(event.data).length + " bytes, " + ms.toFixed(1) + " ms)";
  item.append(meta);
  echoes.append(item);
}};
document.getElementById("echo").onsubmit = (event) => {{
  event.preventDefault();
  sent.push(performance.now());
  ws.send(input.value);
  input.value = "";
}};
</script>
</body>
</html>
"""

HTML = {"Content-Type": "text/html; charset=utf-8", "Vary": "Accept"}


def page(name: str | None) -> bytes:
    """The page, greeting `name` (escaped: it comes from the query or a cookie)."""
    if not name:
        return DEFAULT_PAGE
    text = html.escape(name)
    try:
        return _render(text)
    except UnicodeEncodeError:  # undecodable percent-escapes in the query: shown as U+FFFD
        return _render(text.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))


def _render(name: str) -> bytes:
    routes = "\n".join(f"<li><code>{method} {target}</code> &mdash; {what}</li>" for method, target, what in ROUTES)
    return PAGE.format(name=name, routes=routes).encode()


DEFAULT_PAGE = _render("world")

# An Accept media range with its weight: type/subtype, then parameters (RFC 9110 12.5.1).
_RANGE = re.compile(r"\s*([!#$%&'*+.^_`|~0-9A-Za-z-]+)/([!#$%&'*+.^_`|~0-9A-Za-z-]+)\s*((?:;[^;]*)*)")
_QVALUE = re.compile(r"0(?:\.\d{0,3})?|1(?:\.0{0,3})?")
# What a range matching text/html or text/plain says of each: its specificity (-1: nothing).
_RANKS = {("*", "*"): (0, 0), ("text", "*"): (1, 1), ("text", "html"): (2, -1), ("text", "plain"): (-1, 2)}


def prefers_html(values) -> bool:
    """Whether Accept header values prefer HTML to plain text.

    Each type gets the weight of the most specific range that matches it (text/html, then
    text/*, then */*); q=0 means not acceptable. HTML wins when it weighs more, or as much
    and the client names text/html itself: "*/*" alone (curl, fetch()) gets plain text.
    """
    html_rank = plain_rank = -1  # the specificity of the best match so far, and its weight
    html_weight = plain_weight = 0.0
    for value in values:
        for item in value.split(","):
            # A range of another type (image/*, application/...) matches neither: browsers
            # send several, which need no closer reading.
            kind = item.partition("/")[0].strip().lower()
            if kind != "text" and kind != "*":
                continue
            match = _RANGE.fullmatch(item)
            if match is None:
                continue
            ranks = _RANKS.get((kind, match.group(2).lower()))
            if ranks is None:
                continue
            weight = 1.0
            for param in match.group(3).split(";")[1:]:
                key, _, number = param.partition("=")
                if key.strip().lower() == "q":
                    number = number.strip()
                    weight = float(number) if _QVALUE.fullmatch(number) else -1.0
            if weight < 0:
                continue  # a malformed weight: the range is ignored
            if ranks[0] > html_rank:
                html_rank, html_weight = ranks[0], weight
            if ranks[1] > plain_rank:
                plain_rank, plain_weight = ranks[1], weight
    if html_weight <= 0:
        return False
    return html_weight > plain_weight or html_weight == plain_weight and html_rank == 2


def _icon() -> bytes:
    """A 16x16 icon: a PNG (a dark square with a light "k"-like mark) in an ICO container."""
    mark = {(4, y) for y in range(3, 13)} | {(4 + d, 8 - d) for d in range(1, 5)} | {(4 + d, 8 + d) for d in range(1, 5)}
    rows = b"".join(b"\0" + b"".join(b"\xf4\xf1\xe6\xff" if (x, y) in mark else b"\x1f\x3a\x5f\xff"
                                     for x in range(16)) for y in range(16))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack("!I", len(data)) + kind + data + struct.pack("!I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    # ICONDIR (reserved, type 1 = icon, one image), then its ICONDIRENTRY: 16x16, 32 bits.
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png), 22) + png


ICON = _icon()
ICON_HEADERS = {"Content-Type": "image/x-icon", "Cache-Control": "max-age=86400"}
