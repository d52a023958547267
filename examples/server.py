"""A small HTTP/1.1 and WebSocket server built on korvel's native modules.

Routes:
  GET /      the home page: the routes and a live WebSocket echo, in HTML for
             clients that ask for it (Accept), else a line of text; greets
             ?name=... or the cookie "name"
  POST /echo the request body back (Content-Length or chunked; gzip, deflate
             and br bodies arrive decoded), with the request's Content-Type
  GET /ws    WebSocket echo (text and binary, ping/pong, fragments, close);
             selects the subprotocol "echo" when the client lists it, and
             none when it lists only others (browsers then fail the
             connection: a page offers "echo" or no subprotocol)
  GET /favicon.ico  the site icon
  OPTIONS *  the methods the server answers

Run: python examples/server.py [options]. The port defaults to $PORT, then
8080; --port 0 picks a free one. Ctrl-C, SIGTERM or SIGHUP stops the server
and all its workers gracefully: requests already received are answered first
(up to --graceful-timeout); a second signal stops it at once. --loop picks the
event loop (uvloop when installed).
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import errno
import os
import resource
import signal
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the sibling modules, also when imported as examples.server

from httpserve import MAX_BODY, Hub, Settings, log_loop_errors  # noqa: E402
from wsframes import MAX_WS_FRAGMENTS, MAX_WS_MESSAGE  # noqa: E402

PR_SET_PDEATHSIG = 1


def die_with_parent() -> None:
    """Have the kernel send SIGTERM when the parent (make, or the supervising process) dies,
    so that the server is never left orphaned."""
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent died before the request took effect
        os.kill(os.getpid(), signal.SIGTERM)


def raise_descriptor_limit(wanted: int) -> int:
    """Raise the soft limit on open descriptors towards `wanted`; the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
            soft = new
        except (ValueError, OSError):
            pass
    return soft


def listening_socket(host: str, port: int, reuse_port: bool) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # IPPROTO_TCP named, so that accepted connections are known as TCP and asyncio turns
    # Nagle off for them: an answer written in pieces would otherwise wait for the ACK.
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((host, port))
    except BaseException:
        sock.close()
        raise
    return sock


def banner(host: str, port: int, workers: int, loop: str) -> str:
    shown = f"[{host}]" if ":" in host else host
    extra = f" with {workers} workers" if workers > 1 else ""
    return f"Serving on http://{shown}:{port}/{extra} on {loop} (Ctrl-C to stop)"


def loop_factory(name: str):
    """The event loop maker for --loop: "auto" takes uvloop when it is installed."""
    if name != "asyncio":
        try:
            import uvloop
        except ImportError:
            if name == "uvloop":
                raise SystemExit("error: --loop uvloop: uvloop is not installed (Debian: python3-uvloop)")
        else:
            return "uvloop", uvloop.new_event_loop
    return "asyncio", asyncio.new_event_loop


def run_loop(factory, main) -> None:
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(main)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# accept() failures that mean "no descriptor or memory now", not a fault of one connection.
SHORTAGES = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})


class Acceptor:
    """Accepts connections for a hub while the process has descriptors for them: at its
    bound, and when accept() finds none, it stops accepting for a moment (connections wait
    in the listen queue) instead of failing or logging each one."""

    BURST = 64  # accepted per readiness of the listening socket, so that serving goes on
    BACK_OFF = 0.05  # seconds

    def __init__(self, sock: socket.socket, hub: Hub, descriptors: int | None) -> None:
        self._loop = asyncio.get_running_loop()
        self._sock = sock
        self._fd = sock.fileno()
        self._hub = hub
        self._descriptors = descriptors  # connections of every kind the process may hold
        self._starting: set[asyncio.Task] = set()  # accepted, their transport not made yet
        self._timer: asyncio.TimerHandle | None = None
        self._closed = False
        sock.setblocking(False)
        self._loop.add_reader(self._fd, self._ready)

    def _ready(self) -> None:
        hub, limit = self._hub, self._descriptors
        for _ in range(self.BURST):
            if limit is not None and len(hub.connections) + len(hub.lingering) + hub.rejected \
                    + len(self._starting) >= limit:
                self._back_off()
                return
            try:
                conn, _ = self._sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in SHORTAGES:
                    self._back_off()
                    return
                continue  # that connection is gone already (ECONNABORTED and the like)
            # Held here too: the loop keeps only a weak reference to a task.
            task = self._loop.create_task(self._start(conn))
            self._starting.add(task)
            task.add_done_callback(self._starting.discard)

    async def _start(self, conn: socket.socket) -> None:
        try:
            await self._loop.connect_accepted_socket(self._hub.protocol, conn)
        except OSError:  # reset before its transport was made
            conn.close()

    def _back_off(self) -> None:
        if self._timer is None:
            self._loop.remove_reader(self._fd)
            self._timer = self._loop.call_later(self.BACK_OFF, self._again)

    def _again(self) -> None:
        self._timer = None
        if not self._closed:
            self._loop.add_reader(self._fd, self._ready)
            self._ready()

    def close(self) -> None:
        """Accept nothing more; connections still in the listen queue are reset."""
        if self._closed:
            return
        self._closed = True
        if self._timer is not None:
            self._timer.cancel()
        else:
            self._loop.remove_reader(self._fd)
        self._sock.close()


async def serve(settings: Settings, sock: socket.socket, on_ready, signals=STOP_SIGNALS) -> None:
    """Serve until a signal, then stop gracefully: no new connections, idle ones closed, the
    requests received answered, up to --graceful-timeout; a second signal ends that at once."""
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(log_loop_errors)
    hub = Hub(settings)
    sock.listen(1024)
    acceptor = Acceptor(sock, hub, settings.max_descriptors)
    stop = asyncio.Event()
    for sig in signals:
        loop.add_signal_handler(sig, stop.set)
    on_ready()
    await stop.wait()
    stop.clear()
    acceptor.close()
    hub.stop_gracefully()
    end = loop.time() + settings.graceful_timeout
    while hub.busy() and not stop.is_set() and loop.time() < end:
        try:
            await asyncio.wait_for(stop.wait(), min(0.05, max(0.0, end - loop.time())))
        except asyncio.TimeoutError:
            pass
    hub.close()
    await asyncio.sleep(0)  # the closing transports release their sockets


def run_one(settings: Settings, host: str, port: int, loop: str) -> int:
    sock = listening_socket(host, port, reuse_port=False)
    name, factory = loop_factory(loop)

    def ready() -> None:
        print(banner(host, sock.getsockname()[1], 1, name), flush=True)

    run_loop(factory, serve(settings, sock, ready))
    print("Stopped.", flush=True)
    return 0


class Stop(Exception):
    """SIGINT or SIGTERM in the supervising process."""


def run_workers(settings: Settings, host: str, port: int, count: int, loop: str) -> int:
    """`count` processes, each with its own listening socket on one port (SO_REUSEPORT)."""
    # Bound but never listening: it fixes the port (also for --port 0) and takes no connections.
    reserved = listening_socket(host, port, reuse_port=True)
    port = reserved.getsockname()[1]
    name, factory = loop_factory(loop)
    ready_r, ready_w = os.pipe()
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(ready_r)
                reserved.close()
                die_with_parent()
                # Ctrl-C and a hang-up reach the whole process group: each worker stops on
                # the SIGTERM the supervisor sends (a second one: at once), not on both.
                for sig in (signal.SIGINT, signal.SIGHUP):
                    signal.signal(sig, signal.SIG_IGN)
                sock = listening_socket(host, port, reuse_port=True)
                run_loop(factory, serve(settings, sock, lambda: os.write(ready_w, b"+"), (signal.SIGTERM,)))
                code = 0
            except BaseException as exc:  # reported once, in the child's own words
                print(f"error: worker: {exc}", file=sys.stderr, flush=True)
            finally:
                os._exit(code)
        children.append(pid)
    os.close(ready_w)

    def on_signal(*_):
        raise Stop()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    code = 1
    try:
        started = 0
        deadline = time.monotonic() + 30
        while started < count and time.monotonic() < deadline:
            got = os.read(ready_r, count)
            if not got:
                break  # every worker is gone
            started += len(got)
        if started == count:
            print(banner(host, port, count, name), flush=True)
            # Until a signal; a worker that ends on its own is a fault: stop the others.
            pid, _ = os.waitpid(-1, 0)
            children.remove(pid)
    except Stop:
        code = 0
    def tell_workers(*_) -> None:
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    # A further signal is passed on: the workers stop at once.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, tell_workers)
    tell_workers()
    end = time.monotonic() + settings.graceful_timeout + 5
    for pid in children:
        while True:
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    code = 1
                break
            if time.monotonic() > end:
                os.kill(pid, signal.SIGKILL)
            time.sleep(0.02)
    reserved.close()
    print("Stopped.", flush=True)
    return code


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.partition("\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter,
        epilog=f"Request bodies are read up to {MAX_BODY // 2**20} MiB (413 beyond); WebSocket messages "
               f"up to {MAX_WS_MESSAGE // 2**20} MiB in at most {MAX_WS_FRAGMENTS} frames (1009 beyond).")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=int(os.environ.get("PORT") or 8080),
                        help="port to listen on ($PORT if set; 0 picks a free one)")
    parser.add_argument("--workers", type=int, default=1,
                        help="processes serving the port together (SO_REUSEPORT)")
    parser.add_argument("--loop", choices=("auto", "asyncio", "uvloop"), default="auto",
                        help="event loop: auto takes uvloop when it is installed")
    parser.add_argument("--head-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="time to receive a whole request head, from its first byte "
                             "(or from the connection's start); past it: 408 and close")
    parser.add_argument("--body-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="time a request body, or a peer not reading our answers, may go "
                             "without progress; past it: 408 and close")
    parser.add_argument("--keep-alive-timeout", type=float, default=5.0, metavar="SECONDS",
                        help="idle time between requests before the connection is closed")
    parser.add_argument("--body-min-rate", type=float, default=500.0, metavar="BYTES",
                        help="bytes per second a request body must average: its deadline is "
                             "--body-timeout, extended by a second per BYTES received (time the "
                             "server itself paused reading does not count); past it: 408 and close")
    parser.add_argument("--max-connections", type=int, default=1000, metavar="N",
                        help="connections served at once per process; beyond it a connection gets "
                             "a 503 and is closed")
    parser.add_argument("--linger-timeout", type=float, default=2.0, metavar="SECONDS",
                        help="after an answer that closes the connection (an error, for one), how "
                             "long input is still read and dropped so that the peer sees the "
                             "answer; such a connection holds no --max-connections slot")
    parser.add_argument("--graceful-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="on SIGTERM or Ctrl-C: how long requests received and uploads under "
                             "way may take to be answered before the server stops (a second "
                             "signal stops it at once)")
    args = parser.parse_args()
    for name in ("head_timeout", "body_timeout", "keep_alive_timeout", "body_min_rate", "linger_timeout",
                 "graceful_timeout"):
        if not getattr(args, name) > 0:
            parser.error(f"--{name.replace('_', '-')} must be positive")
    if args.workers < 1 or args.max_connections < 1:
        parser.error("--workers and --max-connections must be at least 1")
    settings = Settings(head_timeout=args.head_timeout, body_timeout=args.body_timeout,
                        keep_alive_timeout=args.keep_alive_timeout, max_connections=args.max_connections,
                        linger_timeout=args.linger_timeout, body_min_rate=args.body_min_rate,
                        graceful_timeout=args.graceful_timeout)
    die_with_parent()
    # Beyond the descriptors the process may hold, accepting fails instead of answering 503.
    soft = raise_descriptor_limit(args.max_connections + 256)
    if soft != resource.RLIM_INFINITY:
        # A connection may hold two descriptors at a time (its socket, and the one accept()
        # takes for the next while its 503 goes out); lingering ones count too.
        settings.max_open = max(1, (soft - 32) // 2)
        settings.max_descriptors = max(2, soft - 32)
        settings.max_connections = min(settings.max_connections, settings.max_open)
    try:
        if args.workers == 1:
            code = run_one(settings, args.host, args.port, args.loop)
        else:
            code = run_workers(settings, args.host, args.port, args.workers, args.loop)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            print(f"error: cannot listen on {args.host}:{args.port}: the address is in use", file=sys.stderr)
        else:
            print(f"error: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        code = 1
    sys.exit(code)


if __name__ == "__main__":
    main()
