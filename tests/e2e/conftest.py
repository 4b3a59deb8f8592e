"""Harness for end-to-end tests: runs the real tavrin binary in a temporary
working directory with a written config.yaml, against stand-in peers on
loopback."""

import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from backoffice import StandInBackOffice  # noqa: E402
from gateway import StandInGateway  # noqa: E402

TAVRIN = Path(os.environ.get("TAVRIN_BIN", ROOT / "build" / "tavrin"))
# A Windows executable runs under Wine through the same harness.
UNDER_WINE = TAVRIN.suffix.lower() == ".exe"
# Under ThreadSanitizer (scripts/test sets its options) every byte the
# program touches takes shadow memory too: resident memory is not the
# program's own.
UNDER_TSAN = bool(os.environ.get("TSAN_OPTIONS"))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
# Wine starts a process in seconds rather than milliseconds, and more slowly
# still while other tests run beside it: default waits stretch by this much.
PATIENCE = 3 if UNDER_WINE else 1
StandInGateway.accept_timeout = 10.0 * PATIENCE
# Every message tavrin sends waits this long before it is written (less a
# little for a Windows timer's tick).
PAUSE = 0.098
LOG_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def yaml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    # JSON strings are valid YAML double-quoted scalars.
    return json.dumps(value)


def write_config(workdir, settings=None, raw=None):
    """Writes config.yaml: `raw` text as is, or `settings` as quoted values."""
    path = Path(workdir) / "config.yaml"
    if raw is not None:
        path.write_bytes(raw.encode() if isinstance(raw, str) else raw)
    else:
        lines = ["%s: %s" % (k, yaml_value(v)) for k, v in (settings or {}).items()]
        path.write_text("\n".join(lines) + "\n")
    return path


def skip_under_wine(reason):
    """Marks a test that Wine cannot answer the way Windows would."""
    return pytest.mark.skipif(UNDER_WINE, reason="under Wine: " + reason)


# Cases where Wine answers differently from Windows; they need a real
# Windows machine. Keys are test node ids or their beginnings.
WINE_DIFFERS = {
    "test_session.py::test_reset_is_a_read_failure_with_status_0":
        "a TCP reset reads as a clean end of the stream",
    "test_faults.py::test_reset_mid_message_is_one_log_line_and_status_0":
        "a TCP reset reads as a clean end of the stream",
    "test_faults.py::test_gateway_closing_mid_message_ends_quietly[tls-close-notify":
        "the TLS closing message does not end the read",
    "test_faults.py::test_whole_session_one_byte_at_a_time[tls]":
        "the TLS closing message does not end the read",
    "test_session.py::test_failed_connection[untrusted]":
        "any certificate is accepted when no CA file is given",
}


def pytest_collection_modifyitems(config, items):
    if not UNDER_WINE:
        return
    for item in items:
        node = item.nodeid.split("tests/e2e/")[-1]
        for prefix, reason in WINE_DIFFERS.items():
            if node.startswith(prefix):
                item.add_marker(pytest.mark.skip(reason="under Wine: " + reason))


def command(args):
    if UNDER_WINE:
        return [WINE, str(TAVRIN), *args]
    return [str(TAVRIN), *args]


def base_env(extra=None):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["TZ"] = "UTC"
    env["no_proxy"] = "*"
    if UNDER_WINE:
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree=d;mshtml=d"
        env.setdefault("WINEPREFIX", os.environ.get("WINEPREFIX", str(ROOT / "build-windows" / "wineprefix")))
    env.update(extra or {})
    return env


class Tavrin:
    """One running tavrin process with its output collected."""

    def __init__(self, workdir, args=(), env=None, stdin=None):
        self.workdir = Path(workdir)
        self.stdout = b""
        self.stderr = b""
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            command(args),
            cwd=self.workdir,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=base_env(env),
        )
        if stdin:
            self.proc.stdin.write(stdin)
            self.proc.stdin.flush()
        self.readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, "stderr"), daemon=True),
        ]
        for r in self.readers:
            r.start()

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    def write_stdin(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait(self, timeout=10):
        code = self.proc.wait(timeout * PATIENCE)
        # The output is whole only once both pipes are at their end.
        for r in self.readers:
            r.join(timeout * PATIENCE)
            assert not r.is_alive(), "the output stayed open after the program ended"
        return code

    def wait_for(self, needle, timeout=10, stream="stdout"):
        """Waits until `needle` (bytes or str) shows in the stream."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline:
            with self.lock:
                if needle in getattr(self, stream):
                    return
            time.sleep(0.01)
        with self.lock:
            raise TimeoutError("%r not seen on %s; got %r; exit status %r, stdout %r, stderr %r" % (
                needle, stream, getattr(self, stream), self.proc.poll(), self.stdout, self.stderr))

    @property
    def out(self):
        return self.stdout.decode(errors="replace")

    @property
    def out_lines(self):
        return self.out.splitlines()

    @property
    def log(self):
        """Log messages without their time stamps. A line without a stamp
        continues the message before it (messages may hold line ends)."""
        messages = []
        for line in self.stderr.split(b"\n")[:-1]:
            m = LOG_LINE.match(line)
            if m:
                messages.append(m.group(1).decode(errors="replace"))
            else:
                assert messages, "log starts without a time stamp: %r" % line
                messages[-1] += "\n" + line.decode(errors="replace")
        return messages

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def run_tavrin(tmp_path):
    """run_tavrin(settings=None, args=(), raw=None, env=None, stdin=None)."""
    started = []

    def start(settings=None, args=(), raw=None, env=None, stdin=None, workdir=None):
        wd = Path(workdir or tmp_path)
        if settings is not None or raw is not None:
            write_config(wd, settings, raw)
        t = Tavrin(wd, args, env, stdin)
        started.append(t)
        return t

    yield start
    for t in started:
        t.kill()


@pytest.fixture
def gateway():
    gw = StandInGateway()
    yield gw
    gw.close()


class CertificateAuthority:
    """A throw-away CA made with the openssl command line."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.ca_key = self.folder / "ca.key"
        self.ca_file = self.folder / "ca.pem"
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                  "-subj", "/CN=tavrin test CA", "-keyout", self.ca_key, "-out", self.ca_file)
        self.server = self.issue("localhost", ["DNS:localhost", "IP:127.0.0.1"])
        self.wrong_name = self.issue("elsewhere.invalid", ["DNS:elsewhere.invalid"])

    def _run(self, *args):
        subprocess.run(["openssl", *map(str, args)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def issue(self, name, alt_names):
        key = self.folder / (name + ".key")
        csr = self.folder / (name + ".csr")
        cert = self.folder / (name + ".pem")
        ext = self.folder / (name + ".ext")
        ext.write_text("subjectAltName=" + ",".join(alt_names) + "\n")
        self._run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                  "-keyout", key, "-out", csr)
        self._run("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", self.ca_key,
                  "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert)
        return (str(cert), str(key))

    @property
    def env(self):
        return {"SSL_CERT_FILE": str(self.ca_file)}


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def tls_gateway(ca):
    gw = StandInGateway(tls=ca.server)
    yield gw
    gw.close()


@pytest.fixture
def backoffice():
    office = StandInBackOffice()
    yield office
    office.close()


@pytest.fixture
def tls_backoffice(ca):
    office = StandInBackOffice(tls=ca.server)
    yield office
    office.close()


def limit_address_space(pid, more):
    """Lets the Linux process `pid` map at most `more` bytes beyond what it
    has mapped now: one that tries to hold more fails to allocate."""
    import resource
    with open("/proc/%d/status" % pid) as f:
        size_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    room = size_kb * 1024 + more
    resource.prlimit(pid, resource.RLIMIT_AS, (room, room))


def stream_without_closing_brace(conn, total, chunk=64 * 1024):
    """Sends a message's opening and then `total` bytes more of one string
    that never ends, until the terminal has gone."""
    try:
        conn.send(b'{"type":"PAY","id":"')
        for _ in range(total // chunk):
            conn.send(b"x" * chunk)
    except OSError:
        pass  # the terminal stopped reading and closed


def gateway_settings(gw, **extra):
    """Settings that point tavrin at the stand-in gateway `gw`."""
    settings = {"url": "127.0.0.1", "port": str(gw.port), "tid": "T1", "mid": "M1",
                "token": "secret", "card": "4111111111111111", "batch": "7"}
    settings.update(extra)
    return settings


def start_session(run_tavrin, gw, tls, ca, env=None):
    """Starts tavrin against the stand-in gateway `gw`: over TLS by host name,
    trusting the test CA, or over plain TCP."""
    extra = dict(ca.env) if tls else {}
    extra.update(env or {})
    return run_tavrin(gateway_settings(gw, url="localhost" if tls else "127.0.0.1"),
                      args=[] if tls else ["-no-ssl"], env=extra or None)


def assert_paced(sent_at, arrivals, extra=()):
    """Each reply has a pause of its own before it is written: the k-th
    cannot arrive sooner than k pauses (and the first k `extra` seconds)
    after the request went out. Timed from this side's send, on the
    monotonic clock, so a test process that reads late only adds to the
    figures; a gap between two arrivals would shrink instead."""
    floor = 0.0
    for k, at in enumerate(arrivals):
        floor += PAUSE + (extra[k] if k < len(extra) else 0.0)
        assert at - sent_at >= floor, "reply %d after %.3f s, not before %.3f s" % (
            k + 1, at - sent_at, floor)


def pay(id, amount=None, tip=None):
    """A PAY request; absent members are left out."""
    request = {"type": "PAY", "id": id}
    if amount is not None:
        request["amount"] = amount
    if tip is not None:
        request["tip"] = tip
    return request
