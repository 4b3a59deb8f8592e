"""The fleet's two web pages in a real browser (Debian's chromium, driven by
tests/browser/watch-page.mjs): the live page against a stand-in fleet whose
figures rise, that ends its run or goes away, and against the real
tavrin-fleet -listen; the HTML report from a report made here and from a
real run's -html. The pages are the ones the build embeds (cmake/pages.cmake),
made and read back here. Nothing leaves loopback: the report is opened from
file:// and must make no request at all."""

import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import PATIENCE, ROOT, TAVRIN, UNDER_WINE

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="the pages are the same for both systems")

PAGES = ROOT / "src" / "fleet" / "pages"
SHARED_STYLE = ROOT / "src" / "web" / "page_style.css"
GENERATOR = ROOT / "cmake" / "pages.cmake"
BROWSER = ROOT / "tests" / "browser"
CHROMIUM = Path(os.environ.get("CHROMIUM", "/usr/bin/chromium"))
FLEET = Path(os.environ.get("TAVRIN_FLEET_BIN", TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)))

TYPES = ["PAY", "REFUND", "VOID", "RESEND", "IRIS"]
REPLIES = ["PAYACK", "PAYADV", "REFUNDACK", "REFUNDADV", "VOIDACK", "VOIDADV", "RESENDADV",
           "IRISACK"]
OUTCOMES = ["refused", "tlsCertificate", "tlsHandshake", "connectFailed", "closedByGateway",
            "reset", "closedByScenario", "stopped", "error"]
HISTOGRAMS = [t + "." + k for t in TYPES for k in ("ack", "advice")] + ["connect", "tls.handshake"]
GATEWAY = ["AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV", "recovery"]
CHECKS = ["unacknowledged", "lateAck", "refused", "unexpectedAck", "duplicateAck",
          "repeatedRequest", "resend", "undecodable", "unknownType", "closedWithPending"]
LIVE_CHARTS = {"chart-terminals", "chart-requests", "chart-latency", "chart-errors",
               "chart-gateway-checks", "chart-gateway-pending", "chart-gateway-AUTH",
               "chart-gateway-PAYADV"}
# A gateway's message that a page reading it as markup would run: it would
# ask for "x" and say so on the console.
HOSTILE_MESSAGE = ('{"type":"PAYADVACK","id":"p-7","result":'
                   '"<img src=x onerror=console.error(\'injected\')>"}')
# What chromium says of a fetch that failed; expected while a fleet is gone.
FAILED_LOAD = re.compile(r"^Failed to load resource|net::ERR_")


# --- the pages as the build embeds them ----------------------------------------

def generate(pages_dir, output, shared_style=None):
    shared = ["-DSHARED_STYLE=%s" % shared_style] if shared_style else []
    return subprocess.run(
        ["cmake", "-DPAGES_DIR=%s" % pages_dir, "-DOUTPUT=%s" % output] + shared +
        ["-P", str(GENERATOR)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)


DUMP = r"""
#include <fstream>
#include <string>
#include "fleet/pages.h"
int main(int, char** argv) {
  std::ofstream(std::string(argv[1]) + "/live.html", std::ios::binary)
      << tavrin::fleet::pages::live();
  std::ofstream(std::string(argv[1]) + "/report.html", std::ios::binary)
      << tavrin::fleet::pages::report();
}
"""


@pytest.fixture(scope="session")
def pages(tmp_path_factory):
    """{"live": bytes, "report": bytes}: the pages as the program holds them,
    generated from src/fleet/pages/, compiled and written back out."""
    folder = tmp_path_factory.mktemp("pages")
    made = generate(PAGES, folder / "pages.cpp")
    assert made.returncode == 0, made.stdout
    (folder / "dump.cpp").write_text(DUMP)
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-I", str(ROOT / "src"), str(folder / "pages.cpp"),
                    str(folder / "dump.cpp"), "-o", str(folder / "dump")], check=True, timeout=120)
    subprocess.run([str(folder / "dump"), str(folder)], check=True, timeout=30)
    return {name: (folder / (name + ".html")).read_bytes() for name in ("live", "report")}


def report_page(pages, report):
    """The report page with `report` in it, as the program writes it."""
    text = json.dumps(report, ensure_ascii=False).replace("<", "\\u003c").encode()
    assert pages["report"].count(b"@REPORT@") == 1
    return pages["report"].replace(b"@REPORT@", text)


def test_the_embedded_pages_are_the_files_with_script_and_style_inlined(pages):
    chart = (PAGES / "chart.js").read_bytes()
    style = (PAGES / "style.css").read_bytes()
    shared = SHARED_STYLE.read_bytes()
    for name in ("live", "report"):
        source = (PAGES / (name + ".html")).read_bytes()
        want = source.replace(b"/*@SHARED_CSS@*/", shared).replace(
            b"/*@STYLE_CSS@*/", style).replace(b"/*@CHART_JS@*/", chart)
        assert pages[name] == want, name
        assert b"@CHART_JS@" not in pages[name] and b"@STYLE_CSS@" not in pages[name]
        assert b"@SHARED_CSS@" not in pages[name]
        assert "tavrin-fleet ·".encode() in pages[name]  # UTF-8 kept byte for byte
        # Self-contained: nothing names a place to load from.
        assert not re.search(rb"https?:|(src|href)\s*=\s*[\"']?(?!data:)[^\"'\s>]",
                             pages[name]), name
    assert pages["report"].count(b"@REPORT@") == 1
    assert b"@REPORT@" not in pages["live"]


@pytest.mark.parametrize("file, change, expected", [
    ("live.html", lambda t: t.replace("/*@CHART_JS@*/", ""),
     "live.html holds /*@CHART_JS@*/ 0 times instead of once"),
    ("report.html", lambda t: t.replace("/*@STYLE_CSS@*/", "/*@STYLE_CSS@*/ /*@STYLE_CSS@*/"),
     "report.html holds /*@STYLE_CSS@*/ 2 times instead of once"),
    ("report.html", lambda t: t.replace("@REPORT@", ""),
     "the finished report.html holds @REPORT@ 0 times instead of once"),
    ("report.html", lambda t: t.replace("@REPORT@", "@REPORT@ @REPORT@"),
     "the finished report.html holds @REPORT@ 2 times instead of once"),
    ("chart.js", lambda t: t + "\n// @REPORT@\n", "the finished live.html holds @REPORT@"),
    ("chart.js", lambda t: t + "\nconst end = '</SCRIPT>';\n",
     "chart.js holds </script, which would end the page's script"),
    ("style.css", lambda t: t + "\n/* </style> */\n",
     "style.css holds </style, which would end the page's style"),
    ("live.html", lambda t: t.replace("/*@SHARED_CSS@*/", ""),
     "live.html holds /*@SHARED_CSS@*/ 0 times instead of once"),
    ("page_style.css", lambda t: t + "\n/* </STYLE> */\n",
     "page_style.css holds </style, which would end the page's style"),
], ids=["marker-missing", "marker-twice", "report-token-missing", "report-token-twice",
        "report-token-in-script", "script-end-in-script", "style-end-in-style",
        "shared-marker-missing", "style-end-in-shared-style"])
def test_the_build_refuses_pages_it_cannot_embed_safely(tmp_path, file, change, expected):
    folder = tmp_path / "pages"
    shutil.copytree(PAGES, folder)
    shutil.copy(SHARED_STYLE, folder / SHARED_STYLE.name)
    (folder / file).write_text(change((folder / file).read_text()))
    made = generate(folder, tmp_path / "pages.cpp", folder / SHARED_STYLE.name)
    assert made.returncode != 0
    assert expected in made.stdout
    assert not (tmp_path / "pages.cpp").exists()


# --- the browser ------------------------------------------------------------------

@pytest.fixture(scope="session")
def browser():
    """Checks that the browser tests can run: scripts/browser-setup makes it so."""
    missing = [what for what, there in [
        ("node", shutil.which("node")),
        ("chromium at %s" % CHROMIUM, CHROMIUM.exists()),
        ("tests/browser/node_modules", (BROWSER / "node_modules" / "playwright-core").is_dir()),
    ] if not there]
    if missing:
        pytest.fail("no %s: run scripts/browser-setup" % ", ".join(missing))


def watch_page(target, *args, timeout=60):
    """What tests/browser/watch-page.mjs saw of `target` (a URL or a file)."""
    done = subprocess.run(["node", str(BROWSER / "watch-page.mjs"), str(target), *map(str, args)],
                          cwd=BROWSER, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout * PATIENCE)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def number(text):
    return int(text.replace(",", ""))


def quiet(seen, expected_failures=False):
    """No script error, and no console message but failed loads when
    those are expected."""
    assert seen["pageErrors"] == []
    messages = [m["text"] for m in seen["console"]
                if not (expected_failures and FAILED_LOAD.search(m["text"]))]
    assert messages == []


def charts_drawn(seen):
    """{testid: what watch-page.mjs saw of its canvas} of the charts that drew
    lines in colour."""
    drawn = {}
    for c in seen["canvases"]:
        assert c["canvas"] and c["width"] > 0 and c["height"] > 0, c
        if c["coloured"] > 0 and c["points"] > 0:
            drawn[c["testid"]] = c
    return drawn


# --- the live page against a stand-in fleet ---------------------------------------

def stand_in_status(n, running=True):
    """The n-th answer (from 1) of the stand-in fleet: every count rises
    with n, about one second apart; REFUND comes every third second, the
    other types never."""
    pay, refunds = 120 * n, n // 3
    def figures(p50, p99):
        return {"p50": p50, "p99": p99}
    return {
        "version": "1.0.0-stand-in", "shard": "1/1", "t": float(n), "running": running,
        "terminals": {"total": 40, "up": min(40, 8 * n), "connecting": max(0, min(8, 40 - 8 * n)),
                      "waiting": max(0, 40 - 8 * n - 8), "down": 0},
        "requests": {"PAY": pay, "REFUND": refunds, "VOID": 0, "RESEND": 0, "IRIS": 0},
        "replies": {"PAYACK": pay, "PAYADV": max(0, pay - 5), "REFUNDACK": refunds,
                    "REFUNDADV": refunds, "VOIDACK": 0, "VOIDADV": 0, "RESENDADV": 0,
                    "IRISACK": 0},
        "rates": {"requests": {"PAY": 120.0, "REFUND": 1.0 if n % 3 == 0 else 0.0},
                  "replies": {"PAYACK": 120.0, "PAYADV": 120.0}},
        "latency": {
            "PAY.ack": figures(0.8 + 0.1 * (n % 3), 2.5 + 0.2 * (n % 4)),
            "PAY.advice": None if n % 4 == 0 else figures(1.1, 3.9),
            "REFUND.ack": figures(1.0, 1.9) if n % 3 == 0 else None,
            "REFUND.advice": None, "VOID.ack": {"p50": None, "p99": None}, "VOID.advice": None,
            "RESEND.ack": None, "RESEND.advice": None, "IRIS.ack": None, "IRIS.advice": None},
        "errors": n // 4,
        "outcomes": {name: (n // 4 if name == "reset" else 0) for name in OUTCOMES},
        "overloaded": {"seconds": max(0.0, n - 2.0), "now": n >= 3},
        "cpu": 0.35 * n, "rss": 50_000_000 + 100_000 * n,
        "gateway": stand_in_gateway(n),
    }


def stand_in_gateway(n):
    """The gateway member of the n-th answer: every terminal's AUTH
    answered in the first two seconds, PAYADV acknowledged all along; a
    refusal every second answer, an advice unacknowledged every third, an
    example for each of the first three findings."""
    def since_start(count, p50, p99):
        if not count:
            return {"count": 0, "p50": None, "p90": None, "p99": None, "max": None}
        return {"count": count, "p50": p50, "p90": (p50 + p99) / 2, "p99": p99, "max": p99 + 1}
    reply = {name: since_start(0, None, None) for name in GATEWAY}
    reply["AUTH"] = since_start(min(40, 20 * n), 3.5, 9.25)
    reply["PAYADV"] = since_start(120 * n - 5, 20.5, 48.0)
    last = dict.fromkeys(GATEWAY)
    if n <= 2:
        last["AUTH"] = {"p50": 3.5, "p99": 9.25}
    last["PAYADV"] = {"p50": 20.0 + n % 3, "p99": 40.0 + n % 5}
    checks = dict.fromkeys(CHECKS, 0)
    checks.update(refused=n // 2, unacknowledged=n // 3)
    examples = [
        {"check": "refused", "tid": "T0000002", "id": "p-7", "t": 1.5, "seconds": None,
         "message": HOSTILE_MESSAGE},
        {"check": "unacknowledged", "tid": "T0000009", "id": "p-12", "t": 2.25, "seconds": 30.0,
         "message": None},
        {"check": "refused", "tid": "T0000011", "id": "p-31", "t": 3.75, "seconds": None,
         "message": '{"type":"PAYADVACK","id":"p-31","result":"DECLINED"}'},
    ][:min(n // 2 + n // 3, 3)]
    return {"reply": reply, "lastSecond": last, "checks": checks,
            "refused": {"DECLINED": n // 2} if n // 2 else {}, "pending": 5 + n % 3,
            "examples": examples}


class StandInFleet:
    """An HTTP server on loopback that serves the live page at / and
    stand_in_status(n) at /api/status. The run ends at answer `end_after`;
    from answer `fail_after` on it answers 503 ("error") or stops listening
    ("refused")."""

    def __init__(self, page, end_after=None, fail_after=None, fail_how="error"):
        self.page = page
        self.end_after = end_after
        self.fail_after = fail_after
        self.fail_how = fail_how
        self.answered = 0
        self.failed = 0
        self.paths = []
        self.lock = threading.Lock()
        fleet = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                fleet.serve(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, request):
        with self.lock:
            self.paths.append(request.path)
            if request.path == "/":
                return self.answer(request, 200, "text/html; charset=utf-8", self.page)
            if request.path != "/api/status":
                return self.answer(request, 404, "text/plain", b"not found\n")
            if self.fail_after is not None and self.answered >= self.fail_after:
                self.failed += 1
                return self.answer(request, 503, "text/plain", b"gone\n")
            self.answered += 1
            n = self.answered
            running = self.end_after is None or n < self.end_after
            body = json.dumps(stand_in_status(n, running)).encode()
            self.answer(request, 200, "application/json", body)
            if self.fail_how == "refused" and n == self.fail_after:
                threading.Thread(target=self.close, daemon=True).start()

    @staticmethod
    def answer(request, status, kind, body):
        request.send_response(status)
        request.send_header("Content-Type", kind)
        request.send_header("Content-Length", str(len(body)))
        request.send_header("Cache-Control", "no-store")
        request.end_headers()
        request.wfile.write(body)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def stand_in(pages):
    started = []

    def start(**kwargs):
        fleet = StandInFleet(pages["live"], **kwargs)
        started.append(fleet)
        return fleet

    yield start
    for fleet in started:
        try:
            fleet.close()
        except OSError:
            pass


def assert_own_requests_only(seen, base):
    """The page asked its own server for itself and for api/status only."""
    origin = urlsplit(base)
    for r in seen["requests"]:
        u = urlsplit(r["url"])
        assert (u.scheme, u.netloc) == (origin.scheme, origin.netloc), r
        assert u.path in ("/", "/api/status"), r


def test_live_page_follows_rising_figures(browser, stand_in, tmp_path):
    fleet = stand_in()
    seen = watch_page(fleet.url, "--samples", 5, "--every", 1000, "--until", "total-REFUND=^[1-9]",
                   "--screenshot", tmp_path / "live.png")
    quiet(seen)
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    assert_own_requests_only(seen, fleet.url)
    assert set(fleet.paths) == {"/", "/api/status"}

    shown = [s["texts"] for s in seen["samples"] if s["texts"]["total-PAY"] != "–"]
    pay = [number(t["total-PAY"]) for t in shown]
    assert pay == sorted(pay) and len(set(pay)) >= 3, pay
    for t in shown:
        # Each figure is one whole answer of the stand-in's, never a mix.
        n = number(t["total-PAY"]) // 120
        assert t["elapsed"] == "0:%02d" % n
        assert number(t["terminals-up"]) == min(40, 8 * n)
        assert number(t["replies-PAYADV"]) == 120 * n - 5
        assert number(t["errors"]) == n // 4
        assert t["overloaded"] == ("%.1f s now" % (n - 2) if n >= 3 else "0.0 s")
        assert t["terminals-total"] == "40"
    last = seen["samples"][-1]
    assert last["data"]["state"]["state"] == "running"
    assert last["texts"]["version"] == "1.0.0-stand-in"
    assert last["texts"]["rate-PAY"] == "120" and last["texts"]["total-VOID"] == "0"

    drawn = charts_drawn(seen)
    assert set(drawn) == LIVE_CHARTS
    # Types without any request stay out of the charts.
    assert last["data"]["chart-requests"]["series"] == "PAY,REFUND"
    assert last["data"]["chart-latency"]["series"].split(",") == [
        "PAY.ack p50", "PAY.ack p99", "PAY.advice p50", "PAY.advice p99",
        "REFUND.ack p50", "REFUND.ack p99"]
    # Four series of terminals, a value each per answer so far.
    n = number(last["texts"]["total-PAY"]) // 120
    assert 4 * n <= drawn["chart-terminals"]["points"] <= 4 * fleet.answered


def test_live_page_shows_the_gateway_and_its_messages_as_text(browser, stand_in):
    fleet = stand_in()
    seen = watch_page(fleet.url, "--samples", 5, "--every", 1000,
                      "--until", "gateway-check-unacknowledged=^[2-9]")
    quiet(seen)
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    assert_own_requests_only(seen, fleet.url)
    assert seen["reachedUntil"]

    for sample in seen["samples"]:
        t = sample["texts"]
        if t["total-PAY"] == "–":
            continue
        # One whole answer, never a mix.
        n = number(t["total-PAY"]) // 120
        assert t["gateway-check-refused"] == str(n // 2)
        assert t["gateway-check-unacknowledged"] == t["gateway-unacknowledged"] == str(n // 3)
        assert t["gateway-checks"] == str(n // 2 + n // 3)
        assert t["gateway-pending"] == str(5 + n % 3)
        assert t["gateway-reply-PAYADV"].split("\t") == [
            "PAYADV", "{:,}".format(120 * n - 5), "20.5", "34.3", "48.0", "49.0",
            "%.1f" % (20 + n % 3), "%.1f" % (40 + n % 5)]
        assert t["gateway-reply-VOIDADV"].split("\t") == ["VOIDADV", "0"] + ["–"] * 6
        assert len([k for k in t if k.startswith("gateway-example-")]) == min(n // 2 + n // 3, 3)
    last = seen["samples"][-1]["texts"]
    assert last["gateway-reply-AUTH"].split("\t")[:2] == ["AUTH", "40"]
    assert last["gateway-reply-AUTH"].split("\t")[-2:] == ["–", "–"]
    # The hostile message shows as the text it is, in its row.
    assert last["gateway-example-0"].split("\t") == [
        "refused", "T0000002", "p-7", "1.500", "–", HOSTILE_MESSAGE]
    assert last["gateway-example-1"].split("\t") == [
        "unacknowledged", "T0000009", "p-12", "2.250", "30.000", "–"]
    assert "injected" not in last

    drawn = charts_drawn(seen)
    assert LIVE_CHARTS <= set(drawn)
    data = seen["samples"][-1]["data"]
    assert data["chart-gateway-checks"]["series"] == "unacknowledged,refused"
    assert data["chart-gateway-PAYADV"]["series"] == "p50,p99"
    # Exchanges in their order, each beside the ones before.
    figures = [c["testid"] for c in seen["canvases"] if c["testid"].startswith("chart-gateway-")]
    assert figures == ["chart-gateway-checks", "chart-gateway-pending", "chart-gateway-AUTH",
                       "chart-gateway-PAYADV"]
    # AUTH answered in the first two seconds only: p50 and p99 there alone.
    assert drawn["chart-gateway-AUTH"]["points"] <= 4


def test_live_page_stops_asking_once_the_run_has_ended(browser, stand_in):
    fleet = stand_in(end_after=3)
    seen = watch_page(fleet.url, "--until", "state=run ended", "--then", 2500, "--timeout", 20000)
    quiet(seen)
    assert seen["reachedUntil"]
    last = seen["samples"][-1]
    assert last["data"]["state"]["state"] == "ended"
    assert last["texts"]["total-PAY"] == "360"
    # No question after the answer that said the run was over.
    assert fleet.answered == 3 and fleet.paths.count("/api/status") == 3
    assert set(charts_drawn(seen)) == LIVE_CHARTS


@pytest.mark.parametrize("how", ["error", "refused"])
def test_live_page_gives_up_on_a_fleet_that_is_gone(browser, stand_in, how):
    fleet = stand_in(fail_after=2, fail_how=how)
    seen = watch_page(fleet.url, "--until", "state=server gone", "--then", 2500, "--timeout", 30000)
    quiet(seen, expected_failures=True)
    assert seen["reachedUntil"]
    last = seen["samples"][-1]
    assert last["data"]["state"]["state"] == "gone"
    assert "stopped polling" in last["texts"]["state-detail"]
    # The last figures stay on show.
    assert last["texts"]["total-PAY"] == "240" and last["texts"]["terminals-up"] == "16"
    if how == "error":
        # A few tries, then none: not one more in the seconds after.
        assert 2 <= fleet.failed <= 4, fleet.failed


# --- the report page --------------------------------------------------------------

def histogram(samples_ns):
    """A report histogram of whole-microsecond samples (buckets of 1 µs
    are exact enough for the page, which reads only count and shape)."""
    if not samples_ns:
        return {"unit": "s", "le": [], "counts": [], "count": 0, "sum": 0, "max": 0}
    counts = {}
    for v in samples_ns:
        counts[v] = counts.get(v, 0) + 1
    le = sorted(counts)
    return {"unit": "s", "le": [v / 1e9 for v in le], "counts": [counts[v] for v in le],
            "count": len(samples_ns), "sum": sum(samples_ns) / 1e9, "max": max(samples_ns) / 1e9}


UNICODE = "closed by gateway: Kartenprüfung fehlgeschlagen – ✓"
HOSTILE = ('closed by gateway: </script><b data-testid="injected">x</b>'
           '<img src="http://127.0.0.1:9/x.png">')


def synthetic_report(intervals=12, thresholds=True):
    """A report of 40 terminals paying for a minute, in the shape the fleet
    writes: PAY all along, REFUND in a few intervals, the other types
    never; one terminal failed with a text from the gateway full of markup."""
    series = []
    for i in range(intervals):
        t = 5.0 * (i + 1)
        up = min(40, 10 * (i + 1))
        refund = 0.4 if i in (3, 4, 8) else 0.0
        series.append({
            "t": t,
            "terminals": {"waiting": max(0, 40 - up - 10), "connecting": min(10, 40 - up), "up": up,
                          "down": 1 if i >= 9 else 0},
            "requests": {"PAY": 6.0 * up, "REFUND": refund, "VOID": 0, "RESEND": 0, "IRIS": 0},
            "replies": {"PAYACK": 6.0 * up, "PAYADV": 6.0 * up, "REFUNDACK": refund,
                        "REFUNDADV": refund, "VOIDACK": 0, "VOIDADV": 0, "RESENDADV": 0,
                        "IRISACK": 0},
            "latency": {
                "PAY.ack": {"p50": 0.9 + 0.05 * i, "p90": 1.6, "p99": 2.8 + 0.1 * i},
                # A gap: an interval without advice samples.
                "PAY.advice": None if i == 5 else {"p50": 1.2, "p90": 2.2, "p99": 4.1},
                "REFUND.ack": {"p50": 1.0, "p90": 1.4, "p99": 1.9} if refund else None,
                "REFUND.advice": None, "VOID.ack": None, "VOID.advice": None,
                "RESEND.ack": None, "RESEND.advice": None, "IRIS.ack": None, "IRIS.advice": None},
            "outcomes": {name: (2 if name == "reset" and i == 6 else 0) for name in OUTCOMES},
            "errors": 1 if i == 6 else 0,
            "cpu": 1.2 + 0.1 * i,
            "rss": 60_000_000 + 2_000_000 * i,
            "gateway": {
                # AUTH in the first interval alone; PAYADV all along but
                # one interval without acknowledgements.
                "reply": {name: ({"p50": 2.0, "p90": 3.0, "p99": 4.5} if name == "AUTH" and i == 0
                                 else {"p50": 18.0 + i, "p90": 25.0, "p99": 31.0 + i}
                                 if name == "PAYADV" and i != 7 else None)
                          for name in GATEWAY},
                "checks": {name: {"refused": 1 if i == 3 else 0,
                                  "unacknowledged": 2 if i == 7 else 0}.get(name, 0)
                           for name in CHECKS},
                "pending": 3 + i % 4,
            },
        })
    histograms = {key: histogram([]) for key in HISTOGRAMS}
    histograms["PAY.ack"] = histogram([900_000] * 50 + [2_800_000] * 9 + [7_500_000])
    histograms["PAY.advice"] = histogram([1_200_000] * 55 + [4_100_000] * 5)
    histograms["REFUND.ack"] = histogram([1_000_000, 1_900_000])
    histograms["connect"] = histogram([150_000] * 40 + [420_000])
    # A key without samples: null for each figure, or null for all of them.
    latency = {key: dict.fromkeys(["p50", "p90", "p99", "p99.9", "max"]) for key in HISTOGRAMS}
    latency["tls.handshake"] = None
    latency["PAY.ack"] = {"p50": 0.9, "p90": 2.8, "p99": 7.5, "p99.9": 7.5, "max": 7.5}
    latency["PAY.advice"] = {"p50": 1.2, "p90": 4.1, "p99": 4.1, "p99.9": 4.1, "max": 4.1}
    latency["REFUND.ack"] = {"p50": 1.0, "p90": 1.9, "p99": 1.9, "p99.9": 1.9, "max": 1.9}
    latency["connect"] = {"p50": 0.15, "p90": 0.15, "p99": 0.42, "p99.9": 0.42, "max": 0.42}
    def kind(count, replies, hits=0):
        return {"count": count, "replies": replies, "scenarioHits": hits,
                "addedLatencyMs": {"p50": 0.9, "p90": 2.8, "p99": 7.5, "max": 7.5} if count
                else {"p50": 0, "p90": 0, "p99": 0, "max": 0}}
    per_terminal = [{"tid": "T%07d" % n, "connectedSeconds": 55.0, "connections": 1,
                     "requests": {"PAY": 300, "REFUND": 0, "VOID": 0, "RESEND": 0, "IRIS": 0},
                     "errors": 0, "ended": "closed by gateway"} for n in range(1, 41)]
    per_terminal[6].update(errors=1, ended=HOSTILE)
    per_terminal[7].update(ended=UNICODE)
    report = {
        "terminals": {"total": 40, "connected": 40, "failed": 1},
        "requests": {"PAY": kind(12034, 24060, 17), "REFUND": kind(6, 12), "VOID": kind(0, 0),
                     "RESEND": kind(0, 0), "IRIS": kind(0, 0)},
        "connections": {name: {"closedByGateway": 38, "reset": 2}.get(name, 0)
                        for name in OUTCOMES},
        "tlsHandshakes": {"full": 10, "resumed": 30},
        "loopLagMs": {"p50": 0.05, "p99": 0.4, "max": 1.2},
        "overloaded": {"seconds": 3.25, "rampRate": 412.5},
        "errors": 1,
        "seconds": 61.5,
        "perTerminal": per_terminal,
        "histograms": histograms,
        "series": series,
        "latencyMs": latency,
        "gateway": synthetic_gateway(),
        "thresholds": [
            {"expr": "PAY.ack.p99 < 10ms", "value": 7.5, "ok": True},
            {"expr": "errors == 0", "value": 1, "ok": False},
            {"expr": "VOID.ack.p99<5", "value": None, "ok": True},
        ] if thresholds else [],
    }
    return report


def synthetic_gateway():
    """The report's gateway member for synthetic_report: 40 AUTHs and 60
    acknowledged PAYADVs timed, a refusal and two advices never
    acknowledged, with examples; one of them a message full of markup."""
    histograms = {name: histogram([]) for name in GATEWAY}
    histograms["AUTH"] = histogram([2_000_000] * 39 + [4_500_000])
    histograms["PAYADV"] = histogram([18_000_000] * 50 + [25_000_000] * 9 + [42_000_000])
    reply = {name: dict.fromkeys(["p50", "p90", "p99", "p99.9", "max"]) for name in GATEWAY}
    reply["AUTH"] = {"p50": 2.0, "p90": 2.0, "p99": 4.5, "p99.9": 4.5, "max": 4.5}
    reply["PAYADV"] = {"p50": 18.0, "p90": 25.0, "p99": 42.0, "p99.9": 42.0, "max": 42.0}
    checks = dict.fromkeys(CHECKS, 0)
    checks.update(refused=1, unacknowledged=2)
    return {
        "ackTimeoutSeconds": 30, "replyMs": reply, "histograms": histograms, "checks": checks,
        "refused": {"DECLINED": 1}, "pendingAtEnd": 4,
        "examples": [
            {"check": "refused", "tid": "T0000003", "id": "p-17", "t": 17.25, "seconds": None,
             "message": HOSTILE_MESSAGE},
            {"check": "unacknowledged", "tid": "T0000005", "id": "p-40", "t": 38.5,
             "seconds": 30.0, "message": None},
            {"check": "unacknowledged", "tid": "T0000006", "id": "p-41", "t": 38.75,
             "seconds": 31.5, "message": None},
        ],
    }


def open_report(pages, tmp_path, report, *args):
    path = tmp_path / "report.html"
    path.write_bytes(report_page(pages, report))
    seen = watch_page(path, *args)
    # From file://, the page asks for nothing, not even for itself again.
    assert [r["url"] for r in seen["requests"]] == [path.as_uri()]
    assert seen["failedRequests"] == []
    quiet(seen)
    return seen


def test_report_page_shows_the_run_in_tables_and_charts(browser, pages, tmp_path):
    seen = open_report(pages, tmp_path, synthetic_report(), "--screenshot", tmp_path / "report.png")
    texts, data = seen["samples"][0]["texts"], seen["samples"][0]["data"]
    assert texts["report-terminals"] == "40" and texts["report-failed"] == "1"
    assert texts["report-connected"] == "40" and texts["report-seconds"] == "1:02"
    assert data["verdict"]["verdict"] == "failed"
    assert texts["verdict"] == "thresholds: 1 of 3 FAILED"

    assert texts["count-PAY"] == "12,034" and texts["count-REFUND"] == "6"
    assert texts["requests-PAY"].split("\t") == ["PAY", "12,034", "24,060", "17"]
    assert texts["requests-VOID"].split("\t") == ["VOID", "0", "0", "0"]
    assert texts["latency-PAY.ack"].split("\t") == [
        "PAY.ack", "60", "0.900", "2.800", "7.500", "7.500", "7.500"]
    assert texts["latency-connect"].split("\t") == [
        "connect", "41", "0.150", "0.150", "0.420", "0.420", "0.420"]
    assert not {"latency-VOID.ack", "latency-REFUND.advice", "latency-tls.handshake"} & set(texts)
    assert texts["outcome-closedByGateway"] == "38" and texts["outcome-reset"] == "2"
    assert texts["errors"] == "1" and texts["tls-resumed"] == "30 (75 %)"
    assert texts["overloaded"] == "3.3 s, the ramp reached 412.5/s"
    assert texts["threshold-0"].split("\t") == ["PAY.ack.p99 < 10ms", "7.5ms", "ok"]
    assert texts["threshold-1"].split("\t") == ["errors == 0", "1", "FAILED"]
    assert texts["threshold-2"].split("\t") == ["VOID.ack.p99<5", "no samples", "ok"]

    # The gateway's texts are shown as they are, not read as markup.
    assert HOSTILE in texts["endings"] and UNICODE in texts["endings"]
    assert "injected" not in texts

    # The gateway's reply times, its checks and its messages as text.
    assert texts["gateway-reply-PAYADV"].split("\t") == [
        "PAYADV", "60", "18.00", "25.00", "42.00", "42.00", "42.00"]
    assert texts["gateway-reply-AUTH"].split("\t") == [
        "AUTH", "40", "2.000", "2.000", "4.500", "4.500", "4.500"]
    assert not {"gateway-reply-" + name for name in GATEWAY if name not in ("AUTH", "PAYADV")} & set(texts)
    assert texts["gateway-check-refused"] == "1" and texts["gateway-check-unacknowledged"] == "2"
    assert texts["gateway-check-lateAck"] == "0"
    assert texts["gateway-refused-DECLINED"].split("\t") == ["DECLINED", "1"]
    assert texts["gateway-pending-at-end"].startswith("4 advices still waiting")
    assert texts["gateway-example-0"].split("\t") == [
        "refused", "T0000003", "p-17", "17.250", "–", HOSTILE_MESSAGE]
    assert texts["gateway-example-2"].split("\t") == [
        "unacknowledged", "T0000006", "p-41", "38.750", "31.500", "–"]

    drawn = charts_drawn(seen)
    assert set(drawn) == {c["testid"] for c in seen["canvases"]} == {
        "chart-terminals", "chart-requests", "chart-replies", "chart-latency-PAY.ack",
        "chart-latency-PAY.advice", "chart-latency-REFUND.ack", "chart-outcomes", "chart-cpu",
        "chart-rss", "chart-gateway-AUTH", "chart-gateway-PAYADV", "chart-gateway-checks",
        "chart-gateway-pending"}
    assert data["chart-gateway-checks"]["series"] == "unacknowledged,refused"
    assert data["chart-gateway-PAYADV"]["series"] == "p50,p90,p99"
    # A gap where no advice was acknowledged; AUTH in one interval, a dot each.
    assert drawn["chart-gateway-PAYADV"]["points"] == 3 * (12 - 1)
    assert drawn["chart-gateway-PAYADV"]["runs"] == 2
    assert drawn["chart-gateway-AUTH"]["points"] == 3
    assert drawn["chart-gateway-pending"]["points"] == 12
    assert data["chart-requests"]["series"] == "PAY,REFUND"
    assert data["chart-replies"]["series"] == "PAYACK,PAYADV,REFUNDACK,REFUNDADV"
    assert data["chart-outcomes"]["series"] == "reset,errors"
    # Every interval of every series, less the one without advice samples,
    # where the lines break.
    assert drawn["chart-latency-PAY.advice"]["points"] == 3 * (12 - 1)
    assert drawn["chart-latency-PAY.advice"]["runs"] == 2
    # REFUND in two intervals in a row, then in one alone: a line and a dot.
    assert drawn["chart-latency-REFUND.ack"]["runs"] == 2
    assert drawn["chart-cpu"]["points"] == 12 and drawn["chart-cpu"]["runs"] == 1


def test_report_page_of_a_run_shorter_than_one_interval(browser, pages, tmp_path):
    report = synthetic_report(intervals=0, thresholds=False)
    seen = open_report(pages, tmp_path, report)
    texts, data = seen["samples"][0]["texts"], seen["samples"][0]["data"]
    assert "shorter than one interval" in texts["series-empty"]
    assert seen["canvases"] == []
    assert data["verdict"]["verdict"] == "none"
    assert not any(k.startswith("threshold-") for k in texts)
    assert texts["count-PAY"] == "12,034"


def test_report_page_in_dark_mode_draws_the_same_charts(browser, pages, tmp_path):
    light = open_report(pages, tmp_path, synthetic_report())
    dark = open_report(pages, tmp_path, synthetic_report(), "--dark")
    assert dark["samples"][0]["texts"] == light["samples"][0]["texts"]
    runs = lambda seen: {k: c["runs"] for k, c in charts_drawn(seen).items()}
    assert runs(dark) == runs(light) and len(runs(light)) == 13


# --- the real tavrin-fleet --------------------------------------------------------

needs_fleet = pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet at " + str(FLEET))


def listening_port(process):
    """The port of the fleet's `Listening on http://127.0.0.1:PORT` line:
    its first line on standard error, logged once the server is bound."""
    line = process.stderr.readline().decode(errors="replace")
    found = re.search(r"Listening on http://127\.0\.0\.1:(\d+)$", line.rstrip())
    assert found, line + process.communicate(timeout=30 * PATIENCE)[1].decode(errors="replace")
    return int(found.group(1))


def paying(stop, count=None, pause=0.05):
    """A gateway script: one PAY after another, `pause` seconds apart,
    until `stop` is set or `count` are answered; then it closes."""
    def script(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        n = 0
        while not stop.is_set() and (count is None or n < count):
            n += 1
            conn.send({"type": "PAY", "id": "%s-%d" % (auth["tid"], n), "amount": "1"})
            conn.read_messages(2, 10 * PATIENCE)
            stop.wait(pause)
        conn.close()
        return auth["tid"], n
    return script


@needs_fleet
def test_live_page_of_a_running_fleet(browser, tmp_path):
    from test_fleet import Gateway, start, write_config

    stop = threading.Event()
    gw = Gateway(paying(stop))
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = start(FLEET, tmp_path, ["-no-ssl", "-count", "30", "-listen", "127.0.0.1:0"])
        port = listening_port(fleet)
        url = "http://127.0.0.1:%d/" % port
        seen = watch_page(url, "--samples", 5, "--every", 1000, "--until", "terminals-up=^30$",
                       "--timeout", 40000, "--screenshot", tmp_path / "live.png")
    finally:
        stop.set()
        gw.wait(30, 30)
        gw.close()
        if fleet:
            out, err = fleet.communicate(timeout=30 * PATIENCE)
    assert fleet.returncode == 0, err
    quiet(seen)
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    assert_own_requests_only(seen, url)
    assert seen["reachedUntil"]
    pay = [number(s["texts"]["total-PAY"]) for s in seen["samples"]
           if s["texts"]["total-PAY"] != "–"]
    assert pay == sorted(pay) and len(set(pay)) >= 3, pay
    assert seen["samples"][-1]["texts"]["terminals-total"] == "30"
    assert seen["samples"][-1]["data"]["state"]["state"] == "running"
    drawn = charts_drawn(seen)
    assert {"chart-terminals", "chart-requests", "chart-latency"} <= set(drawn)
    assert seen["samples"][-1]["data"]["chart-requests"]["series"] == "PAY"


@needs_fleet
def test_html_report_of_a_run(browser, tmp_path):
    from test_fleet import Gateway, start, write_config

    # Twelve payments a quarter of a second apart: a few intervals of one second.
    stop = threading.Event()
    gw = Gateway(paying(stop, count=12, pause=0.25))
    try:
        write_config(tmp_path, gw)
        fleet = start(FLEET, tmp_path, ["-no-ssl", "-count", "8", "-interval", "1s",
                                        "-report", "report.json", "-html", "report.html"])
        gw.wait(8, 60)
        out, err = fleet.communicate(timeout=30 * PATIENCE)
    finally:
        stop.set()
        gw.close()
    assert fleet.returncode == 0, err
    report = json.loads((tmp_path / "report.json").read_text())
    html = (tmp_path / "report.html").read_bytes()
    embedded = re.search(rb'<script id="report" type="application/json">(.*?)</script>', html, re.S)
    assert embedded and b"<" not in embedded.group(1)
    assert json.loads(embedded.group(1)) == report
    assert len(report["series"]) >= 2

    seen = watch_page(tmp_path / "report.html")
    assert [r["url"] for r in seen["requests"]] == [(tmp_path / "report.html").as_uri()]
    quiet(seen)
    texts = seen["samples"][0]["texts"]
    assert texts["report-terminals"] == "8" and texts["report-failed"] == "0"
    assert texts["count-PAY"] == "{:,}".format(report["requests"]["PAY"]["count"])
    drawn = charts_drawn(seen)
    assert {"chart-terminals", "chart-requests", "chart-replies", "chart-latency-PAY.ack",
            "chart-cpu", "chart-rss"} <= set(drawn)
    assert seen["samples"][0]["data"]["chart-requests"]["series"] == "PAY"


def judged(stop, pause=0.05):
    """A gateway script that misbehaves: it answers AUTH, then pays one
    PAY after another and, in turn, acknowledges the advice, refuses it
    with a result full of markup, leaves it unacknowledged, and
    acknowledges it twice; until `stop` is set, then it closes."""
    hostile = "<img src=x onerror=console.error('injected')>"

    def script(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        conn.send({"type": "AUTH", "result": "OK"})
        n = 0
        while not stop.is_set():
            n += 1
            pay_id = "%s-%d" % (auth["tid"], n)
            conn.send({"type": "PAY", "id": pay_id, "amount": "1"})
            conn.read_messages(2, 10 * PATIENCE)
            ack = {"type": "PAYADVACK", "id": pay_id, "result": "OK"}
            if n % 4 == 2:
                ack["result"] = hostile
            if n % 4 != 3:
                conn.send(ack)
            if n % 4 == 0:
                conn.send(ack)
            stop.wait(pause)
        conn.close()
        return auth["tid"], n
    return script


@needs_fleet
def test_live_page_of_a_fleet_judging_its_gateway(browser, tmp_path):
    from test_fleet import Gateway, start, write_config

    stop = threading.Event()
    gw = Gateway(judged(stop))
    fleet = None
    try:
        write_config(tmp_path, gw)
        fleet = start(FLEET, tmp_path, ["-no-ssl", "-count", "6", "-listen", "127.0.0.1:0",
                                        "-ack-timeout", "1s"])
        url = "http://127.0.0.1:%d/" % listening_port(fleet)
        seen = watch_page(url, "--samples", 3, "--every", 1000,
                          "--until", "gateway-check-duplicateAck=^[1-9]", "--timeout", 40000)
    finally:
        stop.set()
        gw.wait(6, 30)
        gw.close()
        if fleet:
            out, err = fleet.communicate(timeout=30 * PATIENCE)
    assert fleet.returncode == 0, err
    quiet(seen)
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    assert_own_requests_only(seen, url)
    assert seen["reachedUntil"]
    texts = seen["samples"][-1]["texts"]
    auth = texts["gateway-reply-AUTH"].split("\t")
    assert auth[1] == "6" and all(re.fullmatch(r"[0-9.,]+", v) for v in auth[2:6]), auth
    payadv = texts["gateway-reply-PAYADV"].split("\t")
    assert number(payadv[1]) >= 3 and re.fullmatch(r"[0-9.,]+", payadv[2]), payadv
    for check in ("refused", "duplicateAck"):
        assert number(texts["gateway-check-" + check]) >= 1, texts
    # The refusal's message, the gateway's bytes, shows as text.
    refusals = [v for k, v in texts.items()
                if k.startswith("gateway-example-") and v.startswith("refused\t")]
    assert refusals and "onerror=console.error('injected')>" in refusals[0].split("\t")[-1]
    drawn = charts_drawn(seen)
    assert {"chart-gateway-checks", "chart-gateway-pending", "chart-gateway-PAYADV"} <= set(drawn)
    # AUTH's chart is there; its lines only if a poll fell in the second of the AUTHs.
    assert "chart-gateway-AUTH" in {c["testid"] for c in seen["canvases"]}


LOADGW = Path(os.environ.get("LOADGW_BIN", ROOT / "build-bench" / "bench" / "loadgw"))


@needs_fleet
@pytest.mark.skipif(not LOADGW.exists(), reason="no loadgw at %s (LOADGW_BIN)" % LOADGW)
def test_live_page_of_a_fleet_against_the_load_gateway_and_its_faults(browser, tmp_path):
    """The load gateway delays, refuses, leaves out and repeats
    acknowledgements, and sends a type nobody knows: the gateway section
    shows each, its reply times above the delay applied."""
    port_file = tmp_path / "port"
    gw = subprocess.Popen(
        [str(LOADGW), "--port-file", str(port_file), "--connections", "4", "--settle", "0.3",
         "--duration", "30", "--pause-ms", "100", "--grace", "1", "--hold", "1",
         "--ack-delay", "uniform:20:40", "--refused", "0.2", "--unacked", "0.2",
         "--duplicate-acks", "0.2", "--unknown-types", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fleet = None
    try:
        wait_until_file = time.monotonic() + 10 * PATIENCE
        while not (port_file.exists() and port_file.read_text().strip()):
            assert time.monotonic() < wait_until_file and gw.poll() is None, "loadgw wrote no port"
            time.sleep(0.05)
        (tmp_path / "config.yaml").write_text(
            "url: 127.0.0.1\nport: %s\ntid: T0000001\nmid: M1\ntoken: s3cret-token\n"
            "card: \"4111111111111111\"\nbatch: 1\n" % port_file.read_text().strip())
        from test_fleet import start
        fleet = start(FLEET, tmp_path, ["-no-ssl", "-count", "4", "-listen", "127.0.0.1:0",
                                        "-ack-timeout", "1s"])
        url = "http://127.0.0.1:%d/" % listening_port(fleet)
        seen = watch_page(url, "--samples", 3, "--every", 1000,
                          "--until", "gateway-check-unacknowledged=^[1-9]", "--timeout", 40000)
    finally:
        gw.terminate()
        gw.communicate(timeout=30)
        if fleet:
            out, err = fleet.communicate(timeout=30 * PATIENCE)
    assert fleet.returncode == 0, err
    quiet(seen)
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    assert_own_requests_only(seen, url)
    assert seen["reachedUntil"]
    texts = seen["samples"][-1]["texts"]
    for check in ("refused", "duplicateAck", "unknownType", "unacknowledged"):
        assert number(texts["gateway-check-" + check]) >= 1, (check, texts)
    assert number(texts["gateway-refused"]) >= 1 and number(texts["gateway-checks"]) >= 4
    payadv = texts["gateway-reply-PAYADV"].split("\t")
    # Each acknowledgement 20 to 40 ms after its advice: the figures are no less.
    assert number(payadv[1]) >= 1 and all(float(v) >= 20 for v in payadv[2:6]), payadv
    assert any(k.startswith("gateway-example-") for k in texts)
    drawn = charts_drawn(seen)
    assert {"chart-gateway-checks", "chart-gateway-pending", "chart-gateway-PAYADV"} <= set(drawn)
