"""A real Prometheus server for tests, and a reader of the text exposition
format it scrapes.

The server is Debian's /usr/bin/prometheus run directly, never as the
system's service: its own configuration and storage in a folder of the
test's, listening on loopback only, scraping only the targets it is given.
Its configuration names no alert manager, no rule files and no remote
storage, so it reaches nothing but those targets."""

import json
import os
import re
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

PROMETHEUS = Path(os.environ.get("PROMETHEUS", "/usr/bin/prometheus"))
PROMTOOL = Path(os.environ.get("PROMTOOL", "/usr/bin/promtool"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get(url, timeout=5):
    # No proxy, whatever the environment says: everything is on loopback.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=timeout) as response:
        return response.status, response.read()


class Prometheus:
    """Prometheus scraping `targets` ("127.0.0.1:PORT") as job `job` every
    `interval`, storing in `folder`. Stop it with close()."""

    def __init__(self, folder, targets, job="tavrin-fleet", interval="1s", patience=1):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.job = job
        self.patience = patience
        config = self.folder / "prometheus.yml"
        config.write_text(
            "global:\n"
            "  scrape_interval: %s\n"
            "  scrape_timeout: %s\n"
            "  evaluation_interval: %s\n"
            "scrape_configs:\n"
            "  - job_name: %s\n"
            "    static_configs:\n"
            "      - targets: [%s]\n"
            % (interval, interval, interval, json.dumps(job),
               ", ".join(json.dumps(t) for t in targets)))
        self.log_path = self.folder / "prometheus.log"
        self.proc = None
        # The port is free when chosen, and may be taken before the server
        # binds it: a few tries.
        for _ in range(3):
            self.port = free_port()
            self._start(config)
            if self._wait_ready():
                return
            self._stop()
        raise RuntimeError("prometheus did not start: %s" % self.log())

    def _start(self, config):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [str(PROMETHEUS),
                 "--config.file=%s" % config,
                 "--storage.tsdb.path=%s" % (self.folder / "data"),
                 "--web.listen-address=127.0.0.1:%d" % self.port,
                 "--log.level=warn"],
                cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def _wait_ready(self):
        deadline = time.monotonic() + 30 * self.patience
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if _get(self.url + "/-/ready", timeout=1)[0] == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def query(self, expr):
        """The instant vector of `expr` now: [(labels, value)]."""
        status, body = _get(self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", answer
        assert answer["data"]["resultType"] == "vector", answer
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def api(self, path):
        """The data of a GET of the HTTP API's `path` (after /api/v1/)."""
        status, body = _get(self.url + "/api/v1/" + path)
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", answer
        return answer["data"]

    def reaches(self):
        """Every address the server sends to: its scrape targets' and its
        alert managers'."""
        targets = self.api("targets")
        managers = self.api("alertmanagers")
        return sorted({t["scrapeUrl"] for t in targets["activeTargets"] + targets["droppedTargets"]
                       if "scrapeUrl" in t} |
                      {m["url"] for m in managers["activeAlertmanagers"] +
                       managers["droppedAlertmanagers"]})

    def value(self, expr):
        """The one value of `expr`, or None while there is none."""
        result = self.query(expr)
        assert len(result) <= 1, result
        return result[0][1] if result else None

    def wait_for(self, expr, want, timeout=20, above=False):
        """Waits until `expr` is `want`; returns the values seen on the way.
        A value past `want` fails at once unless `above` allows it."""
        seen = []
        deadline = time.monotonic() + timeout * self.patience
        while time.monotonic() < deadline:
            value = self.value(expr)
            if not seen or seen[-1] != value:
                seen.append(value)
            if value == want:
                return seen
            assert above or value is None or value < want, (
                "%s went past %r: %r" % (expr, want, seen))
            time.sleep(0.2)
        raise TimeoutError("%s never was %r: %r\n%s" % (expr, want, seen, self.log()))

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self._stop()


def check_metrics(text):
    """promtool's verdict on an exposition: (exit status, what it said)."""
    if isinstance(text, str):
        text = text.encode()
    done = subprocess.run([str(PROMTOOL), "check", "metrics"], input=text,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


# --- the text exposition format (version 0.0.4) ------------------------------

_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_SAMPLE = re.compile(r"^(%s)(?:\{(.*)\})? (\S+)(?: (-?\d+))?$" % _NAME)
_LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')
_UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def _labels(text):
    labels = {}
    at = 0
    while at < len(text):
        m = _LABEL.match(text, at)
        if not m:
            raise ValueError("unreadable labels: %r" % text)
        name = m.group(1)
        if name in labels:
            raise ValueError("label %s twice: %r" % (name, text))
        labels[name] = re.sub(r"\\.", lambda e: _UNESCAPE.get(e.group(0), e.group(0)), m.group(2))
        at = m.end()
    return labels


def _value(text):
    special = {"+Inf": float("inf"), "-Inf": float("-inf"), "NaN": float("nan")}
    return special[text] if text in special else float(text)


class Exposition:
    """One scrape: `types` and `helps` by family, `samples` as
    (name, labels, value) in order, `family_of` each sample's family."""

    def __init__(self, text):
        self.text = text
        self.types = {}
        self.helps = {}
        self.samples = []
        self.family_of = []
        for line in text.split("\n"):
            if not line:
                continue
            if line.startswith("# TYPE "):
                name, kind = line[7:].split(" ", 1)
                assert name not in self.types, "TYPE of %s twice" % name
                self.types[name] = kind
                continue
            if line.startswith("# HELP "):
                name, _, help_text = line[7:].partition(" ")
                self.helps[name] = help_text
                continue
            if line.startswith("#"):
                continue
            m = _SAMPLE.match(line)
            if not m:
                raise ValueError("unreadable sample line: %r" % line)
            name, labels, value = m.group(1), _labels(m.group(2) or ""), _value(m.group(3))
            self.samples.append((name, labels, value))
            self.family_of.append(self._family(name))

    def _family(self, name):
        if name in self.types:
            return name
        for suffix in ("_bucket", "_sum", "_count"):
            base = name[: -len(suffix)]
            if name.endswith(suffix) and self.types.get(base) == "histogram":
                return base
        return None

    def series(self, name):
        """{frozenset of labels: value} of the samples named `name`."""
        return {frozenset(labels.items()): value
                for n, labels, value in self.samples if n == name}

    def value(self, name, **labels):
        want = frozenset(labels.items())
        found = [v for n, l, v in self.samples if n == name and frozenset(l.items()) == want]
        assert len(found) == 1, (name, labels, found)
        return found[0]

    def label_values(self, name, label):
        return {labels.get(label) for n, labels, _ in self.samples if n == name}
