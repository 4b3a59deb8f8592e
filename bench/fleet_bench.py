#!/usr/bin/python3
"""Fleet figures: tavrin-fleet against the load-generating gateway on loopback.

Sections (--only picks some; without it the first four run):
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
             payment (utime + stime from /proc/PID/stat), and how late the
             fleet's event loops fired their timers (loopLagMs p99 of its
             report) beside the added latency p99
  soak       the fleet with -reconnect, --soak-count terminals for
             --soak-minutes while the gateway drops --drop-per-minute percent
             of its connections a minute: requests left without replies,
             resident memory over time
  handshakes the fleet's CPU time per full and per resumed TLS handshake
             against an RSA-2048 and a P-256 gateway certificate, and the
             instructions per handshake that callgrind counts (see below)
  sessions   TLS sessions established per second with both ends on this
             machine: --sessions-count terminals at -ramp --sessions-ramp,
             from the gateway's first accepted connection to its last AUTH;
             P-256 and RSA-2048 certificates, plain TCP beside them
  churn      --churn-count terminals with -reconnect against a gateway that
             drops every connection once its AUTH is answered (loadgw
             --drop-after-auth), until --churn-reconnections more AUTHs have
             come: resident memory per reconnection (VmRSS once the first
             round is in, and at the end), plain TCP and TLS
  idle       --idle-count terminals connected and never sent a PAY: the
             fleet's CPU seconds and context switches over --idle-seconds
             once all are up, plain TCP and TLS
  scale      --scale-count TLS terminals in one process at -ramp
             --scale-ramp (the hard open-file limit bounds the count: one
             descriptor a terminal, and as many for loadgw): how many came
             up, the fleet's open descriptors (/proc/PID/fd) and VmRSS
  connect    CPU per connection from the fleet's start to the gateway's last
             AUTH (--connect-count terminals held), at each of
             --connect-ramps (paced, all at once), plain TCP and TLS, on each
             of --cores, against each of --gateways; beside it loadterm
             connecting at the same pace to the same gateway, the floor
  syscalls   system calls per connection until the last AUTH (perf stat on
             the syscall tracepoints): loop wake-ups, epoll registrations,
             futex hand-offs, socket reads and writes; context switches
  memory     VmRSS per terminal held idle, the slope between the two
             --memory-counts, against each of --gateways, beside loadterm's
             slope; with --heap-counts, what a terminal keeps besides: a heap
             profile (heaptrack's preload) of the fleet held idle at each of
             the two counts, the difference per terminal put under the
             OpenSSL or session function each allocation came from
  loops      CPU per payment of --loops-count plain terminals at --rate on
             every core with the loops the fleet chooses, with a loop per
             core (TAVRIN_FLEET_LOOPS), and held to one core; loadterm at
             the same count and rate is the floor (--repeat times)
  ramp       --ramp-count TLS terminals at -ramp --ramp-pace while loadgw
             pays every terminal up at --rate: the fleet's added latency p99
             (PAY.advice) of each 1 s interval during the ramp and after it,
             its loop lag, its CPU in the ramp's intervals; loadterm's p99 in
             the same conditions is the floor
Every section that runs tavrin-fleet runs it once for each --engine named:
loops (an event loop per core, the default) or threads (a thread per
terminal, TAVRIN_FLEET_THREADS=1). Skipped with a message when the fleet
binary does not exist. Certificates come from a throw-away CA made with the
openssl command line (P-256 keys by default; --key-type rsa for RSA-2048;
handshakes and sessions make both). All traffic stays on 127.0.0.1.

How the handshakes section counts. CPU is utime + stime of the whole fleet
process, from wait4 once it has ended, and the handshakes and connections
are those of its report (tlsHandshakes, the perTerminal connections). Each
TLS run has a plain TCP twin with -no-ssl; the twin's CPU, scaled to the TLS
run's connections, is what the run costs without TLS and is taken off:
  full     --handshake-count terminals connect once to a gateway that holds
           them without a PAY; the fleet is stopped once all are up.
           CPU per full handshake = (CPU_tls - CPU_plain * conn_tls /
           conn_plain) / full
  resumed  the same terminals with -reconnect for --handshake-seconds
           against a gateway that drops each connection once its AUTH is
           answered: a terminal's first connection is a full handshake,
           the later ones resume its session. CPU per resumed handshake =
           (CPU_tls - CPU_plain * conn_tls / conn_plain - full * CPU per
           full handshake) / resumed
Beside the full figure stands the CPU from the fleet's start to all up
(/proc/PID/stat, as the fleet section takes it), TLS less plain, per
terminal. Instructions: the same four kinds of run under valgrind
--tool=callgrind (its total Ir, all threads) with each of the two
--callgrind-counts (20 and 40 terminals). The difference between the two
counts takes off what a run costs once whatever its size (start-up, reading
the trust store, making the TLS context); the plain runs' difference, per
connection, what a connection costs without TLS:
  full     (dIr_tls - dconn_tls * dIr_plain / dconn_plain) / dfull
  resumed  (dIr_tls - dconn_tls * dIr_plain / dconn_plain - dfull * full)
           / dresumed
where d is the larger count's run less the smaller's. The same figures from
the larger count's runs alone, once-only costs included, stand beside them.

The churn's first round at a high -ramp has thousands of TLS handshakes in
flight at once; the allocator keeps that peak, so the resident memory after
it says more about the ramp than about the terminals. The figure per
reconnection compares the later samples with it, which that peak does not
change.
"""

import argparse
import json
import os
import queue
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def ensure_tools(args):
    """Installs the openssl command line when missing and builds loadgw,
    loadterm and tavrin into build-bench/ when they are missing."""
    wanted_tools = ["openssl"] + (["valgrind"] if "handshakes" in args.only
                                  and args.callgrind_counts[0] > 0 else [])
    if "syscalls" in args.only:
        wanted_tools.append("perf")
    if "memory" in args.only and args.heap_counts[0] > 0:
        wanted_tools.append("heaptrack")
    # The Debian package of each command, where its name differs.
    package = {"perf": "linux-perf"}
    missing = [package.get(p, p) for p in wanted_tools if not shutil.which(p)]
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

    def __init__(self, args, folder, options, tls=None, wrapper=()):
        self.report = Path(folder) / ("loadgw-%d.json" % time.monotonic_ns())
        command = [*map(str, wrapper), args.loadgw, "--json", str(self.report),
                   *map(str, options)]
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

    PROGRESS = re.compile(r"loadgw:\s+([\d.]+) s: (\d+) open, (\d+) up, .* (\d+) AUTH in all")

    def next_progress(self, timeout):
        """The next --progress line as (seconds, open, up, AUTHs in all)."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.wait_for("loadgw: ", max(0.01, deadline - time.monotonic()))
            m = self.PROGRESS.match(line)
            if m:
                return float(m[1]), int(m[2]), int(m[3]), int(m[4])

    def stop(self, timeout=60):
        """Ends loadgw as a signal does (draining what is outstanding);
        returns its JSON figures."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.finish(timeout)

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


def environment(tls, engine="loops"):
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and k != "TAVRIN_FLEET_THREADS"}
    if tls:
        env["SSL_CERT_FILE"] = str(tls.ca_file)
    if engine == "threads":
        env["TAVRIN_FLEET_THREADS"] = "1"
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


def context_switches(pid):
    """Voluntary and involuntary context switches of all the process's
    threads so far: how often it woke up."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Fleet:
    """One tavrin-fleet process in a folder of its own. Reaped with wait4,
    so that its whole CPU time (every thread, to its end) is known."""

    def __init__(self, args, folder, name, port, count, tls, engine, options=(), wrapper=()):
        self.work = Path(folder) / name
        self.work.mkdir(exist_ok=True)
        (self.work / "config.yaml").write_text(config_text(port))
        self.report_file = self.work / "report.json"
        command = [*map(str, wrapper), args.fleet, *([] if tls else ["-no-ssl"]),
                   "-count", str(count), "-report", str(self.report_file), *map(str, options)]
        self.command = command
        self.proc = subprocess.Popen(command, cwd=self.work, env=environment(tls, engine),
                                     stdin=subprocess.DEVNULL,
                                     stdout=open(self.work / "stdout", "w"),
                                     stderr=open(self.work / "stderr", "w"))
        self.pid = self.proc.pid
        self.status = None
        self.cpu_s = self.user_s = None

    def cpu(self):
        return proc_cpu_seconds(self.pid)

    def alive(self):
        try:
            self.wait(0)
            return False
        except subprocess.TimeoutExpired:
            return True

    def rss_kb(self):
        return proc_status_kb(self.pid, "VmRSS")

    def wait(self, timeout):
        """The exit status once the fleet has ended; its CPU time in cpu_s."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.proc.returncode = self.status
                self.cpu_s = usage.ru_utime + usage.ru_stime
                self.user_s = usage.ru_utime
                break
            if time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(self.command, timeout)
            time.sleep(0.02)
        return self.status

    def stop(self, timeout=60):
        """Stops the fleet as SIGINT does (it closes its connections and
        writes its report); kills it when it has not ended in `timeout`."""
        if self.status is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.wait(timeout)
            except subprocess.TimeoutExpired:
                print("  tavrin-fleet had not ended %d s after SIGINT: killed" % timeout,
                      flush=True)
                self.proc.kill()
                return self.wait(30)
        return self.status

    def report(self):
        if not self.report_file.exists():
            return {}
        return json.loads(self.report_file.read_text())

    def complaints(self, most=8):
        """The lines of its standard error other than progress lines."""
        lines = [line for line in (self.work / "stderr").read_text(errors="replace").splitlines()
                 if not line.startswith("terminals:")]
        return lines[-most:] if most else lines


def connections_made(report):
    return sum(t.get("connections", 0) for t in report.get("perTerminal", []))


def fleet_trouble(fleet, report, expected_status=0):
    """A line on a fleet that did not end as it should, or ""."""
    complaints = fleet.complaints()
    if fleet.status == expected_status and not complaints:
        return ""
    reasons = {}
    for terminal in report.get("perTerminal", []):
        if terminal.get("errors"):
            reasons[terminal.get("ended")] = reasons.get(terminal.get("ended"), 0) + 1
    common = sorted(reasons.items(), key=lambda kv: -kv[1])[:3]
    return ("  tavrin-fleet ended with status %s; connections %s; how the terminals with errors "
            "ended: %s; its standard error, progress lines left out:\n    %s"
            % (fleet.status, report.get("connections", "no report"),
               "; ".join("%d \"%s\"" % (n, text) for text, n in common) or "none",
               "\n    ".join(complaints) or "(nothing)"))


def listen_overflows():
    """The kernel's count of connections dropped because a listener's
    accept queue was full (TcpExt ListenOverflows), since boot."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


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
        done = subprocess.run(list(map(str, command)), check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        r = json.loads(out.read_text())
        name = "TLS" if tls else "plain TCP"
        # loadterm's own summary: its CPU over the whole run, connecting
        # included, per payment it answered: the floor of a terminal's CPU
        # per payment (one epoll loop, timers in epoll_pwait2).
        summary = re.search(r"(\d+) PAY answered, [0-9.]+ s, ([0-9.]+) s CPU", done.stdout)
        floor = ""
        if summary and int(summary.group(1)):
            r["terminals_cpu_per_payment_ms"] = float(summary.group(2)) / int(summary.group(1)) * 1e3
            floor = "; loadterm CPU %.3f ms per payment" % r["terminals_cpu_per_payment_ms"]
        print("%s: %.0f payments/s; %s; %s%s" % (
            name, r["payments"]["per_s"],
            latency_line("added PAY->PAYACK", r["added_payack"]),
            latency_line("PAY->PAYADV", r["added_payadv"]), floor), flush=True)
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


def fleet_run(args, folder, count, tls, engine, extra_gateway=(), extra_fleet=(),
              soak_samples=None, cores=None, extra_env=None, name=""):
    """One fleet of `count` terminals against a fresh loadgw, held to the
    set `cores` when given, with `extra_env` beside its environment.
    Returns a dict of the figures."""
    ramp_seconds = count / max(args.ramp, 1)
    duration = args.soak_minutes * 60 if soak_samples is not None else args.duration
    reconnecting = "-reconnect" in extra_fleet
    options = ["--connections", count, "--duration", duration, "--settle", args.settle,
               "--ramp-timeout", int(ramp_seconds * 3 + 60), "--rate", args.rate,
               *(["--hold", 60] if reconnecting else []), *extra_gateway]
    gw = Gateway(args, folder, options, tls)
    work = Path(folder) / ("fleet-%d-%s-%s%s" % (count, "tls" if tls else "tcp", engine, name))
    work.mkdir(exist_ok=True)
    (work / "config.yaml").write_text(config_text(gw.port))
    command = [args.fleet, *([] if tls else ["-no-ssl"]), "-count", str(count),
               "-ramp", str(args.ramp), "-report", str(work / "report.json"), *extra_fleet]
    fleet = subprocess.Popen(command, cwd=work, env={**environment(tls, engine),
                                                     **(extra_env or {})},
                             preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None,
                             stdin=subprocess.DEVNULL,
                             stdout=open(work / "stdout", "w"), stderr=open(work / "stderr", "w"))
    figures = {"count": count, "tls": bool(tls), "engine": engine}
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


def loop_lag_line(f):
    """The fleet's timer lag beside the added latency it is part of."""
    report = f.get("fleet_report", {})
    lag = report.get("loopLagMs")
    if lag is None:
        return "  loop lag: not in the fleet's report"
    own = report.get("requests", {}).get("PAY", {}).get("addedLatencyMs", {})
    return ("  loop lag p99 %s (p50 %s, max %s) beside added latency p99: PAY->PAYACK %s at the "
            "gateway, PAY %s in the fleet's own figures"
            % (ms(lag["p99"]), ms(lag["p50"]), ms(lag["max"]),
               ms(f["gateway"]["added_payack"]["p99_ms"]), ms(own.get("p99", 0))))


def fleet(args, folder, ca, results, engine):
    low, high = args.counts
    for tls in (None, ca):
        name = "TLS" if tls else "plain TCP"
        print("== tavrin-fleet (%s), %s, %d and %d terminals, -ramp %d, PAYs at %s for %s s"
              % (engine, name, low, high, args.ramp,
                 "%d/s" % args.rate if args.rate else "full speed", args.duration), flush=True)
        runs = {}
        for count in (low, high):
            f = fleet_run(args, folder, count, tls, engine)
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
            print(loop_lag_line(f), flush=True)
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
        results.setdefault("fleet", {}).setdefault(engine, {})[name] = {
            "runs": runs, "kb_per_terminal_up": slope_up, "kb_per_terminal_paying": slope_paying}


def loops(args, folder, ca, results, engine):
    """CPU per payment of --loops-count plain terminals paying at --rate:
    on every core with the loops the fleet chooses, on every core with a
    loop per core (TAVRIN_FLEET_LOOPS), and held to one core; loadterm's
    CPU per payment at the same count and rate is the floor."""
    if engine != "loops":
        return
    count = args.loops_count
    all_cores = os.sched_getaffinity(0)
    print("== the loops fit the work: %d plain terminals, PAYs at %d/s for %s s, %d cores"
          % (count, args.rate, args.duration, len(all_cores)), flush=True)
    for attempt in range(args.repeat):
        out = Path(folder) / "loops-floor.json"
        command = [args.loadgw, "--self-test", "--terminal-pause-ms", 100, "--connections", count,
                   "--duration", args.duration, "--rate", args.rate, "--settle", "0.5",
                   "--json", out]
        done = subprocess.run(list(map(str, command)), check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        summary = re.search(r"(\d+) PAY answered, [0-9.]+ s, ([0-9.]+) s CPU", done.stdout)
        floor = float(summary.group(2)) / int(summary.group(1)) * 1e3 if summary else 0
        line = ["run %d: loadterm (the floor) %.4f ms per payment" % (attempt + 1, floor)]
        runs = {"floor_ms": floor}
        for name, cores, env in [("chosen loops, every core", None, None),
                                 ("a loop per core", None,
                                  {"TAVRIN_FLEET_LOOPS": str(len(all_cores))}),
                                 ("one core", {min(all_cores)}, None)]:
            f = fleet_run(args, folder, count, None, engine, cores=cores, extra_env=env,
                          name="-" + name.replace(" ", "-").replace(",", ""))
            runs[name] = f["cpu_ms_per_payment"]
            line.append("%s %.4f ms (%.2fx the floor, %.0f payments/s, status %d)"
                        % (name, f["cpu_ms_per_payment"],
                           f["cpu_ms_per_payment"] / floor if floor else 0,
                           f["gateway"]["payments"]["per_s"], f["fleet_status"]))
        print("; ".join(line), flush=True)
        results.setdefault("loops", []).append(runs)


def soak(args, folder, ca, results, engine):
    tls = ca if args.soak_tls else None
    print("== soak (%s): %d terminals (%s) with -reconnect for %s min, the gateway dropping "
          "%s %% of its connections a minute"
          % (engine, args.soak_count, "TLS" if tls else "plain TCP", args.soak_minutes,
             args.drop_per_minute), flush=True)
    samples = []
    f = fleet_run(args, folder, args.soak_count, tls, engine,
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
    results.setdefault("soak", {})[engine] = {"figures": f, "rss_samples": samples}


# ---------------------------------------------------------------------------
# handshakes, sessions, churn, idle, scale: fleets that never pay


def hold_gateway(args, folder, count, tls):
    """A loadgw that waits for `count` terminals and then holds them without
    a PAY (its settle time outlasts any run) until it is stopped."""
    return Gateway(args, folder, ["--connections", count, "--settle", 86400,
                                  "--ramp-timeout", 86400, "--threads", args.gateway_threads],
                   tls)


def dropping_gateway(args, folder, tls, progress=False):
    """A loadgw that answers every AUTH and then drops the connection, until
    it is stopped; with `progress`, a line a second with the AUTHs so far."""
    return Gateway(args, folder, ["--drop-after-auth", "--duration", 86400,
                                  "--threads", args.gateway_threads,
                                  *(["--progress"] if progress else [])], tls)


def wait_all_up(gw, fleet, timeout):
    """Whether the gateway saw every terminal's AUTH before `timeout`; gives
    up early when the fleet ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            gw.wait_for("loadgw: all up", min(1, max(0.01, deadline - time.monotonic())))
            return True
        except TimeoutError:
            if not fleet.alive():
                return False
    return False



def abandon(gw, fleet):
    """Ends what a measurement that failed half-way left running."""
    gw.kill()
    if fleet and fleet.status is None:
        fleet.proc.kill()
        fleet.wait(30)

def held_fleet(args, folder, name, count, tls, engine, ramp, measure=None, wrapper=(),
               up_timeout=None):
    """`count` terminals at -ramp `ramp` against a gateway that holds them.
    measure(fleet, gw) runs once all are up (or the wait for them gave up)
    and returns a dict of figures; then the fleet is stopped, and the
    gateway. Returns the figures, the fleet's report, the gateway's figures
    and the ended Fleet."""
    gw = hold_gateway(args, folder, count, tls)
    fleet = None
    overflows = listen_overflows()
    try:
        fleet = Fleet(args, folder, name, gw.port, count, tls, engine, ["-ramp", ramp], wrapper)
        started = time.monotonic()
        figures = {"all_up": wait_all_up(gw, fleet, up_timeout or count / ramp * 3 + 60)}
        figures["up_after_s"] = time.monotonic() - started
        figures["listen_overflows"] = listen_overflows() - overflows
        if figures["listen_overflows"]:
            print("  the gateway's accept queue overflowed %d times during the ramp (TcpExt "
                  "ListenOverflows): connections were dropped and retried"
                  % figures["listen_overflows"], flush=True)
        if not figures["all_up"]:
            print("  not all %d terminals came up%s" % (
                count, "" if fleet.alive() else ": tavrin-fleet ended first"), flush=True)
        if measure and fleet.alive():
            figures.update(measure(fleet, gw))
        fleet.stop()
        gateway = gw.stop()
    finally:
        abandon(gw, fleet)
    return figures, fleet.report(), gateway, fleet


def reconnecting_fleet(args, folder, name, count, tls, engine, ramp, seconds, wrapper=()):
    """`count` terminals with -reconnect for `seconds` (-duration) against
    a gateway that drops each connection once its AUTH is answered.
    Returns the fleet's report, the gateway's figures and the ended Fleet."""
    gw = dropping_gateway(args, folder, tls)
    fleet = None
    try:
        fleet = Fleet(args, folder, name, gw.port, count, tls, engine,
                      ["-ramp", ramp, "-reconnect", "-duration", "%gs" % seconds], wrapper)
        fleet.wait(seconds + 300)
        gateway = gw.stop()
    finally:
        abandon(gw, fleet)
    return fleet.report(), gateway, fleet


def run_counts(fleet, report, gateway, callgrind_file=None):
    """What a handshakes run counted: CPU (or instructions), handshakes and
    connections."""
    hs = report.get("tlsHandshakes", {})
    figures = {"cpu_s": fleet.cpu_s, "user_s": fleet.user_s, "status": fleet.status,
               "full": hs.get("full", 0),
               "resumed": hs.get("resumed", 0), "connections": connections_made(report),
               "terminals": report.get("terminals"), "errors": report.get("errors"),
               "gateway_auths": gateway["authenticated"],
               "gateway_handshakes": gateway["tls_handshakes"]}
    if callgrind_file is not None:
        figures["instructions"] = callgrind_total(callgrind_file)
    trouble = fleet_trouble(fleet, report)
    if trouble:
        print(trouble, flush=True)
    return figures


def callgrind_total(path):
    """The total instructions (Ir) of a callgrind output file, all threads."""
    for line in Path(path).read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no total in %s" % path)


def difference(larger, smaller):
    return {k: larger[k] - smaller[k] for k in ("cpu_s", "instructions", "full", "resumed",
                                                "connections") if k in larger}


def tls_share(tls_run, plain_run, key):
    """The TLS run's `key` (CPU or instructions) less its plain twin's,
    scaled to the TLS run's connections."""
    if not plain_run["connections"]:
        return float("nan")
    return tls_run[key] - plain_run[key] * tls_run["connections"] / plain_run["connections"]


def per_full(tls_run, plain_run, key):
    return tls_share(tls_run, plain_run, key) / tls_run["full"] if tls_run["full"] else float("nan")


def per_resumed(tls_run, plain_run, key, full_each):
    if not tls_run["resumed"]:
        return float("nan")
    return (tls_share(tls_run, plain_run, key) - tls_run["full"] * full_each) / tls_run["resumed"]


def handshakes(args, folder, cas, results, engine):
    n, ramp, seconds = args.handshake_count, args.handshake_ramp, args.handshake_seconds
    out = results.setdefault("handshakes", {}).setdefault(engine, {})
    print("== handshakes (%s): %d terminals at -ramp %d connecting once to a gateway that holds "
          "them, and with -reconnect for %g s against one that drops each connection after its "
          "AUTH; each against a plain TCP twin" % (engine, n, ramp, seconds), flush=True)

    def full_run(tls, name, count=n, wrapper=()):
        measure = None if wrapper else (lambda fleet, gw: {"ramp_cpu_s": fleet.cpu()})
        figures, report, gateway, fleet = held_fleet(args, folder, name, count, tls, engine, ramp,
                                                     measure, wrapper)
        counts = run_counts(fleet, report, gateway,
                            fleet.work / "callgrind.out" if wrapper else None)
        counts.update(figures)
        return counts

    def reconnect_run(tls, name, count=n, run_seconds=seconds, wrapper=()):
        report, gateway, fleet = reconnecting_fleet(args, folder, name, count, tls, engine, ramp,
                                                    run_seconds, wrapper)
        return run_counts(fleet, report, gateway,
                          fleet.work / "callgrind.out" if wrapper else None)

    plain_full = full_run(None, "hs-full-tcp-%s" % engine)
    plain_again = reconnect_run(None, "hs-again-tcp-%s" % engine)
    out["plain"] = {"full": plain_full, "reconnect": plain_again}
    print("plain TCP: %.3f ms fleet CPU per connection held (%d connections); %.3f ms per "
          "connection dropped after AUTH (%d connections in %g s)"
          % (plain_full["cpu_s"] * 1e3 / max(1, plain_full["connections"]),
             plain_full["connections"],
             plain_again["cpu_s"] * 1e3 / max(1, plain_again["connections"]),
             plain_again["connections"], seconds), flush=True)
    for key_type, label in (("rsa", "RSA-2048"), ("ec", "P-256")):
        tls = cas[key_type]
        full = full_run(tls, "hs-full-%s-%s" % (key_type, engine))
        again = reconnect_run(tls, "hs-again-%s-%s" % (key_type, engine))
        full_each = per_full(full, plain_full, "cpu_s")
        resumed_each = per_resumed(again, plain_again, "cpu_s", full_each)
        full_user = per_full(full, plain_full, "user_s")
        resumed_user = per_resumed(again, plain_again, "user_s", full_user)
        ramp_each = ((full.get("ramp_cpu_s", 0) - plain_full.get("ramp_cpu_s", 0))
                     / max(1, full["full"]))
        out[key_type] = {"full_run": full, "reconnect_run": again,
                         "cpu_ms_per_full": full_each * 1e3,
                         "cpu_ms_per_resumed": resumed_each * 1e3,
                         "user_ms_per_full": full_user * 1e3,
                         "user_ms_per_resumed": resumed_user * 1e3,
                         "ramp_cpu_ms_per_full": ramp_each * 1e3}
        print("%s: fleet CPU %.3f ms per full handshake, %.3f ms of it user time (%d full; "
              "TLS run %.3f s, plain twin %.3f s); from start to all up %.3f ms "
              "(/proc/PID/stat, TLS less plain)"
              % (label, full_each * 1e3, full_user * 1e3, full["full"], full["cpu_s"],
                 plain_full["cpu_s"], ramp_each * 1e3), flush=True)
        print("%s: fleet CPU %.3f ms per resumed handshake, %.3f ms of it user time (%d resumed "
              "and %d full in %d connections over %g s; TLS run %.3f s, plain twin %.3f s for "
              "%d connections)"
              % (label, resumed_each * 1e3, resumed_user * 1e3, again["resumed"],
                 again["full"], again["connections"], seconds, again["cpu_s"],
                 plain_again["cpu_s"], plain_again["connections"]), flush=True)

    small, large = args.callgrind_counts
    if small <= 0:
        return
    print("== handshakes under callgrind (%s): %d and %d terminals, full (held) and with "
          "-reconnect for %g s" % (engine, small, large, args.callgrind_seconds), flush=True)

    def grind(name):
        work = Path(folder) / name
        return ["valgrind", "--tool=callgrind",
                "--callgrind-out-file=%s" % (work / "callgrind.out"),
                "--log-file=%s" % (work / "valgrind.log")]

    def pair(run, tls, name, **extra):
        """The run at the smaller count and at the larger, under callgrind."""
        return [run(tls, "%s-%d" % (name, c), count=c, wrapper=grind("%s-%d" % (name, c)),
                    **extra) for c in (small, large)]

    again = {"run_seconds": args.callgrind_seconds}
    plain_full_runs = pair(full_run, None, "cg-full-tcp-%s" % engine)
    plain_again_runs = pair(reconnect_run, None, "cg-again-tcp-%s" % engine, **again)
    grinds = out.setdefault("callgrind", {"plain": {"full": plain_full_runs,
                                                    "reconnect": plain_again_runs}})
    d_plain_full = difference(plain_full_runs[1], plain_full_runs[0])
    d_plain_again = difference(plain_again_runs[1], plain_again_runs[0])
    for key_type, label in (("rsa", "RSA-2048"), ("ec", "P-256")):
        tls = cas[key_type]
        full_runs = pair(full_run, tls, "cg-full-%s-%s" % (key_type, engine))
        again_runs = pair(reconnect_run, tls, "cg-again-%s-%s" % (key_type, engine), **again)
        d_full = difference(full_runs[1], full_runs[0])
        d_again = difference(again_runs[1], again_runs[0])
        full_each = per_full(d_full, d_plain_full, "instructions")
        resumed_each = per_resumed(d_again, d_plain_again, "instructions", full_each)
        full_alone = per_full(full_runs[1], plain_full_runs[1], "instructions")
        resumed_alone = per_resumed(again_runs[1], plain_again_runs[1], "instructions",
                                    full_alone)
        grinds[key_type] = {"full": full_runs, "reconnect": again_runs,
                            "instructions_per_full": full_each,
                            "instructions_per_resumed": resumed_each,
                            "instructions_per_full_one_count": full_alone,
                            "instructions_per_resumed_one_count": resumed_alone}
        print("%s: %.2f M instructions per full handshake (%d -> %d full; %d terminals alone, "
              "once-only costs in: %.2f M); %.2f M per resumed handshake (%d -> %d resumed; "
              "alone %.2f M)"
              % (label, full_each / 1e6, full_runs[0]["full"], full_runs[1]["full"], large,
                 full_alone / 1e6, resumed_each / 1e6, again_runs[0]["resumed"],
                 again_runs[1]["resumed"], resumed_alone / 1e6), flush=True)


def sessions(args, folder, cas, results, engine):
    n, ramp = args.sessions_count, args.sessions_ramp
    print("== sessions (%s): %d terminals at -ramp %d, both ends on this machine; the time from "
          "the gateway's first accepted connection to its last AUTH" % (engine, n, ramp),
          flush=True)
    out = results.setdefault("sessions", {}).setdefault(engine, {})
    for key, tls in (("ec", cas["ec"]), ("rsa", cas["rsa"]), ("plain", None)):
        label = {"ec": "P-256", "rsa": "RSA-2048", "plain": "plain TCP"}[key]
        figures, report, gateway, fleet = held_fleet(
            args, folder, "sessions-%s-%s" % (key, engine), n, tls, engine, ramp,
            lambda fleet, gw: {"fleet_ramp_cpu_s": fleet.cpu()})
        r = gateway["ramp"]
        up = gateway["authenticated"]
        rate = r["tls_handshakes_per_s"] if tls else (up / r["seconds"] if r["seconds"] else 0)
        out[key] = {"figures": figures, "gateway": gateway, "up": up, "seconds": r["seconds"],
                    "per_s": rate, "fleet_tls_handshakes": report.get("tlsHandshakes")}
        fleet_ms = figures.get("fleet_ramp_cpu_s", 0) * 1e3 / max(1, up)
        out[key]["fleet_per_cpu_s"] = 1e3 / fleet_ms if fleet_ms else 0
        print("%s: %d of %d up in %.3f s: %.0f %s/s; CPU per session: fleet %.3f ms (%.0f "
              "sessions per CPU second of its own), gateway %.3f ms (from their starts to all "
              "up); fleet status %s"
              % (label, up, n, r["seconds"], rate, "TLS sessions" if tls else "connections",
                 fleet_ms, out[key]["fleet_per_cpu_s"], r["gateway_cpu_s"] * 1e3 / max(1, up),
                 fleet.status), flush=True)
        trouble = fleet_trouble(fleet, report)
        if trouble:
            print(trouble, flush=True)


def churn(args, folder, ca, results, engine):
    n, goal = args.churn_count, args.churn_reconnections
    print("== churn (%s): %d terminals with -reconnect at -ramp %d, the gateway dropping every "
          "connection once its AUTH is answered, until %d reconnections"
          % (engine, n, args.churn_ramp, goal), flush=True)
    out = results.setdefault("churn", {}).setdefault(engine, {})
    for tls in (None, ca):
        name = "TLS" if tls else "plain TCP"
        gw = dropping_gateway(args, folder, tls, progress=True)
        fleet = None
        samples = []  # (seconds, AUTHs in all, VmRSS kB, CPU s)
        start = end = None
        try:
            fleet = Fleet(args, folder, "churn-%s-%s" % ("tls" if tls else "tcp", engine),
                          gw.port, n, tls, engine, ["-ramp", args.churn_ramp, "-reconnect"])
            deadline = time.monotonic() + args.churn_timeout
            while time.monotonic() < deadline and fleet.alive():
                try:
                    seconds, _, _, auths = gw.next_progress(5)
                except TimeoutError:
                    continue
                if not fleet.alive():
                    break
                sample = (seconds, auths, fleet.rss_kb(), fleet.cpu())
                samples.append(sample)
                if start is None and auths >= n:
                    start = sample
                elif start is not None and auths >= start[1] + goal:
                    end = sample
                    break
            alive = fleet.alive()
            hwm = proc_status_kb(fleet.pid, "VmHWM") if alive else 0
            if not alive:
                print("  tavrin-fleet ended during the churn", flush=True)
            elif end is None:
                print("  %d reconnections not reached in %d s" % (goal, args.churn_timeout),
                      flush=True)
            fleet.stop()
            gateway = gw.stop()
        finally:
            abandon(gw, fleet)
        report = fleet.report()
        figures = {"samples": samples, "start": start, "end": end, "hwm_kb": hwm,
                   "status": fleet.status, "gateway": gateway,
                   "fleet_report": {k: v for k, v in report.items() if k != "perTerminal"}}
        last = end or (samples[-1] if samples else None)
        if start and last and last[1] > start[1]:
            again = last[1] - start[1]
            figures["reconnections"] = again
            figures["kb_per_reconnection"] = (last[2] - start[2]) / again
            figures["cpu_ms_per_reconnection"] = (last[3] - start[3]) * 1e3 / again
            print("%s: VmRSS %d kB after the first round (%d AUTHs at %.0f s), %d kB after %d "
                  "reconnections more (at %.0f s): %+.4f kB per reconnection; peak %d kB; "
                  "fleet CPU %.3f ms per reconnection"
                  % (name, start[2], start[1], start[0], last[2], again, last[0],
                     figures["kb_per_reconnection"], hwm, figures["cpu_ms_per_reconnection"]),
                  flush=True)
        else:
            print("%s: no reconnections measured" % name, flush=True)
        step = max(1, len(samples) // 12)
        print("  VmRSS over the run (s, AUTHs in all, kB): %s"
              % ", ".join("(%.0f, %d, %d)" % s[:3] for s in samples[::step] + samples[-1:]),
              flush=True)
        hs = report.get("tlsHandshakes", {})
        print("  fleet: connections %s; TLS handshakes full %s, resumed %s; errors %s; status %s; "
              "gateway: %d accepted, %d AUTHs, %d dropped after AUTH, %d closed by the terminal, "
              "%d TLS handshake failures, %d accept errors"
              % (report.get("connections"), hs.get("full"), hs.get("resumed"),
                 report.get("errors"), fleet.status, gateway["accepted"],
                 gateway["authenticated"], gateway["dropped"]["connections"],
                 gateway["closed_by_terminal"]["connections"], gateway["tls_handshake_failures"],
                 gateway["accept_errors"]), flush=True)
        trouble = fleet_trouble(fleet, report)
        if trouble:
            print(trouble, flush=True)
        out[name] = figures


def thread_cpu_ns(pid):
    """On-CPU nanoseconds of the process's live threads (schedstat): finer
    than the clock ticks of /proc/PID/stat."""
    total = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def idle(args, folder, ca, results, engine):
    n, seconds = args.idle_count, args.idle_seconds
    print("== idle (%s): %d terminals connected and never sent a PAY; the fleet over %g s once "
          "all are up" % (engine, n, seconds), flush=True)
    out = results.setdefault("idle", {}).setdefault(engine, {})

    def measure(fleet, gw):
        time.sleep(args.settle)
        before = (time.monotonic(), fleet.cpu(), thread_cpu_ns(fleet.pid),
                  context_switches(fleet.pid))
        time.sleep(seconds)
        after = (time.monotonic(), fleet.cpu(), thread_cpu_ns(fleet.pid),
                 context_switches(fleet.pid))
        return {"window_s": after[0] - before[0], "cpu_s": after[1] - before[1],
                "on_cpu_ms": (after[2] - before[2]) / 1e6,
                "context_switches": after[3] - before[3],
                "threads": len(os.listdir("/proc/%d/task" % fleet.pid)),
                "rss_kb": fleet.rss_kb()}

    for tls in (None, ca):
        name = "TLS" if tls else "plain TCP"
        figures, report, gateway, fleet = held_fleet(
            args, folder, "idle-%s-%s" % ("tls" if tls else "tcp", engine), n, tls, engine,
            args.ramp, measure)
        out[name] = {"figures": figures, "up": gateway["authenticated"]}
        if "cpu_s" in figures:
            print("%s: %d up; fleet CPU %.3f s over %.1f s (utime + stime; %.1f ms on-CPU by "
                  "schedstat), %d context switches in its %d threads"
                  % (name, gateway["authenticated"], figures["cpu_s"], figures["window_s"],
                     figures["on_cpu_ms"], figures["context_switches"], figures["threads"]),
                  flush=True)
        trouble = fleet_trouble(fleet, report)
        if trouble:
            print(trouble, flush=True)


def scale(args, folder, ca, results, engine):
    n = args.scale_count
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    print("== scale (%s): %d TLS terminals in one process at -ramp %d (hard open-file limit %s)"
          % (engine, n, args.scale_ramp,
             "unlimited" if hard == resource.RLIM_INFINITY else hard), flush=True)
    if hard != resource.RLIM_INFINITY and n + 64 > hard:
        print("  more terminals than the limit allows: those beyond it fail to connect",
              flush=True)

    def measure(fleet, gw):
        time.sleep(args.settle)
        return {"fds": open_descriptors(fleet.pid), "rss_kb": fleet.rss_kb(),
                "hwm_kb": proc_status_kb(fleet.pid, "VmHWM"),
                "threads": len(os.listdir("/proc/%d/task" % fleet.pid)),
                "cpu_s": fleet.cpu(), "gateway_fds": open_descriptors(gw.proc.pid)}

    figures, report, gateway, fleet = held_fleet(
        args, folder, "scale-%s" % engine, n, ca, engine, args.scale_ramp, measure,
        up_timeout=n / args.scale_ramp * 3 + 120)
    terminals = report.get("terminals", {})
    results.setdefault("scale", {})[engine] = {
        "figures": figures, "up": gateway["authenticated"], "terminals": terminals,
        "connections": report.get("connections"), "status": fleet.status}
    if "fds" in figures:
        up = gateway["authenticated"]
        print("%d of %d up (fleet: %s connected, %s failed); the fleet's open descriptors %d, "
              "VmRSS %d kB (%.1f kB per terminal up), peak %d kB, %d threads; CPU to all up "
              "%.2f s; loadgw's open descriptors %d; fleet status %s"
              % (up, n, terminals.get("connected"), terminals.get("failed"), figures["fds"],
                 figures["rss_kb"], figures["rss_kb"] / max(1, up), figures["hwm_kb"],
                 figures["threads"], figures["cpu_s"], figures["gateway_fds"], fleet.status),
              flush=True)
    trouble = fleet_trouble(fleet, report)
    if trouble:
        print(trouble, flush=True)



# ---------------------------------------------------------------------------
# ramp, connect, memory: what a connection costs the fleet, and how prompt
# its answers stay while connections come


class ClassicGateway:
    """bench/classic_gw.py: an independent gateway over the system's OpenSSL
    (3.0 on Debian 12, classic key exchanges only), one thread, that answers
    AUTH and holds the connection; the same calls as a holding Gateway."""

    def __init__(self, args, folder, count, tls):
        command = ["/usr/bin/python3", str(ROOT / "bench" / "classic_gw.py"), "--cert",
                   str(tls.cert), "--key", str(tls.key), "--expect", str(count)]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for("classic_gw: listening on", 30)
        self.port = int(line.split("127.0.0.1:")[1].split()[0])

    _read = Gateway._read

    def wait_for(self, prefix, timeout):
        # loadgw's lines, such as "loadgw: all up", in this gateway's words.
        prefixes = prefix if isinstance(prefix, tuple) else (prefix,)
        return Gateway.wait_for(self, tuple(p.replace("loadgw:", "classic_gw:") for p in prefixes),
                                timeout)

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout)
        return {"output": self.output}

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def held_gateway(args, folder, kind, count, tls):
    """A gateway that holds `count` terminals once up, and says "all up"
    once their AUTHs are in: loadgw, or (TLS only) the classic one."""
    if kind == "classic":
        return ClassicGateway(args, folder, count, tls)
    return hold_gateway(args, folder, count, tls)


def gateway_kinds(args, tls):
    return [k for k in args.gateways if tls or k == "loadgw"]


class Loadterm:
    """bench/loadterm against a gateway: the floor of a connection's cost,
    minimal terminals in one epoll thread without a session."""

    def __init__(self, args, port, count, tls, ramp, wrapper=()):
        path = Path(args.loadgw).parent / "loadterm"
        command = [*map(str, wrapper), str(path), "--port", str(port), "--count", str(count),
                   *(["--tls"] if tls else []), "--ramp", str(ramp), "--max-time", "3600"]
        # Without the system's OpenSSL configuration, whose groups may put
        # an expensive key exchange first: OpenSSL's defaults offer an
        # X25519 key share, as the fleet does.
        env = dict(os.environ, OPENSSL_CONF="/dev/null")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.pid = self.proc.pid  # taskset runs it in its own process

    def cpu(self):
        return proc_cpu_seconds(self.pid)

    def rss_kb(self):
        return proc_status_kb(self.pid, "VmRSS")

    def alive(self):
        return self.proc.poll() is None

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def cores_wrapper(cores):
    """The command prefix that holds a process to `cores` ("all", or a
    taskset list such as "0")."""
    return [] if cores == "all" else ["taskset", "-c", cores]


def other_cores_wrapper(cores):
    """The command prefix that keeps a peer off `cores` (a taskset list),
    so that a fleet held to them has them to itself; none for "all"."""
    if cores == "all":
        return []
    held = set()
    for part in cores.split(","):
        first, _, last = part.partition("-")
        held.update(range(int(first), int(last or first) + 1))
    others = sorted(os.sched_getaffinity(0) - held)
    return ["taskset", "-c", ",".join(map(str, others))] if others else []


def held_up(args, folder, kind, count, tls, start, measure, up_timeout):
    """Starts a gateway of `kind` holding `count` terminals, then what
    start(port) returns (a Fleet or a Loadterm); once all are up, returns
    measure(player) with "all_up" and "up_after_s" added. Both are ended."""
    gw = held_gateway(args, folder, kind, count, tls)
    player = None
    try:
        player = start(gw.port)
        started = time.monotonic()
        figures = {"all_up": wait_all_up(gw, player, up_timeout)}
        figures["up_after_s"] = time.monotonic() - started
        if player.alive():
            figures.update(measure(player))
    finally:
        if isinstance(player, Fleet):
            player.stop()
        elif player is not None:
            player.end()
        if gw.proc.poll() is None:
            gw.stop()
        gw.kill()
    return figures, player


def connect_costs(args, folder, ca, results, engine):
    """CPU per connection from the start to the last AUTH (on-CPU time of
    the process's threads, schedstat), paced and in a burst, beside loadterm
    connecting at the same pace to the same gateway."""
    n = args.connect_count
    print("== connect (%s): CPU per connection until the last AUTH, %d terminals held by the "
          "gateway; loadterm at the same pace is the floor; %d runs each"
          % (engine, n, args.repeat), flush=True)
    out = results.setdefault("connect", {}).setdefault(engine, {})
    for tls in (None, ca):
        for kind in gateway_kinds(args, tls):
            for cores in args.cores:
                for ramp in args.connect_ramps:
                    name = "%s, %s, cores %s, -ramp %d" % ("TLS" if tls else "plain TCP", kind,
                                                          cores, ramp)
                    runs = []
                    for _ in range(args.repeat):
                        timeout = n / ramp * 3 + 120
                        fleet_figures, fleet = held_up(
                            args, folder, kind, n, tls,
                            lambda port: Fleet(args, folder, "connect", port, n, tls, engine,
                                               ["-ramp", ramp], cores_wrapper(cores)),
                            lambda f: {"cpu_s": thread_cpu_ns(f.pid) / 1e9}, timeout)
                        floor_figures, _ = held_up(
                            args, folder, kind, n, tls,
                            lambda port: Loadterm(args, port, n, tls, ramp, cores_wrapper(cores)),
                            lambda t: {"cpu_s": thread_cpu_ns(t.pid) / 1e9}, timeout)
                        if "cpu_s" not in fleet_figures or "cpu_s" not in floor_figures:
                            print("  %s: not all up" % name, flush=True)
                            continue
                        runs.append((fleet_figures["cpu_s"] * 1e3 / n,
                                     floor_figures["cpu_s"] * 1e3 / n,
                                     fleet_figures["up_after_s"]))
                    if not runs:
                        continue
                    ratios = [f / max(floor, 1e-9) for f, floor, _ in runs]
                    print("%s: fleet %s ms per connection, loadterm %s ms: %s times the floor "
                          "(all up after %s s)"
                          % (name, " / ".join("%.3f" % r[0] for r in runs),
                             " / ".join("%.3f" % r[1] for r in runs),
                             " / ".join("%.1f" % r for r in ratios),
                             " / ".join("%.1f" % r[2] for r in runs)), flush=True)
                    out[name] = {"runs": runs, "ratios": ratios}


def memory(args, folder, ca, results, engine):
    """Resident memory per terminal held idle: the slope between the two
    --memory-counts, against each gateway, beside loadterm's."""
    low, high = args.memory_counts
    print("== memory (%s): VmRSS per terminal held idle, slope %d -> %d terminals up, at -ramp "
          "%d; loadterm's slope beside it" % (engine, low, high, args.memory_ramp), flush=True)
    out = results.setdefault("memory", {}).setdefault(engine, {})

    def rss_after_settle(player):
        time.sleep(args.settle)
        return {"rss_kb": player.rss_kb()}

    for tls in (None, ca):
        for kind in gateway_kinds(args, tls):
            name = "%s, %s" % ("TLS" if tls else "plain TCP", kind)
            slopes = {}
            for who in ("fleet", "loadterm"):
                rss = {}
                for count in (low, high):
                    timeout = count / args.memory_ramp * 3 + 120
                    if who == "fleet":
                        start = (lambda c: lambda port: Fleet(
                            args, folder, "memory", port, c, tls, engine,
                            ["-ramp", args.memory_ramp]))(count)
                    else:
                        start = (lambda c: lambda port: Loadterm(
                            args, port, c, tls, args.memory_ramp))(count)
                    figures, _ = held_up(args, folder, kind, count, tls, start, rss_after_settle,
                                         timeout)
                    rss[count] = figures.get("rss_kb")
                if None in rss.values():
                    print("  %s, %s: not all up" % (name, who), flush=True)
                    continue
                slopes[who] = (rss[high] - rss[low]) / (high - low)
            if len(slopes) == 2:
                print("%s: fleet %.1f kB per terminal, loadterm %.1f kB: %.2f times the floor"
                      % (name, slopes["fleet"], slopes["loadterm"],
                         slopes["fleet"] / max(slopes["loadterm"], 1e-9)), flush=True)
            out[name] = slopes
            if args.heap_counts[0] > 0:
                out[name + ", heap"] = heap_profile(args, folder, kind, tls, name, engine)


# Where a terminal's heap goes: the first kind whose pattern an allocation's
# call stack matches (heaptrack_print's flame-graph stacks).
HEAP_KINDS = [
    ("OpenSSL record layers", r"tls_int_new_record_layer"),
    ("OpenSSL cipher contexts", r"EVP_CIPHER_CTX|EVP_CipherInit"),
    ("OpenSSL session kept for resumption", r"new_session_ticket|ssl_session_dup|ssl_get_new_sess"),
    ("the server's certificate, decoded", r"tls_process_server_certificate|d2i_X509|X509_new"),
    ("OpenSSL certificate settings copy", r"ssl_cert_dup"),
    ("OpenSSL connection object", r"ossl_ssl_connection_new"),
    ("OpenSSL key shares", r"ssl_generate_pkey|key_share|EVP_PKEY|EC_KEY|EC_GROUP|EC_POINT"),
    ("OpenSSL handshake digests", r"EVP_MD_CTX|ssl3_digest|handshake_digest|evp_md_init"),
    ("OpenSSL BIOs", r"BIO_new"),
    ("OpenSSL, other", r"SSL_|ssl_|tls_|ossl_"),
    ("session: reader, writer, frames", r"runSession|BufferedWriter|sendMessage|MessageBuffer"),
    ("terminal life: connect, stream, frames", r"terminalLife|serve|openStreamWith"),
    ("fleet: engine and run records", r"fleet::"),
]


def heap_kinds(stacks_file):
    totals = {}
    for line in Path(stacks_file).read_text().splitlines():
        stack, _, cost = line.rpartition(" ")
        kind = next((k for k, pattern in HEAP_KINDS if re.search(pattern, stack)), "other")
        totals[kind] = totals.get(kind, 0) + int(cost)
    return totals


def heap_profile(args, folder, kind, tls, name, engine):
    """Bytes per terminal by HEAP_KINDS: the peak of each allocation site
    (heaptrack) with the fleet held idle, the difference between the two
    --heap-counts."""
    low, high = args.heap_counts
    preload = "/usr/lib/heaptrack/libheaptrack_preload.so"
    interpret = "/usr/lib/heaptrack/libexec/heaptrack_interpret"
    kinds = {}
    for count in (low, high):
        raw = Path(folder) / ("heap-%d.raw" % count)
        wrapper = ["env", "LD_PRELOAD=" + preload, "DUMP_HEAPTRACK_OUTPUT=%s" % raw]
        held_up(args, folder, kind, count, tls,
                lambda port: Fleet(args, folder, "heap", port, count, tls, engine,
                                   ["-ramp", args.memory_ramp], wrapper),
                lambda f: time.sleep(args.settle) or {}, count / args.memory_ramp * 3 + 120)
        profile = raw.with_suffix(".gz")
        with open(raw, "rb") as source, open(profile, "wb") as sink:
            interpreted = subprocess.Popen([interpret], stdin=source, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
            subprocess.run(["gzip"], stdin=interpreted.stdout, stdout=sink, check=True)
            interpreted.wait()
        stacks = raw.with_suffix(".stacks")
        subprocess.run(["heaptrack_print", "-f", str(profile), "-F", str(stacks),
                        "--flamegraph-cost-type", "peak"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kinds[count] = heap_kinds(stacks)
    per_terminal = {k: (kinds[high].get(k, 0) - kinds[low].get(k, 0)) / (high - low)
                    for k in set(kinds[low]) | set(kinds[high])}
    print("  %s, heap per terminal (heaptrack, %d -> %d held): %.1f kB" %
          (name, low, high, sum(per_terminal.values()) / 1000), flush=True)
    for k in [k for k, _ in HEAP_KINDS] + ["other"]:
        if abs(per_terminal.get(k, 0)) >= 50:
            print("    %-42s %6.2f kB" % (k, per_terminal[k] / 1000), flush=True)
    return per_terminal


def series_p99(entry, reply):
    figures = (entry.get("latency") or {}).get(reply)
    return figures.get("p99") if figures else None


def ramp(args, folder, ca, results, engine):
    """Paying while the ramp goes on: loadgw pays every terminal that is up
    at --rate; the fleet's own series (-interval 1s) gives the added latency
    of each interval, during the ramp and after it."""
    n, pace = args.ramp_count, args.ramp_pace
    ramp_s = n / pace
    print("== ramp (%s): %d TLS terminals at -ramp %d (%.0f s), PAYs at %d/s throughout, %g s "
          "after the ramp; loadgw %d threads; cores %s"
          % (engine, n, pace, ramp_s, args.rate, args.ramp_after, args.ramp_gateway_threads,
             ", ".join(args.cores)), flush=True)
    out = results.setdefault("ramp", {}).setdefault(engine, {})
    reply = "PAY.advice"
    # The floor: loadterm's terminals, pausing 100 ms per reply as tavrin
    # does, connecting at the same pace and paid at the same rate, once all
    # are up (the self-test pays only then).
    floor_file = Path(folder) / "ramp-floor.json"
    subprocess.run(list(map(str, [
        args.loadgw, "--self-test", "--tls", "--terminal-pause-ms", 100, "--terminal-ramp", pace,
        "--connections", n, "--duration", args.ramp_after, "--rate", args.rate, "--settle", 0.5,
        "--threads", args.ramp_gateway_threads, "--ramp-timeout", int(ramp_s * 3 + 60),
        "--json", floor_file])), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor = json.loads(floor_file.read_text())["added_payadv"]["p99_ms"]
    print("floor: loadterm PAY->PAYADV added p99 %s (the gateway's figure, all up)" % ms(floor),
          flush=True)
    for cores in args.cores:
        for run in range(args.repeat):
            duration = ramp_s + args.ramp_after
            # The gateway is kept off the fleet's cores, as it would be on
            # a machine of its own.
            gw = Gateway(args, folder, ["--connections", 0, "--duration", duration + 2,
                                        "--rate", args.rate, "--threads",
                                        args.ramp_gateway_threads], ca,
                         other_cores_wrapper(cores))
            fleet = None
            try:
                fleet = Fleet(args, folder, "ramp", gw.port, n, ca, engine,
                              ["-ramp", pace, "-interval", "1s"], cores_wrapper(cores))
                gateway = gw.finish(duration + 2 + args.grace + 90)
                fleet.stop()
            finally:
                abandon(gw, fleet)
            report = fleet.report()
            series = report.get("series", [])
            during, after, cpu_ramp, rows = [], [], 0.0, []
            ramp_over = False
            for entry in series:
                up = entry["terminals"]["up"]
                p99 = series_p99(entry, reply)
                lag = (entry.get("loopLag") or entry.get("loopLagMs") or {}).get("p99")
                rows.append("%.0f:%d:%s%s" % (entry["t"], up, "-" if p99 is None else
                                              "%.1f" % p99,
                                              "" if lag is None else ":%.1f" % lag))
                if not ramp_over:
                    cpu_ramp += entry.get("cpu", 0)
                    if p99 is not None:
                        during.append(p99)
                    ramp_over = up >= n
                elif p99 is not None and entry["t"] <= duration:
                    after.append(p99)
            lag = report.get("loopLagMs", {})
            after_p99 = sorted(after)[len(after) // 2] if after else None
            worst = max(during) if during else None
            figures = {"during_p99_ms": during, "after_p99_ms": after, "loop_lag_ms": lag,
                       "ramp_cpu_ms_per_connection": cpu_ramp * 1e3 / n,
                       "gateway_payadv": gateway["added_payadv"], "floor_p99_ms": floor,
                       "status": fleet.status}
            print("cores %s, run %d: %s p99 during the ramp: worst %s, after: median %s (%s "
                  "times; worst during %s times the floor, after %s times); loop lag p99 %s, "
                  "max %s; fleet CPU in the ramp's intervals %.2f ms per connection (payments "
                  "of those up included); gateway's PAY->PAYADV p99 over the run %s; status %s"
                  % (cores, run + 1, reply, "-" if worst is None else ms(worst),
                     "-" if after_p99 is None else ms(after_p99),
                     "-" if not (worst and after_p99) else "%.1f" % (worst / after_p99),
                     "-" if worst is None else "%.1f" % (worst / floor),
                     "-" if after_p99 is None else "%.1f" % (after_p99 / floor),
                     ms(lag.get("p99", 0)), ms(lag.get("max", 0)),
                     figures["ramp_cpu_ms_per_connection"],
                     ms(gateway["added_payadv"]["p99_ms"]), fleet.status), flush=True)
            print("  intervals (s:up:p99 ms[:lag p99 ms]): %s" % " ".join(rows), flush=True)
            out.setdefault(cores, []).append(figures)


SYSCALLS = ["epoll_wait", "epoll_pwait2", "epoll_ctl", "futex", "connect", "sendto", "recvfrom",
            "read", "write", "close"]


def syscall_counts(args, folder, ca, results, engine):
    """System calls per connection until the last AUTH (perf stat on the
    syscall tracepoints, attached to the fleet from its start): how often
    its loops wake (epoll_pwait2 with a timer due, epoll_wait without),
    hand work between threads (futex), and talk to the sockets; and its
    context switches. The figures include the fleet's start (reading the
    trusted roots, its threads), spread over the connections."""
    n = args.syscall_count
    print("== syscalls (%s): per connection until the last AUTH, %d terminals held by loadgw"
          % (engine, n), flush=True)
    out = results.setdefault("syscalls", {}).setdefault(engine, {})
    events = ",".join("syscalls:sys_enter_" + s for s in SYSCALLS)
    for tls in (None, ca):
        for cores in args.cores:
            for pace in args.connect_ramps:
                name = "%s, cores %s, -ramp %d" % ("TLS" if tls else "plain TCP", cores, pace)
                counts_file = Path(folder) / "syscalls.csv"
                perf = []

                def start(port):
                    # The ramp waits until perf has attached: the threads the
                    # fleet starts then inherit its counters.
                    fleet = Fleet(args, folder, "syscalls", port, n, tls, engine,
                                  ["-ramp", pace, "-start-at", "%.3f" % (time.time() + 2)],
                                  cores_wrapper(cores))
                    perf.append(subprocess.Popen(
                        ["perf", "stat", "-x", ",", "-o", str(counts_file), "-e", events,
                         "-p", str(fleet.pid)], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL))
                    return fleet

                def measure(fleet):
                    perf[0].send_signal(signal.SIGINT)
                    perf[0].wait(30)
                    return {"switches": context_switches(fleet.pid)}

                figures, _ = held_up(args, folder, "loadgw", n, tls, start, measure,
                                     n / pace * 3 + 120)
                for p in perf:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                if "switches" not in figures or not counts_file.exists():
                    print("  %s: not all up" % name, flush=True)
                    continue
                calls = {}
                for line in counts_file.read_text().splitlines():
                    fields = line.split(",")
                    if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_"):
                        value = fields[0]
                        calls[fields[2][len("syscalls:sys_enter_"):]] = (
                            int(value) if value.isdigit() else 0)
                each = {k: v / n for k, v in calls.items()}
                each["context_switches"] = figures["switches"] / n
                print("%s: %s" % (name, ", ".join("%s %.2f" % (k, v) for k, v in each.items())),
                      flush=True)
                out[name] = each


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
    parser.add_argument("--engine", nargs="+", choices=["loops", "threads"], default=["loops"],
                        help="how the fleet runs its terminals: loops (an event loop per core) "
                        "or threads (a thread per terminal, TAVRIN_FLEET_THREADS=1); every "
                        "fleet section runs once for each named")
    parser.add_argument("--handshake-count", type=int, default=2000)
    parser.add_argument("--handshake-ramp", type=int, default=2000)
    parser.add_argument("--handshake-seconds", type=float, default=40,
                        help="-duration of the reconnecting runs: a terminal's pauses of 1, "
                        "2, 4, 8, 16 s make 6 connections in 40 s, 5 of them resumed")
    parser.add_argument("--callgrind-counts", type=int, nargs=2, default=[20, 40],
                        help="terminals of the runs under callgrind (0 0: none)")
    parser.add_argument("--callgrind-seconds", type=float, default=8,
                        help="-duration of the reconnecting runs under callgrind")
    parser.add_argument("--gateway-threads", type=int, default=1,
                        help="loadgw's event-loop threads in handshakes, sessions, churn, idle "
                        "and scale")
    parser.add_argument("--sessions-count", type=int, default=5000)
    parser.add_argument("--sessions-ramp", type=int, default=5000)
    parser.add_argument("--churn-count", type=int, default=4000,
                        help="terminals of the churn: each reconnects after 1, 2, 4, 8, 16, "
                        "30 s..., so these many make 20,000 reconnections in about 40 s over "
                        "plain TCP, 70 s over TLS")
    parser.add_argument("--churn-reconnections", type=int, default=20000)
    parser.add_argument("--churn-ramp", type=int, default=5000)
    parser.add_argument("--churn-timeout", type=int, default=240,
                        help="seconds a churn may take at most")
    parser.add_argument("--idle-count", type=int, default=2000)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--scale-count", type=int, default=19000)
    parser.add_argument("--scale-ramp", type=int, default=500,
                        help="-ramp of the scale section: at 2000 a second loadgw's one thread "
                        "falls behind the TLS handshakes, its accept queue overflows and the "
                        "kernel resets some of the connections")
    parser.add_argument("--repeat", type=int, default=2,
                        help="runs of each figure of connect and ramp")
    parser.add_argument("--cores", nargs="+", default=["all", "0"],
                        help="where connect, syscalls and ramp run the fleet: all (every core), "
                        "or a taskset list such as 0 (one core; the fleet still starts a loop "
                        "per core of the machine)")
    parser.add_argument("--gateways", nargs="+", choices=["loadgw", "classic"],
                        default=["loadgw", "classic"],
                        help="the gateways of connect and memory over TLS: loadgw, and "
                        "bench/classic_gw.py (Python over the system's OpenSSL)")
    parser.add_argument("--connect-count", type=int, default=3000)
    parser.add_argument("--connect-ramps", type=int, nargs="+", default=[500, 100000],
                        help="-ramp of connect and syscalls: paced, and all at once")
    parser.add_argument("--syscall-count", type=int, default=2000)
    parser.add_argument("--memory-counts", type=int, nargs=2, default=[1000, 5000])
    parser.add_argument("--memory-ramp", type=int, default=1000)
    parser.add_argument("--loops-count", type=int, default=1000)
    parser.add_argument("--heap-counts", type=int, nargs=2, default=[0, 0],
                        help="terminals of memory's two heap profiles (0 0: none; 300 600 "
                        "is enough)")
    parser.add_argument("--ramp-count", type=int, default=10000)
    parser.add_argument("--ramp-pace", type=int, default=1000,
                        help="-ramp of the ramp section: keep the handshakes under half the "
                        "machine's cores")
    parser.add_argument("--ramp-after", type=float, default=10,
                        help="seconds of payments after the ramp")
    parser.add_argument("--ramp-gateway-threads", type=int, default=4)
    sections = ["self-test", "tavrin", "fleet", "soak", "handshakes", "sessions", "churn", "idle",
                "scale", "connect", "syscalls", "memory", "loops", "ramp"]
    parser.add_argument("--only", nargs="*", default=sections[:4], choices=sections)
    parser.add_argument("--json", help="write every figure there as JSON")
    args = parser.parse_args()
    if args.counts[0] >= args.counts[1]:
        parser.error("--counts: the second count must be the larger")
    if args.callgrind_counts[0] > 0 and args.callgrind_counts[0] >= args.callgrind_counts[1]:
        parser.error("--callgrind-counts: the second count must be the larger")
    ensure_tools(args)
    for name in ("loadgw", "tavrin", "fleet"):
        path = Path(getattr(args, name))
        setattr(args, name, str(path.resolve()) if path.exists() else str(path))

    results = {}
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as folder:
        cas = {}
        for key_type in {args.key_type} | ({"ec", "rsa"} if {"handshakes", "sessions"}
                                           & set(args.only) else set()):
            (Path(folder) / key_type).mkdir()
            cas[key_type] = CertificateAuthority(Path(folder) / key_type, key_type)
        ca = cas[args.key_type]
        if "self-test" in args.only:
            self_test(args, folder, results)
        if "tavrin" in args.only:
            tavrin_processes(args, folder, ca, results)
        # The sections that run tavrin-fleet, in the order of the docstring.
        fleet_sections = [("fleet", lambda e: fleet(args, folder, ca, results, e)),
                          ("soak", lambda e: soak(args, folder, ca, results, e)),
                          ("handshakes", lambda e: handshakes(args, folder, cas, results, e)),
                          ("sessions", lambda e: sessions(args, folder, cas, results, e)),
                          ("churn", lambda e: churn(args, folder, ca, results, e)),
                          ("idle", lambda e: idle(args, folder, ca, results, e)),
                          ("scale", lambda e: scale(args, folder, ca, results, e)),
                          ("connect", lambda e: connect_costs(args, folder, ca, results, e)),
                          ("syscalls", lambda e: syscall_counts(args, folder, ca, results, e)),
                          ("memory", lambda e: memory(args, folder, ca, results, e)),
                          ("loops", lambda e: loops(args, folder, ca, results, e)),
                          ("ramp", lambda e: ramp(args, folder, ca, results, e))]
        for name, run in fleet_sections:
            if name not in args.only:
                continue
            if not Path(args.fleet).exists():
                print("== %s: %s does not exist yet: skipped (build it, or name it with --fleet)"
                      % (name, args.fleet), flush=True)
                continue
            for engine in args.engine:
                run(engine)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
