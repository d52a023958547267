"""Varied HTTP/1.1 traffic, made deterministically: requests as browsers and API clients
send them and responses as servers answer, where paths, queries, cookies, agents, ids and
dates change from one message to the next, as on a real connection. No two alike."""

import random

BROWSERS = [
    # (User-Agent template, Accept, Accept-Language, extra lines the browser sends)
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/{v}.0.{b}.{p} Safari/537.36",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
     "en-US,en;q=0.9",
     [("sec-ch-ua", '"Chromium";v="{v}", "Not.A/Brand";v="24"'), ("sec-ch-ua-mobile", "?0"),
      ("sec-ch-ua-platform", '"Windows"'), ("Sec-Fetch-Site", "same-origin"),
      ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document")]),
    ("Mozilla/5.0 (X11; Linux x86_64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0",
     "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
     "en-GB,en;q=0.7,de;q=0.3",
     [("DNT", "1"), ("Sec-Fetch-Site", "none"), ("Sec-Fetch-User", "?1"), ("TE", "trailers")]),
    ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_{p}) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/{v}.{b} Safari/605.1.15",
     "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
     "fr-FR,fr;q=0.9",
     []),
    ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_{p} like Mac OS X) AppleWebKit/605.1.15 "
     "(KHTML, like Gecko) Version/17.{b} Mobile/15E148 Safari/604.1",
     "*/*", "ja-JP,ja;q=0.9", [("Sec-Fetch-Dest", "image"), ("Sec-Fetch-Mode", "no-cors")]),
]
API_CLIENTS = ["curl/7.{v}.{b}", "python-requests/2.{v}.{b}", "okhttp/4.{b}.{p}",
               "axios/1.{b}.{p}", "Go-http-client/1.1", "aiohttp/3.{b}.{p}"]
HOSTS = ["www.example.com", "api.example.com", "shop.example.org", "static.example.net",
         "example.com:8443"]
WORDS = ["articles", "users", "orders", "search", "products", "images", "api", "v2", "feed",
         "comments", "settings", "cart", "checkout", "assets", "docs", "reports"]
CONTENT_TYPES = ["text/html; charset=utf-8", "application/json", "text/css", "image/png",
                 "application/javascript", "text/plain; charset=utf-8", "image/webp"]
SERVERS = ["nginx/1.{v}.{b}", "Apache/2.4.{v}", "gunicorn", "cloudflare", "Microsoft-IIS/10.0"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def _fill(template, rnd):
    return template.format(v=rnd.randrange(20, 130), b=rnd.randrange(0, 6000),
                           p=rnd.randrange(0, 200))


def _token(rnd, n):
    return "%0*x" % (n, rnd.getrandbits(4 * n))


def _path(rnd):
    parts = [rnd.choice(WORDS) for _ in range(rnd.randrange(1, 5))]
    if rnd.random() < 0.6:
        parts.append(str(rnd.randrange(1, 10**rnd.randrange(1, 9))))
    path = "/" + "/".join(parts)
    if rnd.random() < 0.5:
        query = "&".join(f"{rnd.choice(WORDS)}={_token(rnd, rnd.randrange(1, 12))}"
                         for _ in range(rnd.randrange(1, 5)))
        path += "?" + query
    return path


def _date(rnd):
    return (f"{rnd.choice(DAYS)}, {rnd.randrange(1, 29):02d} {rnd.choice(MONTHS)} "
            f"{rnd.randrange(2020, 2027)} {rnd.randrange(24):02d}:{rnd.randrange(60):02d}:"
            f"{rnd.randrange(60):02d} GMT")


def _cookie(rnd):
    pairs = [f"session={_token(rnd, 32)}"]
    if rnd.random() < 0.7:
        pairs.append(f"_ga=GA1.2.{rnd.randrange(10**9)}.{rnd.randrange(10**9)}")
    if rnd.random() < 0.4:
        pairs.append(f"prefs=lang-{rnd.choice(['en', 'de', 'fr', 'ja'])}.theme-{rnd.randrange(9)}")
    if rnd.random() < 0.3:
        pairs.append(f"csrftoken={_token(rnd, 40)}")
    return "; ".join(pairs)


def _head(start, lines):
    return (start + "\r\n" + "".join(f"{n}: {v}\r\n" for n, v in lines) + "\r\n").encode()


def request(rnd):
    """One request: a browser's (10-25 header lines) or an API client's (5-12), 16% of them
    POSTs with a small body."""
    post = rnd.random() < 0.16
    lines = [("Host", rnd.choice(HOSTS))]
    if rnd.random() < 0.55:
        agent, accept, language, extra = rnd.choice(BROWSERS)
        lines += [("User-Agent", _fill(agent, rnd)), ("Accept", accept),
                  ("Accept-Language", language), ("Accept-Encoding", "gzip, deflate, br")]
        lines += [(n, _fill(v, rnd)) for n, v in extra]
        if rnd.random() < 0.8:
            lines.append(("Referer", f"https://{rnd.choice(HOSTS)}{_path(rnd)}"))
        lines.append(("Cookie", _cookie(rnd)))
        if rnd.random() < 0.3:
            lines.append(("If-None-Match", f'W/"{_token(rnd, 16)}"'))
        if rnd.random() < 0.5:
            lines.append(("Upgrade-Insecure-Requests", "1"))
        lines.append(("Connection", "keep-alive"))
    else:
        lines += [("User-Agent", _fill(rnd.choice(API_CLIENTS), rnd)), ("Accept", "application/json")]
        if rnd.random() < 0.7:
            lines.append(("Authorization", f"Bearer {_token(rnd, rnd.randrange(40, 160))}"))
        lines += [("Accept-Encoding", rnd.choice(["gzip", "gzip, deflate", "br, gzip"])),
                  ("Connection", "keep-alive")]
    if rnd.random() < 0.6:
        lines.append(("X-Request-Id", f"{_token(rnd, 8)}-{_token(rnd, 4)}-{_token(rnd, 4)}-"
                                      f"{_token(rnd, 4)}-{_token(rnd, 12)}"))
    if rnd.random() < 0.4:
        lines.append(("X-Forwarded-For", ".".join(str(rnd.randrange(1, 255)) for _ in range(4))))
    if rnd.random() < 0.3:
        lines.append(("X-Forwarded-Proto", "https"))
    for i in range(rnd.randrange(0, 4)):
        lines.append((f"X-App-{rnd.choice(WORDS).title()}-{i}", _token(rnd, rnd.randrange(2, 20))))
    body = b""
    if post:
        body = ('{"id": %d, "name": "%s", "items": [%s]}' % (
            rnd.randrange(10**6), _token(rnd, 10),
            ", ".join(str(rnd.randrange(1000)) for _ in range(rnd.randrange(1, 60))))).encode()
        lines += [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
    lines = lines[:1] + rnd.sample(lines[1:], len(lines) - 1) if rnd.random() < 0.2 else lines
    start = f"{'POST' if post else 'GET'} {_path(rnd)} HTTP/1.1"
    return _head(start, lines[:25]) + body


STATUSES = [(200, "OK")] * 14 + [(201, "Created"), (204, "No Content"), (301, "Moved Permanently"),
                                  (302, "Found"), (304, "Not Modified"), (404, "Not Found")]


def response(rnd, chunked):
    """One response: 0-4000 body bytes with a Content-Length, or in 1-4 chunks; 204 and 304
    without a body."""
    code, reason = rnd.choice(STATUSES)
    lines = [("Date", _date(rnd)), ("Server", _fill(rnd.choice(SERVERS), rnd))]
    bodiless = code in (204, 304)
    body = b"" if bodiless else bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 4001)))
    if not bodiless:
        lines.append(("Content-Type", rnd.choice(CONTENT_TYPES)))
    if code in (301, 302):
        lines.append(("Location", f"https://{rnd.choice(HOSTS)}{_path(rnd)}"))
    if rnd.random() < 0.6:
        lines.append(("Cache-Control", rnd.choice(["no-cache", "private, max-age=0",
                                                   f"public, max-age={rnd.randrange(60, 10**6)}"])))
    if rnd.random() < 0.5:
        lines.append(("ETag", f'"{_token(rnd, 24)}"'))
    if rnd.random() < 0.3:
        lines.append(("Set-Cookie", f"session={_token(rnd, 32)}; Path=/; HttpOnly; Secure"))
    if rnd.random() < 0.5:
        lines.append(("X-Request-Id", _token(rnd, 32)))
    if rnd.random() < 0.4:
        lines.append(("Vary", "Accept-Encoding"))
    if rnd.random() < 0.3:
        lines.append(("Last-Modified", _date(rnd)))
    lines.append(("Connection", "keep-alive"))
    if bodiless:
        wire_body = b""
    elif chunked:
        lines.append(("Transfer-Encoding", "chunked"))
        cuts = sorted(rnd.randrange(0, len(body) + 1) for _ in range(rnd.randrange(0, 4)))
        pieces = [body[a:b] for a, b in zip([0] + cuts, cuts + [len(body)]) if b > a]
        wire_body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    else:
        lines.append(("Content-Length", str(len(body))))
        wire_body = body
    return _head(f"HTTP/1.1 {code} {reason}", lines) + wire_body, body


def requests(n, seed=1):
    rnd = random.Random(seed)
    return [request(rnd) for _ in range(n)]


def responses(n, chunked, seed=2):
    """n (wire bytes, body) pairs."""
    rnd = random.Random(seed)
    return [response(rnd, chunked) for _ in range(n)]
