"""The bounds of both embedded HTTP servers (tavrin's control API and
tavrin-fleet's -listen) under hostile clients: a table of attacks, each run
against each server while its resident memory is read and a normal request
is made beside it; the exact header bound; and a fleet whose terminals keep
their descriptors while its metrics port is flooded. Every peer runs on
loopback, started and stopped here."""

import os
import resource
import select
import socket
import threading
import time

import pytest

from conftest import PATIENCE, UNDER_WINE, skip_under_wine
from test_control import config_text, control_address, wait_until
from test_fleet import FLEET, Gateway, held_until_closed, write_config
from test_fleet_metrics import Fleet

MIB = 1024 * 1024
# The server's bounds, as its documentation gives them.
HEADER_BYTES = 8 * 1024
HEADER_LINES = 100
CONNECTIONS = 16
MAX_BODY = 64 * 1024
# What an attack may add to the server's resident memory: far less than
# any attack below that sends MiBs. Under Wine a thread of the server's
# (one a connection) costs about a megabyte.
GROWTH = (32 if UNDER_WINE else 8) * MIB
# A wait that only guards against a hang; nothing is timed by it.
PATIENT = 30 * PATIENCE


# --- the servers --------------------------------------------------------------

class Server:
    """A running server: where it listens, its process, and the normal
    request every attack is made beside."""

    def __init__(self, host, port, pid, normal_path, post_path):
        self.host, self.port, self.pid = host, port, pid
        self.normal_path, self.post_path = normal_path, post_path

    def connect(self):
        return socket.create_connection((self.host, self.port), timeout=PATIENT)

    def head(self, method, path, extra=b"", close=True):
        return (b"%s %s HTTP/1.1\r\nHost: %s:%d\r\n" % (
            method.encode(), path.encode(), self.host.encode(), self.port)
            + (b"Connection: close\r\n" if close else b"") + extra)

    def normal(self):
        """The status of the normal request on a connection of its own."""
        with self.connect() as s:
            s.sendall(self.head("GET", self.normal_path) + b"\r\n")
            return read_answer(s)[0]


def read_answer(s):
    """(status, headers) of the answer read from `s`, its body read too;
    (None, {}) when the server closes without answering."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            assert data == b"", "half an answer: %r" % data
            return None, {}
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "the answer's body ended early"
        body += chunk
    return int(lines[0].split()[1]), headers


def closed_by_server(s):
    """True once the server has closed `s`, what it sent before read."""
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True


@pytest.fixture(params=["control", "fleet"])
def server(request, run_tavrin, gateway, tmp_path):
    if request.param == "control":
        t = run_tavrin(raw=config_text(gateway, control="127.0.0.1:0"), args=["-no-ssl"])
        host, port = control_address(t)
        yield Server(host, port, t.proc.pid, "/api/messages", "/api/next")
        return
    if not FLEET.exists():
        pytest.skip("no tavrin-fleet beside the tavrin under test")
    gw = Gateway(held_until_closed)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", "1", "-listen", "127.0.0.1:0",
                                 "-duration", "600s"])
        host, port = fleet.address().rsplit(":", 1)
        yield Server(host, int(port), fleet.proc.pid, "/metrics", "/metrics")
    finally:
        if fleet:
            fleet.kill()
        gw.close()


class PeakMemory:
    """The most resident memory a process has while the block runs."""

    def __init__(self, pid):
        self.pid = pid
        self.before = self.peak = self._rss()
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _rss(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise KeyError("VmRSS")

    def _watch(self):
        while self.running:
            self.peak = max(self.peak, self._rss())
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, self._rss())

    @property
    def grown(self):
        return self.peak - self.before


# --- the attacks ----------------------------------------------------------------
# Each is a generator: it sets up its hostile connections and yields; the
# normal request is made then, beside them; it then yields what the server
# answered each hostile connection (a status, or None for a close without
# an answer).

def send_all(s, data, total):
    """Sends `data` again and again, `total` bytes in all, unless the
    server stops reading first."""
    sent = 0
    try:
        while sent < total:
            s.sendall(data)
            sent += len(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def one_request(srv, head, body=b"", body_total=0):
    s = srv.connect()
    s.sendall(head)
    if body_total:
        send_all(s, body, body_total)
    yield
    yield [read_answer(s)[0]]
    s.close()


def long_header_line(srv):
    return one_request(srv, srv.head("GET", srv.normal_path, b"X-Long: "), b"a" * 65536, 16 * MIB)


def long_request_line(srv):
    return one_request(srv, b"GET /", b"a" * 65536, 16 * MIB)


def too_many_headers(srv):
    # With Host, one header line over the bound.
    extra = b"".join(b"X-%d: v\r\n" % i for i in range(HEADER_LINES))
    return one_request(srv, srv.head("GET", srv.normal_path, extra) + b"\r\n")


def endless_headers(srv):
    return one_request(srv, srv.head("GET", srv.normal_path),
                       b"".join(b"X-%d: v\r\n" % i for i in range(4096)), 16 * MIB)


def chunked_body_over_the_bound(srv):
    head = srv.head("POST", srv.post_path,
                    b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    return one_request(srv, head, b"10000\r\n" + b" " * 0x10000 + b"\r\n", 16 * MIB)


def body_length_over_the_bound(srv):
    head = srv.head("POST", srv.post_path,
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (100 * MIB))
    return one_request(srv, head, b" " * 65536, 1 * MIB)


def slowloris(srv, count=8):
    """`count` connections (as many as tavrin's API once had threads, twice
    the fleet's) each sending a header byte a second: each is cut off once
    its request's time is up, with no byte ever late."""
    socks = [srv.connect() for _ in range(count)]
    for s in socks:
        s.sendall(srv.head("GET", srv.normal_path) + b"X-Slow: ")
    yield
    answers = {}
    for _ in range(60):
        for s in socks:
            if s in answers:
                continue
            if select.select([s], [], [], 0)[0]:
                answers[s] = read_answer(s)[0]
            else:
                try:
                    s.sendall(b"a")
                except (BrokenPipeError, ConnectionResetError):
                    answers[s] = None
        if len(answers) == count:
            break
        time.sleep(1)
    yield [answers.get(s, "still open") for s in socks]
    for s in socks:
        s.close()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connection_flood(srv):
    """Four times as many idle connections as the server takes: each new
    one takes the place of the one idle longest, which is closed
    unanswered, so the server never holds more than its own."""
    before = None if UNDER_WINE else open_descriptors(srv.pid)
    socks = []
    for _ in range(4 * CONNECTIONS):
        socks.append(srv.connect())
        if before is not None:
            assert open_descriptors(srv.pid) <= before + CONNECTIONS + 3
    yield
    answers = [read_answer(s)[0] for s in socks]
    for s in socks:
        closed_by_server(s)
    yield answers
    for s in socks:
        s.close()


def idle_kept_alive(srv, count=12):
    """Connections left idle after an answered request are closed."""
    socks = [srv.connect() for _ in range(count)]
    for s in socks:
        s.sendall(srv.head("GET", srv.normal_path, close=False) + b"\r\n")
        status, headers = read_answer(s)
        assert status == 200 and headers["keep-alive"].startswith("timeout=5,"), headers
    yield
    yield [read_answer(s)[0] for s in socks]
    for s in socks:
        s.close()


# (attack, what the normal request beside it gets, what each hostile
# connection gets)
ATTACKS = [
    (long_header_line, 200, {431}),
    (long_request_line, 200, {431}),
    (too_many_headers, 200, {431}),
    (endless_headers, 200, {431}),
    (chunked_body_over_the_bound, 200, {413}),
    (body_length_over_the_bound, 200, {413}),
    (slowloris, 200, {408}),
    # A flood's connection may also be refused while the one whose place it
    # takes is closing.
    (connection_flood, 200, {None, 408, 503}),
    (idle_kept_alive, 200, {None}),
]


@pytest.mark.parametrize("attack,normal,answers", ATTACKS, ids=[a[0].__name__ for a in ATTACKS])
def test_hostile_clients_are_bounded(server, attack, normal, answers):
    steps = attack(server)
    with PeakMemory(server.pid) as memory:
        next(steps)
        assert server.normal() == normal
        got = next(steps)
    assert set(got) <= answers and got, got
    assert memory.grown < GROWTH, "grew by %d bytes" % memory.grown
    assert server.normal() == 200
    steps.close()


# --- the exact bounds -------------------------------------------------------------

def padded_request(srv, size, lines=1):
    """The normal request, its request line and headers `size` bytes in all
    (the blank line's included), with `lines` header lines."""
    head = srv.head("GET", srv.normal_path)
    fill = [b"X-%d: " % i for i in range(lines - 3)] + [b"X-Pad: "]
    fixed = len(head) + sum(len(f) + 2 for f in fill) + 2
    assert size >= fixed
    fill[-1] += b"p" * (size - fixed)
    return head + b"".join(f + b"\r\n" for f in fill) + b"\r\n"


@pytest.mark.parametrize("size,lines,status", [
    (HEADER_BYTES, 3, 200),
    (HEADER_BYTES + 1, 3, 431),
    # Host and Connection are two of the lines.
    (2048, HEADER_LINES, 200),
    (2048, HEADER_LINES + 1, 431),
])
def test_the_header_bounds_are_exact(server, size, lines, status):
    request = padded_request(server, size, lines)
    assert len(request) == size and request.count(b"\r\n") == lines + 2
    with server.connect() as s:
        s.sendall(request)
        got, headers = read_answer(s)
        assert got == status
        if status != 200:
            assert headers["connection"] == "close" and "keep-alive" not in headers
            assert closed_by_server(s)


# --- the fleet's descriptors ---------------------------------------------------------

@skip_under_wine("the open-file limit is set on the Linux process")
@pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside the tavrin under test")
def test_a_flooded_metrics_port_leaves_the_terminals_their_descriptors(tmp_path):
    count = 20
    seen = {}
    lock = threading.Lock()
    go = threading.Event()

    def script(conn):
        """The first session of each terminal ends once the flood is on;
        the one it connects again with is held."""
        auth, _, _ = conn.read_message(timeout=PATIENT)
        with lock:
            seen[auth["tid"]] = seen.get(auth["tid"], 0) + 1
            first = seen[auth["tid"]] == 1
        if first:
            assert go.wait(PATIENT)
            conn.close()
        else:
            conn.wait_closed(PATIENT)
        return auth["tid"]

    gw = Gateway(script)
    fleet = None
    flood = []
    try:
        write_config(tmp_path, gw)
        # The fleet's own figure of what it needs: one descriptor a terminal,
        # 64 for the process, 3 for each loop it may run (one a core), and
        # its server's own.
        limit = count + 64 + 3 * len(os.sched_getaffinity(0)) + CONNECTIONS + 3

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        fleet = Fleet(tmp_path, ["-no-ssl", "-count", str(count), "-reconnect",
                                 "-listen", "127.0.0.1:0", "-duration", "600s"],
                      preexec=low_limit)
        host, port = fleet.address().rsplit(":", 1)
        wait_until(lambda: len(seen) == count, "every terminal's first session")
        # 120 idle connections to the metrics port, kept up while the
        # terminals connect again.
        for _ in range(120):
            flood.append(socket.create_connection((host, int(port)), timeout=PATIENT))
        go.set()
        wait_until(lambda: sum(seen.values()) == 2 * count, "every terminal connected again")
        for s in flood:
            s.close()
        assert "Too many open files" not in fleet.log
        # The status is sampled each second.
        wait_until(lambda: fleet.status()["terminals"]["up"] == count, "every terminal up")
    finally:
        for s in flood:
            s.close()
        if fleet:
            fleet.kill()
        gw.close()
