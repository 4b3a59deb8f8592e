"""The control API end to end: the `control` and `controlToken` settings,
every endpoint and its errors with and without a token, answers queued for
the next requests as the gateway sees them, the configured rules replaced
during a run, the record of the session's messages and its event stream,
and a settlement on demand. Everything listens on loopback."""

import base64
import datetime
import http.client
import json
import os
import re
import select
import socket
import threading
import time
from pathlib import Path

import pytest

from conftest import PATIENCE, assert_paced, gateway_settings, pay, skip_under_wine, yaml_value

CONTROL_LINE = re.compile(r"^Control on http://(\[[0-9a-f:]+\]|[^:\[\]]+):(\d+)$")
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# A colon in the token: Basic credentials split at the first colon only.
TOKEN = "s3cret:42"
REQUEST_TYPES = ["PAY", "REFUND", "VOID", "RESEND", "IRIS"]
KIB64 = 64 * 1024
MOST_STREAMS = 4  # open at once


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def hidden(auth):
    """The terminal's AUTH as the message log shows it: the token hidden,
    the rest byte for byte."""
    shown, count = re.subn(rb'"token":"[^"]*"', b'"token":"***"', auth)
    assert count == 1 and b'"token":"secret"' in auth, auth
    return shown


def config_text(gw, rules="", **settings):
    """config.yaml pointing at `gw`; a setting of None is left out."""
    values = {k: v for k, v in gateway_settings(gw, **settings).items() if v is not None}
    return "".join("%s: %s\n" % (k, yaml_value(v)) for k, v in values.items()) + rules


def wait_until(check, what, timeout=10):
    deadline = time.monotonic() + timeout * PATIENCE
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = response.read()

    @property
    def json(self):
        assert self.headers.get("content-type", "").startswith("application/json"), self.headers
        return json.loads(self.body)

    def __repr__(self):
        return "<%d %r>" % (self.status, self.body[:300])


class Api:
    """The control API at host:port; requests carry the token as a Bearer
    credential unless told otherwise."""

    def __init__(self, host, port, token=None):
        self.host = host.strip("[]")
        self.port = port
        self.token = token

    @property
    def authority(self):
        """host:port as a Host header gives it."""
        return "%s:%d" % ("[%s]" % self.host if ":" in self.host else self.host, self.port)

    def headers(self, authorization="token", extra=None):
        headers = dict(extra or {})
        if authorization == "token":
            authorization = "Bearer " + self.token if self.token is not None else None
        if authorization is not None:
            headers["Authorization"] = authorization
        return headers

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout * PATIENCE)

    def call(self, method, path, body=None, authorization="token", headers=None):
        if isinstance(body, (dict, list)):
            body = compact(body)
        elif isinstance(body, str):
            body = body.encode()
        extra = dict(headers or {})
        if body is not None:
            extra.setdefault("Content-Type", "application/json")
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=self.headers(authorization, extra))
            return Answer(conn.getresponse())
        finally:
            conn.close()

    def ok(self, method, path, body=None, status=200):
        answer = self.call(method, path, body)
        assert answer.status == status, (method, path, answer)
        return answer.json

    def messages(self, since=0):
        return self.ok("GET", "/api/messages?since=%d" % since)

    def wait_messages(self, count):
        """The record once it holds `count` entries."""
        return wait_until(lambda: (lambda m: m if len(m) >= count else None)(
            self.messages()["messages"]), "%d messages on record" % count)

    def queued(self):
        return self.ok("GET", "/api/next")["queued"]


def control_address(t, timeout=10):
    """(host, port) of the `Control on http://...` log line."""
    def find():
        for line in t.log:
            m = CONTROL_LINE.match(line)
            if m:
                return m.group(1), int(m.group(2))
        assert t.proc.poll() is None, (t.proc.returncode, t.stderr, t.stdout)
        return None
    return wait_until(find, "no Control line; stderr %r" % t.stderr, timeout)


class Terminal:
    """tavrin with its control API; `conn` is the gateway's side of the
    session once connected, its AUTH read."""

    def __init__(self, run_tavrin, gw, rules="", token=None, args=("-no-ssl",), env=None,
                 connect=True, control="127.0.0.1:0", **settings):
        self.t = run_tavrin(raw=config_text(gw, rules, control=control, controlToken=token,
                                            **settings),
                            args=list(args), env=env)
        self.host, self.port = control_address(self.t)
        self.api = Api(self.host, self.port, token)
        self.gw = gw
        self.conn = None
        if connect:
            self.connect()

    def connect(self):
        self.conn = self.gw.accept()
        self.auth = self.conn.read_message()
        return self

    def send(self, request):
        raw = request if isinstance(request, bytes) else compact(request)
        self.conn.send(raw)
        return raw

    def replies(self, count, timeout=5.0):
        return self.conn.read_messages(count, timeout * PATIENCE)

    def close(self):
        self.conn.close()
        assert self.t.wait() == 0
        return self.t.out_lines


@pytest.fixture
def terminal(run_tavrin, gateway):
    return lambda *args, **kwargs: Terminal(run_tavrin, gateway, *args, **kwargs)


def scenario_lines(lines):
    return [l for l in lines if l.startswith("Scenario")]


def line_after(lines, raw):
    """The trace line after the one that shows the request `raw`."""
    request = json.loads(raw)
    received = "Received %s message:  %s" % (request["type"], raw.decode())
    return lines[lines.index(received) + 1]


# --- the settings -------------------------------------------------------------

def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("control,host", [
    ("127.0.0.1:0", "127.0.0.1"),
    ("0", "127.0.0.1"),
    ("127.0.0.2:0", "127.0.0.2"),
    pytest.param("[::1]:0", "[::1]", marks=pytest.mark.skipif(
        not ipv6_loopback(), reason="no IPv6 loopback here")),
], ids=["address", "port-alone", "other-loopback", "ipv6"])
def test_control_serves_on_the_address_it_logs(terminal, control, host):
    term = terminal(control=control, connect=False)
    assert term.host == host and term.port != 0
    page = term.api.call("GET", "/")
    assert page.status == 200
    assert page.headers["content-type"].startswith("text/html")
    assert b'data-testid="state"' in page.body
    # The API answers before the gateway connection is up, and after.
    term.connect()
    status = term.api.ok("GET", "/api/status")
    assert status["tid"] == "T1" and status["mid"] == "M1"
    assert term.t.log == ["Control on http://%s:%d" % (host, term.port)]
    assert term.close() == ["Sending auth message", "Sent auth message"]


@pytest.mark.parametrize("control", [
    ":0", "0.0.0.0:0", "192.0.2.1:0",          # not loopback, and no token
    "::1:0", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:", "[::1:0", "[]:0",  # malformed
])
def test_bad_control_settings_stop_start_up(run_tavrin, gateway, control):
    text = config_text(gateway, control=control)
    line = text.splitlines().index("control: " + yaml_value(control)) + 1
    t = run_tavrin(raw=text, args=["-no-ssl"])
    assert t.wait() == 1
    assert len(t.log) == 1, t.log
    prefix = "Failed to unmarshal YAML: yaml: unmarshal errors:\n  line %d: control `%s` " % (
        line, control)
    assert t.log[0].startswith(prefix), t.log
    assert "\n" not in t.log[0][len(prefix):]
    assert t.stdout == b""
    # Nothing was tried on the gateway either.
    assert select.select([gateway.listener], [], [], 0)[0] == []


def session_wire(run_tavrin, gw, **settings):
    """(wire bytes, trace lines, log) of one session of three requests
    whose advices the gateway acknowledges, refuses, acknowledges twice and
    acknowledges under an id never advised: what the control API judges."""
    t = run_tavrin(raw=config_text(gw, "failAmount: '9'\n", **settings), args=["-no-ssl"])
    conn = gw.accept()
    wire = conn.read_message()[1]
    conn.send(compact({"type": "AUTH", "result": "OK"}))
    answers = [[{"type": "PAYADVACK", "id": "a", "result": "OK"}],
               [{"type": "PAYADVACK", "id": "b", "result": "DECLINED"}],
               [{"type": "VOIDADVACK", "id": "v", "result": "OK"}] * 2 +
               [{"type": "PAYADVACK", "id": "zz", "result": "OK"}]]
    for request, acks in zip([pay("a", "1"), pay("b", "9"),
                              {"type": "VOID", "id": "v", "amount": "2"}], answers):
        conn.send(compact(request))
        wire += b"".join(raw for _, raw, _ in conn.read_messages(2))
        for ack in acks:
            conn.send(compact(ack))
    conn.close()
    assert t.wait() == 0
    normal = re.sub(rb'"(rrc|authdatetime)":"\d+"', rb'"\1":"N"', wire)
    return normal, t.out_lines, t.log


def test_control_changes_nothing_on_the_wire_or_in_the_trace(run_tavrin, gateway):
    without = session_wire(run_tavrin, gateway)
    with_token_only = session_wire(run_tavrin, gateway, controlToken=TOKEN)
    served = session_wire(run_tavrin, gateway, control="127.0.0.1:0")
    assert without[2] == with_token_only[2] == []
    assert len(served[2]) == 1 and CONTROL_LINE.match(served[2][0])
    assert without[0] == with_token_only[0] == served[0]

    def normal(lines):
        return [re.sub(r"\b(\d{12}|\d{14})\b", "N", l) for l in lines]
    assert normal(without[1]) == normal(with_token_only[1]) == normal(served[1])


def gateway_status(term):
    return term.api.ok("GET", "/api/status")["gateway"]


NO_CHECKS = dict.fromkeys(["unacknowledged", "lateAck", "refused", "unexpectedAck",
                           "duplicateAck", "repeatedRequest", "resend", "undecodable",
                           "unknownType", "closedWithPending"], 0)
EXCHANGES = ["AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV"]


@pytest.mark.parametrize("answers,still_pending,found", [
    ([{"type": "PAYADVACK", "id": "p1", "result": "OK"}], False, {}),
    ([{"type": "PAYADVACK", "id": "p1", "result": "DECLINED"}], False, {"refused": 1}),
    ([{"type": "PAYADVACK", "id": "p1"}] * 2, False, {"duplicateAck": 1}),
    ([{"type": "PAYADVACK", "id": "p9", "result": "OK"}], True, {"unexpectedAck": 1}),
    ([{"type": "VOIDADVACK", "id": "p1", "result": "OK"}], True, {"unexpectedAck": 1}),
], ids=["acknowledged", "refused", "twice", "another-id", "another-type"])
def test_status_shows_what_waits_for_the_gateway_and_its_last_reply_times(
        terminal, answers, still_pending, found):
    term = terminal()
    # The AUTH waits for its answer until the gateway gives it.
    [auth] = gateway_status(term)["pending"]
    assert auth["type"] == "AUTH" and auth["id"] is None and TIME.match(auth["sent"])
    assert gateway_status(term)["lastReplyMs"] == dict.fromkeys(EXCHANGES)
    term.send({"type": "AUTH", "result": "OK"})
    status = wait_until(lambda: (lambda g: g if g["lastReplyMs"]["AUTH"] else None)(
        gateway_status(term)), "the AUTH answered")
    assert status["pending"] == [] and status["checks"] == NO_CHECKS

    before = datetime.datetime.now(datetime.timezone.utc)
    term.send(pay("p1", "1"))
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    [waiting] = wait_until(lambda: gateway_status(term)["pending"], "the advice pending")
    assert set(waiting) == {"id", "type", "sent", "overdue"}
    assert (waiting["id"], waiting["type"], waiting["overdue"]) == ("p1", "PAYADV", False)
    sent = datetime.datetime.strptime(waiting["sent"], "%Y-%m-%dT%H:%M:%S.%f%z")
    assert sent >= before - datetime.timedelta(milliseconds=1)
    assert gateway_status(term)["lastReplyMs"]["PAYADV"] is None

    # Acknowledged a known while after the advice went out: that long at least.
    held = 0.3
    time.sleep(held)
    for answer in answers:
        term.send(answer)
    expected = dict(NO_CHECKS, **found)
    def judged(g):
        # Every answer read: the checks it finds, or an advice acknowledged.
        done = g["checks"] == expected and (still_pending or g["lastReplyMs"]["PAYADV"])
        return g if done else None
    status = wait_until(lambda: judged(gateway_status(term)), "the answers judged")
    if still_pending:
        assert [(e["id"], e["type"]) for e in status["pending"]] == [("p1", "PAYADV")]
        assert status["lastReplyMs"]["PAYADV"] is None
    else:
        assert status["pending"] == []
        assert status["lastReplyMs"]["PAYADV"] >= held * 1000
    assert {k for k, v in status["lastReplyMs"].items() if v is not None} == (
        {"AUTH"} if still_pending else {"AUTH", "PAYADV"})
    term.close()


def listening_sockets(pid):
    """Inodes of the TCP sockets process `pid` listens on (from /proc)."""
    inodes = set()
    for fd in Path("/proc/%d/fd" % pid).iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for row in Path(table).read_text().splitlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:
                listening.add(fields[9])
    return listening


@skip_under_wine("sockets are read from /proc")
@pytest.mark.parametrize("settings,count", [
    ({}, 0), ({"controlToken": TOKEN}, 0), ({"control": "127.0.0.1:0"}, 1),
], ids=["nothing", "token-only", "control"])
def test_only_control_opens_a_listening_socket(run_tavrin, gateway, settings, count):
    t = run_tavrin(raw=config_text(gateway, **settings), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    assert len(listening_sockets(t.proc.pid)) == count
    conn.close()
    assert t.wait() == 0


# --- who may ask ----------------------------------------------------------------

def access_cases(token):
    """(case, Authorization header or None, allowed)."""
    if token is None:
        return [("none", None, True), ("any bearer", "Bearer whatever", True),
                ("any basic", basic("u", "p"), True)]
    return [
        ("none", None, False),
        ("bearer", "Bearer " + token, True),
        ("bearer, scheme in small letters", "bearer " + token, True),
        ("bearer, wrong", "Bearer wrong", False),
        ("bearer, longer", "Bearer " + token + "x", False),
        ("bearer, shorter", "Bearer " + token[:-1], False),
        ("bearer, empty", "Bearer ", False),
        ("basic, any user", basic("anyone", token), True),
        ("basic, no user", basic("", token), True),
        ("basic, token as user", basic(token, ""), False),
        ("basic, wrong password", basic("anyone", "wrong"), False),
        ("basic, not base64", "Basic ***", False),
        ("basic, without a colon", "Basic " + base64.b64encode(b"s3cret42").decode(), False),
        ("other scheme", "Token " + token, False),
        ("token alone", token, False),
    ]


# Every path and method, known or not: with a token, none is answered
# without it.
GUARDED = [("GET", "/", None), ("GET", "/api/status", None), ("GET", "/api/messages?since=0", None),
           ("GET", "/api/next", None), ("POST", "/api/next", {"result": "ERROR"}),
           ("DELETE", "/api/next/1", None), ("GET", "/api/scenarios", None),
           ("PUT", "/api/scenarios", []), ("POST", "/api/settlement", None),
           ("GET", "/api/events", None), ("GET", "/nowhere", None), ("PATCH", "/api/status", None)]


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_who_may_ask(terminal, token):
    term = terminal(token=token)
    wrong = []
    for case, header, allowed in access_cases(token):
        answer = term.api.call("GET", "/api/status", authorization=header)
        if allowed:
            if answer.status != 200:
                wrong.append((case, answer))
            continue
        try:
            assert answer.status == 401
            assert answer.headers.get("www-authenticate") == 'Basic realm="tavrin"'
            error_of(answer)
        except (AssertionError, ValueError):
            wrong.append((case, answer, answer.headers))
    assert wrong == []
    if token is not None:
        for method, path, body in GUARDED:
            answer = term.api.call(method, path, body, authorization=None)
            if answer.status != 401 or "www-authenticate" not in answer.headers:
                wrong.append((method, path, answer))
        assert wrong == []
        # Refused requests did nothing.
        assert term.api.queued() == []
        assert term.api.ok("GET", "/api/scenarios") == []
        term.conn.expect_nothing(0.3)
    term.close()


# --- what a page elsewhere cannot do ---------------------------------------------------

def exchange(api, method, path, headers, body=b""):
    """The answer to one request written exactly as given: `headers` a list
    of (name, value); nothing is added but the Content-Length of a body."""
    lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % h for h in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    with socket.create_connection((api.host, api.port), timeout=10 * PATIENCE) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        response = http.client.HTTPResponse(s, method=method)
        response.begin()
        return Answer(response)


RULE = compact({"disconnect": "beforeAck"})
JSON_TYPE = ("Content-Type", "application/json")
EVERY_METHOD = [("GET", "/api/messages", b""), ("HEAD", "/api/status", b""),
                ("GET", "/api/events", b""), ("POST", "/api/next", RULE),
                ("PUT", "/api/scenarios", b"[]"), ("DELETE", "/api/next/1", b""),
                ("POST", "/api/settlement", b""), ("OPTIONS", "/api/next", b""),
                ("PATCH", "/api/next", RULE), ("GET", "/", b"")]


def hostile_requests(authority, port):
    """(case, method, path, headers, body, status): what a page in the
    tester's browser, or a name of its own rebound to loopback, could send;
    the token aside."""
    own = ("Host", authority)
    other = port + 1 if port < 65535 else port - 1
    cases = []
    for case, host in [("foreign host", "attacker.example:%d" % port),
                       ("rebound name", "rebind.attacker.example:%d" % port),
                       ("wrong port", "127.0.0.1:%d" % other),
                       ("loopback name, wrong port", "localhost:%d" % other),
                       ("loopback without the port", "localhost"),
                       ("look-alike", "127.0.0.1.attacker.example:%d" % port),
                       ("localhost as a prefix", "localhost.attacker.example:%d" % port)]:
        for method, path, body in [("GET", "/api/messages", b""), ("POST", "/api/next", RULE),
                                   ("POST", "/api/settlement", b"")]:
            cases.append((case, method, path, [("Host", host)] + [JSON_TYPE] * bool(body),
                          body, 403))
    # Rebinding as the browser sends it: to the page, its own origin.
    rebound = "rebind.attacker.example:%d" % port
    cases += [("rebound, same origin", method, path,
               [("Host", rebound), ("Origin", "http://" + rebound)] + [JSON_TYPE] * bool(body),
               body, 403) for method, path, body in EVERY_METHOD]
    cases += [("no Host", "GET", "/api/status", [], b"", 400),
              ("no Host, a POST", "POST", "/api/settlement", [], b"", 400),
              ("two Hosts", "GET", "/api/status", [own, ("Host", "attacker.example")], b"", 400),
              ("two Hosts, both its own", "GET", "/api/status", [own, own], b"", 400),
              ("unreadable Host", "GET", "/api/status", [("Host", "a b:%d" % port)], b"", 400),
              ("empty Host", "GET", "/api/status", [("Host", "")], b"", 400)]
    for origin in ["https://evil.example", "null", "http://127.0.0.1:%d" % other,
                   "http://localhost:%d" % port, "http://%s.evil.example" % authority,
                   "http://%s/" % authority, "ftp://" + authority]:
        cases += [("origin " + origin, method, path,
                   [own, ("Origin", origin)] + [JSON_TYPE] * bool(body), body, 403)
                  for method, path, body in EVERY_METHOD]
    # What a browser marks as coming from another site, with no Origin: a
    # no-cors GET, an image.
    for site in ["cross-site", "same-site"]:
        for mode, method, path in [("no-cors", "GET", "/api/events"), ("cors", "GET", "/api/messages"),
                                   ("no-cors", "GET", "/api/status"), ("navigate", "POST", "/api/settlement")]:
            cases.append(("%s %s" % (site, mode), method, path,
                          [own, ("Sec-Fetch-Site", site), ("Sec-Fetch-Mode", mode)], b"", 403))
    for given, body in [("text/plain", RULE), ("text/plain;charset=UTF-8", RULE),
                        ("application/x-www-form-urlencoded", b"disconnect=beforeAck"),
                        ("multipart/form-data; boundary=x",
                         b'--x\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--x--\r\n'), (None, RULE),
                        ("application/jsonx", RULE), ("text/json", RULE),
                        ("application/merge-patch+json", RULE), ("", RULE)]:
        for method, path in [("POST", "/api/next"), ("PUT", "/api/scenarios"),
                             ("POST", "/api/settlement")]:
            headers = [own] + ([("Content-Type", given)] if given is not None else [])
            cases.append(("type %r" % given, method, path, headers, body, 415))
    cases.append(("text/plain, empty", "POST", "/api/settlement",
                  [own, ("Content-Type", "text/plain")], b"", 415))
    for method, path in [("GET", "/api/next/1/x"), ("DELETE", "/api/next/1/x"),
                         ("GET", "/api/next/"), ("DELETE", "/api/next/"),
                         ("DELETE", "/api/next//1"), ("POST", "/api/settlement/x"),
                         ("GET", "/api/messages/x"), ("GET", "/api/events/"),
                         ("PUT", "/api/scenarios/1")]:
        cases.append(("unknown path", method, path, [own], b"", 404))
    return cases


@pytest.mark.parametrize("token,shown", [(None, False), (TOKEN, True), (TOKEN, False)],
                         ids=["without-token", "with-token", "with-token-not-shown"])
def test_requests_a_page_elsewhere_could_send_change_nothing(terminal, token, shown):
    """Every request of the table is refused with its status, a JSON error
    unless it is a HEAD, before the token is looked at when it comes from
    the wrong place; and the terminal goes on untouched."""
    term = terminal("scenarios:\n  - {type: VOID, result: FAILED}\n", token=token)
    configured = term.api.ok("GET", "/api/scenarios")
    authorization = [("Authorization", "Bearer " + token)] if shown else []
    wrong = []
    for case, method, path, headers, body, status in hostile_requests(term.api.authority,
                                                                      term.api.port):
        if token is not None and not shown and status in (404, 415):
            status = 401  # the token is asked for first
        answer = exchange(term.api, method, path, headers + authorization, body)
        if answer.status != status:
            wrong.append((case, method, path, answer))
        elif method != "HEAD":
            try:
                error_of(answer)
            except (AssertionError, ValueError) as e:
                wrong.append((case, method, path, answer, str(e)))
        if answer.headers.get("access-control-allow-origin"):
            wrong.append((case, method, path, "allows", answer.headers))
    assert wrong == [], "\n".join(map(repr, wrong))
    # Nothing was queued, replaced or sent; the streams' places are free.
    assert term.api.queued() == []
    assert term.api.ok("GET", "/api/scenarios") == configured
    term.conn.expect_nothing(0.3)
    streams = [EventStream(term.api) for _ in range(MOST_STREAMS)]
    try:
        for s in streams:
            s.opened()
    finally:
        for s in streams:
            s.close()
    term.send(pay("p1", "1"))
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    assert term.api.ok("GET", "/api/status")["requests"]["PAY"] == 1
    term.close()


def served_requests(authority, port):
    """(case, headers) of requests that are this API's own."""
    own = ("Host", authority)
    return [
        ("listening address", [own]),
        ("localhost", [("Host", "localhost:%d" % port)]),
        ("localhost in capitals", [("Host", "LOCALHOST:%d" % port)]),
        ("IPv4 loopback", [("Host", "127.0.0.1:%d" % port)]),
        ("IPv6 loopback", [("Host", "[::1]:%d" % port)]),
        ("own origin", [own, ("Origin", "http://" + authority)]),
        ("own origin through a TLS proxy", [own, ("Origin", "https://" + authority)]),
        ("own origin, in capitals", [("Host", "LocalHost:%d" % port),
                                     ("Origin", "HTTP://localhost:%d" % port)]),
        ("the page's own fetch", [own, ("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "cors")]),
        ("an address typed in", [own, ("Sec-Fetch-Site", "none"), ("Sec-Fetch-Mode", "navigate")]),
        ("a link followed from elsewhere", [own, ("Sec-Fetch-Site", "cross-site"),
                                            ("Sec-Fetch-Mode", "navigate")]),
    ]


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_the_apis_own_requests_are_served(terminal, token):
    term = terminal(token=token)
    authorization = [("Authorization", "Bearer " + token)] if token else []
    wrong = []
    for case, headers in served_requests(term.api.authority, term.api.port):
        for method, path in [("GET", "/api/status"), ("GET", "/")]:
            answer = exchange(term.api, method, path, headers + authorization)
            if answer.status != 200:
                wrong.append((case, method, path, answer))
    # JSON bodies with parameters, in any letter case.
    own = [("Host", term.api.authority)] + authorization
    for given in ["application/json", "application/json; charset=utf-8", "Application/JSON",
                  " application/json ;charset=UTF-8"]:
        answer = exchange(term.api, "POST", "/api/next", own + [("Content-Type", given)],
                          compact({"result": "ERROR"}))
        if answer.status != 201:
            wrong.append((given, answer))
        else:
            term.api.ok("DELETE", "/api/next/%d" % answer.json["id"])
    assert wrong == [], "\n".join(map(repr, wrong))
    term.close()


CONTROL_HOSTS = "controlHosts: [tavrin.test, 'proxy.test:8443', '[fd00::1]']\n"


def test_control_hosts_adds_names_with_or_without_a_port(terminal):
    term = terminal(CONTROL_HOSTS, token=TOKEN)
    cases = [  # (Host, Origin, served)
        ("tavrin.test", None, True), ("tavrin.test:8443", None, True),
        ("TAVRIN.test:%d" % term.port, None, True), ("proxy.test:8443", None, True),
        ("[fd00::1]:1", None, True), ("[FD00::1]", None, True),
        ("proxy.test", None, False), ("proxy.test:8444", None, False),
        ("sub.tavrin.test", None, False), ("tavrin.test.attacker.example", None, False),
        ("[fd00::2]", None, False),
        ("tavrin.test", "https://tavrin.test", True), ("proxy.test:8443", "http://proxy.test:8443", True),
        ("tavrin.test", "https://proxy.test:8443", False), ("proxy.test:8443", "https://tavrin.test", False),
    ]
    wrong = []
    for host, origin, served in cases:
        headers = [("Host", host), ("Authorization", "Bearer " + TOKEN)]
        if origin:
            headers.append(("Origin", origin))
        answer = exchange(term.api, "GET", "/api/status", headers)
        if answer.status != (200 if served else 403):
            wrong.append((host, origin, answer))
    assert wrong == []
    term.close()


def test_control_hosts_needs_the_token(run_tavrin, gateway):
    text = config_text(gateway, control="127.0.0.1:0") + CONTROL_HOSTS
    t = run_tavrin(raw=text, args=["-no-ssl"])
    assert t.wait() == 1
    assert t.log == ["Failed to unmarshal YAML: yaml: unmarshal errors:\n  line %d: controlHosts "
                     "lets other names in: set controlToken too" % len(text.splitlines())]
    assert select.select([gateway.listener], [], [], 0)[0] == []


# --- each endpoint and its errors ---------------------------------------------------

def error_of(answer):
    body = answer.json
    assert set(body) == {"error"} and isinstance(body["error"], str) and body["error"], body
    return body["error"]


def padded(rule, size):
    """`rule` as JSON of exactly `size` bytes, padded with blanks."""
    text = compact(rule)
    return text[:-1] + b" " * (size - len(text)) + b"}"


# (method, path, body, status, Allow for a 405)
ENDPOINT_CASES = [
    ("GET", "/nowhere", None, 404, None),
    ("GET", "/api", None, 404, None),
    ("GET", "/api/statuses", None, 404, None),
    ("GET", "/api/status/x", None, 404, None),
    ("DELETE", "/api/next/4242", None, 404, None),
    ("POST", "/api/status", None, 405, {"GET"}),
    ("PUT", "/", b"x", 405, {"GET"}),
    ("DELETE", "/api/messages", None, 405, {"GET"}),
    ("POST", "/api/events", None, 405, {"GET"}),
    ("PATCH", "/api/next", {}, 405, {"GET", "POST"}),
    ("POST", "/api/next/1", None, 405, {"DELETE"}),
    ("GET", "/api/settlement", None, 405, {"POST"}),
    ("DELETE", "/api/scenarios", None, 405, {"GET", "PUT"}),
    ("GET", "/api/messages?since=abc", None, 400, None),
    ("GET", "/api/messages?since=-1", None, 400, None),
    ("GET", "/api/events?since=abc", None, 400, None),
    ("POST", "/api/next", b"not json", 400, None),
    ("POST", "/api/next", b'{"result":"ERROR"', 400, None),
    ("POST", "/api/next", b"", 400, None),
    ("POST", "/api/next", [{"result": "ERROR"}], 400, None),
    ("POST", "/api/next", '"PAY"', 400, None),
    ("POST", "/api/next", {"probability": 0.5, "result": "ERROR"}, 400, None),
    ("PUT", "/api/scenarios", {"result": "ERROR"}, 400, None),
    ("PUT", "/api/scenarios", b"[{", 400, None),
    ("PUT", "/api/scenarios", ["PAY"], 400, None),
    ("POST", "/api/next", padded({"result": "ERROR"}, KIB64 + 1), 413, None),
    ("PUT", "/api/scenarios", b"[" + b" " * KIB64 + b"]", 413, None),
]


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_endpoints_answer_and_refuse_as_agreed(terminal, token):
    term = terminal(token=token)
    status = term.api.ok("GET", "/api/status")
    gateway = status.pop("gateway")
    assert status == {"tid": "T1", "mid": "M1", "connected": True,
                      "requests": dict.fromkeys(REQUEST_TYPES, 0), "queued": []}
    # The AUTH waits for the gateway's answer, nothing else yet.
    [auth] = gateway.pop("pending")
    assert TIME.match(auth.pop("sent")) and auth == {"id": None, "type": "AUTH", "overdue": False}
    assert gateway == {"lastReplyMs": dict.fromkeys(EXCHANGES), "checks": NO_CHECKS}
    page = term.api.call("GET", "/")
    assert page.status == 200 and page.headers["content-type"].startswith("text/html")
    assert term.api.ok("GET", "/api/next") == {"queued": []}
    assert term.api.ok("GET", "/api/scenarios") == []
    assert [m["type"] for m in term.api.messages()["messages"]] == ["AUTH"]

    wrong = []
    for method, path, body, expected, allow in ENDPOINT_CASES:
        answer = term.api.call(method, path, body)
        if answer.status != expected:
            wrong.append((method, path, "status", answer))
            continue
        try:
            error_of(answer)
        except (AssertionError, ValueError) as e:
            wrong.append((method, path, "body", answer, str(e)))
        if allow is not None:
            given = {m.strip() for m in answer.headers.get("allow", "").split(",")}
            if not allow <= given or method in given:
                wrong.append((method, path, "Allow", answer.headers.get("allow")))
    assert wrong == []
    # Nothing refused was queued, replaced or sent.
    assert term.api.queued() == []
    assert term.api.ok("GET", "/api/scenarios") == []
    term.conn.expect_nothing(0.3)
    term.close()


def test_a_body_of_64_kib_is_read_one_byte_more_is_not(terminal):
    term = terminal()
    assert term.api.call("POST", "/api/next", padded({"result": "ERROR"}, KIB64 + 1)).status == 413
    assert term.api.queued() == []
    answer = term.api.call("POST", "/api/next", padded({"result": "ERROR"}, KIB64))
    assert answer.status == 201, answer
    assert term.api.queued() == [{"id": answer.json["id"], "rule": {"result": "ERROR"}}]
    term.close()


def answer_on(sock, request):
    """Sends `request` on `sock` and reads one answer: (status, body)."""
    sock.sendall(request)
    response = http.client.HTTPResponse(sock)
    response.begin()
    return response.status, response.read()


@pytest.mark.parametrize("method,path,status,words", [
    ("POST", "/api/settlement", 200, b'"sent":"STTL"'),
    # The handler's own words for an empty body, not the library's "bad
    # request" after its read timeout.
    ("POST", "/api/next", 400, b"unexpected end of input"),
    ("PUT", "/api/scenarios", 400, b"unexpected end of input"),
    ("DELETE", "/api/next/7", 404, b"no such queued rule"),
])
def test_a_request_without_a_length_has_no_body(terminal, method, path, status, words):
    """Neither Content-Length nor Transfer-Encoding: the body is empty, as
    `curl -X POST` sends it. The answer comes without waiting for a body
    until the client leaves, and the connection serves the next request."""
    term = terminal()
    with socket.create_connection((term.api.host, term.api.port), timeout=30 * PATIENCE) as s:
        host = term.api.authority
        got, body = answer_on(s, ("%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method, path, host)).encode())
        assert got == status and words in body, body
        got, body = answer_on(s, ("GET /api/status HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
        assert got == 200 and json.loads(body)["connected"] is True, body
    term.close()


# --- rules refused with the configuration's words -------------------------------------

BAD_RULES = [
    {"type": "SALE"},
    {"type": ["PAY", "SALE"]},
    {"result": "MAYBE"},
    {"ackDelay": "5s..1s"},
    {"adviceDelay": "25h"},
    {"ackDelay": "soon"},
    {"disconnect": "never"},
    {"advice": "thrice"},
    {"ack": "twice"},
    {"reduced": "maybe"},
    {"colour": "red"},
]


def startup_words(run_tavrin, gw, tmp_path, rules):
    """{index: words} of the start-up refusal of config.yaml holding
    `rules`, one flow mapping (the JSON text) a line."""
    folder = tmp_path / "refused"
    folder.mkdir()
    text = config_text(gw, "scenarios:\n" + "".join(
        "  - %s\n" % json.dumps(rule) for rule in rules))
    first = text.splitlines().index("scenarios:") + 2
    t = run_tavrin(raw=text, args=["-no-ssl"], workdir=folder)
    assert t.wait() == 1
    assert len(t.log) == 1
    head, *entries = t.log[0].split("\n")
    assert head == "Failed to unmarshal YAML: yaml: unmarshal errors:"
    words = {}
    for entry in entries:
        m = re.fullmatch(r"  line (\d+): (.+)", entry)
        assert m, entry
        index = int(m.group(1)) - first
        assert index not in words, (entry, words)
        words[index] = m.group(2)
    assert sorted(words) == list(range(len(rules))), words
    return words


def test_a_refused_rule_gets_the_words_of_the_configuration(run_tavrin, gateway, tmp_path):
    words = startup_words(run_tavrin, gateway, tmp_path, BAD_RULES)
    term = Terminal(run_tavrin, gateway, "scenarios:\n  - {type: VOID, result: FAILED}\n")
    configured = term.api.ok("GET", "/api/scenarios")
    wrong = []
    for i, rule in enumerate(BAD_RULES):
        for method, path, body in [("POST", "/api/next", rule), ("PUT", "/api/scenarios", [rule]),
                                   ("PUT", "/api/scenarios", [{"type": "PAY"}, rule])]:
            answer = term.api.call(method, path, body)
            if answer.status != 400 or answer.json != {"error": words[i]}:
                wrong.append((method, rule, words[i], answer))
    assert wrong == []
    assert term.api.queued() == []
    assert term.api.ok("GET", "/api/scenarios") == configured
    term.close()


# --- answers queued for the next requests ------------------------------------------------

def advice(message):
    return message["type"].endswith("ADV")


# The answers of the virtual terminal's buttons: (button, rule, the replies
# of the gateway's PAY, what the last of them holds, the trace's summary).
QUEUED_ANSWERS = [
    ("approve", {"result": "SUCCESS"}, ["PAYACK", "PAYADV"],
     {"result": "SUCCESS", "responsecode": "000"}, "result SUCCESS"),
    ("decline", {"result": "ERROR", "responseCode": "05"}, ["PAYACK", "PAYADV"],
     {"result": "ERROR", "responsecode": "05", "amount": "9.00"}, 'result ERROR, responseCode "05"'),
    ("error", {"result": "ERROR"}, ["PAYACK", "PAYADV"], {"result": "ERROR"}, "result ERROR"),
    ("cancel", {"result": "CANCELLED", "reduced": True}, ["PAYACK", "PAYADV"],
     {"=": {"id": "p1", "type": "PAYADV", "result": "CANCELLED"}}, "result CANCELLED, reduced"),
    ("no answer", {"ack": "none", "advice": "none"}, [], {}, "ack none, advice none"),
    ("slow", {"adviceDelay": "1s"}, ["PAYACK", "PAYADV"], {"result": "ERROR"}, "adviceDelay 1s"),
    ("slow acknowledgement", {"type": "PAY", "ackDelay": "1s"}, ["PAYACK", "PAYADV"], {},
     "ackDelay 1s"),
]


@pytest.mark.parametrize("button,rule,wire,last,summary", QUEUED_ANSWERS,
                         ids=[c[0] for c in QUEUED_ANSWERS])
def test_a_queued_answer_reaches_the_gateway_once(terminal, button, rule, wire, last, summary):
    # The amount is the trigger amount: a queued outcome wins over it, a
    # queued delay keeps it.
    term = terminal(failAmount="9")
    created = term.api.call("POST", "/api/next", rule)
    assert created.status == 201, created
    n = created.json["id"]
    assert set(created.json) == {"id"} and isinstance(n, int)
    assert term.api.queued() == [{"id": n, "rule": rule}]
    assert term.api.ok("GET", "/api/status")["queued"] == [{"id": n, "rule": rule}]

    sent_at = time.monotonic()
    first = term.send(pay("p1", "9"))
    got = term.replies(len(wire))
    term.conn.expect_nothing(0.3)
    assert [m["type"] for m, _, _ in got] == wire
    if got:
        message = got[-1][0]
        if "=" in last:
            assert message == last["="]
        for key, value in last.items():
            if key != "=":
                assert message[key] == value, message
    if "ackDelay" in rule or "adviceDelay" in rule:
        # Each delay is 1 s, on top of the pause.
        assert_paced(sent_at, [when for _, _, when in got],
                     extra=[float("ackDelay" in rule), float("adviceDelay" in rule)])
    assert wait_until(lambda: term.api.queued() == [], "the queued answer used")

    # Used once: the next request gets the usual answer.
    second = term.send(pay("p2", "1"))
    (ack, _, _), (adv, _, _) = term.replies(2)
    assert (ack["type"], adv["type"], adv["result"], adv["responsecode"]) == (
        "PAYACK", "PAYADV", "SUCCESS", "000")
    lines = term.close()
    assert line_after(lines, first) == "Scenario next %d applies: %s" % (n, summary)
    assert not line_after(lines, second).startswith("Scenario")
    assert scenario_lines(lines) == ["Scenario next %d applies: %s" % (n, summary)]
    assert term.t.log == ["Control on http://127.0.0.1:%d" % term.port]


def test_a_queued_disconnect_ends_the_session(terminal):
    term = terminal()
    n = term.api.ok("POST", "/api/next", {"disconnect": "afterAck"}, status=201)["id"]
    first = term.send(pay("p1", "1"))
    assert [m["type"] for m, _, _ in term.replies(1)] == ["PAYACK"]
    term.conn.wait_closed()
    assert term.t.wait() == 0
    lines = term.t.out_lines
    assert line_after(lines, first) == "Scenario next %d applies: disconnect afterAck" % n
    assert len(term.t.log) == 2 and term.t.log[0].startswith("Control on ")
    assert re.fullmatch(r"Scenario (next )?%d closed the connection after the acknowledgement" % n,
                        term.t.log[1]), term.t.log


def test_queued_answers_go_first_in_order_to_the_requests_they_match(terminal):
    term = terminal("scenarios:\n  - {type: PAY, result: FAILED}\n")
    rules = [{"type": "REFUND", "result": "ERROR", "responseCode": "12"},
             {"result": "ERROR", "responseCode": "05"},
             {"type": ["PAY"], "amountEndsWith": ".30", "advice": "twice"},
             {"type": "PAY", "result": "SUCCESS"}]
    ids = [term.api.ok("POST", "/api/next", rule, status=201)["id"] for rule in rules]
    assert len(set(ids)) == 4 and ids == sorted(ids)
    assert term.api.queued() == [{"id": n, "rule": r} for n, r in zip(ids, rules)]
    # The last one is taken back: gone from the queue, gone for good.
    assert term.api.ok("DELETE", "/api/next/%d" % ids[3]) == {"deleted": ids[3]}
    assert term.api.call("DELETE", "/api/next/%d" % ids[3]).status == 404
    assert [q["id"] for q in term.api.queued()] == ids[:3]

    steps = [  # (request, replies, result and response code of the advice, the trace)
        (pay("a", "1.00"), 2, ("ERROR", "05"), 'Scenario next %d applies: result ERROR, responseCode "05"' % ids[1]),
        (pay("b", "1.00"), 2, ("FAILED", "000"), "Scenario 1 applies: result FAILED"),
        (pay("c", "1.30"), 3, ("SUCCESS", "000"), "Scenario next %d applies: advice twice" % ids[2]),
        ({"type": "VOID", "id": "v", "amount": "1"}, 2, ("SUCCESS", "000"), None),
        ({"type": "REFUND", "id": "r", "amount": "1"}, 2, ("ERROR", "12"), 'Scenario next %d applies: result ERROR, responseCode "12"' % ids[0]),
        ({"type": "REFUND", "id": "s", "amount": "1"}, 2, ("SUCCESS", "000"), None),
    ]
    raws = []
    for request, count, (result, code), _ in steps:
        raws.append(term.send(request))
        replies = term.replies(count)
        message = replies[-1][0]
        assert (message["result"], message.get("responsecode")) == (result, code), message
    assert term.api.queued() == []
    lines = term.close()
    for raw, (_, _, _, trace) in zip(raws, steps):
        after = line_after(lines, raw)
        assert after == trace if trace else not after.startswith("Scenario"), (raw, after)


def test_configured_rules_are_replaced_for_the_rest_of_the_run(terminal):
    term = terminal("scenarios:\n  - {amountEndsWith: '.05', result: ERROR, responseCode: '05'}\n")
    assert term.api.ok("GET", "/api/scenarios") == [
        {"amountEndsWith": ".05", "result": "ERROR", "responseCode": "05"}]
    replacement = [{"type": "PAY", "result": "FAILED", "responseCode": "51"},
                   {"type": "VOID", "probability": 0.5, "ackDelay": "200ms"}]
    assert term.api.call("PUT", "/api/scenarios", replacement).status == 200

    def types_as_lists(rules):
        return [dict(r, type=[r["type"]] if isinstance(r.get("type"), str) else r.get("type"))
                for r in rules]
    assert types_as_lists(term.api.ok("GET", "/api/scenarios")) == types_as_lists(replacement)
    # A refused list changes nothing.
    refused = term.api.call("PUT", "/api/scenarios", [{"result": "FAILED"}, {"result": "NO"}])
    assert refused.status == 400
    assert types_as_lists(term.api.ok("GET", "/api/scenarios")) == types_as_lists(replacement)

    first = term.send(pay("a", "10.05"))
    assert term.replies(2)[1][0]["responsecode"] == "51"
    assert term.api.call("PUT", "/api/scenarios", []).status == 200
    assert term.api.ok("GET", "/api/scenarios") == []
    second = term.send(pay("b", "10.05"))
    assert term.replies(2)[1][0]["responsecode"] == "000"
    lines = term.close()
    assert line_after(lines, first) == 'Scenario 1 applies: result FAILED, responseCode "51"'
    assert not line_after(lines, second).startswith("Scenario")


# --- the record of messages ---------------------------------------------------------

def test_the_record_holds_every_message_with_its_exact_text(terminal):
    term = terminal()
    # Blanks, an escape and UTF-8 inside the request: the record keeps the
    # text as received.
    request = ('{"type": "PAY", "id": "p1",  "amount": "12.50" ,"tip":"1.50",'
               ' "note": "caf\u00e9 \\"\\u00e9\\" </script>"}').encode()
    before = datetime.datetime.now(datetime.timezone.utc)
    term.send(request)
    (_, ack, _), (_, adv, _) = term.replies(2)
    record = term.api.wait_messages(4)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert [(m["seq"], m["direction"], m["type"], m["raw"].encode()) for m in record] == [
        (1, "out", "AUTH", hidden(term.auth[1])), (2, "in", "PAY", request),
        (3, "out", "PAYACK", ack), (4, "out", "PAYADV", adv)]
    for m in record:
        assert set(m) == {"seq", "time", "direction", "type", "raw"}
        assert TIME.match(m["time"]), m["time"]
    times = [datetime.datetime.strptime(m["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc) for m in record]
    assert times == sorted(times)
    slack = datetime.timedelta(seconds=2)
    assert before - slack - datetime.timedelta(seconds=30 * PATIENCE) <= times[0]
    assert before - slack <= times[1] and times[-1] <= after + slack
    # The PAYADV follows its PAYACK by the usual pause.
    assert (times[3] - times[2]).total_seconds() >= 0.09

    assert term.api.messages(0) == {"messages": record, "next": 4}
    assert term.api.messages(2) == {"messages": record[2:], "next": 4}
    assert term.api.messages(4) == {"messages": [], "next": 4}
    assert term.api.messages(99) == {"messages": [], "next": 99}
    status = term.api.ok("GET", "/api/status")
    assert status["requests"] == dict(dict.fromkeys(REQUEST_TYPES, 0), PAY=1)
    term.close()


# Each with a member that is not a plain string, so that the type is read
# by the full JSON decoder, not only by the quick reader of plain objects.
@pytest.mark.parametrize("request_text", [
    b'{"TYPE":"PAY","id":"p1","amount":"1.00","n":1}',
    b'{"Type":"PAY","id":"p1","amount":"1.00","extra":{"type":"VOID"}}',
    b'{"type":"VOID","TYPE":"PAY","id":"p1","amount":"1.00","ok":true}',
], ids=["upper-case-key", "mixed-case-key", "later-duplicate"])
def test_the_record_gives_the_type_the_session_handles(terminal, request_text):
    term = terminal()
    term.send(request_text)
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    record = term.api.wait_messages(4)
    assert [(m["direction"], m["type"]) for m in record] == [
        ("out", "AUTH"), ("in", "PAY"), ("out", "PAYACK"), ("out", "PAYADV")]
    assert record[1]["raw"].encode() == request_text
    term.close()


def test_the_token_is_hidden_from_every_client_and_kept_on_the_wire(terminal):
    term = terminal()
    assert b'"token":"secret"' in term.auth[1]
    stream = EventStream(term.api, "/api/events?since=0")
    try:
        stream.opened()
        # A token member anywhere, in any case, in a message of the gateway.
        request = b'{"type":"PAY","id":"p1","amount":"1","TOKEN":"secret","x":{"Token":["secret"]}}'
        term.send(request)
        term.replies(2)
        record = term.api.wait_messages(4)
        events = [json.loads(e["data"]) for e in stream.wait(4)]
    finally:
        stream.close()
    assert events == record
    assert [m["raw"].encode() for m in record[:2]] == [
        hidden(term.auth[1]), b'{"type":"PAY","id":"p1","amount":"1","TOKEN":"***","x":{"Token":"***"}}']
    for where in [term.api.call("GET", "/api/messages").body, json.dumps(events).encode()]:
        assert b"secret" not in where
    lines = term.close()
    # The trace shows what it always did.
    assert "Received PAY message:  " + request.decode() in lines


def test_stuck_clients_hold_up_no_reply_to_the_gateway(terminal):
    """More clients than the server has threads, each stuck halfway through
    its request or never reading its event stream: the session answers the
    gateway as ever, and the API answers again once they are gone."""
    term = terminal()
    stuck = []
    host = term.api.authority.encode()
    for i in range(12):
        s = socket.create_connection((term.api.host, term.api.port), timeout=10 * PATIENCE)
        if i % 2:
            s.sendall(b"POST /api/next HTTP/1.1\r\nHost: " + host +
                      b"\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
        else:
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        stuck.append(s)
    try:
        term.send(pay("p1", "1"))
        got = [m["type"] for m, _, _ in term.replies(2)]
        assert got == ["PAYACK", "PAYADV"]
    finally:
        for s in stuck:
            s.close()
    assert term.api.ok("GET", "/api/status")["requests"]["PAY"] == 1
    term.close()


def test_the_api_answers_while_a_reply_waits(terminal):
    term = terminal()
    n = term.api.ok("POST", "/api/next", {"adviceDelay": "2s"}, status=201)["id"]
    term.send(pay("p1", "1"))
    (ack, _, _), = term.replies(1)
    assert ack["type"] == "PAYACK"
    # The advice is still to come: the API is not held up by the session.
    assert [m["type"] for m in term.api.messages()["messages"]] == ["AUTH", "PAY", "PAYACK"]
    assert term.api.ok("GET", "/api/status")["requests"]["PAY"] == 1
    later = term.api.ok("POST", "/api/next", {"result": "FAILED"}, status=201)["id"]
    assert [q["id"] for q in term.api.queued()] == [later]
    # A settlement asked for now goes out too, once the advice has.
    settled = term.api.call("POST", "/api/settlement")
    got = [m["type"] for m, _, _ in term.replies(2)]
    assert sorted(got) == ["PAYADV", "STTL"], got
    assert settled.status == 200, settled
    lines = term.close()
    assert "Scenario next %d applies: adviceDelay 2s" % n in lines


class EventStream:
    """A client of GET /api/events, reading events as they come."""

    def __init__(self, api, path="/api/events", headers=None):
        self.conn = api.connection(timeout=60)
        self.conn.request("GET", path, headers=api.headers(extra=headers))
        # The response may take the socket over from the connection.
        self.sock = self.conn.sock
        self.events = []
        self.response = None
        self.ended = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            self.response = self.conn.getresponse()
            event, data = {}, []
            while True:
                line = self.response.readline()
                if not line:
                    break
                line = line.rstrip(b"\r\n").decode()
                if not line:
                    if data:
                        event["data"] = "\n".join(data)
                        self.events.append(event)
                    event, data = {}, []
                elif not line.startswith(":"):
                    name, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if name == "data":
                        data.append(value)
                    else:
                        event[name] = value
        except (OSError, ValueError, http.client.HTTPException):
            pass
        self.ended = True

    def status(self):
        """The answer's status once it has come; None if none came."""
        wait_until(lambda: self.response is not None or self.ended, "no answer from /api/events")
        return self.response.status if self.response is not None else None

    def opened(self):
        assert self.status() == 200
        assert self.response.getheader("Content-Type").startswith("text/event-stream")

    def wait(self, count):
        wait_until(lambda: len(self.events) >= count or self.ended, "%d events" % count)
        return self.events[:count]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        # The reader ends at the shutdown; closing under it would pull its
        # file away mid-read.
        self.thread.join(5)
        self.conn.close()


def test_the_event_stream_delivers_each_entry_in_order(terminal):
    term = terminal()
    fresh = EventStream(term.api)
    resumed = EventStream(term.api, headers={"Last-Event-ID": "1"})
    whole = EventStream(term.api, "/api/events?since=0")
    streams = [fresh, resumed, whole]
    try:
        for s in streams:
            s.opened()
        term.send(pay("p1", "1"))
        term.replies(2)
        term.send(pay("p2", "2"))
        term.replies(2)
        record = term.api.wait_messages(7)
        for stream, first in [(fresh, 2), (resumed, 2), (whole, 1)]:
            events = stream.wait(8 - first)
            assert [e.get("event") for e in events] == ["message"] * len(events)
            assert [e["id"] for e in events] == [str(m["seq"]) for m in record[first - 1:]]
            assert [json.loads(e["data"]) for e in events] == record[first - 1:]
        # tavrin still ends with its session, streams open or not.
        term.conn.close()
        assert term.t.wait() == 0
        for s in streams:
            wait_until(lambda: s.ended, "the stream to end with tavrin")
            assert len(s.events) == 8 - (1 if s is whole else 2)
    finally:
        for s in streams:
            s.close()


def test_at_most_four_event_streams_are_open_at_once(terminal):
    """Each open stream holds one of the server's eight threads: a fifth is
    refused at once, the rest of the API still answers, and a place given
    up is taken again."""
    term = terminal()
    streams = [EventStream(term.api) for _ in range(4)]

    def another():
        stream = EventStream(term.api)
        if stream.status() == 200:
            return stream
        stream.close()
        return None

    try:
        for s in streams:
            s.opened()
        refused = term.api.call("GET", "/api/events")
        assert refused.status == 503 and refused.headers["retry-after"] == "2", refused
        assert error_of(refused) == "too many event streams are open"
        for _ in range(2 * 8):
            assert term.api.ok("GET", "/api/status")["connected"] is True
        # A stream whose client has gone is let go when a message is next
        # written to it.
        streams.pop().close()
        term.send(pay("p1", "1"))
        term.replies(2)
        streams.append(wait_until(another, "a stream in the place given up"))
        term.send(pay("p2", "1"))
        term.replies(2)
        assert [e["id"] for e in streams[-1].wait(3)] == ["5", "6", "7"]
    finally:
        for s in streams:
            s.close()
    term.close()


# --- settlement on demand ------------------------------------------------------------

def test_settlement_on_demand_once_connected(run_tavrin, tls_gateway, ca):
    # The gateway does not take the connection yet: the terminal waits in
    # its TLS handshake, not connected.
    term = Terminal(run_tavrin, tls_gateway, args=(), env=ca.env, connect=False, url="localhost")
    assert term.api.ok("GET", "/api/status")["connected"] is False
    refused = term.api.call("POST", "/api/settlement")
    assert refused.status == 409
    error_of(refused)
    assert term.api.messages()["messages"] == []

    term.connect()
    wait_until(lambda: term.api.ok("GET", "/api/status")["connected"], "connected")
    sent = term.api.ok("POST", "/api/settlement")
    assert set(sent) == {"sent", "id"} and sent["sent"] == "STTL" and UUID4.match(sent["id"])
    sttl, raw, _ = term.conn.read_message(5 * PATIENCE)
    assert raw == ('{"id":"%s","type":"STTL","tid":"T1","mid":"M1","batch":"7",'
                   '"totalamount":"50000"}' % sent["id"]).encode()
    record = term.api.wait_messages(2)
    assert [(m["direction"], m["type"], m["raw"].encode()) for m in record] == [
        ("out", "AUTH", hidden(term.auth[1])), ("out", "STTL", raw)]
    # The session goes on as before.
    term.send(pay("p1", "1"))
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    lines = term.close()
    assert lines[:4] == ["Sending auth message", "Sent auth message", "Sending SETTLEMENT message",
                         "Sent SETTLEMENT message &{%s STTL T1 M1 7 50000}" % sent["id"]]
