#!/usr/bin/python3
"""Fleet figures: tavrin-fleet against the load-generating gateway on loopback.

Sections (--only picks some; all run by default):
  self-test  loadgw against its own minimal terminals (bench/loadterm): its
             ceiling in payments and messages per second and per CPU second,
             plain and TLS, one event-loop thread and two; its CPU per TLS
             handshake; and, with terminals that pause 100 ms per reply as
             tavrin does, the added latency that the gateway and loopback
             alone account for at the target rate
  tavrin     --processes plain `tavrin -no-ssl` processes (and as many over
             TLS) against loadgw: payments per second, added latency, every
             PAY answered by exactly one PAYACK and one PAYADV
  fleet      build/tavrin-fleet with each of --counts terminals over plain
             TCP and TLS: resident memory per terminal as the slope between
             the two counts (VmRSS once all are up, and again while paying),
             TLS sessions established per second during the ramp, payments
             per second at --rate, added latency p50/p90/p99/max, CPU time per
             payment (utime + stime from /proc/PID/stat)
  soak       the fleet with -reconnect, --soak-count terminals for
             --soak-minutes while the gateway drops --drop-per-minute percent
             of its connections a minute: requests left without replies,
             resident memory over time
Skipped with a message when build/tavrin-fleet does not exist. Certificates
come from a throw-away CA made with the openssl command line (P-256 keys by
default; --key-type rsa for RSA-2048). All traffic stays on 127.0.0.1.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def ensure_tools(args):
    """Installs the openssl command line when missing and builds loadgw,
    loadterm and tavrin into build-bench/ when they are missing."""
    missing = [p for p in ("openssl",) if not shutil.which(p)]
    if missing:
        print("fleet_bench: installing %s" % " ".join(missing), flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing],
                       check=True, env=env, stdout=subprocess.DEVNULL)
    wanted = [Path(args.loadgw), Path(args.loadgw).parent / "loadterm"]
    if "tavrin" in args.only:
        wanted.append(Path(args.tavrin))
    if all(p.exists() for p in wanted):
        return
    build = ROOT / "build-bench"
    print("fleet_bench: building loadgw, loadterm and tavrin into %s" % build, flush=True)
    subprocess.run([str(ROOT / "scripts" / "setup")], check=True)
    packages = [p for p in ("libbenchmark-dev", "libssl-dev")
                if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                  text=True).stdout.find("install ok installed") < 0]
    if packages:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages],
                       check=True, env=env, stdout=subprocess.DEVNULL)
    deps = subprocess.run([str(ROOT / "scripts" / "deps")], check=True, capture_output=True,
                          text=True).stdout.strip().splitlines()[-1]
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DTAVRIN_BENCH=ON", "-DTAVRIN_TESTS=OFF",
                    "-DTAVRIN_DEPS=" + deps], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(build), "loadgw", "loadterm", "tavrin"], check=True)


class CertificateAuthority:
    """A throw-away CA and a server certificate for localhost and 127.0.0.1."""

    def __init__(self, folder, key_type):
        self.folder = Path(folder)
        newkey = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
                  if key_type == "ec" else ["-newkey", "rsa:2048"])
        self.ca_file = self.folder / "ca.pem"
        ca_key = self.folder / "ca.key"
        self._run("req", "-x509", *newkey, "-nodes", "-days", "2", "-subj",
                  "/CN=fleet bench CA", "-keyout", ca_key, "-out", self.ca_file)
        self.key = self.folder / "server.key"
        self.cert = self.folder / "server.pem"
        csr = self.folder / "server.csr"
        ext = self.folder / "server.ext"
        ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self._run("req", *newkey, "-nodes", "-subj", "/CN=localhost", "-keyout", self.key,
                  "-out", csr)
        self._run("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", self.cert)

    @staticmethod
    def _run(*args):
        subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Gateway:
    """One loadgw process; its progress lines are read as they come."""

    def __init__(self, args, folder, options, tls=None):
        self.report = Path(folder) / ("loadgw-%d.json" % time.monotonic_ns())
        command = [args.loadgw, "--json", str(self.report), *map(str, options)]
        if tls:
            command += ["--cert", str(tls.cert), "--key", str(tls.key)]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for("loadgw: listening on", 30)
        self.port = int(line.split("127.0.0.1:")[1].split()[0])

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, prefix, timeout):
        """The next line starting with `prefix`; raises when loadgw ends or
        the time is up first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError("loadgw printed no %r in %.0f s" % (prefix, timeout))
            if line is None:
                raise RuntimeError("loadgw ended before %r:\n%s" % (prefix, "".join(self.output)))
            if line.startswith(prefix):
                return line

    def finish(self, timeout):
        """Waits for loadgw's end; returns its JSON figures."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(30)
        if not self.report.exists():
            raise RuntimeError("loadgw wrote no report:\n%s" % "".join(self.output))
        return json.loads(self.report.read_text())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def config_text(port, tid="T0000001"):
    return ('url: 127.0.0.1\nport: "%d"\ntid: %s\nmid: M000000001\ntoken: terminal-token\n'
            'card: "4111111111111111"\nbatch: "12"\n' % (port, tid))


def environment(tls):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    if tls:
        env["SSL_CERT_FILE"] = str(tls.ca_file)
    return env


def proc_status_kb(pid, key):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def proc_cpu_seconds(pid):
    """utime + stime of the process and all its threads, from /proc/PID/stat."""
    text = Path("/proc/%d/stat" % pid).read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def ms(value):
    return "%.3f ms" % value


def latency_line(name, figures):
    return ("%s: p50 %s, p90 %s, p99 %s, max %s (%d payments)"
            % (name, ms(figures["p50_ms"]), ms(figures["p90_ms"]), ms(figures["p99_ms"]),
               ms(figures["max_ms"]), figures["count"]))


def replies_line(report):
    r = report["replies"]
    closed = report["closed_by_terminal"]
    return ("replies: missing PAYACK %d, PAYADV %d; duplicate %d, %d; unexpected %d, %d; "
            "left by closing terminals %d, %d; sound: %s"
            % (r["missing_payack"], r["missing_payadv"], r["duplicate_payack"],
               r["duplicate_payadv"], r["unexpected_payack"], r["unexpected_payadv"],
               closed["without_payack"], closed["without_payadv"],
               "yes" if r["sound"] and not closed["without_payack"]
               and not closed["without_payadv"] else "NO"))


# ---------------------------------------------------------------------------
# self-test


def self_test(args, folder, results):
    print("== loadgw's own ceiling (loadgw --self-test; terminals answer at once)", flush=True)
    runs = [("plain TCP, 1 thread", ["--threads", 1]),
            ("plain TCP, 2 threads", ["--threads", 2]),
            ("TLS, 1 thread", ["--threads", 1, "--tls"]),
            ("TLS, 2 threads", ["--threads", 2, "--tls"])]
    for name, extra in runs:
        out = Path(folder) / "self-test.json"
        command = [args.loadgw, "--self-test", "--connections", args.self_test_count,
                   "--duration", args.self_test_seconds, "--settle", "0.5", "--json", out, *extra]
        subprocess.run(list(map(str, command)),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = json.loads(out.read_text())
        p = r["payments"]
        g = r["gateway"]
        per_cpu = 1e6 / g["cpu_us_per_payment"] if g["cpu_us_per_payment"] else 0
        line = ("%-21s %7.0f payments/s = %7.0f messages/s (sharing the cores with the "
                "terminals); gateway CPU %.1f us per payment = %.0f payments/s, %.0f messages/s "
                "per CPU second" % (name + ":", p["per_s"], p["messages_per_s"],
                                    g["cpu_us_per_payment"], per_cpu, 4 * per_cpu))
        if r["tls"]:
            ramp = r["ramp"]
            each = ramp["gateway_cpu_s"] / max(1, r["tls_handshakes"])
            line += ("; ramp %.0f TLS handshakes/s, gateway CPU %.2f ms per handshake = %.0f "
                     "per CPU second" % (ramp["tls_handshakes_per_s"], each * 1e3,
                                        1 / each if each else 0))
        print(line, flush=True)
        results.setdefault("self_test", {})[name] = r

    print("== the gateway's and loopback's share of the added latency: %d loadterm terminals "
          "pausing 100 ms per reply, PAYs at %d/s" % (args.paced_count, args.rate), flush=True)
    for tls in (False, True):
        out = Path(folder) / "paced.json"
        command = [args.loadgw, "--self-test", "--terminal-pause-ms", 100,
                   "--connections", args.paced_count, "--duration", args.duration,
                   "--rate", args.rate, "--settle", "0.5", "--json", out,
                   *(["--tls"] if tls else [])]
        subprocess.run(list(map(str, command)),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = json.loads(out.read_text())
        name = "TLS" if tls else "plain TCP"
        print("%s: %.0f payments/s; %s; %s" % (
            name, r["payments"]["per_s"],
            latency_line("added PAY->PAYACK", r["added_payack"]),
            latency_line("PAY->PAYADV", r["added_payadv"])), flush=True)
        results.setdefault("paced", {})[name] = r


# ---------------------------------------------------------------------------
# plain tavrin processes


def tavrin_processes(args, folder, ca, results):
    print("== loadgw against %d tavrin processes for %s s" % (args.processes, args.duration),
          flush=True)
    for tls in (None, ca):
        gw = Gateway(args, folder, ["--connections", args.processes, "--duration", args.duration,
                                    "--settle", "0.5", "--ramp-timeout", 60], tls)
        procs = []
        try:
            for i in range(args.processes):
                work = Path(folder) / ("tavrin-%d" % i)
                work.mkdir(exist_ok=True)
                (work / "config.yaml").write_text(config_text(gw.port, "T%07d" % (i + 1)))
                procs.append(subprocess.Popen(
                    [args.tavrin] + ([] if tls else ["-no-ssl"]), cwd=work, env=environment(tls),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=open(work / "stderr", "w")))
            r = gw.finish(args.duration + 120)
        finally:
            gw.kill()
            statuses = []
            for p in procs:
                try:
                    statuses.append(p.wait(30))
                except subprocess.TimeoutExpired:
                    p.kill()
                    statuses.append(p.wait())
        bad = sum(1 for s in statuses if s != 0)
        name = "TLS" if tls else "plain TCP"
        print("%s: %d authenticated, %.1f payments/s (%d in %.1f s); %s; %s; %s; "
              "%d processes ended with a non-zero status"
              % (name, r["authenticated"], r["payments"]["per_s"],
                 r["payments"]["completed_steady"], r["payments"]["window_s"],
                 latency_line("added PAY->PAYACK", r["added_payack"]),
                 latency_line("PAY->PAYADV", r["added_payadv"]), replies_line(r), bad),
              flush=True)
        results.setdefault("tavrin_processes", {})[name] = r


# ---------------------------------------------------------------------------
# tavrin-fleet


def fleet_run(args, folder, count, tls, extra_gateway=(), extra_fleet=(), soak_samples=None):
    """One fleet of `count` terminals against a fresh loadgw. Returns a dict
    of the figures."""
    ramp_seconds = count / max(args.ramp, 1)
    duration = args.soak_minutes * 60 if soak_samples is not None else args.duration
    reconnecting = "-reconnect" in extra_fleet
    options = ["--connections", count, "--duration", duration, "--settle", args.settle,
               "--ramp-timeout", int(ramp_seconds * 3 + 60), "--rate", args.rate,
               *(["--hold", 60] if reconnecting else []), *extra_gateway]
    gw = Gateway(args, folder, options, tls)
    work = Path(folder) / ("fleet-%d-%s" % (count, "tls" if tls else "tcp"))
    work.mkdir(exist_ok=True)
    (work / "config.yaml").write_text(config_text(gw.port))
    command = [args.fleet, *([] if tls else ["-no-ssl"]), "-count", str(count),
               "-ramp", str(args.ramp), "-report", str(work / "report.json"), *extra_fleet]
    fleet = subprocess.Popen(command, cwd=work, env=environment(tls), stdin=subprocess.DEVNULL,
                             stdout=open(work / "stdout", "w"), stderr=open(work / "stderr", "w"))
    figures = {"count": count, "tls": bool(tls)}
    try:
        fleet_started = proc_cpu_seconds(fleet.pid)
        up = gw.wait_for(("loadgw: all up", "loadgw: ramp timed out"), ramp_seconds * 3 + 90)
        if "timed out" in up:
            print("  " + up.strip(), flush=True)
        figures["fleet_ramp_cpu_s"] = proc_cpu_seconds(fleet.pid) - fleet_started
        # Settled: the last terminal's AUTH is in; half the settle time later
        # the fleet has nothing left to set up.
        time.sleep(args.settle / 2)
        figures["rss_up_kb"] = proc_status_kb(fleet.pid, "VmRSS")
        gw.wait_for("loadgw: paying", args.settle + 30)
        cpu_before = proc_cpu_seconds(fleet.pid)
        started = time.monotonic()
        if soak_samples is not None:
            while time.monotonic() - started < duration - 1 and fleet.poll() is None:
                time.sleep(min(args.soak_sample_seconds, max(0.1, duration - 1 -
                                                             (time.monotonic() - started))))
                soak_samples.append((round(time.monotonic() - started),
                                     proc_status_kb(fleet.pid, "VmRSS")))
        else:
            time.sleep(max(0, duration - 1))
        figures["rss_paying_kb"] = proc_status_kb(fleet.pid, "VmRSS")
        gw.wait_for("loadgw: draining", 60)
        cpu_after = proc_cpu_seconds(fleet.pid)
        figures["fleet_cpu_s"] = cpu_after - cpu_before
        figures["fleet_hwm_kb"] = proc_status_kb(fleet.pid, "VmHWM")
        if reconnecting:
            # Reconnecting terminals never end by themselves: stop them while
            # the gateway still holds their connections.
            gw.wait_for("loadgw: drained", args.grace + 30)
            fleet.send_signal(signal.SIGINT)
        report = gw.finish(args.grace + 90)
    finally:
        gw.kill()
        try:
            figures["fleet_status"] = fleet.wait(60)
        except subprocess.TimeoutExpired:
            fleet.send_signal(signal.SIGINT)
            try:
                figures["fleet_status"] = fleet.wait(30)
            except subprocess.TimeoutExpired:
                fleet.kill()
                figures["fleet_status"] = fleet.wait()
    figures["gateway"] = report
    done = report["payments"]["completed_while_paying"]
    figures["cpu_ms_per_payment"] = figures["fleet_cpu_s"] * 1000 / done if done else 0
    up = max(1, report["authenticated"])
    figures["fleet_ramp_ms_per_connection"] = figures["fleet_ramp_cpu_s"] * 1000 / up
    figures["gateway_ramp_ms_per_connection"] = report["ramp"]["gateway_cpu_s"] * 1000 / up
    figures["up"] = report["ramp"]["up"]
    report_file = work / "report.json"
    if report_file.exists():
        fleet_report = json.loads(report_file.read_text())
        figures["fleet_report"] = {k: v for k, v in fleet_report.items() if k != "perTerminal"}
    if figures["fleet_status"] != 0:
        lines = [line for line in (work / "stderr").read_text().splitlines()
                 if not line.startswith("terminals:")]
        print("  tavrin-fleet ended with status %d; its connection outcomes: %s; the end of its "
              "standard error, progress lines left out:\n    %s"
              % (figures["fleet_status"],
                 figures.get("fleet_report", {}).get("connections", "no report"),
                 "\n    ".join(lines[-8:])), flush=True)
    return figures


def fleet(args, folder, ca, results):
    if not Path(args.fleet).exists():
        print("== fleet: %s does not exist yet: fleet figures skipped (build it, or name it "
              "with --fleet)" % args.fleet, flush=True)
        return
    low, high = args.counts
    for tls in (None, ca):
        name = "TLS" if tls else "plain TCP"
        print("== tavrin-fleet, %s, %d and %d terminals, -ramp %d, PAYs at %s for %s s"
              % (name, low, high, args.ramp, "%d/s" % args.rate if args.rate else "full speed",
                 args.duration), flush=True)
        runs = {}
        for count in (low, high):
            f = fleet_run(args, folder, count, tls)
            runs[count] = f
            r = f["gateway"]
            ramp = r["ramp"]
            print("%d terminals (%d up): VmRSS %d kB all up, %d kB paying; %s %.0f/s during the "
                  "ramp (CPU per connection: fleet %.2f ms, gateway %.2f ms); "
                  "%.0f payments/s; %s; %s; fleet CPU %.3f ms per payment; %s; status %d"
                  % (count, f["up"], f["rss_up_kb"], f["rss_paying_kb"],
                     "TLS sessions" if tls else "connections",
                     ramp["tls_handshakes_per_s"] if tls else ramp["auth_per_s"],
                     f["fleet_ramp_ms_per_connection"], f["gateway_ramp_ms_per_connection"],
                     r["payments"]["per_s"], latency_line("added PAY->PAYACK", r["added_payack"]),
                     latency_line("PAY->PAYADV", r["added_payadv"]), f["cpu_ms_per_payment"],
                     replies_line(r), f["fleet_status"]), flush=True)
        # Taken over the terminals that did connect: a fleet short of open
        # files runs fewer than it was asked for.
        up_low, up_high = runs[low]["up"], runs[high]["up"]
        if up_high <= up_low:
            print("memory per %s terminal: no slope, %d and %d terminals up"
                  % (name, up_low, up_high), flush=True)
            continue
        slope_up = (runs[high]["rss_up_kb"] - runs[low]["rss_up_kb"]) / (up_high - up_low)
        slope_paying = ((runs[high]["rss_paying_kb"] - runs[low]["rss_paying_kb"])
                        / (up_high - up_low))
        print("memory per %s terminal (slope %d -> %d terminals up): %.1f kB all up, "
              "%.1f kB paying" % (name, up_low, up_high, slope_up, slope_paying), flush=True)
        results.setdefault("fleet", {})[name] = {
            "runs": runs, "kb_per_terminal_up": slope_up, "kb_per_terminal_paying": slope_paying}


def soak(args, folder, ca, results):
    if not Path(args.fleet).exists():
        print("== soak: %s does not exist yet: skipped" % args.fleet, flush=True)
        return
    tls = ca if args.soak_tls else None
    print("== soak: %d terminals (%s) with -reconnect for %s min, the gateway dropping %s %% "
          "of its connections a minute" % (args.soak_count, "TLS" if tls else "plain TCP",
                                           args.soak_minutes, args.drop_per_minute), flush=True)
    samples = []
    f = fleet_run(args, folder, args.soak_count, tls,
                  extra_gateway=["--drop-per-minute", args.drop_per_minute],
                  extra_fleet=["-reconnect"], soak_samples=samples)
    r = f["gateway"]
    d = r["dropped"]
    print("%d connections dropped, leaving %d PAY without PAYACK and %d without PAYADV at the "
          "drop; %d accepted, %d authenticated; %.0f payments/s; %s; %s; tavrin-fleet status %d"
          % (d["connections"], d["without_payack"], d["without_payadv"], r["accepted"],
             r["authenticated"], r["payments"]["per_s"],
             latency_line("added PAY->PAYADV", r["added_payadv"]), replies_line(r),
             f["fleet_status"]), flush=True)
    first, last = samples[0][1] if samples else 0, samples[-1][1] if samples else 0
    print("VmRSS over the soak (s, kB): %s; first %d kB, last %d kB (%+.1f %%)"
          % (samples, first, last, 100.0 * (last - first) / first if first else 0), flush=True)
    results["soak"] = {"figures": f, "rss_samples": samples}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fleet", default=str(ROOT / "build" / "tavrin-fleet"))
    parser.add_argument("--loadgw", default=str(ROOT / "build-bench" / "bench" / "loadgw"))
    parser.add_argument("--tavrin", default=str(ROOT / "build-bench" / "tavrin"))
    parser.add_argument("--counts", type=int, nargs=2, default=[1000, 10000],
                        help="the two fleet sizes of the memory slope")
    parser.add_argument("--ramp", type=int, default=2000,
                        help="the fleet's -ramp: new connections per second")
    parser.add_argument("--rate", type=int, default=5000,
                        help="PAYs per second across the fleet (0: as fast as it answers)")
    parser.add_argument("--duration", type=float, default=20, help="seconds of payments")
    parser.add_argument("--settle", type=float, default=2,
                        help="seconds between all up and the first PAY")
    parser.add_argument("--grace", type=float, default=10)
    parser.add_argument("--key-type", choices=["ec", "rsa"], default="ec",
                        help="P-256 or RSA-2048 keys for the CA and the gateway")
    parser.add_argument("--processes", type=int, default=20,
                        help="tavrin processes of the tavrin section")
    parser.add_argument("--self-test-count", type=int, default=1000)
    parser.add_argument("--self-test-seconds", type=float, default=5)
    parser.add_argument("--paced-count", type=int, default=10000,
                        help="terminals pausing 100 ms of the paced self-test")
    parser.add_argument("--soak-count", type=int, default=1000)
    parser.add_argument("--soak-minutes", type=float, default=10)
    parser.add_argument("--soak-tls", action="store_true")
    parser.add_argument("--soak-sample-seconds", type=float, default=30)
    parser.add_argument("--drop-per-minute", type=float, default=1)
    parser.add_argument("--only", nargs="*", default=["self-test", "tavrin", "fleet", "soak"],
                        choices=["self-test", "tavrin", "fleet", "soak"])
    parser.add_argument("--json", help="write every figure there as JSON")
    args = parser.parse_args()
    if args.counts[0] >= args.counts[1]:
        parser.error("--counts: the second count must be the larger")
    ensure_tools(args)
    for name in ("loadgw", "tavrin", "fleet"):
        path = Path(getattr(args, name))
        setattr(args, name, str(path.resolve()) if path.exists() else str(path))

    results = {}
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as folder:
        ca = CertificateAuthority(folder, args.key_type)
        if "self-test" in args.only:
            self_test(args, folder, results)
        if "tavrin" in args.only:
            tavrin_processes(args, folder, ca, results)
        if "fleet" in args.only:
            fleet(args, folder, ca, results)
        if "soak" in args.only:
            soak(args, folder, ca, results)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
