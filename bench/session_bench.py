#!/usr/bin/python3
"""Whole-program figures for tavrin against the stand-in gateway on loopback.

Measures, for the binary given with --bin (the release build):
  start-up      process start to the AUTH bytes at the gateway, minus the
                100 ms pause before the first flush (plain TCP and TLS), and
                the same for the floor program (bench/startup_floor.c) in the
                same runs, interleaved, with tavrin's ratio to it
  latency       PAY sent -> PAYACK received and PAYACK -> PAYADV, each minus
                its 100 ms pause: median and 99th percentile per run, arrivals
                taken from the kernel's receive time stamps; each PAY is sent
                10 ms after the PAYADVACK before it, to a waiting terminal
  throughput    print-only PAYADVACKs sent at once, handled per second, with
                standard output to /dev/null and to a pipe; peak resident
                memory (VmHWM) during the flood
  idle CPU      CPU time used while the session waits for the gateway
  soak          VmRSS / VmHWM after every million of 10 million messages
Every figure is the median over --runs runs (each run a fresh process).
Floors are printed beside them: start-up of a statically linked C program
that reads the port, connects, pauses and writes AUTH (bench/startup_floor),
start-up and memory of a program that only loads and sets up libcurl as
tavrin links it (bench/libcurl_floor), and how late a bare 100 ms pause ends
on this machine (bench/pause_floor).
"""

import argparse
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from gateway import StandInGateway  # noqa: E402

PAUSE = 0.100
IDLE_GAP = 0.010
PAYADVACK = b'{"type":"PAYADVACK","id":"0f8e2c4a-7d1b-4c5e-9a3f-2b6d8e1c0a77","result":"OK"}'


def pay(n):
    return ('{"type":"PAY","id":"bench-%d","amount":"12.50","tip":"1.50"}' % n).encode()


class Run:
    """One tavrin process in its own working directory, connected to `gw`."""

    def __init__(self, binary, gw, stdout="null", tls_env=None, host="127.0.0.1"):
        self.dir = tempfile.TemporaryDirectory(prefix="tavrin-bench-")
        config = ("url: %s\nport: \"%d\"\ntid: T0000001\nmid: M000000001\n"
                  "token: terminal-token\ncard: \"4111111111111111\"\nbatch: \"12\"\n"
                  % (host, gw.port))
        Path(self.dir.name, "config.yaml").write_text(config)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(tls_env or {})
        args = [str(binary)] + ([] if tls_env else ["-no-ssl"])
        out = subprocess.DEVNULL if stdout == "null" else subprocess.PIPE
        self.drained = 0
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, cwd=self.dir.name, stdout=out,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        self.pid = self.proc.pid
        self.drainer = None
        if stdout == "pipe":
            self.drainer = threading.Thread(target=self._drain, daemon=True)
            self.drainer.start()
        self.gw = gw
        self.conn = gw.accept()
        _, self.auth, self.auth_at = self.conn.read_message(timeout=10)

    def _drain(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            self.drained += len(chunk)

    def status(self, key):
        """A kB figure of /proc/<pid>/status (VmRSS, VmHWM)."""
        for line in Path("/proc/%d/status" % self.pid).read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
        raise KeyError(key)

    def cpu_seconds(self):
        """CPU time of all threads so far, from the scheduler's nanosecond
        counters (finer than the tick counts of /proc/<pid>/stat)."""
        total = 0
        for task in Path("/proc/%d/task" % self.pid).iterdir():
            total += int((task / "schedstat").read_text().split()[0])
        return total / 1e9

    def sync(self, n):
        """Sends a PAY and waits for its PAYACK: everything sent before it
        has been handled. Returns the PAYACK's arrival time; takes the
        PAYADV that follows."""
        self.conn.send(pay(n))
        _, _, ack_at = self.conn.read_message(timeout=120)
        self.conn.read_message(timeout=10)
        return ack_at

    def finish(self):
        """Closes the gateway side and waits for a clean end."""
        self.conn.close()
        # Closed here once: the gateway must not close it again at its end.
        self.gw.connections.remove(self.conn)
        self.proc.wait()
        if self.drainer:
            self.drainer.join(10)
        stderr = self.proc.stderr.read()
        self.dir.cleanup()
        if self.proc.returncode != 0 or stderr:
            raise RuntimeError("tavrin ended with %d: %r" % (self.proc.returncode, stderr))


def percentile(values, p):
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(-(-p * len(ordered) // 100)) - 1))
    return ordered[index]


def ms(seconds):
    return "%.3f ms" % (seconds * 1000)


def startup_once(binary, gw, tls_env=None, host="127.0.0.1"):
    r = Run(binary, gw, tls_env=tls_env, host=host)
    took = r.auth_at - r.started - PAUSE
    r.finish()
    return took


def bench_startup(args, gw, tls_gw, tls_env):
    """Medians of start-up over plain TCP, of the floor program and of
    start-up over TLS. The three are interleaved and their order rotates
    from run to run, so that a busy spell of the machine falls on all alike."""
    kinds = [("tcp", args.bin, gw, None, "127.0.0.1"),
             ("floor", args.startup_floor_bin, gw, None, "127.0.0.1"),
             ("tls", args.bin, tls_gw, tls_env, "localhost")]
    samples = {name: [] for name, *_ in kinds}
    for i in range(args.startup_runs):
        for name, binary, peer, env, host in kinds[i % 3:] + kinds[:i % 3]:
            samples[name].append(startup_once(binary, peer, env, host))
    return {name: statistics.median(values) for name, values in samples.items()}


def bench_floor(args, command):
    """Start to exit of `command` and its peak resident memory, as it prints
    it (or 0): what tavrin's start-up cannot go below."""
    times, peaks = [], []
    for _ in range(args.runs):
        started = time.monotonic()
        out = subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout
        times.append(time.monotonic() - started)
        peaks.append(int(out.split()[1]) if out else 0)
    return statistics.median(times), statistics.median(peaks)


# Kernel receive time stamps (Linux values; Python names neither).
SO_TIMESTAMPNS = 35
SCM_TIMESTAMPNS = SO_TIMESTAMPNS


def read_stamped(conn, timeout=10):
    """The next message of `conn` and the kernel's time stamp (CLOCK_REALTIME)
    of the packet that completed it, so that how late this script wakes up
    does not count as tavrin's latency."""
    deadline = time.monotonic() + timeout
    while True:
        found = conn._split()
        if found:
            raw, conn.buffer = found
            return raw, conn.stamp
        ready, _, _ = select.select([conn.sock], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise TimeoutError("no message from the terminal")
        data, ancillary, _, _ = conn.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        if not data:
            raise EOFError("terminal closed the connection")
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                conn.stamp = seconds + nanoseconds / 1e9
        conn.buffer += data


def bench_latency(args, gw):
    medians = {"PAY->PAYACK": [], "PAYACK->PAYADV": []}
    p99s = {"PAY->PAYACK": [], "PAYACK->PAYADV": []}
    for _ in range(args.runs):
        r = Run(args.bin, gw)
        r.conn.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        ack_lat, adv_lat = [], []
        for n in range(args.payments):
            # Each PAY meets a terminal that waits for the gateway, as it
            # does in use, not one still busy with the PAYADVACK before it.
            time.sleep(IDLE_GAP)
            raw = pay(n)
            sent_at = time.time()
            r.conn.send(raw)
            _, ack_at = read_stamped(r.conn)
            _, adv_at = read_stamped(r.conn)
            r.conn.send(PAYADVACK)
            ack_lat.append(ack_at - sent_at - PAUSE)
            adv_lat.append(adv_at - ack_at - PAUSE)
        r.finish()
        for name, values in (("PAY->PAYACK", ack_lat), ("PAYACK->PAYADV", adv_lat)):
            medians[name].append(statistics.median(values))
            p99s[name].append(percentile(values, 99))
    return {name: (statistics.median(medians[name]), statistics.median(p99s[name]))
            for name in medians}


def bench_throughput(args, gw, stdout):
    rates, peaks, anon, cpu = [], [], [], []
    blob = PAYADVACK * args.flood
    for i in range(args.runs):
        r = Run(args.bin, gw, stdout=stdout)
        # The flood ends with a PAY: its PAYACK, 100 ms after the PAY was
        # read, shows that every message before it has been handled.
        payload = blob + pay(i)
        cpu_before = r.cpu_seconds()
        sent_at = time.monotonic()
        r.conn.send(payload)
        _, _, ack_at = r.conn.read_message(timeout=120)
        r.conn.read_message(timeout=10)
        rates.append(args.flood / (ack_at - sent_at - PAUSE))
        peaks.append(r.status("VmHWM"))
        anon.append(r.status("RssAnon"))
        cpu.append((r.cpu_seconds() - cpu_before) / args.flood)
        r.finish()
    return (statistics.median(rates), statistics.median(peaks), statistics.median(anon),
            statistics.median(cpu))


def bench_idle(args, gw):
    used = []
    for _ in range(args.runs):
        r = Run(args.bin, gw)
        r.conn.send(PAYADVACK)
        time.sleep(0.2)
        before = r.cpu_seconds()
        time.sleep(args.idle)
        used.append(r.cpu_seconds() - before)
        r.finish()
    return statistics.median(used)


def bench_soak(args, gw):
    """One process, args.soak messages in batches; figures after each million."""
    batch = 100_000
    blob = PAYADVACK * batch
    r = Run(args.bin, gw)
    points = []
    sent = 0
    started = time.monotonic()
    while sent < args.soak:
        r.conn.send(blob)
        sent += batch
        if sent % 1_000_000 == 0 or sent >= args.soak:
            r.sync(sent)
            points.append((sent, r.status("VmRSS"), r.status("VmHWM")))
    elapsed = time.monotonic() - started - PAUSE * 2 * len(points)
    r.finish()
    return points, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=str(ROOT / "build-bench" / "tavrin"))
    parser.add_argument("--floor-bin", default=None,
                        help="libcurl_floor (default: bench/ beside --bin)")
    parser.add_argument("--startup-floor-bin", default=None,
                        help="startup_floor (default: bench/ beside --bin)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--startup-runs", type=int, default=31,
                        help="interleaved start-up runs of each kind")
    parser.add_argument("--payments", type=int, default=50)
    parser.add_argument("--flood", type=int, default=200_000)
    parser.add_argument("--soak", type=int, default=10_000_000)
    parser.add_argument("--idle", type=float, default=3.0)
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["startup", "latency", "throughput", "idle", "soak"])
    args = parser.parse_args()
    args.bin = str(Path(args.bin).resolve())
    args.floor_bin = str(Path(args.floor_bin or Path(args.bin).parent / "bench" / "libcurl_floor")
                         .resolve())
    args.startup_floor_bin = str(
        Path(args.startup_floor_bin or Path(args.bin).parent / "bench" / "startup_floor")
        .resolve())
    wanted = set(args.only or ["startup", "latency", "throughput", "idle", "soak"])

    print("tavrin session figures (%s, median of %d runs)" % (args.bin, args.runs))
    gw = StandInGateway()
    try:
        if "startup" in wanted:
            from conftest import CertificateAuthority
            with tempfile.TemporaryDirectory(prefix="tavrin-bench-ca-") as folder:
                ca = CertificateAuthority(folder)
                tls_gw = StandInGateway(tls=ca.server)
                try:
                    figures = bench_startup(args, gw, tls_gw, ca.env)
                finally:
                    tls_gw.close()
            floor = figures["floor"]
            print("start-up to AUTH over the pause, median of %d interleaved runs:"
                  % args.startup_runs, flush=True)
            print("  tavrin, plain TCP: %s, %.2f times the floor" % (ms(figures["tcp"]),
                                                                  figures["tcp"] / floor))
            print("  tavrin, TLS:       %s, %.2f times the floor" % (ms(figures["tls"]),
                                                                  figures["tls"] / floor))
            print("  floor (static C: read the port, connect, pause, write AUTH), plain TCP: "
                  "%s" % ms(floor), flush=True)
            if Path(args.floor_bin).exists():
                floor, floor_peak = bench_floor(args, [args.floor_bin])
                print("floor: start to exit of a program that only loads libcurl: %s, "
                      "peak RSS %d kB" % (ms(floor), floor_peak), flush=True)
        if "latency" in wanted:
            for name, (median, p99) in bench_latency(args, gw).items():
                print("added latency %-15s median %s, p99 %s (%d payments per run)"
                      % (name, ms(median), ms(p99), args.payments), flush=True)
            pause_bin = Path(args.bin).parent / "bench" / "pause_floor"
            if pause_bin.exists():
                out = subprocess.run([str(pause_bin), str(args.payments)], check=True,
                                     stdout=subprocess.PIPE).stdout.split()
                print("floor: a bare 100 ms pause ends late by median %.3f ms, p99 %.3f ms"
                      % (float(out[0]), float(out[1])), flush=True)
        if "throughput" in wanted:
            for stdout in ("null", "pipe"):
                rate, peak, anon, cpu = bench_throughput(args, gw, stdout)
                print("throughput, %d PAYADVACK, stdout to %-9s %.2f M messages/s "
                      "(%.0f ns CPU each, %.1f M/s on a free core); peak RSS %d kB, "
                      "of it anonymous memory %d kB"
                      % (args.flood, "/dev/null:" if stdout == "null" else "a pipe:",
                         rate / 1e6, cpu * 1e9, 1e-6 / cpu, peak, anon), flush=True)
        if "idle" in wanted:
            print("idle CPU over %.1f s: %.3f ms" % (args.idle, bench_idle(args, gw) * 1000),
                  flush=True)
        if "soak" in wanted:
            points, elapsed = bench_soak(args, gw)
            first, last = points[0], points[-1]
            print("soak, %d messages in %.1f s: VmRSS %d kB after %d, %d kB after %d; "
                  "VmHWM %d kB -> %d kB; %s"
                  % (last[0], elapsed, first[1], first[0], last[1], last[0], first[2], last[2],
                     "flat" if last[2] == first[2] else "GROWING"), flush=True)
            print("soak series (messages, VmRSS kB, VmHWM kB): %s" % points, flush=True)
    finally:
        gw.close()


if __name__ == "__main__":
    main()
