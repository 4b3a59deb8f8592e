"""Fault injection end to end: a gateway that breaks off, resets or trickles
its bytes, a message that never ends or that memory cannot hold, and a back
office that is slow, loops, compresses, closes to end its body or never
answers. Every
run must end with the exit status and lines of a normal run of that kind:
never a crash, a hang or a lost line."""

import gzip
import json
import os
import re
import socket
import time
import zlib

import pytest

from conftest import (UNDER_WINE, gateway_settings, limit_address_space, skip_under_wine,
                      start_session, stream_without_closing_brace)

OPENING = b"Sending auth message\nSent auth message\n"
INITIATE = "/internal-api/iris/initiate"
EXPIRES = "2030-01-02T03:04:05.123456Z"
SHOWN = "2030-01-02 03:04:05"  # the harness runs tavrin with TZ=UTC
ESC = "\x1b"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def initiation_reply(request_id="AR-1"):
    return compact({"expiresAt": EXPIRES, "authorisationRequestID": request_id})


def instructions(request_id):
    """The operator's output after the initiation's "Response" line."""
    link = ("https://iris-testbank.example/iris-ecommerce-demo/webBanking.html"
            "?authorizationRequestID=%s&language=en\n" % request_id)
    return ("\nFollow the link to confirm/cancel the transaction:\n"
            + ESC + "[1m" + ESC + "[32m" + link + ESC + "[0m" + ESC + "[0m"
            + "\nTo complete the transaction successfully:\n"
            "\t * For 'Local instrument' select 'INST'\n"
            "\t * For 'Debtor IBAN' every option works\n"
            "\t * And finally press the 'Confirmation transaction' button to "
            "complete the transaction\n"
            "The transaction expires at: " + ESC + "[31m" + SHOWN + ESC + "[0m"
            " (3 minutes)\n\n").encode()


class IrisRun:
    """A session with the iris switch; `pay` drives one payment up to its
    PAYACK and returns the trace expected so far."""

    def __init__(self, run_tavrin, gateway, api_url):
        self.t = run_tavrin(gateway_settings(gateway, apiUrl=api_url), args=["-no-ssl", "-iris"])
        self.conn = gateway.accept()
        self.conn.read_message()
        self.out = OPENING

    def pay(self, id):
        raw = compact({"type": "PAY", "id": id, "amount": "1", "tip": "0"})
        self.conn.send(raw)
        _, ack, _ = self.conn.read_message()
        assert ack == compact({"type": "PAYACK", "id": id, "response": "RECEIVED"})
        self.out += (b"Received PAY message:  " + raw
                     + b"\nSending PAYACK message\nSent PAYACK message\n"
                     + b"Initializing IRIS transaction\n")

    def initiated(self, reply, request_id="AR-1"):
        self.out += b"Response " + reply + b"\n" + instructions(request_id)

    def fatal(self, timeout=10):
        """The process ends with status 1 and one log line, dropping the
        gateway connection; returns the log line."""
        assert self.t.wait(timeout) == 1
        self.conn.wait_closed()
        assert self.t.stdout == self.out
        [entry] = self.t.log
        return entry


def silent_server():
    """A listening socket that completes connections but never reads or
    answers: requests to it can only end by their own time limit."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock


# Runs for the full 30 seconds of the back-office limit. It stands first in
# the first file of the suite, so that under pytest-xdist it starts at once
# on one worker while the others share out the rest.
def test_back_office_that_never_answers_ends_after_30_seconds(run_tavrin, gateway):
    server = silent_server()
    try:
        s = IrisRun(run_tavrin, gateway, "http://127.0.0.1:%d" % server.getsockname()[1])
        started = time.monotonic()
        s.pay("p")
        entry = s.fatal(timeout=60)
        elapsed = time.monotonic() - started
    finally:
        server.close()
    assert "timed out" in entry.lower() or "timeout" in entry.lower(), entry
    assert 29 <= elapsed < 50


STREAM = (b'{"type":"PAYADVACK","id":"1"}'
          b'{"type":"PAY","id":"a\\"}{","n":{"m":"}"},"amount":"1.00"}')
FIRST = STREAM.index(b"}") + 1
# Where the gateway stops: after the opening brace, inside a string right
# after a backslash, inside a nested object, inside a string holding "}",
# one byte before the end.
CUTS = [FIRST + 1, STREAM.index(b"\\") + 1, STREAM.index(b'"n":{') + 6,
        STREAM.index(b'"}"') + 2, len(STREAM) - 1]


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("ending", ["tcp", "tls-close-notify", "tls-abrupt"])
def test_gateway_closing_mid_message_ends_quietly(run_tavrin, request, ca, cut, ending):
    tls = ending != "tcp"
    gw = request.getfixturevalue("tls_gateway" if tls else "gateway")
    t = start_session(run_tavrin, gw, tls, ca)
    conn = gw.accept()
    conn.read_message()
    conn.send(STREAM[:cut])
    t.wait_for(b'{"type":"PAYADVACK","id":"1"}\n')
    if ending == "tls-abrupt":
        conn.close_abruptly()
    else:
        conn.close()
        # Closed once: the stand-in's own close at the end would try again.
        gw.connections.remove(conn)
    assert t.wait() == 0
    assert t.stdout == OPENING + b'{"type":"PAYADVACK","id":"1"}\n'
    assert t.stderr == b""


def test_reset_mid_message_is_one_log_line_and_status_0(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.send(STREAM[:CUTS[2]])
    t.wait_for(b'{"type":"PAYADVACK","id":"1"}\n')
    conn.reset()
    assert t.wait() == 0
    assert t.stdout == OPENING + b'{"type":"PAYADVACK","id":"1"}\n'
    [entry] = t.log
    assert entry.startswith("Error: ") and len(entry) > len("Error: ")


def test_reset_while_answering_loses_no_trace_line(run_tavrin, gateway):
    """The gateway resets while the payment handler pauses before its
    flush: the writes fail without a signal, each failure is logged, and
    every trace line of the payment is still printed."""
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    raw = compact({"type": "PAY", "id": "p", "amount": "1.00"})
    conn.send(raw)
    t.wait_for("Sending PAYACK message")
    conn.reset()
    assert t.wait() == 0
    lines = t.out_lines
    assert lines[:3] == ["Sending auth message", "Sent auth message",
                         "Received PAY message:  " + raw.decode()]
    assert lines[3:5] == ["Sending PAYACK message", "Sent PAYACK message"]
    assert lines[5] == "Sending PAYADV message" and lines[6].startswith("PAYADV:  {")
    assert lines[7:] == ["Sent PAYADV message"]
    # Each failed send, or else the failed read after them, is logged.
    assert 1 <= len(t.log) <= 3
    assert all(entry for entry in t.log)


def mask(text):
    """Hides what differs between two runs: time, retrieval reference and
    authorisation code of an advice."""
    text = re.sub(rb'"authdatetime":"\d{14}"', b'"authdatetime":"T"', text)
    text = re.sub(rb'"rrc":"\d{12}"', b'"rrc":"R"', text)
    return re.sub(rb'"authcode":"\d+"', b'"authcode":"A"', text)


# (bytes from the gateway, number of messages the terminal answers with)
SESSION = [
    (b'{"type":"AUTH","result":"OK"}', 0),
    (b'\n{"type":"PAYADVACK","id":"0","n":{"x":"}"}}', 0),
    (b'{"type":"PAY","id":"p\\"1","amount":"12.50","tip":"1.50"}', 2),
    (b'{"type":"REFUND","id":"r1","amount":"10","rrc":"123456789012"}', 2),
    (b'{"type":"pay"}{"TYPE":"VOID","id":"v1","amount":"5.00","rrc":"223456789012"}', 2),
    (b'{"type":"IRIS","id":"i1","result":"SUCCESS","amount":"1250"}', 1),
    (b'{"type":"RESENDADVACK"}', 0),
]


def play(run_tavrin, gw, tls, ca, one_byte_at_a_time):
    t = start_session(run_tavrin, gw, tls, ca)
    conn = gw.accept()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    replies = [conn.read_message()[1]]
    for data, answers in SESSION:
        if one_byte_at_a_time:
            for i in range(len(data)):
                conn.send(data[i:i + 1])
                time.sleep(0.001)
        else:
            conn.send(data)
        replies += [conn.read_message()[1] for _ in range(answers)]
    conn.send(b'{"type":"STTLACK"}')
    t.wait_for(b'{"type":"STTLACK"}\n')
    conn.close()
    # Closed once: the stand-in's own close at the end would try again.
    gw.connections.remove(conn)
    assert t.wait() == 0
    assert t.stderr == b""
    return mask(t.stdout), [mask(r) for r in replies]


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_whole_session_one_byte_at_a_time(run_tavrin, tmp_path, ca, tls):
    from gateway import StandInGateway
    outputs = []
    for trickle in (False, True):
        workdir = tmp_path / ("trickle" if trickle else "bulk")
        workdir.mkdir()
        gw = StandInGateway(tls=ca.server if tls else None)
        try:
            outputs.append(play(lambda s, args, env: run_tavrin(s, args=args, env=env,
                                                                 workdir=workdir),
                                gw, tls, ca, trickle))
        finally:
            gw.close()
    (bulk_out, bulk_replies), (trickle_out, trickle_replies) = outputs
    assert trickle_out == bulk_out
    assert trickle_replies == bulk_replies
    assert len(bulk_replies) == 1 + sum(n for _, n in SESSION)
    assert b'Received VOID message:  {"TYPE":"VOID"' in bulk_out


def status_kb(pid, key):
    """A kB figure of /proc/<pid>/status (RssAnon, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@skip_under_wine("CPU time is read from /proc")
@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_waiting_for_the_gateway_uses_no_cpu(run_tavrin, gateway, tls_gateway, ca, tls):
    gw = tls_gateway if tls else gateway
    t = start_session(run_tavrin, gw, tls, ca)
    conn = gw.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYADVACK"}')
    t.wait_for('{"type":"PAYADVACK"}')
    before = cpu_seconds(t.proc.pid)
    time.sleep(1)
    # A process that polled instead of sleeping would use most of that second.
    assert cpu_seconds(t.proc.pid) - before < 0.1
    conn.close()
    assert t.wait() == 0


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_endless_message_is_a_read_failure_at_1_mib(run_tavrin, gateway, tls_gateway, ca, tls):
    """A gateway streams a message that never ends: tavrin reads 1 MiB of
    it, logs one line and ends as after a failed read. On Linux it does so
    with 8 MiB more address space than it had, so it never held much."""
    gw = tls_gateway if tls else gateway
    t = start_session(run_tavrin, gw, tls, ca)
    conn = gw.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYADVACK"}')
    t.wait_for('{"type":"PAYADVACK"}')
    if not UNDER_WINE:
        limit_address_space(t.proc.pid, 8 * 1024 * 1024)
    stream_without_closing_brace(conn, 32 * 1024 * 1024)
    assert t.wait() == 0
    assert t.stdout == OPENING + b'{"type":"PAYADVACK"}\n'
    assert t.log == ["Error: message longer than 1 MiB"]


@skip_under_wine("the address-space limit is set on the Linux process")
def test_message_larger_than_memory_allows_is_a_log_line_and_status_1(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYADVACK"}')
    t.wait_for('{"type":"PAYADVACK"}')
    # Leave the process less address space than a message of the longest
    # length takes, then send one that long.
    limit_address_space(t.proc.pid, 256 * 1024)
    try:
        conn.send(b'{"type":"PAY","id":"' + b"x" * (1024 * 1024 - 100))
    except OSError:
        pass  # tavrin may end before it has read everything
    assert t.wait(30) == 1
    assert t.stdout == OPENING + b'{"type":"PAYADVACK"}\n'
    assert t.log == ["message too large for the memory available"]


def test_slow_back_office_holds_up_the_session_but_loses_nothing(
        run_tavrin, gateway, backoffice):
    page = '<p>window.authToken = "tok";</p>'
    backoffice.route("GET", "/webview/iris/p", body=page, delay=1.5)
    backoffice.route("POST", INITIATE, body=initiation_reply(), delay=1.5)
    s = IrisRun(run_tavrin, gateway, backoffice.url)
    s.pay("p")
    # What is printed so far shows before the web requests, not after them.
    s.t.wait_for("Initializing IRIS transaction")
    assert backoffice.requests_to("POST", INITIATE) == []
    # Arrives while the web requests run; read only after them.
    s.conn.send(b'{"type":"PAYADVACK","id":"during"}')
    s.t.wait_for('{"type":"PAYADVACK","id":"during"}')
    s.initiated(initiation_reply())
    s.out += b'{"type":"PAYADVACK","id":"during"}\n'
    s.conn.close()
    assert s.t.wait() == 0
    assert s.t.stdout == s.out
    assert s.t.stderr == b""


@pytest.mark.parametrize("loop", [["/webview/iris/p"], ["/webview/iris/p", "/elsewhere"]],
                         ids=["to-itself", "between-two-pages"])
def test_redirect_loop_is_fatal_after_the_tenth_redirect(run_tavrin, gateway, backoffice, loop):
    for i, path in enumerate(loop):
        backoffice.route("GET", path, status=302,
                         headers={"Location": loop[(i + 1) % len(loop)]})
    s = IrisRun(run_tavrin, gateway, backoffice.url)
    s.pay("p")
    entry = s.fatal()
    assert "redirect" in entry.lower(), entry
    # The first request and nine redirects followed.
    assert len(backoffice.requests) == 10
    assert backoffice.requests_to("POST", INITIATE) == []


def test_close_delimited_bodies_are_read_whole(run_tavrin, gateway, backoffice):
    close = {"X-Close-Delimited": "1"}
    page = '<p>window.authToken = "tok";</p>' + "x" * 100000
    for id in ("p1", "p2"):
        backoffice.route("GET", "/webview/iris/" + id, body=page, headers=close)
    reply = initiation_reply("AR-" + "9" * 5000)
    backoffice.route("POST", INITIATE, body=reply, headers=close)
    s = IrisRun(run_tavrin, gateway, backoffice.url)
    for id in ("p1", "p2"):
        s.pay(id)
        s.initiated(reply, "AR-" + "9" * 5000)
    s.conn.expect_nothing(0.2)
    s.conn.close()
    assert s.t.wait() == 0
    assert s.t.stdout == s.out
    assert s.t.stderr == b""


PROMPT = b"Do you want to complete a preloaded transaction [y/N]: "
LIST_PATH = "/internal-api/preload-transactions?page=1&limit=50"
LISTED = (b"\nTransaction List:\n\n"
          b"\x1b[1m1\x1b[0m:\tTransaction ID: pre-1\n\tDescription: Coffee\n"
          b"\tAmount: 10.5\n\tCreated At:2024-05-01T10:00:00Z\n\n"
          b"Choose a transaction (0 for abort): Aborting...\n")
ITEMS = {"total_count": 1, "page": 1, "items": [
    {"transactionId": "pre-1", "amount": 1050, "description": "Coffee",
     "createdAt": "2024-05-01T10:00:00Z"}]}


@pytest.mark.parametrize("coding,pack", [
    ("gzip", gzip.compress),
    ("deflate", zlib.compress),
])
def test_compressed_back_office_replies_are_unpacked(run_tavrin, gateway, backoffice,
                                                     coding, pack):
    packed = {"Content-Encoding": coding}
    backoffice.route("GET", "/webview/preload-transactions", headers=packed,
                     body=pack(b'<p>window.authToken = "tok";</p>'))
    backoffice.route("GET", LIST_PATH, headers=packed, body=pack(compact(ITEMS)))
    t = run_tavrin(gateway_settings(gateway, preloadMenu=True, apiUrl=backoffice.url),
                   args=["-no-ssl"], stdin=b"y\n")
    # The answer's read takes all that is there, so the choice comes later.
    t.wait_for("Choose a transaction")
    t.write_stdin("0\n")
    conn = gateway.accept()
    conn.read_message()
    conn.close()
    assert t.wait() == 0
    assert t.stdout == PROMPT + LISTED + OPENING
    assert t.stderr == b""
    assert backoffice.requests[1].headers["Authorization"] == "Bearer tok"


def test_corrupt_compressed_reply_is_fatal(run_tavrin, gateway, backoffice):
    backoffice.route("GET", "/webview/preload-transactions",
                     headers={"Content-Encoding": "gzip"},
                     body=gzip.compress(b'window.authToken = "tok";')[:-12] + b"\0" * 12)
    t = run_tavrin(gateway_settings(gateway, preloadMenu=True, apiUrl=backoffice.url),
                   args=["-no-ssl"], stdin=b"y\n")
    assert t.wait() == 1
    assert t.stdout == PROMPT
    [entry] = t.log
    assert entry
    assert [r.path for r in backoffice.requests] == ["/webview/preload-transactions"]
