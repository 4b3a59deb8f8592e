"""The Grafana dashboard of deploy/grafana/: every panel's PromQL, with the
dashboard's variables put in as Grafana puts them, run against a real
Prometheus that has scraped a sharded fleet (two tavrin-fleet processes,
shards 0/2 and 1/2, over TLS) whose stand-in gateway misbehaves: it
refuses, withholds and repeats acknowledgements and asks for advices a
scenario withheld. Each expression returns data over the run, for all
shards and for each one alone, and the shard variable keeps exactly that
shard's series. Every peer runs on loopback, started and stopped here."""

import json
import math
import re
import threading
import time
import urllib.parse

import pytest

from conftest import PATIENCE, ROOT, skip_under_wine
from prometheus import PROMETHEUS, PROMTOOL, Prometheus
from test_fleet import FLEET, Gateway, write_config
from test_fleet_metrics import Fleet

pytestmark = [
    pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside the tavrin under test"),
    skip_under_wine("Prometheus scrapes the Linux fleet; the dashboard reads the same metrics"),
]

DASHBOARD = ROOT / "deploy" / "grafana" / "tavrin-fleet.json"
TERMINALS = 8
SHARDS = ["0/2", "1/2"]
# What Grafana makes of $__rate_interval for a 1 s scrape interval: four
# scrapes.
RATE_INTERVAL = "4s"
# The figures a dashboard has no use for: the version and shard (the
# variable's source) and the scenario rules' hits (only with rules).
NOT_SHOWN = {"tavrin_info", "tavrin_scenario_hits_total", "process_open_fds",
             "process_start_time_seconds"}
# Amounts ending so have their advice withheld, and the gateway asks for it.
WITHHELD = "1.20"
SCENARIOS = 'scenarios:\n  - type: PAY\n    amountEndsWith: "%s"\n    advice: none\n' % WITHHELD


def dashboard():
    return json.loads(DASHBOARD.read_text())


def panels(board):
    """Every panel but the rows, those inside collapsed rows included."""
    found = []
    for p in board["panels"]:
        if p["type"] == "row":
            found += p.get("panels", [])
        else:
            found.append(p)
    return found


def targets(board):
    """(panel title, refId, expression) of every query of every panel."""
    return [(p["title"], t["refId"], t["expr"]) for p in panels(board) for t in p["targets"]]


def substituted(expr, values):
    """`expr` with the dashboard's variables as Grafana puts them in: a
    multi-value variable as a regex alternation, All as its allValue."""
    def value(name):
        if name == "__rate_interval":
            return RATE_INTERVAL
        chosen = values[name]
        if chosen == "$__all":
            return ".+"
        return "(" + "|".join(re.sub(r"([\\^$*+?.()|\[\]{}])", r"\\\1", v)
                              for v in chosen) + ")"
    out = re.sub(r"\$\{(\w+)\}|\$(\w+)", lambda m: value(m.group(1) or m.group(2)), expr)
    assert "$" not in out, out
    return out


def misbehaving(stop, pause=0.05):
    """A gateway script: AUTH and STTL answered, then one payment after
    another; in turn the advice is acknowledged, refused, left
    unacknowledged and acknowledged twice, and every third payment has
    its advice withheld by the scenario, which the gateway then asks for
    with RESEND and acknowledges. Until `stop`, then it closes."""
    def script(conn):
        auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
        conn.send({"type": "AUTH", "result": "OK"})
        sttl, _, _ = conn.read_message(timeout=30 * PATIENCE)
        conn.send({"type": "STTLACK", "id": sttl["id"], "result": "OK"})
        n = 0
        while not stop.is_set():
            n += 1
            pay = "%s-%d" % (auth["tid"], n)
            if n % 3 == 0:
                conn.send({"type": "PAY", "id": pay, "amount": WITHHELD})
                conn.read_message(10 * PATIENCE)
                stop.wait(pause)
                conn.send({"type": "RESEND", "id": pay, "amount": WITHHELD})
                conn.read_message(10 * PATIENCE)
                conn.send({"type": "RESENDADVACK", "id": pay, "result": "OK"})
                continue
            conn.send({"type": "PAY", "id": pay, "amount": "1"})
            conn.read_messages(2, 10 * PATIENCE)
            ack = {"type": "PAYADVACK", "id": pay, "result": "DECLINED" if n % 4 == 2 else "OK"}
            if n % 4 != 3:
                conn.send(ack)
            if n % 4 == 0:
                conn.send(ack)
            stop.wait(pause)
        conn.close()
        return auth["tid"]
    return script


def query_range(server, expr, start):
    """The range vector of `expr` from `start` to now, a step a second,
    as a panel asks for it: [(labels, [values])]."""
    data = server.api("query_range?" + urllib.parse.urlencode(
        {"query": expr, "start": "%.3f" % start, "end": "%.3f" % time.time(), "step": "1"}))
    assert data["resultType"] == "matrix", data
    return [(r["metric"], [float(v) for _, v in r["values"]]) for r in data["result"]]


def finite(result):
    return any(math.isfinite(v) for _, values in result for v in values)


@pytest.fixture(scope="module")
def scraped(tmp_path_factory, ca):
    """Two shards of a TLS fleet, scraped every second by one Prometheus
    until every panel's expression, for all shards, has shown a figure.
    Gives the server (still running), when it started and the fleets'
    /metrics families; stops everything at the end of the module."""
    if not (PROMETHEUS.exists() and PROMTOOL.exists()):
        pytest.fail("no %s: run scripts/setup (Debian's prometheus package)" % PROMETHEUS)
    folder = tmp_path_factory.mktemp("dashboard")
    stop = threading.Event()
    gw = Gateway(misbehaving(stop), tls=ca.server)
    fleets, server = [], None
    # The terminals connect once Prometheus scrapes (it takes seconds to
    # start), a few a second, so that the connects show in a rate as in a
    # real ramp.
    start_at = int(time.time() + 10 * PATIENCE)
    try:
        for shard in SHARDS:
            where = folder / shard.replace("/", "-of-")
            where.mkdir()
            write_config(where, gw, tls=True, extra=SCENARIOS)
            fleets.append(Fleet(where, ["-count", str(TERMINALS), "-shard", shard, "-sttl",
                                        "-ack-timeout", "1s", "-start-at", str(start_at), "-ramp", "2",
                                        "-listen", "127.0.0.1:0"], ca.env))
        started = time.time()
        server = Prometheus(folder / "prometheus", [f.address() for f in fleets],
                            patience=PATIENCE)
        families = set(re.findall(r"^# TYPE (\S+)", fleets[0].metrics(), re.M))
        server.wait_for('count(up{job="tavrin-fleet"} == 1)', len(SHARDS))
        assert server.value('sum(tavrin_connect_seconds_count)') == 0, "connected before scraped"
        every = {"job": "$__all", "shard": "$__all"}
        waiting = {expr: substituted(expr, every) for _, _, expr in targets(dashboard())}
        deadline = time.monotonic() + 90 * PATIENCE
        while waiting and time.monotonic() < deadline:
            waiting = {e: q for e, q in waiting.items() if not finite(query_range(server, q, started))}
            time.sleep(1)
        # Every terminal up at last, the ramp done.
        server.wait_for('sum(tavrin_terminals{state="up"})', TERMINALS, timeout=30)
        yield {"server": server, "started": started, "families": families,
               "fleets": fleets, "silent": sorted(waiting)}
    finally:
        stop.set()
        gw.wait(TERMINALS, 30)
        for fleet in fleets:
            try:
                fleet.finish()
            finally:
                fleet.kill()
        gw.close()
        if server:
            server.close()
    assert not gw.errors, gw.errors


def test_every_panel_shows_data_of_the_whole_fleet(scraped):
    assert scraped["silent"] == []


@pytest.mark.parametrize("shard", SHARDS)
def test_the_shard_variable_keeps_that_shards_series(scraped, shard):
    server, started = scraped["server"], scraped["started"]
    one = {"job": ["tavrin-fleet"], "shard": [shard]}
    silent = [(title, ref) for title, ref, expr in targets(dashboard())
              if not finite(query_range(server, substituted(expr, one), started))]
    assert silent == []
    # The terminals of that shard alone; of both, with All.
    [terminals] = [expr for title, _, expr in targets(dashboard()) if title == "Terminals"]

    def up(values):
        by_state = query_range(server, substituted(terminals, values), started)
        return [series[-1] for labels, series in by_state if labels == {"state": "up"}]
    assert up(one) == [TERMINALS // 2]
    assert up({"job": "$__all", "shard": "$__all"}) == [TERMINALS]


def test_the_variables_list_the_jobs_and_shards(scraped):
    server = scraped["server"]
    board = dashboard()
    variables = {v["name"]: v for v in board["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    listed = {}
    for name in ("job", "shard"):
        v = variables[name]
        assert v["multi"] and v["includeAll"] and v["allValue"] == ".+"
        m = re.fullmatch(r"label_values\((.*), (\w+)\)", v["query"]["query"])
        assert m and m.group(2) == name, v["query"]
        match = substituted(m.group(1), {"job": "$__all"})
        listed[name] = server.api("label/%s/values?%s" % (
            name, urllib.parse.urlencode({"match[]": match})))
    assert listed == {"job": ["tavrin-fleet"], "shard": SHARDS}


def test_every_figure_of_the_fleet_has_a_panel(scraped):
    named = set()
    for _, _, expr in targets(dashboard()):
        named |= {re.sub(r"_(bucket|count|sum)$", "", m)
                  for m in re.findall(r"\b((?:tavrin|process)_[a-z_]+)\b", expr)}
    assert named - {"tavrin_info"} <= scraped["families"], named - scraped["families"]
    assert scraped["families"] - NOT_SHOWN <= named, scraped["families"] - NOT_SHOWN - named


def test_the_dashboard_is_one_grid_of_prometheus_panels():
    board = dashboard()
    assert board["uid"] == "tavrin-fleet" and board["title"] == "tavrin-fleet"
    ids = [p["id"] for p in board["panels"]] + [p["id"] for p in panels(board)
                                               if p not in board["panels"]]
    assert len(ids) == len(set(ids))
    cells = set()
    for p in board["panels"]:
        g = p["gridPos"]
        assert g["x"] >= 0 and g["w"] > 0 and g["x"] + g["w"] <= 24, p["title"]
        mine = {(g["x"] + dx, g["y"] + dy) for dx in range(g["w"]) for dy in range(g["h"])}
        assert not cells & mine, "%s overlaps another panel" % p["title"]
        cells |= mine
    for p in panels(board):
        assert p["datasource"] == {"type": "prometheus", "uid": "${datasource}"}, p["title"]
        assert p["targets"] and p["description"], p["title"]
        for t in p["targets"]:
            assert t["datasource"] == p["datasource"]
            # Every query keeps to the chosen shards.
            assert 'tavrin_info{job=~"$job", shard=~"$shard"}' in t["expr"], (p["title"], t["expr"])
        refs = [t["refId"] for t in p["targets"]]
        assert len(refs) == len(set(refs)), p["title"]
