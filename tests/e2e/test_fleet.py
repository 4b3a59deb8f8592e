"""tavrin-fleet end to end: a few hundred terminals against the stand-in
gateway over TCP and TLS, each answering as a single tavrin does; one
terminal's fatal error; reconnecting; shards; identities from -count and
-terminals; the report against what the gateway saw; a stop request."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (PATIENCE, TAVRIN, UNDER_TSAN, UNDER_WINE, base_env, command,
                      gateway_settings, skip_under_wine, stream_without_closing_brace,
                      yaml_value)
from gateway import GatewayConnection, StandInGateway

FLEET = TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)
LOG_STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
pytestmark = pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def normalised(raw):
    """A reply with its random and clock-dependent members blanked."""
    raw = re.sub(rb'"rrc":"\d{12}"', b'"rrc":"R"', raw)
    return re.sub(rb'"authdatetime":"\d{14}"', b'"authdatetime":"T"', raw)


def write_config(folder, gw, tls=False, extra=""):
    settings = gateway_settings(gw, tid="T0000001", url="localhost" if tls else "127.0.0.1",
                                resendEnabled=True, failAmount="9")
    text = "\n".join("%s: %s" % (k, yaml_value(v)) for k, v in settings.items())
    (Path(folder) / "config.yaml").write_text(text + "\n" + extra)


def start(program, folder, args, env=None, preexec=None):
    """`preexec` runs in the child before the program starts (limits, say)."""
    exe = command(args)
    exe[exe.index(str(TAVRIN))] = str(program)
    return subprocess.Popen(exe, cwd=folder, env=base_env(env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)


class Gateway:
    """The stand-in gateway with a thread per accepted connection, each
    running `script(conn)`; the scripts' results are kept in order of
    arrival."""

    def __init__(self, script, tls=None):
        self.gw = StandInGateway(tls=tls, backlog=1024)
        self.port = self.gw.port
        self.script = script
        self.results = []
        self.errors = []
        self.lock = threading.Lock()
        self.threads = []
        self.running = True
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        self.gw.listener.settimeout(0.2)
        while self.running:
            try:
                sock, _ = self.gw.listener.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, sock):
        conn = None
        try:
            # The TLS handshake on the connection's own thread, with time
            # to spare: hundreds arrive at once.
            if self.gw.context:
                sock.settimeout(30 * PATIENCE)
                sock = self.gw.context.wrap_socket(sock, server_side=True)
            sock.settimeout(None)
            conn = GatewayConnection(sock)
            self.gw.connections.append(conn)
            result = self.script(conn)
            with self.lock:
                self.results.append(result)
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.errors.append(repr(e))
            # The terminal sees the end at once rather than waiting, up, for
            # requests that never come until the test gives up.
            if conn is not None:
                conn.close()
            else:
                sock.close()

    def wait(self, count, timeout):
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.results) + len(self.errors) >= count:
                    return
            time.sleep(0.05)
        raise TimeoutError("%d of %d connections done" % (len(self.results), count))

    def close(self):
        self.running = False
        self.acceptor.join(2)
        self.gw.close()


def held_until_closed(conn):
    """Reads AUTH, then keeps the session until the terminal closes it."""
    auth, _, _ = conn.read_message(timeout=30)
    conn.wait_closed(30)
    return auth["tid"]


REQUESTS = [
    ({"type": "PAY", "id": "p", "amount": "10", "tip": "1"}, 2),
    ({"type": "PAY", "id": "f", "amount": "9"}, 2),
    ({"type": "REFUND", "id": "r", "amount": "5", "rrc": "123456789012"}, 2),
    ({"type": "VOID", "id": "v", "amount": "5"}, 2),
    ({"type": "RESEND", "id": "s", "amount": "3"}, 1),
]


def play(conn):
    """AUTH, then every request of REQUESTS with its replies; returns the
    tid and the normalised replies, then closes."""
    auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
    replies = []
    for request, count in REQUESTS:
        conn.send(request)
        replies.extend(normalised(raw) for _, raw, _ in conn.read_messages(count, 10 * PATIENCE))
    conn.close()
    return auth["tid"], replies


def single_tavrin_replies(folder, tls, ca):
    """What one tavrin answers to REQUESTS, as the reference."""
    gw = Gateway(play, tls=ca.server if tls else None)
    try:
        write_config(folder, gw, tls)
        p = start(TAVRIN, folder, [] if tls else ["-no-ssl"], ca.env if tls else None)
        gw.wait(1, 30)
        assert p.wait(10 * PATIENCE) == 0
        assert not gw.errors, gw.errors
        return gw.results[0][1]
    finally:
        gw.close()


@skip_under_wine("a few hundred terminals: the small fleet below runs there")
@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_every_terminal_answers_as_tavrin_and_the_report_adds_up(tmp_path, ca, tls):
    count = 200
    reference = single_tavrin_replies(tmp_path, tls, ca)
    # Each terminal's own codes count from 1; the tid is each terminal's.
    gw = Gateway(play, tls=ca.server if tls else None)
    try:
        write_config(tmp_path, gw, tls)
        args = ["-count", str(count), "-ramp", "2000", "-report", "report.json"]
        p = start(FLEET, tmp_path, args if tls else ["-no-ssl"] + args, ca.env if tls else None)
        gw.wait(count, 60)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        gw.close()
    assert not gw.errors, gw.errors[:3]
    assert p.returncode == 0, err
    tids = sorted(tid for tid, _ in gw.results)
    assert tids == ["T%07d" % n for n in range(1, count + 1)]
    for tid, replies in gw.results:
        assert replies == [r.replace(b'"tid":"T0000001"', b'"tid":"%s"' % tid.encode())
                           for r in reference], tid

    report = json.loads((tmp_path / "report.json").read_text())
    assert report["terminals"] == {"total": count, "connected": count, "failed": 0}
    sent = {"PAY": 2, "REFUND": 1, "VOID": 1, "RESEND": 1, "IRIS": 0}
    for kind, per_terminal in sent.items():
        figures = report["requests"][kind]
        assert figures["count"] == per_terminal * count, kind
        assert figures["scenarioHits"] == 0
    assert report["requests"]["PAY"]["replies"] == 4 * count
    assert report["requests"]["RESEND"]["replies"] == count
    assert report["connections"]["closedByGateway"] == count
    assert sorted(t["tid"] for t in report["perTerminal"]) == tids
    assert {t["ended"] for t in report["perTerminal"]} == {"closed by gateway"}
    assert all(t["requests"]["PAY"] == 2 for t in report["perTerminal"])
    # The summary on standard output has the same counts.
    assert re.search(rb"^PAY +%d +%d +0 " % (2 * count, 4 * count), out, re.M), out


def test_small_fleet_answers_payments(tmp_path):
    """Also run under Wine: twenty plain-TCP terminals, one payment each."""
    def pay(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        conn.send({"type": "PAY", "id": auth["tid"], "amount": "1"})
        got = [m["type"] for m, _, _ in conn.read_messages(2, 10 * PATIENCE)]
        conn.close()
        return auth["tid"], got

    gw = Gateway(pay)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "20"])
        gw.wait(20, 60)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        gw.close()
    assert not gw.errors, gw.errors
    assert p.returncode == 0, err
    assert sorted(gw.results) == [("T%07d" % n, ["PAYACK", "PAYADV"]) for n in range(1, 21)]


@pytest.mark.parametrize("certificate,trusted", [("server", False), ("wrong_name", True)],
                         ids=["untrusted-issuer", "wrong-name"])
def test_tls_terminals_refuse_a_gateway_they_cannot_verify(tmp_path, ca, certificate, trusted):
    """The shared store of trusted roots still verifies: an issuer not in it,
    or a name that is not the gateway's, fails every terminal's connection."""
    gw = Gateway(held_until_closed, tls=getattr(ca, certificate))
    try:
        write_config(tmp_path, gw, tls=True)
        p = start(FLEET, tmp_path, ["-count", "3", "-report", "r.json"],
                  ca.env if trusted else None)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        gw.close()
    assert p.returncode == 1, err
    assert gw.results == []
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["terminals"] == {"total": 3, "connected": 0, "failed": 3}
    assert report["connections"]["tlsCertificate"] == 3, report["connections"]


@skip_under_wine("covered on Linux")
def test_a_bad_message_ends_only_its_terminal(tmp_path):
    def script(conn):
        auth, _, _ = conn.read_message(timeout=30)
        if auth["tid"] == "T0000003":
            conn.send(b'{"type":5}')
            conn.wait_closed(10)
            return auth["tid"], "closed"
        time.sleep(0.5)  # the bad one has ended by now
        conn.send({"type": "PAY", "id": "x", "amount": "1"})
        types = [m["type"] for m, _, _ in conn.read_messages(2, 10)]
        conn.close()
        return auth["tid"], types

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "5", "-report", "r.json", "-trace", "tr"])
        gw.wait(5, 30)
        out, err = p.communicate(timeout=30)
    finally:
        gw.close()
    assert p.returncode == 1
    assert sorted(gw.results) == [("T0000001", ["PAYACK", "PAYADV"]),
                                  ("T0000002", ["PAYACK", "PAYADV"]), ("T0000003", "closed"),
                                  ("T0000004", ["PAYACK", "PAYADV"]),
                                  ("T0000005", ["PAYACK", "PAYADV"])]
    [line] = [l for l in err.decode().splitlines() if "T0000003" in l]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d T0000003: .+", line), line
    report = json.loads((tmp_path / "r.json").read_text())
    ended = {t["tid"]: t["ended"] for t in report["perTerminal"]}
    assert ended.pop("T0000003").startswith("error: ")
    assert set(ended.values()) == {"closed by gateway"}
    assert report["terminals"]["failed"] == 1 and report["connections"]["error"] == 1
    # The trace of the bad terminal ends with the error as tavrin logs it.
    trace = (tmp_path / "tr" / "T0000003.log").read_text().splitlines()
    assert trace[:2] == ["Sending auth message", "Sent auth message"]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+", trace[-1])


def resident_kb(pid, key):
    """A kB figure of /proc/<pid>/status (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def test_an_endless_message_ends_only_its_terminal_and_little_is_held(tmp_path):
    """One terminal gets a message that never ends: it reads 1 MiB of it and
    its session ends as after a failed read, while the others answer on;
    the fleet's peak resident memory hardly grows."""
    fleet = {}
    ended = threading.Event()

    def script(conn):
        auth, _, _ = conn.read_message(timeout=30)
        if auth["tid"] == "T0000003":
            before = None if UNDER_WINE else resident_kb(fleet["pid"], "VmHWM")
            stream_without_closing_brace(conn, 32 * 1024 * 1024)
            conn.wait_closed(10 * PATIENCE)
            grown = None if UNDER_WINE else resident_kb(fleet["pid"], "VmHWM") - before
            ended.set()
            return auth["tid"], grown
        assert ended.wait(30 * PATIENCE)
        conn.send({"type": "PAY", "id": "x", "amount": "1"})
        types = [m["type"] for m, _, _ in conn.read_messages(2, 10 * PATIENCE)]
        conn.close()
        return auth["tid"], types

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "5", "-report", "r.json", "-trace", "tr"])
        fleet["pid"] = p.pid
        gw.wait(5, 60)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        gw.close()
    assert gw.errors == []
    results = dict(gw.results)
    grown = results.pop("T0000003")
    if not UNDER_WINE and not UNDER_TSAN:
        # The 1 MiB held, and the room its buffer grew into.
        assert grown * 1024 < 8 * 1024 * 1024, grown
    assert results == {tid: ["PAYACK", "PAYADV"]
                       for tid in ["T0000001", "T0000002", "T0000004", "T0000005"]}
    # A failed read fails its terminal, and so the run.
    assert p.returncode == 1, err
    report = json.loads((tmp_path / "r.json").read_text())
    ended_as = {t["tid"]: t["ended"] for t in report["perTerminal"]}
    assert ended_as.pop("T0000003") == "read failed: message longer than 1 MiB"
    assert set(ended_as.values()) == {"closed by gateway"}
    trace = (tmp_path / "tr" / "T0000003.log").read_text().splitlines()
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error: message longer than 1 MiB",
                        trace[-1]), trace[-1]
    assert trace[:-1] == ["Sending auth message", "Sent auth message"]


@skip_under_wine("timings are measured on Linux")
def test_reconnect_backs_off_doubling_from_one_second(tmp_path):
    arrivals = []

    def script(conn):
        conn.read_message(timeout=30)
        arrivals.append(time.monotonic())
        conn.close()  # closed by the gateway at once
        return len(arrivals)

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "1", "-reconnect", "-report", "r.json"])
        gw.wait(4, 30)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
    finally:
        gw.close()
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])][:3]
    # 1 s, 2 s, 4 s, each drawn from 75 % to 125 % of its value, plus the
    # time to connect and send AUTH with its 100 ms pause.
    for gap, base in zip(gaps, [1, 2, 4]):
        assert 0.75 * base <= gap <= 1.25 * base + 0.5, gaps
    assert p.returncode == 0, err
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["perTerminal"][0]["connections"] >= 4
    assert report["connections"]["closedByGateway"] >= 4


@skip_under_wine("covered on Linux")
@pytest.mark.parametrize("args,want", [
    (["-count", "10", "-shard", "1/3"], ["T0000002", "T0000005", "T0000008"]),
    (["-count", "10", "-shard=0/4"], ["T0000001", "T0000005", "T0000009"]),
    (["-terminals", "t.csv"], ["A-1", "B-2"]),
    (["-terminals", "t.csv", "-shard", "1/2"], ["B-2"]),
])
def test_identities_and_shards(tmp_path, args, want):
    (tmp_path / "t.csv").write_text("tid,mid,token\nA-1,MA,ta\nB-2,MB,tb\n")

    def script(conn):
        auth, _, _ = conn.read_message(timeout=30)
        conn.send({"type": "PAY", "id": "x", "amount": "1"})
        _, advice, _ = conn.read_messages(2, 10)[1]
        conn.close()
        return auth, json.loads(advice)

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl"] + args)
        gw.wait(len(want), 30)
        p.communicate(timeout=30)
    finally:
        gw.close()
    assert p.returncode == 0
    got = sorted(gw.results, key=lambda r: r[0]["tid"])
    assert [auth["tid"] for auth, _ in got] == want
    for auth, advice in got:
        assert advice["tid"] == auth["tid"]
        assert advice["pan"] == "4111111111111111"  # from config.yaml
        if "-terminals" in args:
            assert (auth["mid"], auth["token"]) == {"A-1": ("MA", "ta"), "B-2": ("MB", "tb")}[
                auth["tid"]]
        else:
            assert (auth["mid"], auth["token"]) == ("M1", "secret")


@skip_under_wine("covered on Linux")
@pytest.mark.parametrize("csv,message", [
    ("tid,colour\nT1,red\n", 'line 1: unknown column "colour"'),
    ("tid\nT1\nT1\n", 'line 3: tid "T1" is already on line 2'),
])
def test_a_malformed_terminals_file_starts_nothing(tmp_path, csv, message):
    (tmp_path / "t.csv").write_text(csv)
    gw = StandInGateway()
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-terminals", "t.csv"])
        out, err = p.communicate(timeout=20)
        assert p.returncode == 1
        assert message in err.decode()
        assert "t.csv: line " in err.decode()
        with pytest.raises(OSError):
            gw.accept(timeout=0.5)
    finally:
        gw.close()


CLOCK_RANGE = "a time from 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z"


@skip_under_wine("covered on Linux")
@pytest.mark.parametrize("args,message", [
    (["-count", "2", "-ramp", "1e-10"],
     'invalid value "1e-10" for -ramp: a number of connections per second from 0.001 to 1000000'),
    (["-count", "2", "-ramp", "2e6"],
     'invalid value "2e6" for -ramp: a number of connections per second from 0.001 to 1000000'),
    (["-count", "1000001"],
     'invalid value "1000001" for -count: a whole number from 1 to 1000000'),
    (["-count", "2", "-duration", "25h"],
     'invalid value "25h" for -duration: duration `25h` is longer than 24h'),
    # Past what the clock holds, which would start at once.
    (["-count", "2", "-start-at", "9999999999"],
     'invalid value "9999999999" for -start-at: ' + CLOCK_RANGE),
    (["-count", "2", "-start-at", "2263-01-01T00:00:00Z"],
     'invalid value "2263-01-01T00:00:00Z" for -start-at: ' + CLOCK_RANGE),
], ids=["ramp-too-slow", "ramp-too-fast", "count", "duration", "start-at-seconds",
        "start-at-rfc-3339"])
def test_a_number_out_of_bounds_is_a_switch_error(tmp_path, args, message):
    gw = StandInGateway()
    p = None
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl"] + args)
        out, err = p.communicate(timeout=20)
        assert p.returncode == 2, err
        assert err.decode() == message + "\n"
        with pytest.raises(OSError):
            gw.accept(timeout=0.5)
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.communicate()
        gw.close()


def test_trace_files_stay_apart_where_case_is_ignored_and_name_no_device(tmp_path):
    """Also run under Wine, where names ignore case and CON is a device."""
    names = {
        "T0000001": "T0000001.log",
        "T1": "T1.log",
        "t1": "t1+l.log",
        "CON": "CO%4E.log",
        "con.txt": "co%6E.txt+llllll.log",
        "Aux": "Au%78+ull.log",
        "T/1": "T%2F1.log",
        "..": "%2E%2E.log",
        "": "+.log",
    }
    (tmp_path / "t.csv").write_text(
        "tid\n" + "".join('"%s"\n' % tid for tid in names))

    def script(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        conn.send({"type": "PAY", "id": "of-" + auth["tid"], "amount": "1"})
        conn.read_messages(2, 10 * PATIENCE)
        conn.close()
        return auth["tid"]

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-terminals", "t.csv", "-trace", "tr"])
        gw.wait(len(names), 30)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        gw.close()
    assert not gw.errors, gw.errors
    assert p.returncode == 0, err
    assert sorted(gw.results) == sorted(names)
    assert sorted(path.name for path in (tmp_path / "tr").iterdir()) == sorted(names.values())
    for tid, name in names.items():
        trace = (tmp_path / "tr" / name).read_text()
        assert trace.startswith("Sending auth message\n"), name
        # Each file holds its own terminal's session.
        assert '"id":%s' % json.dumps("of-" + tid) in trace, (name, trace)


@pytest.mark.parametrize("args,line,reason", [
    (["-report", "missing/r.json"], "cannot write the report missing/r.json",
     "No such file or directory"),
    (["-html", "missing/h.html"], "cannot write the HTML report missing/h.html",
     "No such file or directory"),
    (["-report", "r.json", "-html", "folder"], "cannot write the HTML report folder",
     "Is a directory"),
    (["-trace", "file"], "cannot make file", "Not a directory"),
], ids=["report-in-missing-folder", "html-in-missing-folder", "html-is-a-folder",
        "trace-is-a-file"])
def test_an_output_that_cannot_be_opened_starts_nothing(tmp_path, args, line, reason):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("")
    gw = StandInGateway()
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "2"] + args)
        out, err = p.communicate(timeout=20 * PATIENCE)
        assert p.returncode == 1, err
        [entry] = err.decode().splitlines()
        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        # Wine words the system's reasons its own way.
        assert re.fullmatch(stamp + re.escape(line) + ": " + (".+" if UNDER_WINE else reason),
                            entry), entry
        assert out == b""
        with pytest.raises(OSError):
            gw.accept(timeout=0.5)
    finally:
        gw.close()


@skip_under_wine("/dev/full is Linux's")
@pytest.mark.parametrize("full", [None, "report", "html"])
def test_outputs_are_made_at_start_and_each_is_written_at_the_end(tmp_path, full):
    """Both outputs exist, empty, once the run has started; at the end one
    that cannot be written (on /dev/full, which takes no byte) is logged and
    fails the run, and the other is written all the same."""
    paths = {"report": tmp_path / "r.json", "html": tmp_path / "h.html"}
    if full:
        paths[full] = Path("/dev/full")

    def script(conn):
        conn.read_message(timeout=30)
        sizes = {name: path.stat().st_size for name, path in paths.items() if name != full}
        conn.close()
        return sizes

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "1", "-report", str(paths["report"]),
                                    "-html", str(paths["html"])])
        out, err = p.communicate(timeout=30)
        gw.wait(1, 10)
    finally:
        gw.close()
    assert gw.errors == []
    assert gw.results == [{name: 0 for name in paths if name != full}]
    log = [LOG_STAMP.sub("", l) for l in err.decode().splitlines()]
    what = {"report": "report", "html": "HTML report"}
    if full:
        assert p.returncode == 1, err
        assert log == ["cannot write the %s /dev/full: No space left on device" % what[full]]
    else:
        assert p.returncode == 0, err
        assert log == []
    if full != "report":
        report = json.loads(paths["report"].read_text())
        assert report["connections"]["closedByGateway"] == 1
    if full != "html":
        page = paths["html"].read_text()
        assert page.rstrip().endswith("</html>")
        assert '"perTerminal"' in page and "T0000001" in page
    assert b"terminals 1, failed 0" in out


@skip_under_wine("signals are sent on Linux")
def test_stop_request_ends_sessions_and_still_reports(tmp_path):
    gw = Gateway(held_until_closed)
    try:
        write_config(tmp_path, gw)
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "3", "-report", "r.json"])
        time.sleep(1.5)
        started = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        gw.wait(3, 10)
    finally:
        gw.close()
    assert time.monotonic() - started < 5
    assert p.returncode == 0, err
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["connections"]["stopped"] == 3
    assert {t["ended"] for t in report["perTerminal"]} == {"stopped"}
    assert b"terminals 3, failed 0" in out


@skip_under_wine("covered on Linux")
def test_duration_ends_every_session(tmp_path):
    def script(conn):
        conn.read_message(timeout=30)
        conn.wait_closed(30)
        return time.monotonic()

    gw = Gateway(script)
    try:
        write_config(tmp_path, gw)
        began = time.monotonic()
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "4", "-duration", "2s", "-report", "r.json"])
        out, err = p.communicate(timeout=20)
        gw.wait(4, 10)
    finally:
        gw.close()
    assert p.returncode == 0, err
    assert all(1.9 <= t - began < 6 for t in gw.results), [t - began for t in gw.results]
    report = json.loads((tmp_path / "r.json").read_text())
    assert {t["ended"] for t in report["perTerminal"]} == {"duration over"}


@skip_under_wine("covered on Linux")
def test_a_terminal_the_duration_keeps_from_connecting_fails_the_run(tmp_path):
    gw = Gateway(held_until_closed)
    try:
        write_config(tmp_path, gw)
        # One new connection every 10 s: the second's turn comes too late.
        p = start(FLEET, tmp_path, ["-no-ssl", "-count", "2", "-ramp", "0.1", "-duration", "3s",
                                    "-report", "r.json"])
        out, err = p.communicate(timeout=20)
        gw.wait(1, 10)
    finally:
        gw.close()
    assert p.returncode == 1, err
    report = json.loads((tmp_path / "r.json").read_text())
    ended = {t["tid"]: t["ended"] for t in report["perTerminal"]}
    assert ended == {"T0000001": "duration over", "T0000002": "stopped before connecting"}
    assert report["terminals"] == {"total": 2, "connected": 1, "failed": 1}


def test_a_slow_back_office_holds_up_only_its_own_terminal(tmp_path, backoffice):
    """With -iris each payment calls the back office. The first terminal's
    call does not return until every other terminal, whichever thread or
    loop it shares with the first, has been paid and answered."""
    count = 4
    others = ["T%07d" % n for n in range(2, count + 1)]
    answered = []
    released = threading.Event()
    page = (200, b'<p>window.authToken = "tok";</p>', {}, 0)

    def held(_request):
        released.wait(60 * PATIENCE)
        return page

    backoffice.route("GET", "/webview/iris/T0000001", held)
    for tid in others:
        backoffice.route("GET", "/webview/iris/" + tid, body=page[1])
    backoffice.route("POST", "/internal-api/iris/initiate",
                     body=compact({"expiresAt": "2030-01-02T03:04:05.123456Z",
                                   "authorisationRequestID": "AR-1"}))
    first_paid = threading.Event()
    lock = threading.Lock()

    def pay(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        tid = auth["tid"]
        if tid != "T0000001":
            # Once the first terminal's call is under way.
            assert first_paid.wait(30 * PATIENCE)
        conn.send({"type": "PAY", "id": tid, "amount": "1"})
        got = [m["type"] for m, _, _ in conn.read_messages(1, 10 * PATIENCE)]
        if tid == "T0000001":
            first_paid.set()
        else:
            with lock:
                answered.append(tid)
                if len(answered) == len(others):
                    released.set()
        # Ends once the terminal's call is over and it reads again.
        conn.send({"type": "RESEND", "id": "s", "amount": "3"})
        got += [m["type"] for m, _, _ in conn.read_messages(1, 60 * PATIENCE)]
        conn.close()
        return tid, got

    gw = Gateway(pay)
    try:
        write_config(tmp_path, gw, extra="apiUrl: %s\n" % backoffice.url)
        p = start(FLEET, tmp_path, ["-no-ssl", "-iris", "-count", str(count)])
        gw.wait(count, 90)
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        released.set()
        gw.close()
    assert not gw.errors, gw.errors
    assert p.returncode == 0, err
    assert sorted(gw.results) == [(tid, ["PAYACK", "RESENDADV"])
                                  for tid in ["T0000001"] + others]
    assert sorted(answered) == others


@skip_under_wine("a terminal thread's connect is not cut short: only the event loops are")
@pytest.mark.parametrize("openers", ["1", "0"], ids=["opening-loop", "own-loop"])
def test_the_duration_ends_connections_that_hang_in_the_tls_handshake(tmp_path, openers):
    """A gateway whose port accepts connections but never answers the TLS
    handshake: -duration ends the terminals' attempts there and then, and
    the report says so instead of leaving them "still running". The
    handshakes run on an opening loop beside the terminals' loop, or, as
    on a single core, on the terminals' own."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)  # never accepted, never answered
    port = listener.getsockname()[1]
    try:
        (tmp_path / "config.yaml").write_text(
            "url: 127.0.0.1\nport: \"%d\"\ntid: T0000001\nmid: M1\ntoken: secret\n" % port)
        p = start(FLEET, tmp_path, ["-count", "2", "-duration", "1s", "-report", "r.json"],
                  env={"TAVRIN_FLEET_OPENERS": openers})
        out, err = p.communicate(timeout=60 * PATIENCE)
    finally:
        listener.close()
    report = json.loads((tmp_path / "r.json").read_text())
    assert [t["ended"] for t in report["perTerminal"]] == ["duration over while connecting"] * 2
    assert report["connections"]["stopped"] == 2
    assert report["errors"] == 0
    # Never connected: the run fails, as for a terminal stopped before its turn.
    assert p.returncode == 1, err


@skip_under_wine("the descriptors of a Linux process")
@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_a_connected_terminal_holds_one_descriptor(tmp_path, ca, tls):
    """A hundred terminals up hold a hundred descriptors and the process's
    own: nothing beside each connection (curl kept two more)."""
    count = 100
    gw = Gateway(held_until_closed, tls=ca.server if tls else None)
    try:
        write_config(tmp_path, gw, tls)
        p = start(FLEET, tmp_path, (["-count", str(count), "-ramp", "1000"]
                                    + ([] if tls else ["-no-ssl"])), ca.env if tls else None)
        deadline = time.monotonic() + 30 * PATIENCE
        while len(gw.gw.connections) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(gw.gw.connections) == count
        held = len(os.listdir("/proc/%d/fd" % p.pid))
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20 * PATIENCE)
    finally:
        gw.close()
    assert p.returncode == 0, err
    # The process's own: the standard streams and a few more, and an epoll
    # and a wake-up descriptor for each event loop, one loop per core.
    loops = min(os.cpu_count() or 1, count)
    assert count <= held <= count + 2 * loops + 20, (held, loops)
