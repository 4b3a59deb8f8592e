#!/usr/bin/python3
"""Runs tavrin's start-up under a profiler, against the stand-in gateway on
loopback: each run starts `PROFILER... tavrin -no-ssl` (or over TLS with
--tls) in a fresh working directory, waits for the AUTH message and closes
the connection, so the profile covers start-up, connecting and one message.

    bench/startup_profile.py perf stat -e task-clock,page-faults
    bench/startup_profile.py --runs 1 valgrind --tool=callgrind --callgrind-out-file=/dev/null
    bench/startup_profile.py --runs 1 env LD_DEBUG=statistics
    bench/startup_profile.py --runs 1 strace -c

With `perf stat` the counters of every run are collected and their medians
printed; any other profiler prints what it prints, run after run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from gateway import StandInGateway  # noqa: E402


def run_once(command, gw, env, host):
    with tempfile.TemporaryDirectory(prefix="tavrin-profile-") as folder:
        Path(folder, "config.yaml").write_text(
            "url: %s\nport: \"%d\"\ntid: T0000001\nmid: M000000001\ntoken: terminal-token\n"
            "card: \"4111111111111111\"\nbatch: \"12\"\n" % (host, gw.port))
        proc = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        conn = gw.accept(timeout=60)
        conn.read_message(timeout=60)
        conn.close()
        gw.connections.remove(conn)
        if proc.wait() != 0:
            raise RuntimeError("%s ended with %d" % (command, proc.returncode))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=str(ROOT / "build-bench" / "tavrin"))
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--tls", action="store_true", help="connect over TLS instead of -no-ssl")
    parser.add_argument("profiler", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    binary = str(Path(args.bin).resolve())

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    counters = None
    profiler = list(args.profiler)
    if profiler[:2] == ["perf", "stat"]:
        counters = tempfile.NamedTemporaryFile(prefix="tavrin-perf-", suffix=".csv")
        profiler[2:2] = ["-x", ",", "--append", "-o", counters.name]

    folder = tempfile.TemporaryDirectory(prefix="tavrin-profile-ca-")
    if args.tls:
        from conftest import CertificateAuthority
        ca = CertificateAuthority(folder.name)
        env.update(ca.env)
        gw, host, command = StandInGateway(tls=ca.server), "localhost", profiler + [binary]
    else:
        gw, host, command = StandInGateway(), "127.0.0.1", profiler + [binary, "-no-ssl"]
    try:
        for _ in range(args.runs):
            run_once(command, gw, env, host)
    finally:
        gw.close()
        folder.cleanup()

    if counters is not None:
        values = {}
        for line in Path(counters.name).read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0] and not line.startswith("#"):
                try:
                    values.setdefault(fields[2], []).append(float(fields[0]))
                except ValueError:
                    pass  # "<not counted>"
        for event, samples in values.items():
            print("%s: median %.3f over %d runs (min %.3f, max %.3f)"
                  % (event, statistics.median(samples), len(samples), min(samples), max(samples)))


if __name__ == "__main__":
    main()
