"""tavrin-fleet when it is the bottleneck: held to one core, a burst of TLS
terminals makes its loops' timers late; it holds new connections back, says
so in its log, summary and report, and fails the threshold overloaded==0.
An unloaded run reports no time overloaded and passes it. Nothing here is
timed: the burst runs under a bound of 0 (TAVRIN_FLEET_OVERLOAD_BOUND), so
that a second in which any timer fired late at all is one behind, however
fast the machine; the unloaded run keeps the usual bound of 5 ms."""

import fcntl
import os
import re
import resource
import socket

import pytest

from conftest import UNDER_WINE
from gateway import GatewayConnection
from test_fleet import FLEET, Gateway, write_config
from test_fleet_metrics import PAY, Fleet

pytestmark = pytest.mark.skipif(not FLEET.exists(),
                                reason="no tavrin-fleet beside the tavrin under test")

# Every timer fires a little after it is due: under this bound any second
# with timers is one behind.
ANY_LATE = {"TAVRIN_FLEET_OVERLOAD_BOUND": "0"}
OVERLOADED = re.compile(r"the fleet is overloaded: its loops' timers fired \d+\.\d ms late at p99 "
                        r"over the last second \(bound 0\.0 ms\); new connections are held back\n")
HELD = re.compile(r"the fleet is no longer overloaded: (its loops keep up again \(\d+\.\d ms late at "
                  r"p99\)|the run is over); new connections were held back \d+\.\d s\n")
AT_THE_END = re.compile(r"the fleet was overloaded at the end of the run: its loops' timers fired "
                        r"\d+\.\d ms late at p99 over its last \d+\.\d s\n")
SUMMARY = re.compile(r"\noverloaded \d+\.\d s: new connections held back, the ramp reached "
                     r"\d+\.\d/s\n")


def one_core():
    """Holds the child to one of the cores it may run on."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def descriptors_for(count):
    """Raises this process's open-file limit for the gateway's side of
    `count` connections (the fleet raises its own), or skips."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 200
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip("an open-file limit of %d, under the %d the gateway needs" % (hard, need))
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def test_the_stand_in_gateway_reads_connections_past_descriptor_1024():
    """A burst the fleet cannot follow keeps a thousand connections open at
    the gateway at once: a read there must not depend on select()'s limit
    of 1024 descriptors, or the terminals it gives up on wait, up, for good."""
    descriptors_for(1100)
    terminal, gateway_side = socket.socketpair()
    high = socket.socket(fileno=fcntl.fcntl(gateway_side.fileno(), fcntl.F_DUPFD, 1100))
    gateway_side.close()
    conn = GatewayConnection(high)
    try:
        assert high.fileno() >= 1100
        terminal.sendall(b'{"type":"AUTH","tid":"T0000001"}')
        assert conn.read_message(timeout=10)[0] == {"type": "AUTH", "tid": "T0000001"}
        terminal.close()
        assert conn.wait_closed(10) == b""
    finally:
        terminal.close()
        high.close()


def paid(conn):
    """AUTH, one PAY with its two replies, then the gateway closes."""
    auth, _, _ = conn.read_message(timeout=60)
    conn.send(PAY[0])
    conn.read_messages(PAY[1], 60)
    conn.close()
    return auth["tid"]


@pytest.mark.parametrize("loaded", [
    pytest.param(True, marks=pytest.mark.skipif(
        UNDER_WINE, reason="the thread engine measures no lag: never overloaded")),
    False,
], ids=["one-core-burst", "unloaded"])
def test_the_fleet_says_when_it_was_overloaded(tmp_path, ca, loaded):
    count = 3000 if loaded else 3
    descriptors_for(count)
    gw = Gateway(paid, tls=ca.server if loaded else None)
    fleet = None
    args = ["-count", str(count), "-report", "report.json", "-threshold", "overloaded==0",
            "-threshold", "overloaded<1000s"]
    args += ["-ramp", "100000"] if loaded else ["-no-ssl"]
    try:
        write_config(tmp_path, gw, tls=loaded)
        fleet = Fleet(tmp_path, args, {**ca.env, **ANY_LATE} if loaded else None,
                      preexec=one_core if loaded else None)
        code = fleet.finish(120)
    finally:
        if fleet:
            fleet.kill()
        gw.close()
    assert not gw.errors, gw.errors[:3]
    report = fleet.report()
    assert report["terminals"] == {"total": count, "connected": count, "failed": 0}
    overloaded = report["overloaded"]
    assert list(overloaded) == ["seconds", "rampRate"]
    verdicts = [(v["expr"], v["ok"]) for v in report["thresholds"]]
    lines = fleet.out.splitlines()[-2:]
    if loaded:
        assert code == 3, fleet.log
        assert overloaded["seconds"] > 0 and overloaded["rampRate"] > 0, overloaded
        # Each hold is logged as it starts and as it ends; a run over
        # within its first second is judged at its end.
        held = len(OVERLOADED.findall(fleet.log))
        assert len(HELD.findall(fleet.log)) == held, fleet.log
        assert held > 0 or AT_THE_END.search(fleet.log), fleet.log
        assert SUMMARY.search(fleet.out), fleet.out
        assert verdicts == [("overloaded==0", False), ("overloaded<1000s", True)]
        assert re.fullmatch(r"threshold overloaded==0: \d+(\.\d+)?s FAILED", lines[0]), lines
    else:
        assert code == 0, fleet.log
        assert overloaded == {"seconds": 0, "rampRate": overloaded["rampRate"]}
        assert overloaded["rampRate"] > 0
        assert "overloaded" not in fleet.log and "overloaded" not in fleet.out.split("threshold")[0]
        assert verdicts == [("overloaded==0", True), ("overloaded<1000s", True)]
        assert lines == ["threshold overloaded==0: 0s ok", "threshold overloaded<1000s: 0s ok"]
