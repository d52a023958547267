"""The demo server under wrk on GET /, against a minimal asyncio server on httptools that
answers the same route with the same bytes, both on the same event loop (asyncio, then
uvloop when installed); runs alternate so that load on the machine falls on both alike.
GET / twice: as wrk repeats it, and with ten browser headers that change per request.
Also: --workers 1, 2 and 4 against as many baseline processes, each set on cores of its
own; the memory an idle keep-alive connection costs; and where one request's time goes.

Run as `bench_server.py --baseline PORT LOOP` it is the baseline server itself.
"""

from __future__ import annotations

import asyncio
import email.utils
import importlib.util
import os
import random
import re
import resource
import socket
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from common import NullTransport, target

ROOT = Path(__file__).resolve().parent.parent
BODY = b"Hello, world! This is the korvel demo server.\n"
ROUNDS = 8
SECONDS = 2
CONNECTIONS = 64


def baseline_protocol() -> type:
    """GET / answered with the demo's response bytes: httptools with the minimal callbacks
    (the URL, and the header pairs into a list), the Date header formatted once a second,
    keep-alive as the request asks."""
    import httptools

    date = [0, b""]

    def head(keep_alive: bool) -> bytes:
        now = int(time.time())
        if date[0] != now:
            date[:] = [now, email.utils.formatdate(now, usegmt=True).encode()]
        return (b"HTTP/1.1 200 OK\r\nServer: korvel-demo\r\nDate: " + date[1]
                + b"\r\nContent-Type: text/plain; charset=utf-8\r\nVary: Accept\r\nContent-Length: %d\r\n"
                % len(BODY)
                + (b"" if keep_alive else b"Connection: close\r\n") + b"\r\n")

    class Protocol(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.parser = httptools.HttpRequestParser(self)
            self.url = None
            self.headers: list[tuple[bytes, bytes]] = []

        def on_message_begin(self):
            self.headers = []

        def on_url(self, url):
            self.url = url

        def on_header(self, name, value):
            self.headers.append((name, value))

        def on_message_complete(self):
            keep_alive = self.parser.should_keep_alive()
            if self.parser.get_method() == b"GET" and self.url == b"/":
                self.transport.write(head(keep_alive) + BODY)
            else:
                self.transport.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            if not keep_alive:
                self.transport.close()

        def data_received(self, data):
            try:
                self.parser.feed_data(data)
            except httptools.HttpParserError:
                self.transport.close()

    return Protocol


def loop_factory(name: str):
    if name == "uvloop":
        import uvloop
        return uvloop.new_event_loop
    return asyncio.new_event_loop


def loops() -> list[str]:
    return ["asyncio", "uvloop"] if importlib.util.find_spec("uvloop") else ["asyncio"]


def baseline_server(port: int, loop_name: str) -> None:
    """The baseline protocol served on `port` until SIGINT or SIGTERM (SO_REUSEPORT, so
    that several share a port as the demo's workers do)."""
    Protocol = baseline_protocol()

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Protocol, "127.0.0.1", port, backlog=1024, reuse_port=True)
        print(f"Serving on http://127.0.0.1:{server.sockets[0].getsockname()[1]}/", flush=True)
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        server.close()

    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        runner.run(main())


def cores() -> tuple[set[int] | None, set[int] | None]:
    """The core both one-process servers run on, and the cores for wrk: with the processes
    pinned, a run is not moved between cores (this machine's cores differ in speed by more
    than the difference measured), and both servers meet the same core. None where there
    are too few cores to spare."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return None, None
    return {available[-1]}, set(available[-3:-1]) if len(available) >= 3 else {available[0]}


SERVER_CORE, WRK_CORES = cores()


class Process:
    def __init__(self, args: list[str], pinned: set[int] | None = None) -> None:
        self.pid = 0
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if pinned is not None:
            os.sched_setaffinity(self.proc.pid, pinned)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise RuntimeError(f"server did not start: {line!r}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"
        self.pid = self.proc.pid

    def rss(self) -> int:
        """Resident bytes of the process and its children."""
        total = 0
        pids = [self.proc.pid]
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        if children.exists():
            pids += [int(p) for p in children.read_text().split()]
        for pid in pids:
            status = Path(f"/proc/{pid}/status").read_text()
            total += int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024
        return total

    def cpu_seconds(self) -> float:
        """User and system time of the process and its children (the workers)."""
        total = 0.0
        pids = [self.proc.pid]
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        if children.exists():
            pids += [int(p) for p in children.read_text().split()]
        for pid in pids:
            fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return total

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def browser_headers(count: int = 1000, seed: int = 23) -> list[dict[str, str]]:
    """Ten header lines of a browser's GET / that change from one request to the next:
    agents, languages, cookies (none named "name": the answer stays the greeting of the
    world), referers, request ids and the like. No Accept: both servers answer the same text."""
    rnd = random.Random(seed)
    languages = ["en-US,en;q=0.9", "en-GB,en;q=0.7,de;q=0.3", "fr-FR,fr;q=0.9", "ja-JP,ja;q=0.9",
                 "de-DE,de;q=0.8,en;q=0.5", "es-ES,es;q=0.9,en;q=0.4"]
    agents = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/{v}.0.{b}.{p} Safari/537.36",
              "Mozilla/5.0 (X11; Linux x86_64; rv:{v}.0) Gecko/20100101 Firefox/{v}.0",
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_{p}) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/{v}.{b} Safari/605.1.15"]

    def token(n: int) -> str:
        return "%0*x" % (n, rnd.getrandbits(4 * n))

    sets = []
    for _ in range(count):
        v, b, p = rnd.randrange(20, 130), rnd.randrange(6000), rnd.randrange(200)
        sets.append({
            "User-Agent": rnd.choice(agents).format(v=v, b=b, p=p),
            "Accept-Language": rnd.choice(languages),
            "Accept-Encoding": rnd.choice(["gzip, deflate, br", "gzip, deflate", "br, gzip"]),
            "Cookie": f"session={token(32)}; _ga=GA1.2.{rnd.randrange(10**9)}.{rnd.randrange(10**9)}"
                      f"; theme={rnd.choice(['dark', 'light'])}",
            "Referer": f"http://127.0.0.1/{token(rnd.randrange(4, 24))}?q={token(8)}",
            "X-Request-Id": f"{token(8)}-{token(4)}-{token(4)}-{token(4)}-{token(12)}",
            "sec-ch-ua": f'"Chromium";v="{v}", "Not.A/Brand";v="{rnd.randrange(8, 99)}"',
            "X-Forwarded-For": ".".join(str(rnd.randrange(1, 255)) for _ in range(4)),
            "If-None-Match": f'W/"{token(16)}"',
            "Sec-Fetch-Site": rnd.choice(["none", "same-origin", "cross-site"]),
        })
    return sets


def lua_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def varied_script(path: Path) -> Path:
    """A wrk script sending GET / with the header sets of browser_headers() in turn (each
    thread from its own offset), the requests formatted once at the start."""
    sets = ",\n".join("{" + ", ".join(f"[{lua_string(k)}] = {lua_string(v)}" for k, v in headers.items()) + "}"
                      for headers in browser_headers())
    path.write_text(f"""local sets = {{
{sets}
}}
local requests, n, threads = {{}}, 0, 0
setup = function(thread)
  thread:set("offset", threads * 397)
  threads = threads + 1
end
init = function(args)
  for i, headers in ipairs(sets) do requests[i] = wrk.format("GET", "/", headers) end
  n = offset % #requests
end
request = function()
  n = n % #requests + 1
  return requests[n]
end
""")
    return path


def wrk(url: str, seconds: int, threads: int = 2, connections: int = CONNECTIONS,
        pinned: set[int] | None = WRK_CORES, script: Path | None = None) -> float:
    def pin() -> None:
        if pinned is not None:
            os.sched_setaffinity(0, pinned)

    extra = ["-s", str(script)] if script is not None else []
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", *extra, url],
                         capture_output=True, text=True, timeout=seconds + 30, check=True,
                         preexec_fn=pin).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw errors:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def side_by_side(demo_url: str, base_url: str) -> list[float] | None:
    """Both servers loaded at the same time, on the one core they share, each by its own
    wrk on a core of its own: the scheduler gives each server half the core, so the ratio
    of their rates is that of their costs per request, and whatever else the machine does
    meets both at the same moment. The demo's rate over the baseline's, per round."""
    if SERVER_CORE is None or len(WRK_CORES) < 2:
        return None
    rates: dict[str, float] = {}

    def load(name: str, url: str, core: int) -> None:
        rates[name] = wrk(url, SECONDS, threads=1, connections=CONNECTIONS, pinned={core})

    ratios = []
    for turn in range(ROUNDS):
        # The wrk cores swap each round: cores differ, and so may the load on them.
        cores = sorted(WRK_CORES)[:2]
        if turn % 2:
            cores.reverse()
        runs = [threading.Thread(target=load, args=(name, url, core)) for name, url, core
                in zip(("demo", "httptools"), (demo_url, base_url), cores)]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        ratios.append(rates["demo"] / rates["httptools"])
    return ratios


def profile_share(requests: int = 20000) -> tuple[float, float]:
    """Microseconds per request of the parser alone, and of the demo's whole data_received
    (parser and per-request Python), on wrk's GET / with a transport that only collects."""
    sys.path.insert(0, str(ROOT / "examples"))
    import httpserve
    from korvel._ravelin import HttpRequestParser

    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"

    async def measure():
        loop = asyncio.get_running_loop()
        parser = HttpRequestParser(None, loop, 2**16, max_headers=100)
        start = time.perf_counter()
        for _ in range(requests):
            parser.feed_data(request)
        parser_us = (time.perf_counter() - start) / requests * 1e6
        hub = httpserve.Hub(httpserve.Settings())
        protocol = hub.protocol()
        protocol.connection_made(NullTransport())
        start = time.perf_counter()
        for _ in range(requests):
            protocol.data_received(request)
        total_us = (time.perf_counter() - start) / requests * 1e6
        hub.close()
        return parser_us, total_us

    return min((asyncio.run(measure()) for _ in range(5)), key=lambda pair: pair[1])


def demo_args(loop_name: str, *extra: str) -> list[str]:
    return [sys.executable, str(ROOT / "examples" / "server.py"), "--port", "0", "--loop", loop_name, *extra]


def base_args(loop_name: str, port: int = 0) -> list[str]:
    return [sys.executable, __file__, "--baseline", str(port), loop_name]


def alternating(demo: Process, base: Process, script: Path | None) -> tuple[list[float], list[float], float]:
    """ROUNDS runs of wrk on each server, who goes first alternating: the rates of each and
    the demo's CPU seconds."""
    runs: dict[str, list[float]] = {"demo": [], "httptools": []}
    cpu = 0.0
    for _ in range(2):  # warm both up (the allocator, the interpreter's caches, the CPU)
        wrk(demo.url, 1, script=script)
        wrk(base.url, 1, script=script)
    for turn in range(ROUNDS):
        # Who goes first alternates too: a pair's second run meets a warmer machine.
        for name in ("demo", "httptools") if turn % 2 == 0 else ("httptools", "demo"):
            if name == "demo":
                before = demo.cpu_seconds()
                runs["demo"].append(wrk(demo.url, SECONDS, script=script))
                cpu += demo.cpu_seconds() - before
            else:
                runs["httptools"].append(wrk(base.url, SECONDS, script=script))
    return runs["demo"], runs["httptools"], cpu


def one_loop(loop_name: str) -> None:
    """Demo and baseline on one loop, one process each on the same core."""
    demo = Process(demo_args(loop_name), SERVER_CORE)
    base = Process(base_args(loop_name), SERVER_CORE)
    with tempfile.TemporaryDirectory() as folder:
        script = varied_script(Path(folder) / "browsers.lua")
        try:
            demo_runs, base_runs, cpu = alternating(demo, base, None)
            together = side_by_side(demo.url, base.url)
            varied_demo, varied_base, _ = alternating(demo, base, script)
        finally:
            demo.stop()
            base.stop()
    where = f"; both servers on core {min(SERVER_CORE)}, wrk on {sorted(WRK_CORES)}" if SERVER_CORE else ""
    for title, name, d_runs, b_runs in (
            ("wrk GET /", "wrk GET /", demo_runs, base_runs),
            ("wrk GET / with ten browser headers changing per request (1000 sets in turn)",
             "wrk GET / with ten changing browser headers", varied_demo, varied_base)):
        print(f"{loop_name}: {title}, {CONNECTIONS} connections, {ROUNDS} alternating runs of {SECONDS} s "
              f"(medians{where}):")
        print(f"  demo, 1 worker        {statistics.median(d_runs):10.0f} requests/s   "
              f"(runs: {', '.join(f'{r:.0f}' for r in d_runs)})")
        print(f"  httptools baseline    {statistics.median(b_runs):10.0f} requests/s   "
              f"(runs: {', '.join(f'{r:.0f}' for r in b_runs)})")
        # Each demo run against the baseline run right after it: load that comes and goes on
        # the machine falls on both of a pair.
        ratio = statistics.median(d / b for d, b in zip(d_runs, b_runs))
        target(f"demo with one worker vs a minimal httptools server on {loop_name}, {name} "
               "(median of the paired runs' ratios)", ratio, 1.0)
        if together is not None and d_runs is demo_runs:
            print(f"  both at once on core {min(SERVER_CORE)}, each under its own wrk: demo / httptools "
                  f"{statistics.median(together):.2f}x (rounds: {', '.join(f'{r:.2f}' for r in together)})")
    if loop_name == "asyncio":
        cpu_us = cpu / (sum(demo_runs) * SECONDS) * 1e6
        parser_us, handler_us = profile_share()
        print(f"  where a request's time goes: {cpu_us:.1f} us of server CPU per request under wrk; "
              f"data_received alone {handler_us:.1f} us, of which the parser {parser_us:.1f} us "
              f"({parser_us / cpu_us:.0%} of the CPU), the demo's own Python {handler_us - parser_us:.1f} us "
              f"({(handler_us - parser_us) / cpu_us:.0%}), the event loop and the socket the rest "
              f"({(cpu_us - handler_us) / cpu_us:.0%})")


def scaling_cores(count: int) -> tuple[set[int] | None, set[int] | None]:
    """`count` cores for the servers and the rest (at most 4) for wrk; None if too few."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < count + 2:
        return None, None
    return set(available[-count:]), set(available[:min(4, len(available) - count)])


def scaling(loop_name: str, counts=(1, 2, 4), rounds: int = 3) -> None:
    """--workers N against N baseline processes on one port, each set on N cores of its own."""
    print(f"{loop_name}: processes on cores of their own, wrk on others (medians of {rounds} "
          f"alternating runs of {SECONDS} s):")
    for count in counts:
        servers, clients = scaling_cores(count)
        if servers is None:
            print(f"  {count} processes: too few cores")
            continue
        demo = Process(demo_args(loop_name, "--workers", str(count)), servers)
        base = [Process(base_args(loop_name), servers)]
        try:
            base += [Process(base_args(loop_name, base[0].port), servers) for _ in range(count - 1)]
            threads = len(clients)
            connections = CONNECTIONS * count
            for url in (demo.url, base[0].url):
                wrk(url, 1, threads=threads, connections=connections, pinned=clients)
            runs: dict[str, list[float]] = {"demo": [], "httptools": []}
            for turn in range(rounds):
                order = [("demo", demo.url), ("httptools", base[0].url)]
                for name, url in order if turn % 2 == 0 else reversed(order):
                    runs[name].append(wrk(url, SECONDS, threads=threads, connections=connections,
                                          pinned=clients))
        finally:
            demo.stop()
            for proc in base:
                proc.stop()
        d, b = statistics.median(runs["demo"]), statistics.median(runs["httptools"])
        print(f"  {count} process{'es' if count > 1 else ''} on cores {sorted(servers)}: demo {d:8.0f}, "
              f"httptools {b:8.0f} requests/s: {d / b:.2f}x (wrk -t{threads} -c{connections} on "
              f"{sorted(clients)})")


def idle_connection_cost(loop_name: str, count: int = 2000) -> None:
    """RSS growth per idle keep-alive connection that has had one GET / answered."""
    costs = {}
    for name, args in (("demo", demo_args(loop_name, "--max-connections", str(count + 100))),
                       ("httptools", base_args(loop_name))):
        proc = Process(args)
        held = []
        try:
            warm = [socket.create_connection(("127.0.0.1", proc.port)) for _ in range(50)]
            for sock in warm:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                sock.recv(65536)
            time.sleep(0.2)
            before = proc.rss()
            for _ in range(count):
                sock = socket.create_connection(("127.0.0.1", proc.port))
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(sock)
            for sock in held:
                sock.settimeout(10)
                if not sock.recv(65536).startswith(b"HTTP/1.1 200 "):
                    raise RuntimeError(f"{name}: an idle connection was not served")
            time.sleep(0.3)
            costs[name] = (proc.rss() - before) / count
        finally:
            for sock in held + warm:
                sock.close()
            proc.stop()
    print(f"{loop_name}: memory per idle keep-alive connection ({count} held): demo "
          f"{costs['demo'] / 1024:.2f} KiB, httptools {costs['httptools'] / 1024:.2f} KiB "
          f"({costs['demo'] / costs['httptools']:.2f}x)")


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--baseline":
        baseline_server(int(sys.argv[2]), sys.argv[3])
        return 0
    if shutil.which("wrk") is None:
        print("wrk is not installed: server benchmark skipped")
        return 0
    # Room for the idle connections held, here and in the baseline server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 8192:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), hard))
    only = os.environ.get("BENCH_SERVER_PARTS", "loops,scaling,memory").split(",")
    for loop_name in loops():
        if "loops" in only:
            one_loop(loop_name)
        if "scaling" in only:
            scaling(loop_name)
        if "memory" in only:
            idle_connection_cost(loop_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
