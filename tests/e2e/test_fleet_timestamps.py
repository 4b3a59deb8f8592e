"""The gateway's reply times come from the kernel's receive time stamps: a
stand-in gateway that acknowledges each advice after a known delay gets its
own reply times back from the fleet, within a few milliseconds, while the
fleet's loops, all on one core, are kept busy by other terminals' work.

The stand-in times itself as the fleet does: from the kernel's stamp of the
read that completed the advice (SO_TIMESTAMPNS on its side) to the moment
its acknowledgement's write returned. Without the fleet's own stamps its
figures would carry the loops' lag (the report's loopLagMs), which the
busy terminals make tens of milliseconds at its worst. This checks correctness, not
speed: the bound is loose for a noisy machine, and the benchmark
(bench/fleet_bench.py) gives the figures."""

import json
import os
import resource
import selectors
import socket
import statistics
import struct
import threading
import time

import pytest

from conftest import PATIENCE, UNDER_TSAN, UNDER_WINE
from gateway import GatewayConnection, StandInGateway
from test_fleet import FLEET, compact, start, write_config

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
MEASURED = 4        # terminals whose advices the stand-in acknowledges
PAYMENTS = 5        # each, one after the other
DELAY = 0.040       # before each acknowledgement
BUSY = 1000         # terminals that only keep the loops busy
HEAD_START = 0.010  # how long before an acknowledgement each of them gets a PAY
NOTE = 32 * 1024    # bytes of a member those PAYs carry, for the loops to scan
BOUND_MS = 4.0      # how far the fleet's figures may stray from the stand-in's

pytestmark = pytest.mark.skipif(not FLEET.exists() or UNDER_WINE,
                                reason="the kernel's stamps are Linux's")


class StampedConnection(GatewayConnection):
    """Reads with recvmsg and keeps the kernel's stamp of the latest read
    (`stamp`, ns since the epoch)."""

    def __init__(self, sock):
        super().__init__(sock)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.stamp = 0

    def _fill(self, deadline):
        self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            chunk, ancillary, _, _ = self.sock.recvmsg(65536, 64)
        except socket.timeout:
            return False
        except OSError:
            chunk = b""
        finally:
            self.sock.settimeout(None)
        if not chunk:
            self.closed = True
            return False
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                self.stamp = seconds * 1_000_000_000 + nanoseconds
        self.buffer += chunk
        return True


class LoadedGateway:
    """Reads each terminal's AUTH as it connects. The first MEASURED
    terminals each get a thread that pays PAYMENTS times and acknowledges
    every advice DELAY after it arrived, timing itself; HEAD_START before
    each acknowledgement every other terminal gets a PAY of NOTE bytes
    more, so that the loops have a thousand long messages to read as the
    acknowledgement arrives; what those terminals answer is drained now
    and then, unread. Nothing is closed until the fleet has ended every
    session (-duration): a close with bytes unread would reset the
    connection."""

    def __init__(self):
        self.gw = StandInGateway(backlog=4096)
        self.port = self.gw.port
        self.reply_ms = []
        self.errors = []
        self.lock = threading.Lock()
        self.busy = []
        self.unadvised = {}
        self.measured = []
        self.all_in = threading.Event()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        try:
            for _ in range(MEASURED + BUSY):
                sock, _ = self.gw.listener.accept()
                conn = StampedConnection(sock)
                auth, _, _ = conn.read_message(timeout=30 * PATIENCE)
                if int(auth["tid"][1:]) <= MEASURED:
                    self.measured.append(conn)
                    t = threading.Thread(target=self._measure, args=(conn, auth["tid"]),
                                         daemon=True)
                    t.start()
                    self.threads.append(t)
                else:
                    sock.setblocking(False)
                    self.busy.append(sock)
                    self.unadvised[sock] = 0
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append("accept: %r" % e)
        finally:
            self.all_in.set()
        self._drain_busy()

    def _measure(self, conn, tid):
        try:
            self.all_in.wait(60 * PATIENCE)
            for n in range(PAYMENTS):
                conn.send({"type": "PAY", "id": "%s-%d" % (tid, n), "amount": "1.00"})
                while True:
                    message, _, _ = conn.read_message(timeout=30 * PATIENCE)
                    if message["type"] == "PAYADV":
                        break
                arrived = conn.stamp
                time.sleep(max(0.0, arrived / 1e9 + DELAY - HEAD_START - time.time()))
                self._pay_busy("%s-%d" % (tid, n))
                time.sleep(max(0.0, arrived / 1e9 + DELAY - time.time()))
                conn.send({"type": "PAYADVACK", "id": message["id"], "result": "OK"})
                done = time.time_ns()
                with self.lock:
                    self.reply_ms.append((done - arrived) / 1e6)
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.errors.append("%s: %r" % (tid, e))

    def _pay_busy(self, request_id):
        """A PAY to each busy terminal that has advised on all but one of
        those it got, so that none falls far behind."""
        pay = compact({"type": "PAY", "id": request_id, "amount": "1.00", "note": "x" * NOTE})
        for sock in self.busy:
            with self.lock:
                if self.unadvised[sock] > 1:
                    continue
                self.unadvised[sock] += 1
            try:
                sock.sendall(pay)
            except OSError:
                pass

    def _drain_busy(self):
        """Takes in what the busy terminals wrote, counting their advices,
        until close()."""
        selector = selectors.DefaultSelector()
        for sock in self.busy:
            selector.register(sock, selectors.EVENT_READ)
        while not self.stopping.wait(0.05):
            for key, _ in selector.select(0):
                try:
                    while True:
                        data = key.fileobj.recv(65536)
                        if not data:
                            break
                        with self.lock:
                            self.unadvised[key.fileobj] -= data.count(b'"type":"PAYADV"')
                except OSError:
                    pass
        selector.close()

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        for sock in self.busy:
            sock.close()
        for conn in self.measured:
            conn.sock.close()
        self.gw.close()


def test_reply_times_leave_out_the_loops_lag(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 2 * (MEASURED + BUSY) + 256)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    # Every loop on one core, which the busy terminals' work keeps loaded.
    core = max(os.sched_getaffinity(0))
    gw = LoadedGateway()
    try:
        write_config(tmp_path, gw)
        args = ["-no-ssl", "-count", str(MEASURED + BUSY), "-ramp", "100000",
                "-duration", "%ds" % (60 if UNDER_TSAN else 15), "-report", "report.json"]
        p = start(FLEET, tmp_path, args, preexec=lambda: os.sched_setaffinity(0, {core}))
        _, err = p.communicate(timeout=180 * PATIENCE)
    finally:
        gw.close()
    assert not gw.errors, gw.errors[:3]
    assert p.returncode == 0, err
    report = json.loads((tmp_path / "report.json").read_text())
    if "gateway" not in report:
        pytest.skip("this fleet does not judge the gateway")
    fleet = report["gateway"]["replyMs"]["PAYADV"]
    assert report["gateway"]["histograms"]["PAYADV"]["count"] == MEASURED * PAYMENTS
    ours = sorted(gw.reply_ms)
    assert len(ours) == MEASURED * PAYMENTS
    print("stand-in: %s ms; fleet: %s ms; loops' lag %s" % (
        " ".join("%.2f" % t for t in ours), fleet, report.get("loopLagMs")))
    assert ours[0] >= DELAY * 1000
    # Not the maximum: a loop preempted between a write and its clock's
    # reading shortens that one figure by as much.
    assert abs(fleet["p50"] - statistics.median(ours)) <= BOUND_MS
    assert abs(fleet["p90"] - ours[int(0.9 * len(ours))]) <= BOUND_MS
