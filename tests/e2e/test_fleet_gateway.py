"""tavrin-fleet judging the gateway: the load gateway (bench/loadgw) breaks
its exchanges on purpose and says what it did; every check the fleet
counts matches it exactly, and the reply times match the delays it applied
within a loose bound. The report, -junit and merge carry the same figures."""

import json
import os
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from conftest import PATIENCE, ROOT, TAVRIN, base_env, command

FLEET = TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)
LOADGW = Path(os.environ.get("LOADGW_BIN", ROOT / "build-bench" / "bench" / "loadgw"))
pytestmark = [
    pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN)),
    pytest.mark.skipif(not LOADGW.exists(), reason="no loadgw at %s (LOADGW_BIN)" % LOADGW),
]

TERMINALS = 4


def run_against_loadgw(folder, faults, fleet_args=(), payments=120, connections=TERMINALS):
    """Runs TERMINALS terminals (`connections` of them in this shard)
    against loadgw with `faults` until it has sent `payments` PAYs, held
    the connections a second for the last acknowledgements and closed
    them; returns the fleet's report, loadgw's faults, the fleet's process
    and loadgw's log."""
    folder = Path(folder)
    port_file = folder / "port"
    gw = subprocess.Popen(
        [str(LOADGW), "--port-file", str(port_file), "--connections", str(connections),
         "--settle", "0.3", "--payments", str(payments), "--pause-ms", "100",
         "--grace", "3", "--hold", "1", "--json", str(folder / "loadgw.json")] + list(faults),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()):
            assert time.monotonic() < deadline, "loadgw wrote no port"
            time.sleep(0.05)
        (folder / "config.yaml").write_text(
            "url: 127.0.0.1\nport: %s\ntid: T0000001\nmid: M1\ntoken: s3cret-token\n"
            "card: \"4111111111111111\"\nbatch: 1\n" % port_file.read_text().strip())
        exe = command(["-no-ssl", "-count", str(TERMINALS), "-report", "r.json",
                       "-junit", "j.xml"] + list(fleet_args))
        exe[exe.index(str(TAVRIN))] = str(FLEET)
        fleet = subprocess.run(exe, cwd=folder, env=base_env(), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120 * PATIENCE)
        gw_out, gw_err = gw.communicate(timeout=60)
    finally:
        if gw.poll() is None:
            gw.kill()
            gw.wait()
    assert gw.returncode == 0, gw_err.decode()
    report = json.loads((folder / "r.json").read_text())
    faults_done = json.loads((folder / "loadgw.json").read_text())["faults"]
    return report, faults_done, fleet, gw_out.decode()


def expected_checks(f):
    """What the fleet must count of what loadgw says it did: an
    acknowledgement left out or never sent before loadgw closed the
    connection is unacknowledged; loadgw closes every connection at the
    end."""
    return {
        "unacknowledged": f["acks_withheld"] + f["acks_delayed_unsent"],
        "lateAck": 0,
        "refused": f["acks_refused"],
        "unexpectedAck": f["unknown_acks"],
        "duplicateAck": f["duplicate_acks"],
        "repeatedRequest": f["pays_repeated"],
        "resend": 0,
        "undecodable": f["undecodable"],
        "unknownType": f["unknown_types"],
        "closedWithPending": f["closed_with_pending"],
    }


def test_every_check_counts_what_the_gateway_did(tmp_path):
    faults = ["--unacked", "0.1", "--refused", "0.1", "--repeat", "0.15", "--unknown-acks", "0.1",
              "--duplicate-acks", "0.1", "--unknown-types", "2"]
    report, done, fleet, gw_log = run_against_loadgw(tmp_path, faults)
    assert fleet.returncode == 0, fleet.stderr.decode()
    assert "faults:" in gw_log
    gateway = report["gateway"]
    assert gateway["checks"] == expected_checks(done), done
    # Enough of each fault happened for the comparison to mean something.
    for key in ("acks_withheld", "acks_refused", "pays_repeated", "unknown_acks", "duplicate_acks"):
        assert done[key] > 0, key
    assert gateway["refused"] == {"DECLINED": done["acks_refused"]}
    assert gateway["pendingAtEnd"] == 0
    assert gateway["histograms"]["AUTH"]["count"] == TERMINALS
    # One reply time per advice acknowledged on time (a copy sent twice is
    # timed once, a refused one still is).
    payadv = gateway["histograms"]["PAYADV"]["count"]
    assert payadv == report["requests"]["PAY"]["count"] - done["acks_withheld"] - done["acks_delayed_unsent"]

    examples = gateway["examples"]
    assert len(examples) == min(20, sum(gateway["checks"].values()))
    for e in examples:
        assert set(e) == {"check", "tid", "id", "t", "seconds", "message"}
        assert e["tid"].startswith("T000000")
        assert e["t"] >= 0
        if e["check"] in ("unacknowledged", "closedWithPending"):
            assert e["message"] is None
        else:
            assert "s3cret" not in e["message"]
    # The series adds up to the totals.
    per_interval = {name: sum(s["gateway"]["checks"][name] for s in report["series"])
                    for name in gateway["checks"]}
    assert per_interval == gateway["checks"]

    # JUnit: a case per check, failed where the check counted anything.
    suites = {s.get("name"): s for s in ElementTree.parse(tmp_path / "j.xml").getroot()}
    cases = {c.get("name"): c for c in suites["gateway"]}
    assert set(cases) == set(gateway["checks"])
    for name, count in gateway["checks"].items():
        failure = cases[name].find("failure")
        assert (failure is not None) == (count > 0), name
        if failure is not None:
            assert failure.get("message") == "gateway.%s: %d" % (name, count)


def test_acknowledgements_past_the_timeout_are_late_and_unacknowledged(tmp_path):
    report, done, fleet, _ = run_against_loadgw(
        tmp_path, ["--ack-delay", "fixed:700", "--think", "800"],
        ["-ack-timeout", "500ms", "-threshold", "gateway.lateAck==0",
         "-threshold", "gateway.PAYADV.p50>=700ms"], payments=12)
    checks = report["gateway"]["checks"]
    sent = done["acks_delayed"] - done["acks_delayed_unsent"]
    assert checks["lateAck"] == sent
    assert checks["unacknowledged"] == done["acks_delayed"]
    assert fleet.returncode == 3, fleet.stderr.decode()
    verdicts = {v["expr"]: v["ok"] for v in report["thresholds"]}
    assert verdicts == {"gateway.lateAck==0": False, "gateway.PAYADV.p50>=700ms": True}


def test_reply_times_follow_the_delay_the_gateway_applied(tmp_path):
    # The next PAY comes well after each acknowledgement, so that the
    # terminal waits on its read when the reply arrives.
    report, done, fleet, _ = run_against_loadgw(
        tmp_path, ["--ack-delay", "fixed:80", "--think", "300"], payments=16)
    assert fleet.returncode == 0, fleet.stderr.decode()
    assert done["acks_delayed"] == 16 and done["acks_delayed_unsent"] == 0
    payadv = report["gateway"]["replyMs"]["PAYADV"]
    assert report["gateway"]["histograms"]["PAYADV"]["count"] == 16
    # At least the delay; within a margin generous for a loaded machine.
    assert 80 <= payadv["p50"] <= 80 + 150 * PATIENCE, payadv
    assert payadv["max"] <= 80 + 1000 * PATIENCE, payadv
    assert report["gateway"]["checks"] == dict.fromkeys(report["gateway"]["checks"], 0)


def test_an_undecodable_message_is_counted_and_ends_only_its_terminal(tmp_path):
    report, done, fleet, _ = run_against_loadgw(tmp_path, ["--undecodable", "1"], payments=8)
    assert done["undecodable"] == 1
    assert report["gateway"]["checks"]["undecodable"] == 1
    assert fleet.returncode == 1  # that terminal's session failed
    assert report["connections"]["error"] == 1


def test_merge_adds_the_gateway_figures_and_writes_junit(tmp_path):
    reports = []
    for shard in range(2):
        folder = tmp_path / str(shard)
        folder.mkdir()
        report, _, fleet, _ = run_against_loadgw(
            folder, ["--refused", "0.2"], ["-shard", "%d/2" % shard], payments=40,
            connections=TERMINALS // 2)
        assert fleet.returncode == 0, fleet.stderr.decode()
        reports.append(report)
    exe = command(["merge", "-junit", "merged.xml", "-threshold", "gateway.refused<1000",
                   "0/r.json", "1/r.json"])
    exe[exe.index(str(TAVRIN))] = str(FLEET)
    merged = subprocess.run(exe, cwd=tmp_path, env=base_env(), capture_output=True, timeout=60)
    assert merged.returncode == 0, merged.stderr.decode()
    total = json.loads(merged.stdout)["gateway"]
    for name in total["checks"]:
        assert total["checks"][name] == sum(r["gateway"]["checks"][name] for r in reports)
    assert total["histograms"]["PAYADV"]["count"] == sum(
        r["gateway"]["histograms"]["PAYADV"]["count"] for r in reports)
    root = ElementTree.parse(tmp_path / "merged.xml").getroot()
    refused = [c for s in root for c in s if c.get("name") == "refused"][0]
    assert refused.find("failure").get("message") == "gateway.refused: %d" % total["checks"]["refused"]
