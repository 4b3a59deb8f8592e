"""tavrin-fleet's live figures: /metrics scraped by a real Prometheus and
checked by promtool and by reading the text; /api/status and the other
paths of -listen; the switches -listen, -interval, -start-at and
-threshold with their errors and exit statuses; the report's time series,
histograms and percentiles. Every peer (the stand-in gateway, Prometheus)
runs on loopback, started and stopped here."""

import json
import math
import re
import signal
import socket
import threading
import time
import urllib.error
import urllib.request
from collections import Counter
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from conftest import PATIENCE, ROOT, skip_under_wine
from gateway import StandInGateway
from prometheus import PROMETHEUS, PROMTOOL, Exposition, Prometheus, check_metrics
from test_fleet import FLEET, REQUESTS, Gateway, held_until_closed, start, write_config

pytestmark = pytest.mark.skipif(not FLEET.exists(),
                                reason="no tavrin-fleet beside the tavrin under test")

VERSION = re.search(r"^project\(tavrin VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text(),
                    re.M).group(1)
TYPES = ["PAY", "REFUND", "VOID", "RESEND", "IRIS"]
REPLIES = ["PAYACK", "PAYADV", "REFUNDACK", "REFUNDADV", "VOIDACK", "VOIDADV", "RESENDADV",
           "IRISACK"]
# Each reply by the request it answers and its kind, as the histograms name them.
REPLY_OF = {"PAYACK": ("PAY", "ack"), "PAYADV": ("PAY", "advice"),
            "REFUNDACK": ("REFUND", "ack"), "REFUNDADV": ("REFUND", "advice"),
            "VOIDACK": ("VOID", "ack"), "VOIDADV": ("VOID", "advice"),
            "RESENDADV": ("RESEND", "advice"), "IRISACK": ("IRIS", "ack")}
OUTCOMES = ["refused", "tlsCertificate", "tlsHandshake", "connectFailed", "closedByGateway",
            "reset", "closedByScenario", "stopped", "error"]
STATES = ["waiting", "connecting", "up", "down"]
REPLY_HISTOGRAMS = [t + "." + k for t in TYPES for k in ("ack", "advice")]
HISTOGRAMS = REPLY_HISTOGRAMS + ["connect", "tls.handshake"]
EXCHANGES = ["AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV"]
GATEWAY_HISTOGRAMS = EXCHANGES + ["recovery"]
GATEWAY_CHECKS = ["unacknowledged", "lateAck", "refused", "unexpectedAck", "duplicateAck",
                  "repeatedRequest", "resend", "undecodable", "unknownType", "closedWithPending"]
FAMILIES = {
    "tavrin_terminals": "gauge",
    "tavrin_requests_total": "counter",
    "tavrin_replies_total": "counter",
    "tavrin_added_latency_seconds": "histogram",
    "tavrin_connect_seconds": "histogram",
    "tavrin_tls_handshake_seconds": "histogram",
    "tavrin_connections_total": "counter",
    "tavrin_gateway_reply_seconds": "histogram",
    "tavrin_gateway_recovery_seconds": "histogram",
    "tavrin_gateway_checks_total": "counter",
    "tavrin_gateway_pending_advices": "gauge",
    "tavrin_fleet_overloaded_seconds_total": "counter",
    "tavrin_info": "gauge",
    "tavrin_loop_lag_seconds": "histogram",
    "process_cpu_seconds_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_start_time_seconds": "gauge",
}
LISTENING = re.compile(r"Listening on http://(\S+)")
PAY = ({"type": "PAY", "id": "p", "amount": "1"}, 2)


# --- the pieces ---------------------------------------------------------------

class Fleet:
    """A running tavrin-fleet with its output collected as it comes."""

    def __init__(self, folder, args, env=None, preexec=None):
        self.folder = Path(folder)
        self.proc = start(FLEET, folder, args, env, preexec)
        self.stdout = b""
        self.stderr = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, "stdout"),
                                         daemon=True),
                        threading.Thread(target=self._pump, args=(self.proc.stderr, "stderr"),
                                         daemon=True)]
        for r in self.readers:
            r.start()

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    @property
    def log(self):
        with self.lock:
            return self.stderr.decode(errors="replace")

    @property
    def out(self):
        with self.lock:
            return self.stdout.decode(errors="replace")

    def wait_log(self, pattern, timeout=10):
        """The first match of `pattern` on standard error, once it shows."""
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline:
            m = re.search(pattern, self.log)
            if m:
                return m
            if self.proc.poll() is not None:
                for r in self.readers:
                    r.join(5)
                m = re.search(pattern, self.log)
                if m:
                    return m
                raise AssertionError("the fleet ended (%d) before %r: %s"
                                     % (self.proc.returncode, pattern, self.log))
            time.sleep(0.01)
        raise TimeoutError("%r not logged: %s" % (pattern, self.log))

    def address(self):
        return self.wait_log(LISTENING).group(1)

    def request(self, path, method="GET"):
        """(status, headers, body) of one request to -listen's address."""
        req = urllib.request.Request("http://%s%s" % (self.address(), path), method=method,
                                     data=b"{}" if method in ("POST", "PUT") else None)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=10 * PATIENCE) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def metrics(self):
        status, _, body = self.request("/metrics")
        assert status == 200, body
        return body.decode()

    def status(self):
        status, _, body = self.request("/api/status")
        assert status == 200, body
        return json.loads(body)

    def finish(self, timeout=30):
        code = self.proc.wait(timeout * PATIENCE)
        for r in self.readers:
            r.join(5)
        return code

    def report(self, name="report.json"):
        return json.loads((self.folder / name).read_text())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Steps:
    """A gateway script in steps: after AUTH every connection waits for the
    test to open each step, sends that step's requests reading their
    replies, and at last holds the session until the test releases it, then
    closes. Counts what was sent and received."""

    def __init__(self, steps):
        self.steps = steps
        self.gates = [threading.Event() for _ in steps]
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.authed = 0
        self.done = Counter()  # connections through each step
        self.sent = Counter()  # requests by type
        self.received = Counter()  # replies by type

    def script(self, conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        with self.lock:
            self.authed += 1
        for k, (step, gate) in enumerate(zip(self.steps, self.gates)):
            assert gate.wait(60 * PATIENCE)
            for request, replies in step:
                conn.send(request)
                with self.lock:
                    self.sent[request["type"]] += 1
                for m, _, _ in conn.read_messages(replies, 10 * PATIENCE):
                    with self.lock:
                        self.received[m["type"]] += 1
            with self.lock:
                self.done[k] += 1
        assert self.released.wait(60 * PATIENCE)
        conn.close()
        return auth["tid"]

    def _wait(self, what, count):
        deadline = time.monotonic() + 30 * PATIENCE
        while time.monotonic() < deadline:
            with self.lock:
                if what() >= count:
                    return
            time.sleep(0.02)
        raise TimeoutError("%d of %d" % (what(), count))

    def wait_authed(self, count):
        self._wait(lambda: self.authed, count)

    def open(self, k, count):
        """Opens step `k` and waits until `count` connections are through."""
        self.gates[k].set()
        self._wait(lambda: self.done[k], count)

    def release(self):
        for gate in self.gates:
            gate.set()
        self.released.set()


def no_connection(gw):
    with pytest.raises(OSError):
        gw.accept(timeout=0.5)


@pytest.fixture(scope="session")
def prometheus_tools():
    """Checks that Prometheus and promtool are there: scripts/setup installs them."""
    missing = [str(p) for p in (PROMETHEUS, PROMTOOL) if not p.exists()]
    if missing:
        pytest.fail("no %s: run scripts/setup (Debian's prometheus package)" % ", ".join(missing))


@pytest.fixture
def prometheus(tmp_path, prometheus_tools):
    """prometheus(targets): a real Prometheus on loopback scraping the
    "HOST:PORT" targets every second as job tavrin-fleet; stopped at the
    end of the test."""
    started = []

    def begin(targets):
        server = Prometheus(tmp_path / ("prometheus%d" % len(started)), targets,
                            patience=PATIENCE)
        started.append(server)
        return server

    yield begin
    for server in started:
        server.close()


# --- a real Prometheus --------------------------------------------------------

@skip_under_wine("Prometheus scrapes the Linux fleet; the figures are the same code")
def test_prometheus_scrapes_exactly_what_the_gateway_sent(tmp_path, prometheus):
    count = 20
    steps = Steps([[PAY, PAY], [PAY]])
    gw = Gateway(steps.script)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", str(count), "-listen", "127.0.0.1:0",
                                 "-report", "report.json"])
        server = prometheus([fleet.address()])
        steps.wait_authed(count)
        server.wait_for('up{job="tavrin-fleet"}', 1)
        # It reaches nothing but the fleet.
        assert server.reaches() == ["http://%s/metrics" % fleet.address()]
        server.wait_for('tavrin_terminals{state="up"}', count)
        assert server.value('tavrin_requests_total{type="PAY"}') == 0
        # Each step's figures show while the sessions go on.
        for k in range(len(steps.steps)):
            steps.open(k, count)
            sent, received = steps.sent["PAY"], steps.received
            server.wait_for('tavrin_requests_total{type="PAY"}', sent)
            server.wait_for('tavrin_replies_total{type="PAYACK"}', received["PAYACK"])
            server.wait_for('tavrin_replies_total{type="PAYADV"}', received["PAYADV"])
            server.wait_for('tavrin_added_latency_seconds_count{type="PAY",reply="ack"}',
                            received["PAYACK"])
            assert server.value('up{job="tavrin-fleet"}') == 1
        assert steps.sent["PAY"] == 3 * count
        assert steps.received == {"PAYACK": 3 * count, "PAYADV": 3 * count}
        assert server.value("sum(tavrin_terminals)") == count
        assert server.value('tavrin_info{shard="0/1"}') == 1
        steps.release()
        assert fleet.finish() == 0, fleet.log
    finally:
        steps.release()
        if fleet:
            fleet.kill()
        gw.close()
    assert not gw.errors, gw.errors
    assert fleet.report()["requests"]["PAY"]["count"] == 3 * count


# --- /metrics read as text ------------------------------------------------------

@pytest.fixture(scope="module")
def scrapes(tmp_path_factory, ca):
    """One TLS fleet of 3 terminals (shard 1/2 of 6), scraped right after
    it listens, once its terminals are up, and twice after the gateway has
    sent each of them REQUESTS."""
    folder = tmp_path_factory.mktemp("scrapes")
    steps = Steps([REQUESTS])
    gw = Gateway(steps.script, tls=ca.server)
    fleet = None
    texts, headers = [], None
    try:
        write_config(folder, gw, tls=True)
        fleet = Fleet(folder, ["-count", "6", "-shard", "1/2", "-listen", "127.0.0.1:0"], ca.env)
        texts.append(fleet.metrics())
        steps.wait_authed(3)
        texts.append(fleet.metrics())
        steps.open(0, 3)
        status, headers, body = fleet.request("/metrics")
        texts.append(body.decode())
        texts.append(fleet.metrics())
        steps.release()
        code = fleet.finish()
    finally:
        steps.release()
        if fleet:
            fleet.kill()
        gw.close()
    return {"texts": texts, "parsed": [Exposition(t) for t in texts], "headers": headers,
            "status": status, "code": code, "steps": steps, "gateway_errors": gw.errors,
            "log": fleet.log}


def check_promtool_accepts_it(s):
    code, said = check_metrics(s["texts"][2])
    assert (code, said) == (0, ""), said


def check_served_as_text_0_0_4(s):
    assert s["status"] == 200
    assert s["headers"]["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"


def check_every_family_with_its_type(s):
    for scrape in s["parsed"]:
        for name, kind in FAMILIES.items():
            assert scrape.types.get(name) == kind, name
            assert scrape.helps.get(name), name
        assert all(scrape.family_of), [n for (n, _, _), f in zip(scrape.samples, scrape.family_of)
                                       if f is None]
        # No series twice.
        keys = [(n, frozenset(l.items())) for n, l, _ in scrape.samples]
        assert len(keys) == len(set(keys))


def check_every_label_value_from_the_start(s):
    first = s["parsed"][0]
    assert first.label_values("tavrin_requests_total", "type") == set(TYPES)
    assert first.label_values("tavrin_replies_total", "type") == set(REPLIES)
    assert first.label_values("tavrin_connections_total", "outcome") == set(OUTCOMES)
    assert first.label_values("tavrin_terminals", "state") == set(STATES)
    assert first.label_values("tavrin_tls_handshake_seconds_count", "resumed") == {"false", "true"}
    assert first.label_values("tavrin_gateway_reply_seconds_count", "exchange") == set(EXCHANGES)
    assert first.label_values("tavrin_gateway_checks_total", "check") == set(GATEWAY_CHECKS)
    pairs = {(l["type"], l["reply"]) for n, l, _ in first.samples
             if n == "tavrin_added_latency_seconds_count"}
    assert pairs == set(REPLY_OF.values())
    # Nothing was asked yet: every count is 0.
    for name in ("tavrin_requests_total", "tavrin_replies_total",
                 "tavrin_added_latency_seconds_count", "tavrin_gateway_checks_total",
                 "tavrin_gateway_pending_advices"):
        assert set(first.series(name).values()) == {0}, name
    assert sum(first.series("tavrin_terminals").values()) == 3


def check_info_names_version_and_shard(s):
    for scrape in s["parsed"]:
        assert scrape.series("tavrin_info") == {
            frozenset({"version": VERSION, "shard": "1/2"}.items()): 1}


def check_histogram_buckets_are_cumulative(s):
    for scrape in s["parsed"]:
        for family, kind in scrape.types.items():
            if kind != "histogram":
                continue
            by_series = {}
            for name, labels, value in scrape.samples:
                if name == family + "_bucket":
                    rest = frozenset((k, v) for k, v in labels.items() if k != "le")
                    by_series.setdefault(rest, []).append((labels["le"], value))
            assert by_series, family
            bounds = None
            for rest, buckets in by_series.items():
                les = [float(le) for le, _ in buckets]
                assert les == sorted(les) and len(set(les)) == len(les), (family, rest)
                assert buckets[-1][0] == "+Inf", (family, rest)
                counts = [v for _, v in buckets]
                assert counts == sorted(counts), (family, rest, counts)
                labels = dict(rest)
                assert counts[-1] == scrape.value(family + "_count", **labels), (family, rest)
                assert scrape.value(family + "_sum", **labels) >= 0
                # Every series of a family has the same buckets.
                assert bounds in (None, les), family
                bounds = les


def check_counters_never_decrease(s):
    def counters(scrape):
        figures = {}
        for (name, labels, value), family in zip(scrape.samples, scrape.family_of):
            if scrape.types[family] in ("counter", "histogram"):
                figures[(name, frozenset(labels.items()))] = value
        return figures

    seen = [counters(p) for p in s["parsed"]]
    for earlier, later in zip(seen, seen[1:]):
        assert earlier.keys() == later.keys()
        went_down = {k: (earlier[k], later[k]) for k in earlier if later[k] < earlier[k]}
        assert not went_down


def check_figures_match_the_gateway(s):
    steps = s["steps"]
    for scrape in s["parsed"][2:]:
        assert {t: scrape.value("tavrin_requests_total", type=t) for t in TYPES} == {
            t: steps.sent[t] for t in TYPES}
        assert {r: scrape.value("tavrin_replies_total", type=r) for r in REPLIES} == {
            r: steps.received[r] for r in REPLIES}
        for reply, (kind, which) in REPLY_OF.items():
            assert scrape.value("tavrin_added_latency_seconds_count",
                                type=kind, reply=which) == steps.received[reply], reply
        assert scrape.value("tavrin_connect_seconds_count") == 3
        handshakes = sum(scrape.value("tavrin_tls_handshake_seconds_count", resumed=r)
                         for r in ("false", "true"))
        assert handshakes == 3
        assert scrape.value("tavrin_terminals", state="up") == 3
        # Counted for a scrape only, and then each terminal's socket with it.
        assert scrape.value("process_open_fds") >= 3
    assert steps.sent["PAY"] == 6 and steps.received["RESENDADV"] == 3


def check_the_run_ends_well(s):
    assert not s["gateway_errors"], s["gateway_errors"]
    assert s["code"] == 0, s["log"]
    assert len(LISTENING.findall(s["log"])) == 1, s["log"]


@skip_under_wine("the exposition is the same code on both systems")
@pytest.mark.parametrize("check", [
    check_promtool_accepts_it,
    check_served_as_text_0_0_4,
    check_every_family_with_its_type,
    check_every_label_value_from_the_start,
    check_info_names_version_and_shard,
    check_histogram_buckets_are_cumulative,
    check_counters_never_decrease,
    check_figures_match_the_gateway,
    check_the_run_ends_well,
], ids=lambda f: f.__name__[len("check_"):])
def test_metrics_text(scrapes, prometheus_tools, check):
    check(scrapes)


# --- the other paths of -listen ---------------------------------------------------

def check_status_shape(status, count):
    assert list(status) == ["version", "shard", "t", "running", "terminals", "requests", "replies",
                            "rates", "latency", "errors", "outcomes", "overloaded", "cpu", "rss", "gateway"]
    gateway = status["gateway"]
    assert list(gateway) == ["reply", "lastSecond", "checks", "refused", "pending", "examples"]
    assert list(gateway["reply"]) == GATEWAY_HISTOGRAMS == list(gateway["lastSecond"])
    assert list(gateway["checks"]) == GATEWAY_CHECKS
    for figures in gateway["reply"].values():
        assert list(figures) == ["count", "p50", "p90", "p99", "max"]
    assert status["version"] == VERSION and status["shard"] == "0/1"
    assert status["running"] is True and status["t"] >= 0
    assert list(status["terminals"]) == ["total"] + STATES
    assert status["terminals"]["total"] == count
    assert sum(status["terminals"][s] for s in STATES) == count
    assert list(status["requests"]) == TYPES and list(status["replies"]) == REPLIES
    assert list(status["rates"]) == ["requests", "replies"]
    assert list(status["rates"]["requests"]) == TYPES
    assert list(status["rates"]["replies"]) == REPLIES
    assert all(v >= 0 for v in status["rates"]["requests"].values())
    assert list(status["latency"]) == REPLY_HISTOGRAMS
    for name, figures in status["latency"].items():
        assert figures is None or (list(figures) == ["p50", "p99"]
                                   and 0 <= figures["p50"] <= figures["p99"]), name
    assert list(status["outcomes"]) == OUTCOMES
    assert isinstance(status["errors"], int)
    assert list(status["overloaded"]) == ["seconds", "now"]
    assert status["overloaded"]["seconds"] >= 0 and isinstance(status["overloaded"]["now"], bool)
    assert status["cpu"] >= 0 and status["rss"] > 0


@pytest.fixture(scope="module")
def listening(tmp_path_factory):
    """A fleet of two terminals held up by the gateway, listening."""
    folder = tmp_path_factory.mktemp("listening")
    gw = Gateway(held_until_closed)
    fleet = None
    try:
        write_config(folder, gw)
        fleet = Fleet(folder, ["-no-ssl", "-count", "2", "-listen", "127.0.0.1:0",
                               "-duration", "60s"])
        fleet.address()
        yield fleet
    finally:
        if fleet:
            fleet.kill()
        gw.close()


@pytest.mark.parametrize("method,path,status,content_type", [
    ("GET", "/api/status", 200, "application/json"),
    ("GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"),
    ("GET", "/", 200, "text/html; charset=utf-8"),
    ("GET", "/nothing", 404, "application/json"),
    ("HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"),
    ("GET", "/metrics/", 404, "application/json"),
    ("GET", "/metrics/x", 404, "application/json"),
    ("GET", "/api/status/x", 404, "application/json"),
    ("POST", "/api/status/x", 404, "application/json"),
    ("GET", "/api/status?x=1", 200, "application/json"),
    ("POST", "/nothing", 404, "application/json"),
    ("POST", "/metrics", 405, "application/json"),
    ("PUT", "/api/status", 405, "application/json"),
    ("DELETE", "/", 405, "application/json"),
])
def test_paths_and_methods(listening, method, path, status, content_type):
    got, headers, body = listening.request(path, method)
    assert got == status, body
    assert headers["Content-Type"].split(";")[0] == content_type.split(";")[0]
    if path in ("/metrics", "/"):
        assert headers["Content-Type"] == content_type
    if status == 405:
        assert set(headers["Allow"].replace(" ", "").split(",")) == {"GET", "HEAD"}
    if method == "HEAD":
        assert body == b""
    elif status >= 400:
        assert isinstance(json.loads(body)["error"], str)
    if method == "GET" and status == 200 and path.startswith("/api/status"):
        check_status_shape(json.loads(body), 2)


def test_status_follows_the_run(tmp_path):
    count = 4
    steps = Steps([[PAY]])
    gw = Gateway(steps.script)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", str(count), "-listen", "127.0.0.1:0"])
        check_status_shape(fleet.status(), count)
        steps.wait_authed(count)
        steps.open(0, count)
        # The status is made afresh every second.
        deadline = time.monotonic() + 10 * PATIENCE
        while True:
            status = fleet.status()
            check_status_shape(status, count)
            if status["requests"]["PAY"] == count and status["terminals"]["up"] == count:
                break
            assert status["requests"]["PAY"] <= count
            assert time.monotonic() < deadline, status
            time.sleep(0.2)
        assert status["replies"]["PAYACK"] == status["replies"]["PAYADV"] == count
        assert status["errors"] == 0 and set(status["outcomes"].values()) == {0}
        steps.release()
        assert fleet.finish() == 0, fleet.log
    finally:
        steps.release()
        if fleet:
            fleet.kill()
        gw.close()


# --- the switches -------------------------------------------------------------------

NOT_A_TIME = "RFC 3339 (2026-12-16T10:00:00Z) or seconds since the epoch"


@pytest.mark.parametrize("name,value,why", [
    # What is wrong with an address, in words that may change.
    ("listen", "127.0.0.1:65536", re.compile(r".*\bport\b.*65535.*")),
    ("listen", "127.0.0.1:http", re.compile(r".*\bport\b.*65535.*")),
    ("listen", "127.0.0.1:", re.compile(r".*\bport\b.*65535.*")),
    ("listen", "::1:8080", re.compile(r".*IPv6.*\[::1\]:PORT.*")),
    ("listen", "[]:8080", re.compile(r".*empty host.*")),
    ("listen", "local host:8080", re.compile(r".*host.*")),
    ("interval", "500ms", "at least 1s"),
    ("interval", "0", "at least 1s"),
    ("interval", "25h", "duration `25h` is longer than 24h"),
    ("interval", "soon", "invalid duration `soon` (a number with a unit: ms, s, m or h, such as "
                         "250ms or 1.5s)"),
    ("start-at", "tomorrow", NOT_A_TIME),
    ("start-at", "2026-12-16T10:00:00", NOT_A_TIME),
    ("start-at", "2026-02-30T10:00:00Z", NOT_A_TIME),
    ("start-at", "2026-12-16T24:00:00Z", NOT_A_TIME),
    ("start-at", "2026-12-16T10:00:00+5:00", NOT_A_TIME),
    ("start-at", "1e9", NOT_A_TIME),
    ("threshold", "PAY.ack.p99", "not METRIC OP VALUE"),
    ("threshold", "PAY.ack.p99=<5ms", "not METRIC OP VALUE"),
    ("threshold", "PAY.ack.p99<5min", "not METRIC OP VALUE"),
    ("threshold", "requests.PAY>-1", "not METRIC OP VALUE"),
    ("threshold", "PAY.ack.p98<5ms", "unknown metric PAY.ack.p98"),
    ("threshold", "requests.CASH>1", "unknown metric requests.CASH"),
    ("threshold", "errors<5ms", "unit ms does not fit errors"),
    ("threshold", "failed<5s", "unit s does not fit failed"),
    ("threshold", "PAY.advice.p99 < 5%", "unit % does not fit PAY.advice.p99"),
])
def test_a_bad_value_is_a_switch_error_and_starts_nothing(tmp_path, name, value, why):
    gw = StandInGateway()
    p = None
    try:
        write_config(tmp_path, gw)
        # A good -threshold beside the bad value: the bad one still stops all.
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "2", "-threshold", "errors==0",
                                    "-" + name, value])
        out, err = p.communicate(timeout=20 * PATIENCE)
        assert p.returncode == 2, err
        said = err.decode()
        prefix = 'invalid value "%s" for -%s: ' % (value, name)
        assert said.startswith(prefix) and said.endswith("\n") and said.count("\n") == 1, said
        if isinstance(why, str):
            assert said[len(prefix):-1] == why
        else:
            assert why.fullmatch(said[len(prefix):-1]), said
        assert out == b""
        no_connection(gw)
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.communicate()
        gw.close()


def test_a_port_in_use_cannot_be_listened_on(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    gw = StandInGateway()
    p = None
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "2", "-listen", "127.0.0.1:%d" % port])
        out, err = p.communicate(timeout=20 * PATIENCE)
        assert p.returncode == 2, err
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cannot listen on 127\.0\.0\.1:%d\n"
                            % port, err.decode()), err
        no_connection(gw)
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.communicate()
        taken.close()
        gw.close()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("form", ["port-alone", "any-port", "ipv6"])
def test_listen_address_forms(tmp_path, form):
    if form == "ipv6" and not ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    port = 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    value, expected = {
        "port-alone": (str(port), r"127\.0\.0\.1:%d" % port),
        "any-port": ("127.0.0.1:0", r"127\.0\.0\.1:(\d+)"),
        "ipv6": ("[::1]:0", r"\[::1\]:(\d+)"),
    }[form]
    gw = Gateway(held_until_closed)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", "1", "-listen", value, "-duration", "30s"])
        address = fleet.address()
        m = re.fullmatch(expected, address)
        assert m, address
        if m.groups():
            assert int(m.group(1)) != 0
        assert fleet.status()["terminals"]["total"] == 1
    finally:
        if fleet:
            fleet.kill()
        gw.close()


# --- thresholds and the exit status ---------------------------------------------------

LATENCY_MS = r"\d+(\.\d{1,3})?ms"


@pytest.mark.parametrize("bad_terminal,thresholds,status", [
    # (expression, its value as printed: text or pattern, whether it holds)
    (False, [("requests.PAY==3", "3", True), ("PAY.ack.p99 < 10s", r"\d+(\.\d{1,6})?s", True),
             ("errors<=0", "0", True), ("IRIS.ack.p99<1ms", "no samples", True)], 0),
    (False, [("requests.PAY==3", "3", True), ("requests.PAY>1000", "3", False),
             ("PAY.advice.max<60000", LATENCY_MS, True)], 3),
    (True, [("requests.PAY>1000", "2", False), ("failed<50%", r"33\.33%", True)], 1),
    (True, [("errors<=1", "1", True), ("failed==1", "1", True)], 1),
], ids=["all-hold", "a-threshold-fails", "a-terminal-fails-with-a-threshold",
        "a-terminal-fails-alone"])
def test_thresholds_decide_the_exit_status(tmp_path, bad_terminal, thresholds, status):
    def script(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        if bad_terminal and auth["tid"] == "T0000002":
            conn.send(b'{"type":5}')
            conn.wait_closed(10 * PATIENCE)
            return auth["tid"], []
        conn.send(PAY[0])
        got = [m["type"] for m, _, _ in conn.read_messages(2, 10 * PATIENCE)]
        conn.close()
        return auth["tid"], got

    gw = Gateway(script)
    fleet = None
    args = ["-no-ssl", "-count", "3", "-report", "report.json"]
    for expr, _, _ in thresholds:
        args += ["-threshold", expr]
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, args)
        code = fleet.finish()
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    assert not gw.errors, gw.errors
    assert code == status, fleet.log
    lines = fleet.out.splitlines()
    # The threshold lines close the output, in the order given.
    tail = lines[-len(thresholds):]
    assert not lines[-len(thresholds) - 1].startswith("threshold "), lines
    report = fleet.report()
    assert len(report["thresholds"]) == len(thresholds)
    for line, verdict, (expr, value, ok) in zip(tail, report["thresholds"], thresholds):
        assert re.fullmatch(r"threshold %s: (%s) %s" % (re.escape(expr), value,
                                                         "ok" if ok else "FAILED"), line), line
        shown = re.fullmatch(r"threshold .*: (.*) (ok|FAILED)", line).group(1)
        assert verdict["expr"] == expr and verdict["ok"] is ok
        if shown == "no samples":
            assert verdict["value"] is None
        else:
            number = float(re.match(r"[\d.]+", shown).group(0))
            # Rounded to its last printed digit: off by up to half of it,
            # and by a binary fraction's hair more (3.8285 prints 3.829).
            half = 0.5e-3 if "ms" in shown else 0.006
            assert verdict["value"] == pytest.approx(number, abs=half * (1 + 1e-9))
    assert report["terminals"]["failed"] == (1 if bad_terminal else 0)


# --- -start-at ------------------------------------------------------------------------

def written(at, form):
    """`at` (epoch seconds) as -start-at takes it."""
    if form == "epoch":
        return "%d" % at
    if form == "epoch-fraction":
        return "%.1f" % at
    utc = datetime.fromtimestamp(at, timezone.utc)
    if form == "rfc3339-utc":
        return utc.strftime("%Y-%m-%dT%H:%M:%S") + ".%dZ" % round(at % 1 * 10)
    east = utc.astimezone(timezone(timedelta(hours=5, minutes=30)))
    return east.strftime("%Y-%m-%dT%H:%M:%S+05:30")


@skip_under_wine("the clock of the Linux process is compared")
@pytest.mark.parametrize("form", ["epoch", "epoch-fraction", "rfc3339-utc", "rfc3339-offset"])
def test_start_at_holds_every_connection_until_the_time(tmp_path, form):
    arrivals = []

    def script(conn):
        arrivals.append(time.time())
        conn.read_message(timeout=30 * PATIENCE)
        conn.wait_closed(30 * PATIENCE)
        return True

    # Whole seconds for the forms without a fraction, a half for the others.
    at = math.ceil(time.time()) + 2 + (0.5 if form in ("epoch-fraction", "rfc3339-utc") else 0)
    gw = Gateway(script)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", "3", "-start-at", written(at, form),
                                 "-duration", "1s", "-listen", "127.0.0.1:0",
                                 "-report", "report.json"])
        fleet.wait_log(r"waiting until")
        # While it waits every terminal is waiting, and nothing is asked.
        status = fleet.status()
        assert status["terminals"]["waiting"] == 3 and status["running"] is True
        waiting = Exposition(fleet.metrics())
        assert waiting.value("tavrin_terminals", state="waiting") == 3
        code = fleet.finish()
        gw.wait(3, 10)
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    assert code == 0, fleet.log
    # No connection before the time; the clock's slack only makes them later.
    assert arrivals and min(arrivals) >= at, (min(arrivals) - at)
    stamp = datetime.fromtimestamp(math.floor(at), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert ("waiting until %s to start" % stamp) in fleet.log, fleet.log
    assert {t["ended"] for t in fleet.report()["perTerminal"]} == {"duration over"}


@skip_under_wine("-duration is covered on Linux")
def test_start_at_in_the_past_starts_at_once(tmp_path):
    gw = Gateway(held_until_closed)
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", "2", "-duration", "1s",
                                 "-start-at", "2020-01-01T00:00:00Z", "-report", "report.json"])
        code = fleet.finish()
        gw.wait(2, 10)
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    assert code == 0, fleet.log
    assert "waiting until" not in fleet.log
    assert {t["ended"] for t in fleet.report()["perTerminal"]} == {"duration over"}


@skip_under_wine("signals are sent on Linux")
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_while_waiting_to_start_ends_the_run(tmp_path, stop):
    gw = StandInGateway()
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = Fleet(tmp_path, ["-no-ssl", "-count", "3", "-start-at", "%d" % (time.time() + 600),
                                 "-report", "report.json", "-interval", "1s"])
        fleet.wait_log(r"waiting until \S+Z to start")
        fleet.proc.send_signal(stop)
        code = fleet.finish(timeout=10)
        no_connection(gw)
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    report = fleet.report()
    assert [t["ended"] for t in report["perTerminal"]] == ["stopped before connecting"] * 3
    # Terminals that never connected fail the run, as when the duration ends first.
    assert report["terminals"] == {"total": 3, "connected": 0, "failed": 3}
    assert code == 1, fleet.log
    assert report["series"] == []
    assert "terminals 3, failed 3" in fleet.out


# --- the report's series and histograms ------------------------------------------------

def percentile(histogram, permille):
    """A percentile of a report histogram in seconds, as a reader of the
    report works it out: the rank in whole samples from `permille` in
    integers, then the first bucket that reaches it, no higher than max."""
    total = sum(histogram["counts"])
    if total == 0:
        return None
    rank = max(1, (permille * total + 999) // 1000)
    seen = 0
    for le, count in zip(histogram["le"], histogram["counts"]):
        seen += count
        if seen >= rank:
            return min(le, histogram["max"])
    raise AssertionError(histogram)


@pytest.fixture(scope="module")
def spread_run(tmp_path_factory):
    """A run of 4 terminals with -interval 1s: a refund each, then payments
    spread over a few seconds, so that they fall in several intervals; the
    gateway ends each session after its last payment. Gives the report
    and the replies the gateway received."""
    folder = tmp_path_factory.mktemp("series")

    def script(conn):
        conn.read_message(timeout=30 * PATIENCE)
        got = Counter()
        conn.send({"type": "REFUND", "id": "r", "amount": "5", "rrc": "123456789012"})
        got.update(m["type"] for m, _, _ in conn.read_messages(2, 10 * PATIENCE))
        for n in range(SPREAD_PAYS):
            time.sleep(0.4)
            conn.send({"type": "PAY", "id": "p%d" % n, "amount": "1"})
            got.update(m["type"] for m, _, _ in conn.read_messages(2, 10 * PATIENCE))
        conn.close()
        return got

    gw = Gateway(script)
    fleet = None
    try:
        write_config(folder, gw)
        fleet = Fleet(folder, ["-no-ssl", "-count", str(SPREAD_TERMINALS), "-interval", "1s",
                               "-report", "report.json"])
        code = fleet.finish()
        gw.wait(SPREAD_TERMINALS, 10)
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    assert not gw.errors, gw.errors
    assert code == 0, fleet.log
    received = sum(gw.results, Counter())
    assert received == {"PAYACK": SPREAD_PAYS * SPREAD_TERMINALS,
                        "PAYADV": SPREAD_PAYS * SPREAD_TERMINALS,
                        "REFUNDACK": SPREAD_TERMINALS, "REFUNDADV": SPREAD_TERMINALS}
    report = fleet.report()
    assert report["requests"]["PAY"]["count"] == SPREAD_PAYS * SPREAD_TERMINALS
    return report, received


SPREAD_TERMINALS = 4
SPREAD_PAYS = 8


@skip_under_wine("covered on Linux")
def test_report_series_entries(spread_run):
    report, received = spread_run
    series = report["series"]
    assert len(series) >= 3, series
    for entry in series:
        assert list(entry) == ["t", "terminals", "requests", "replies", "latency", "outcomes",
                               "errors", "cpu", "rss", "gateway"]
        assert list(entry["gateway"]) == ["reply", "checks", "pending"]
        assert list(entry["gateway"]["reply"]) == GATEWAY_HISTOGRAMS
        assert list(entry["gateway"]["checks"]) == GATEWAY_CHECKS
        assert list(entry["terminals"]) == STATES
        assert sum(entry["terminals"].values()) == SPREAD_TERMINALS
        assert list(entry["requests"]) == TYPES and list(entry["replies"]) == REPLIES
        assert list(entry["latency"]) == REPLY_HISTOGRAMS
        for name, figures in entry["latency"].items():
            assert figures is None or (
                list(figures) == ["p50", "p90", "p99"]
                and 0 <= figures["p50"] <= figures["p90"] <= figures["p99"]), name
        assert list(entry["outcomes"]) == OUTCOMES
        assert entry["errors"] == 0 and entry["cpu"] >= 0 and entry["rss"] > 0
    times = [0] + [e["t"] for e in series]
    assert all(a < b for a, b in zip(times, times[1:])), times


@skip_under_wine("covered on Linux")
def test_report_series_add_up_to_the_totals(spread_run):
    """Rates times their intervals, and counts, over the whole series make
    the run's totals: no part of the run is left out, the last included."""
    report, received = spread_run
    series = report["series"]
    times = [0] + [e["t"] for e in series]
    spans = [b - a for a, b in zip(times, times[1:])]
    totals = [("requests", "PAY", report["requests"]["PAY"]["count"]),
              ("requests", "REFUND", report["requests"]["REFUND"]["count"]),
              ("replies", "PAYACK", received["PAYACK"]),
              ("replies", "PAYADV", received["PAYADV"])]
    wrong = {}
    for group, name, total in totals:
        added = sum(e[group][name] * span for e, span in zip(series, spans))
        if abs(added - total) > 0.5 + 0.01 * total:
            wrong[name] = (round(added, 3), total)
    outcomes = sum((Counter(e["outcomes"]) for e in series), Counter())
    if outcomes != {k: v for k, v in report["connections"].items() if v}:
        wrong["outcomes"] = (dict(outcomes), report["connections"])
    assert not wrong, (wrong, times, report["seconds"])


@skip_under_wine("covered on Linux")
def test_report_histograms_and_percentiles(spread_run):
    report, received = spread_run
    histograms = report["histograms"]
    assert list(histograms) == HISTOGRAMS
    expected_counts = {"PAY.ack": received["PAYACK"], "PAY.advice": received["PAYADV"],
                       "REFUND.ack": received["REFUNDACK"], "REFUND.advice": received["REFUNDADV"],
                       "connect": SPREAD_TERMINALS}
    for name, h in histograms.items():
        assert list(h) == ["unit", "le", "counts", "count", "sum", "max"], name
        assert h["unit"] == "s"
        want = expected_counts.get(name, 0)
        assert h["count"] == want, name
        if want == 0:
            assert h == {"unit": "s", "le": [], "counts": [], "count": 0, "sum": 0, "max": 0}, name
            assert report["latencyMs"][name] == {"p50": None, "p90": None, "p99": None,
                                                 "p99.9": None, "max": None}, name
            continue
        assert len(h["le"]) == len(h["counts"]) and all(c > 0 for c in h["counts"]), name
        assert all(a < b for a, b in zip(h["le"], h["le"][1:])), name
        assert sum(h["counts"]) == h["count"]
        # The largest sample lies in the last bucket.
        assert h["max"] <= h["le"][-1] and (len(h["le"]) == 1 or h["max"] > h["le"][-2]), name
        assert h["max"] * h["count"] >= h["sum"] > 0, name
        latency = report["latencyMs"][name]
        assert list(latency) == ["p50", "p90", "p99", "p99.9", "max"]
        ordered = [latency[p] for p in ["p50", "p90", "p99", "p99.9", "max"]]
        assert ordered == sorted(ordered), (name, latency)
        for key, permille in [("p50", 500), ("p90", 900), ("p99", 990), ("p99.9", 999)]:
            assert latency[key] == pytest.approx(percentile(h, permille) * 1000, rel=1e-9), (
                name, key)
        assert latency["max"] == pytest.approx(h["max"] * 1000, rel=1e-9)
