#!/usr/bin/python3
"""Figures of both embedded HTTP servers (tavrin's control API and
tavrin-fleet's -listen) under hostile clients on loopback.

  header attack  one header line without a line feed, --mib MiB of it
                 (200 by default), sent as fast as the server takes it: the
                 server's resident memory before, and its peak (VmRSS, read
                 every 5 ms, and VmHWM at the end)
  idle           how long a normal request (GET /metrics of the fleet, GET
                 /api/messages of the control API) takes, median of
                 --requests, each on a new connection, while --idle idle
                 connections are open, as a ratio to the same request with
                 none open, measured in the same run

--tavrin and --fleet name the programs (default build/); --before-tavrin and
--before-fleet, when given, are measured the same way beside them (a build
of an earlier commit, say).
"""

import argparse
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from gateway import StandInGateway  # noqa: E402

MIB = 1024 * 1024
WAIT = 30  # seconds a normal request is given
CONFIG = ('url: "127.0.0.1"\nport: "%d"\ntid: "T0000001"\nmid: "M1"\ntoken: "secret"\n'
          'card: "4111111111111111"\nbatch: "7"\n')


def status_bytes(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


class Server:
    """One server process against the stand-in gateway, in a folder of its own."""

    def __init__(self, kind, program):
        self.kind = kind
        self.gw = StandInGateway()
        self.dir = tempfile.TemporaryDirectory(prefix="tavrin-http-")
        config = CONFIG % self.gw.port
        if kind == "control":
            config += 'control: "127.0.0.1:0"\n'
            args = [program, "-no-ssl"]
            self.path, pattern = "/api/messages", rb"Control on http://(\S+)"
        else:
            args = [program, "-no-ssl", "-count", "1", "-listen", "127.0.0.1:0",
                    "-duration", "3600s"]
            self.path, pattern = "/metrics", rb"Listening on http://(\S+)"
        Path(self.dir.name, "config.yaml").write_text(config)
        self.proc = subprocess.Popen(args, cwd=self.dir.name, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.accepted = threading.Thread(target=self._accept, daemon=True)
        self.accepted.start()
        while True:
            line = self.proc.stderr.readline()
            if not line:
                raise RuntimeError("%s ended before it listened" % program)
            m = re.search(pattern, line)
            if m:
                host, port = m.group(1).decode().rsplit(":", 1)
                self.address = (host, int(port))
                break
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def _accept(self):
        try:
            self.conn = self.gw.accept()
        except Exception:  # noqa: BLE001 - the control API answers without a session
            pass

    def normal(self):
        """Seconds one normal request takes on a new connection, and its status."""
        start = time.perf_counter()
        data = b""
        try:
            with socket.create_connection(self.address, timeout=WAIT) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (
                    self.path.encode(), self.address[0].encode(), self.address[1]))
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except socket.timeout:
            return None, "no answer in %d s" % WAIT
        return time.perf_counter() - start, int(data.split(b" ", 2)[1]) if data else "closed"

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.gw.close()
        self.dir.cleanup()


def header_attack(server, mib):
    """(before, peak) resident bytes while `mib` MiB of one header line go in."""
    pid = server.proc.pid
    before = status_bytes(pid, "VmRSS")
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], status_bytes(pid, "VmRSS"))
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    s = socket.create_connection(server.address, timeout=30)
    block = b"a" * MIB
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: ")
        for _ in range(mib):
            s.sendall(block)
    except OSError:
        pass  # the server closed the connection
    time.sleep(0.2)
    done.set()
    watcher.join()
    s.close()
    return before, max(peak[0], status_bytes(pid, "VmHWM"))


def idle_ratio(server, idle, requests):
    """(median with none idle, median with `idle` open, statuses seen with them)."""
    def median():
        times, statuses = [], set()
        for _ in range(requests):
            took, status = server.normal()
            statuses.add(status)
            if took is None:
                return None, statuses
            times.append(took)
        return statistics.median(times), statuses

    alone, _ = median()
    held = [socket.create_connection(server.address, timeout=30) for _ in range(idle)]
    try:
        beside, statuses = median()
    finally:
        for s in held:
            s.close()
    return alone, beside, statuses


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tavrin", default=str(ROOT / "build" / "tavrin"))
    parser.add_argument("--fleet", default=str(ROOT / "build" / "tavrin-fleet"))
    parser.add_argument("--before-tavrin")
    parser.add_argument("--before-fleet")
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--idle", type=int, default=100)
    parser.add_argument("--requests", type=int, default=50)
    args = parser.parse_args()

    builds = [("this build", args.tavrin, args.fleet)]
    if args.before_tavrin or args.before_fleet:
        builds.append(("before", args.before_tavrin, args.before_fleet))
    print("header attack: %d MiB of one header line" % args.mib)
    for label, tavrin, fleet in builds:
        for kind, program in (("control", tavrin), ("fleet", fleet)):
            if not program:
                continue
            server = Server(kind, program)
            try:
                before, peak = header_attack(server, args.mib)
            finally:
                server.close()
            print("  %-10s %-8s resident %6.1f MB before, peak %6.1f MB" % (
                label, kind, before / 1e6, peak / 1e6))
    print("normal request beside %d idle connections (median of %d, new connection each)"
          % (args.idle, args.requests))
    for label, tavrin, fleet in builds:
        for kind, program in (("control", tavrin), ("fleet", fleet)):
            if not program:
                continue
            server = Server(kind, program)
            try:
                alone, beside, statuses = idle_ratio(server, args.idle, args.requests)
            finally:
                server.close()
            shown = ",".join(str(s) for s in sorted(statuses, key=str))
            if beside is None:
                print("  %-10s %-8s %.3f ms alone; beside them: %s" % (
                    label, kind, alone * 1e3, shown))
                continue
            print("  %-10s %-8s %.3f ms alone, %.3f ms beside them: ratio %.2f; statuses %s" % (
                label, kind, alone * 1e3, beside * 1e3, beside / alone, shown))


if __name__ == "__main__":
    main()
