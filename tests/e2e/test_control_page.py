"""The virtual-terminal page: the page the build embeds (cmake/control_page.cmake),
made and read back here and compared with what tavrin serves at GET /; and
the page in a real browser (Debian's chromium, driven by
tests/browser/control-drive.mjs) against the real tavrin and the stand-in
gateway: messages show as they happen, and the buttons queue the answers
the gateway then receives. Nothing leaves loopback."""

import functools
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import threading
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import PATIENCE, ROOT
from test_control import (MOST_STREAMS, QUEUED_ANSWERS, TOKEN, EventStream, Terminal, compact,
                          hidden, wait_until)

PAGE = ROOT / "src" / "control" / "page"
SHARED_STYLE = ROOT / "src" / "web" / "page_style.css"
GENERATOR = ROOT / "cmake" / "control_page.cmake"
BROWSER = ROOT / "tests" / "browser"
CHROMIUM = Path(os.environ.get("CHROMIUM", "/usr/bin/chromium"))
# What the page asks its server for; anything else is a fault.
OWN_PATHS = re.compile(r"^/(api/(status|next(/\d+)?|messages|events|settlement))?$")


# --- the page as the build embeds it -------------------------------------------------

def generate(page_dir, output, shared_style=None):
    shared = ["-DSHARED_STYLE=%s" % shared_style] if shared_style else []
    return subprocess.run(
        ["cmake", "-DPAGE_DIR=%s" % page_dir, "-DOUTPUT=%s" % output] + shared +
        ["-P", str(GENERATOR)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)


DUMP = r"""
#include <fstream>
#include "control/page.h"
int main(int, char** argv) {
  std::ofstream(argv[1], std::ios::binary) << tavrin::control::page();
}
"""


@pytest.fixture(scope="session")
def embedded(tmp_path_factory):
    """The page as the program holds it, generated from src/control/page/,
    compiled and written back out."""
    folder = tmp_path_factory.mktemp("control-page")
    made = generate(PAGE, folder / "page.cpp")
    assert made.returncode == 0, made.stdout
    (folder / "dump.cpp").write_text(DUMP)
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-I", str(ROOT / "src"), str(folder / "page.cpp"),
                    str(folder / "dump.cpp"), "-o", str(folder / "dump")], check=True, timeout=120)
    subprocess.run([str(folder / "dump"), str(folder / "page.html")], check=True, timeout=30)
    return (folder / "page.html").read_bytes()


def test_tavrin_serves_the_page_with_script_and_style_inlined(run_tavrin, gateway, embedded):
    source = (PAGE / "terminal.html").read_bytes()
    want = source.replace(b"/*@SHARED_CSS@*/", SHARED_STYLE.read_bytes()).replace(
        b"/*@STYLE_CSS@*/", (PAGE / "style.css").read_bytes()).replace(
        b"/*@TERMINAL_JS@*/", (PAGE / "terminal.js").read_bytes())
    assert embedded == want
    assert b"@STYLE_CSS@" not in embedded and b"@TERMINAL_JS@" not in embedded
    assert b"@SHARED_CSS@" not in embedded
    assert "tavrin · virtual terminal".encode() in embedded  # UTF-8 kept byte for byte
    # Self-contained: nothing names a place to load from.
    assert not re.search(rb"https?:|//[a-z0-9.-]+[:/]|(src|href)\s*=\s*[\"']?(?!data:)[^\"'\s>]",
                         embedded)

    term = Terminal(run_tavrin, gateway, connect=False)
    served = term.api.call("GET", "/")
    assert served.status == 200
    assert served.headers["content-type"].startswith("text/html")
    assert served.body == embedded
    term.connect().close()


@pytest.mark.parametrize("file, change, expected", [
    ("terminal.html", lambda t: t.replace("/*@TERMINAL_JS@*/", ""),
     "terminal.html holds /*@TERMINAL_JS@*/ 0 times instead of once"),
    ("terminal.html", lambda t: t.replace("/*@STYLE_CSS@*/", "/*@STYLE_CSS@*/ /*@STYLE_CSS@*/"),
     "terminal.html holds /*@STYLE_CSS@*/ 2 times instead of once"),
    ("terminal.js", lambda t: t + "\nconst end = '</SCRIPT>';\n",
     "terminal.js holds </script, which would end the page's script"),
    ("style.css", lambda t: t + "\n/* </style> */\n",
     "style.css holds </style, which would end the page's style"),
    ("terminal.html", lambda t: t.replace("/*@SHARED_CSS@*/", "/*@SHARED_CSS@*/ /*@SHARED_CSS@*/"),
     "terminal.html holds /*@SHARED_CSS@*/ 2 times instead of once"),
    # (CMake folds the message's last word onto a line of its own.)
    ("page_style.css", lambda t: t + "\n/* </style > */\n",
     "page_style.css holds </style, which would end the page's"),
], ids=["marker-missing", "marker-twice", "script-end-in-script", "style-end-in-style",
        "shared-marker-twice", "style-end-in-shared-style"])
def test_the_build_refuses_a_page_it_cannot_embed_safely(tmp_path, file, change, expected):
    folder = tmp_path / "page"
    shutil.copytree(PAGE, folder)
    shutil.copy(SHARED_STYLE, folder / SHARED_STYLE.name)
    (folder / file).write_text(change((folder / file).read_text()))
    made = generate(folder, tmp_path / "page.cpp", folder / SHARED_STYLE.name)
    assert made.returncode != 0
    assert expected in made.stdout
    assert not (tmp_path / "page.cpp").exists()


# --- the browser ---------------------------------------------------------------------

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


class Drive:
    """tests/browser/control-drive.mjs going through `steps` on `url`;
    signal() waits for a {"signal"} step, go() answers an {"await"} step."""

    def __init__(self, url, steps, token=None, screenshot=None):
        args = ["node", str(BROWSER / "control-drive.mjs"), url, json.dumps(steps),
                "--timeout", str(20000 * PATIENCE)]
        if token is not None:
            args += ["--user", "tester", "--password", token]
        if screenshot:
            args += ["--screenshot", str(screenshot)]
        self.proc = subprocess.Popen(args, cwd=BROWSER, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _next(self, what):
        try:
            got = self.lines.get(timeout=60 * PATIENCE)
        except queue.Empty:
            raise TimeoutError("the browser did not get to " + what)
        assert got is not None, "the browser ended before %s: %s" % (what, self.proc.stderr.read())
        return got

    def signal(self, word):
        got = self._next(word)
        assert got == {"signal": word}, got.get("failed", got)

    def go(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def result(self):
        got = self._next("the end")
        assert self.proc.wait(30) == 0, self.proc.stderr.read()
        return got

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def drive():
    started = []

    def start(*args, **kwargs):
        d = Drive(*args, **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def quiet(seen, url):
    """No script error or console message; only the page's own questions
    to its own server, all answered."""
    assert seen["failed"] is None, seen["failed"]
    assert seen["pageErrors"] == [] and seen["console"] == []
    assert seen["failedRequests"] == [] and seen["badResponses"] == []
    origin = urlsplit(url)
    for r in seen["requests"]:
        u = urlsplit(r["url"])
        assert (u.scheme, u.netloc) == (origin.scheme, origin.netloc), r
        assert OWN_PATHS.match(u.path), r


def rows(snapshot):
    """The message rows on show, oldest first: (seq, way, type, id, raw)."""
    texts, data = snapshot["texts"], snapshot["data"]
    found = []
    for key, attributes in data.items():
        if key.startswith("message-"):
            seq = int(attributes["seq"])
            cells = texts[key].split("\t")
            found.append((seq, attributes["direction"], attributes["type"], cells[4],
                          texts["raw-%d" % seq]))
    return sorted(found)


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_a_decline_clicked_on_the_page_reaches_the_gateway(run_tavrin, gateway, browser, drive,
                                                           tmp_path, token):
    term = Terminal(run_tavrin, gateway, token=token)
    url = "http://%s:%d/" % (term.host, term.port)
    d = drive(url, [
        {"wait": "state", "match": "^connected$"},
        {"wait": "stream", "match": "^live$"},
        {"signal": "ready"},
        # The payment shows as it happens, with both replies.
        {"wait": "current-id", "match": "^p1$"},
        {"wait": "current-replies", "match": "PAYADV sent"},
        {"snapshot": "first"},
        {"select": "rule-type", "value": "PAY"},
        {"fill": "decline-code", "value": "05"},
        {"click": "decline"},
        {"wait": "queue-count", "match": "^1$"},
        {"snapshot": "queued"},
        {"signal": "queued"},
        {"wait": "current-id", "match": "^p2$"},
        {"wait": "current-outcome", "match": "responsecode 05"},
        {"wait": "queue-count", "match": "^$"},
        {"click": "message-7", "css": "summary"},
        {"visible": "raw-7"},
        {"snapshot": "second"},
    ], token=token, screenshot=tmp_path / "terminal.png")
    d.signal("ready")
    first = term.send({"type": "PAY", "id": "p1", "amount": "12.50"})
    replies = [raw for _, raw, _ in term.replies(2)]
    d.signal("queued")
    queued = term.api.queued()
    assert [q["rule"] for q in queued] == [{"type": "PAY", "result": "ERROR", "responseCode": "05"}]
    second = term.send({"type": "PAY", "id": "p2", "amount": "7.05"})
    (ack, ack_raw, _), (adv, adv_raw, _) = term.replies(2)
    assert ack["type"] == "PAYACK"
    assert (adv["type"], adv["result"], adv["responsecode"]) == ("PAYADV", "ERROR", "05")
    seen = d.result()
    lines = term.close()
    assert 'Scenario next %d applies: result ERROR, responseCode "05"' % queued[0]["id"] in lines

    quiet(seen, url)
    shots = {s["label"]: s for s in seen["snapshots"]}
    texts = shots["first"]["texts"]
    assert (texts["current-type"], texts["current-amount"], texts["current-id"]) == (
        "PAY", "12.50", "p1")
    assert shots["first"]["data"]["current"]["state"] == "answered"
    assert texts["reply-PAYACK"] == "PAYACK sent" and texts["reply-PAYADV"] == "PAYADV sent"
    assert shots["queued"]["texts"]["queue-%d" % queued[0]["id"]].split("\t")[:3] == [
        "#%d" % queued[0]["id"], "PAY", 'result ERROR, responseCode "05"']
    # The record on the page: AUTH from before the page was opened, its
    # token hidden, the rest as it happened, each with its text as on the
    # wire.
    wire = [term.auth[1], first, *replies, second, ack_raw, adv_raw]
    assert rows(shots["second"]) == [
        (1, "out", "AUTH", "", hidden(wire[0]).decode()),
        (2, "in", "PAY", "p1", wire[1].decode()),
        (3, "out", "PAYACK", "p1", wire[2].decode()),
        (4, "out", "PAYADV", "p1", wire[3].decode()),
        (5, "in", "PAY", "p2", wire[4].decode()),
        (6, "out", "PAYACK", "p2", wire[5].decode()),
        (7, "out", "PAYADV", "p2", wire[6].decode())]
    assert "raw-7" not in shots["second"]["hidden"] and "raw-6" in shots["second"]["hidden"]
    assert not [s for s in seen["snapshots"] if "secret" in json.dumps(s)]
    assert "responsecode 05" in shots["second"]["texts"]["current-outcome"]
    # The history once, then the stream.
    paths = [(r["method"], urlsplit(r["url"]).path) for r in seen["requests"]]
    assert paths.count(("GET", "/api/messages")) == 1
    assert paths.count(("GET", "/api/events")) == 1
    assert [json.loads(r["body"]) for r in seen["requests"] if r["method"] == "POST"] == [
        queued[0]["rule"]]


def test_the_page_shows_what_waits_for_the_gateway_and_its_last_reply_times(
        run_tavrin, gateway, browser, drive, tmp_path):
    term = Terminal(run_tavrin, gateway)
    url = "http://%s:%d/" % (term.host, term.port)
    d = drive(url, [
        {"wait": "state", "match": "^connected$"},
        # The AUTH waits for its answer, and no reply has been timed (a
        # wait reads a row's text without the tabs between its cells).
        {"wait": "gateway-pending-0", "match": "^AUTH–"},
        {"snapshot": "auth"},
        {"signal": "auth"},
        {"wait": "gateway-pending-0", "match": "^PAYADVp1"},
        {"snapshot": "advice"},
        {"signal": "advice"},
        {"wait": "gateway-last-PAYADV", "match": "^PAYADV[0-9]+\\.[0-9]{3}$"},
        {"wait": "gateway-checks", "match": "^refused 1$"},
        {"snapshot": "acknowledged"},
    ], screenshot=tmp_path / "gateway.png")
    d.signal("auth")
    term.send({"type": "AUTH", "result": "OK"})
    term.send({"type": "PAY", "id": "p1", "amount": "1"})
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    d.signal("advice")
    # A result the page must show as text, in the check it counts.
    term.send({"type": "PAYADVACK", "id": "p1", "result": "<img src=x onerror=console.error(1)>"})
    seen = d.result()
    term.close()
    quiet(seen, url)
    shots = {s["label"]: s for s in seen["snapshots"]}

    auth = shots["auth"]["texts"]
    assert auth["gateway-pending-0"].split("\t")[:2] == ["AUTH", "–"]
    assert "gateway-pending-empty" in shots["auth"]["hidden"]
    assert all(auth["gateway-last-" + x].endswith("\t–") for x in
               ("AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV"))
    assert auth["gateway-checks"] == "none"

    advice = shots["advice"]["texts"]
    assert "gateway-pending-1" not in advice
    cells = advice["gateway-pending-0"].split("\t")
    assert cells[:2] == ["PAYADV", "p1"] and re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", cells[2])
    assert re.fullmatch(r"AUTH\t[0-9]+\.[0-9]{3}", advice["gateway-last-AUTH"])

    done = shots["acknowledged"]
    assert "gateway-pending-0" not in done["texts"]
    assert "gateway-pending-empty" not in done["hidden"]
    assert done["texts"]["gateway-last-STTL"] == "STTL\t–"


# The page's buttons and what each queues: the same answers test_control.py
# follows onto the wire.
BUTTONS = {"approve": "approve", "decline": "decline", "error": "error", "cancel": "cancel",
           "no answer": "no-answer", "slow": "slow", "slow acknowledgement": "slow"}


def test_every_button_queues_its_answer_and_settlement_goes_out(run_tavrin, gateway, browser,
                                                                drive):
    term = Terminal(run_tavrin, gateway)
    url = "http://%s:%d/" % (term.host, term.port)
    steps = [{"wait": "state", "match": "^connected$"}]
    buttons = [(BUTTONS[name], rule) for name, rule, _, _, _ in QUEUED_ANSWERS]
    for n, (button, rule) in enumerate(buttons + [("drop", {})], 1):
        steps.append({"select": "rule-type", "value": rule.get("type", "")})
        if "adviceDelay" in rule or "ackDelay" in rule:
            which = "adviceDelay" if "adviceDelay" in rule else "ackDelay"
            steps += [{"fill": "slow-seconds", "value": rule[which][:-1]},
                      {"select": "slow-which", "value": which}]
        steps += [{"click": button}, {"wait": "queue-count", "match": "^%d$" % n},
                  {"wait": "notice", "match": "^Queued #"}]
    steps += [
        {"snapshot": "queued"},
        {"signal": "queued"},
        {"await": "removed"},
        {"wait": "queue-count", "match": "^%d$" % len(QUEUED_ANSWERS)},
        {"click": "queue", "css": "tr:first-child button"},
        {"wait": "notice", "match": "^Removed #\\d+$"},
        {"wait": "queue-count", "match": "^%d$" % (len(QUEUED_ANSWERS) - 1)},
        # A response code is needed to decline.
        {"fill": "decline-code", "value": ""},
        {"click": "decline"},
        {"wait": "notice", "match": "response code"},
        {"snapshot": "refused"},
        {"click": "settle"},
        {"wait": "notice", "match": "^Settlement sent: STTL"},
        {"snapshot": "settled"},
    ]
    d = drive(url, steps)
    d.signal("queued")
    queued = term.api.queued()
    want = [rule for _, rule, _, _, _ in QUEUED_ANSWERS] + [{"disconnect": "afterAck"}]
    assert [q["rule"] for q in queued] == want
    # One taken back behind the page's back: the page follows.
    last = queued[-1]["id"]
    assert term.api.ok("DELETE", "/api/next/%d" % last) == {"deleted": last}
    d.go("removed")
    seen = d.result()
    sttl, raw, _ = term.conn.read_message(5 * PATIENCE)
    assert sttl["type"] == "STTL"
    quiet(seen, url)
    shots = {s["label"]: s for s in seen["snapshots"]}
    assert shots["settled"]["texts"]["notice"] == "Settlement sent: STTL " + sttl["id"]
    assert shots["refused"]["data"]["notice"]["state"] == "bad"
    assert [q["rule"] for q in term.api.queued()] == want[1:-1]
    posted = [json.loads(r["body"]) for r in seen["requests"] if r["method"] == "POST"
              and urlsplit(r["url"]).path == "/api/next"]
    assert posted == want
    deleted = [urlsplit(r["url"]).path for r in seen["requests"] if r["method"] == "DELETE"]
    assert deleted == ["/api/next/%d" % queued[0]["id"]]
    # The settlement shows in the record, on the page too.
    record = term.api.wait_messages(2)
    assert (record[-1]["type"], record[-1]["raw"].encode()) == ("STTL", raw)
    term.close()


def test_the_page_says_when_tavrin_has_gone(run_tavrin, gateway, browser, drive):
    term = Terminal(run_tavrin, gateway)
    url = "http://%s:%d/" % (term.host, term.port)
    d = drive(url, [
        {"wait": "state", "match": "^connected$"},
        {"signal": "ready"},
        {"wait": "state", "match": "^tavrin gone$"},
        {"snapshot": "gone"},
    ])
    d.signal("ready")
    term.close()
    seen = d.result()
    assert seen["failed"] is None, seen["failed"]
    assert seen["pageErrors"] == []
    gone = seen["snapshots"][0]
    assert gone["data"]["state"]["state"] == "gone"
    assert gone["data"]["stream"]["state"] == "stopped"
    assert [r[2] for r in rows(gone)] == ["AUTH"]


# --- a page on another origin -----------------------------------------------------------

# What a page elsewhere tries against the API, as soon as it loads; it
# writes down how each try ended.
ATTACK_PAGE = """<!doctype html>
<meta charset="utf-8">
<title>elsewhere</title>
<pre data-testid="results"></pre>
<p data-testid="done"></p>
<iframe name="sink" data-testid="sink"></iframe>
<form data-testid="form-next" target="sink" method="post" enctype="text/plain" action="@API@/api/next">
  <input name='{"disconnect":"beforeAck","x":"' value='"}'>
</form>
<form data-testid="form-settlement" target="sink" method="post" action="@API@/api/settlement">
  <input name="a" value="1">
</form>
<script>
'use strict';
const API = '@API@';
const rule = JSON.stringify({ disconnect: 'beforeAck' });
const results = {};
async function attempt(name, make) {
  try {
    results[name] = await make();
  } catch (error) {
    results[name] = error.name;
  }
  document.querySelector('[data-testid="results"]').textContent = JSON.stringify(results);
}
function submitted(id) {
  return new Promise(resolve => {
    document.querySelector('iframe').addEventListener('load', () => resolve('loaded'), { once: true });
    setTimeout(() => resolve('no load'), 5000);
    document.querySelector(`[data-testid="${id}"]`).submit();
  });
}
(async () => {
  // Streams this page would hold open, were they served.
  for (let i = 0; i < 5; i++) fetch(API + '/api/events', { mode: 'no-cors' }).catch(() => {});
  await attempt('beacon', () => navigator.sendBeacon(API + '/api/next', rule));
  await attempt('read cors', async () => 'read ' + await (await fetch(API + '/api/messages')).text());
  await attempt('read no-cors', async () => {
    const r = await fetch(API + '/api/messages', { mode: 'no-cors' });
    return r.type + ' ' + (await r.text()).length;
  });
  const post = (path, init) => fetch(API + path, { method: 'POST', mode: 'no-cors', ...init })
    .then(r => r.type);
  await attempt('next text', () => post('/api/next', { body: rule }));
  await attempt('next form', () => post('/api/next', { body: new URLSearchParams({ disconnect: 'beforeAck' }) }));
  await attempt('next json', () => post('/api/next', { body: rule, headers: { 'Content-Type': 'application/json' } }));
  await attempt('next cors json', () => fetch(API + '/api/next', {
    method: 'POST', body: rule, headers: { 'Content-Type': 'application/json' } }).then(r => r.status));
  await attempt('scenarios cors', () => fetch(API + '/api/scenarios', {
    method: 'PUT', body: '[]', headers: { 'Content-Type': 'application/json' } }).then(r => r.status));
  await attempt('settlement', () => post('/api/settlement'));
  await attempt('settlement text', () => post('/api/settlement', { body: 'x' }));
  await attempt('event source', () => new Promise(resolve => {
    const s = new EventSource(API + '/api/events?since=0');
    s.onopen = () => { s.close(); resolve('open'); };
    s.onerror = () => { s.close(); resolve('error'); };
  }));
  await attempt('form next', () => submitted('form-next'));
  await attempt('form settlement', () => submitted('form-settlement'));
  document.querySelector('[data-testid="results"]').textContent = JSON.stringify(results);
  document.querySelector('[data-testid="done"]').textContent = 'done';
})();
</script>
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def elsewhere(tmp_path):
    """Serves a folder on another loopback port: (folder, its URL)."""
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield folder, "http://127.0.0.1:%d/" % server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_a_page_on_another_origin_can_neither_read_nor_change_anything(
        run_tavrin, gateway, browser, drive, elsewhere, token):
    """In a browser that holds the token, if there is one, as a tester's
    would once signed in to the page."""
    term = Terminal(run_tavrin, gateway, "scenarios:\n  - {type: VOID, result: FAILED}\n",
                    token=token)
    configured = term.api.ok("GET", "/api/scenarios")
    api = "http://%s" % term.api.authority
    folder, url = elsewhere
    (folder / "index.html").write_text(ATTACK_PAGE.replace("@API@", api))
    d = drive(url, [
        {"wait": "done", "match": "^done$"},
        {"snapshot": "attacked"},
        {"signal": "attacked"},
        {"await": "checked"},
    ], token=token)
    d.signal("attacked")
    # The page still open: nothing queued, replaced or sent, and every
    # place for an event stream free.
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
    d.go("checked")
    seen = d.result()
    assert seen["failed"] is None, seen["failed"]
    results = json.loads(seen["snapshots"][0]["texts"]["results"])
    assert results == {
        "beacon": True, "read cors": "TypeError", "read no-cors": "opaque 0",
        "next text": "opaque", "next form": "opaque", "next json": "opaque",
        "next cors json": "TypeError", "scenarios cors": "TypeError",
        "settlement": "opaque", "settlement text": "opaque", "event source": "error",
        "form next": "loaded", "form settlement": "loaded"}, results
    # What the browser got from the API: refusals only.
    asked = [r for r in seen["requests"] if r["url"].startswith(api + "/")]
    refused = [r for r in seen["badResponses"] if r["url"].startswith(api + "/")]
    assert len(asked) >= 13 and {r["status"] for r in refused} == {403}, (asked, refused)
    # The session goes on as if the page had never been.
    assert term.api.queued() == []
    term.send({"type": "PAY", "id": "p1", "amount": "1"})
    assert [m["type"] for m, _, _ in term.replies(2)] == ["PAYACK", "PAYADV"]
    assert [m["type"] for m in term.api.messages()["messages"]] == ["AUTH", "PAY", "PAYACK", "PAYADV"]
    term.close()
