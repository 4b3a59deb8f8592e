"""The release packages and the installed layout: the Debian package, unpacked
into a throw-away root, plays a payment against the stand-in gateway (tavrin
alone and as a fleet of tavrin-fleet) and holds what Debian asks of a
package; the Windows zip holds exactly its files, as Windows text;
`cmake --install` lays out the files; each program's manual page and bash
completion agree with the program.

Runs when TAVRIN_DEB and TAVRIN_ZIP name the packages that scripts/package
built (scripts/test does so in a run of its own); skipped otherwise, and so
in the end-to-end runs of the plain and the Windows executables."""

import gzip
import io
import json
import math
import os
import re
import shutil
import subprocess
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import ROOT, UNDER_WINE, base_env, gateway_settings, pay, write_config
from gateway import StandInGateway

DEB = os.environ.get("TAVRIN_DEB")
ZIP = os.environ.get("TAVRIN_ZIP")
pytestmark = [
    pytest.mark.skipif(not DEB or not ZIP,
                       reason="TAVRIN_DEB and TAVRIN_ZIP do not name the packages of scripts/package"),
    pytest.mark.skipif(UNDER_WINE, reason="the packages are checked once, on Linux"),
]

VERSION = re.search(r"project\(tavrin VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
# The libraries of the C library's own package, the only dependency.
LIBC6 = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
SWITCHES = ["-canceled", "-error", "-failed", "-iris", "-no-ssl", "-sttl"]
FLEET_OPTIONS = ["-ack-timeout", "-count", "-duration", "-html", "-interval", "-junit", "-listen",
                 "-ramp", "-reconnect", "-report", "-shard", "-start-at", "-terminals", "-threshold",
                 "-trace"]
PROGRAMS = ["tavrin", "tavrin-fleet"]
# Per program: the switches and options of its usage text (in its order,
# with resendEnabled on), the sections of its manual page in order, its exit
# statuses, and its completion function.
USAGE = {"tavrin": SWITCHES, "tavrin-fleet": sorted(SWITCHES + FLEET_OPTIONS)}
MAN_SECTIONS = {
    "tavrin": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "SCENARIOS",
               "EXIT STATUS", "EXAMPLES", "SEE ALSO"],
    "tavrin-fleet": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "JSON REPORT", "ENVIRONMENT",
                     "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"],
}
EXIT_STATUSES = {"tavrin": ["0", "1", "2"], "tavrin-fleet": ["0", "1", "2", "3"]}
COMPLETION_FUNCTION = {"tavrin": "_tavrin", "tavrin-fleet": "_tavrin_fleet"}
# What `cmake --install` puts under its prefix.
INSTALLED = {"share/doc/tavrin/README.md", "share/doc/tavrin/LICENSE",
             "share/doc/tavrin/config.yaml"} | {
    path % p for p in PROGRAMS
    for path in ["bin/%s", "share/man/man1/%s.1", "share/bash-completion/completions/%s"]}
# The Debian package: the same, arranged as Debian does (compressed manual
# pages and README, copyright and changelog), with the third-party notices
# and the lintian overrides.
PACKAGED = {"usr/share/doc/tavrin/README.md.gz", "usr/share/doc/tavrin/config.yaml",
            "usr/share/doc/tavrin/copyright", "usr/share/doc/tavrin/changelog.gz",
            "usr/share/doc/tavrin/THIRD-PARTY-NOTICES.gz",
            "usr/share/lintian/overrides/tavrin"} | {
    path % p for p in PROGRAMS
    for path in ["usr/bin/%s", "usr/share/man/man1/%s.1.gz",
                 "usr/share/bash-completion/completions/%s"]}
ZIPPED = {"tavrin.exe", "tavrin-fleet.exe", "README.txt", "config.yaml", "LICENSE.txt",
          "THIRD-PARTY-NOTICES.txt"}


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          **kwargs)


@pytest.fixture(scope="module")
def deb_members():
    data = run("dpkg-deb", "--fsys-tarfile", DEB, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers()}


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """The package's files unpacked into a throw-away root."""
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", DEB, root, check=True)
    return root


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", ROOT / "build", "--prefix", prefix, check=True)
    return prefix


def field(name):
    return run("dpkg-deb", "-f", DEB, name, check=True).stdout.decode().strip()


def files_under(folder):
    return {p.relative_to(folder).as_posix() for p in Path(folder).rglob("*") if not p.is_dir()}


def listed_switches(usage_text):
    """The switches and options of a usage text, without their values."""
    return re.findall(r"^  (-\S+)(?: \S+)?$", usage_text, re.M)


def usage(program, workdir):
    """The switches of the usage text, with every switch registered."""
    write_config(workdir, raw="resendEnabled: yes\n")
    t = run(program, "-h", cwd=workdir, env=base_env())
    assert t.returncode == 0, t.stderr
    return listed_switches(t.stderr.decode())


def manual_sections(page):
    """The manual page as man shows it, by section heading."""
    shown = run("man", "-l", page, env={**base_env(), "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""})
    assert (shown.returncode, shown.stderr) == (0, b""), page
    text = re.sub(r".\x08", "", shown.stdout.decode())
    return dict(re.findall(r"^([A-Z][A-Z ]+)\n(.*?)(?=^\S|\Z)", text, re.M | re.S))


# --- cmake --install -----------------------------------------------------------

def test_cmake_install_lays_out_the_programs_manuals_completions_and_documents(installed):
    assert files_under(installed) == INSTALLED
    sources = [("share/doc/tavrin/config.yaml", "packaging/config.yaml"),
               ("share/doc/tavrin/LICENSE", "LICENSE")]
    for p in PROGRAMS:
        assert os.access(installed / "bin" / p, os.X_OK), p
        sources += [("share/man/man1/%s.1" % p, "packaging/%s.1" % p),
                    ("share/bash-completion/completions/%s" % p, "packaging/%s.bash-completion" % p)]
    for name, source in sources:
        assert (installed / name).read_bytes() == (ROOT / source).read_bytes(), name


# --- the Debian package ----------------------------------------------------------

def test_deb_control_fields(deb_members):
    assert Path(DEB).name == "tavrin_%s_amd64.deb" % VERSION
    expected = {"Package": "tavrin", "Version": VERSION, "Architecture": "amd64",
                "Section": "net", "Priority": "optional"}
    assert {k: field(k) for k in expected} == expected
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", field("Maintainer"))
    assert re.fullmatch(r"libc6 \(>= [0-9.]+\)", field("Depends"))
    synopsis, *long = field("Description").splitlines()
    assert synopsis and len(synopsis) < 80 and long
    # dpkg's own measure: each file or link in whole KiB, anything else 1.
    size = sum(math.ceil(m.size / 1024) if m.isfile() or m.issym() else 1
               for m in deb_members.values())
    assert int(field("Installed-Size")) == size


def test_deb_holds_its_files_owned_by_root(deb_members):
    assert {name for name, m in deb_members.items() if not m.isdir()} == PACKAGED
    wrong = {name: (m.uname, m.gname, oct(m.mode)) for name, m in deb_members.items()
             if (m.uid, m.gid, m.uname, m.gname) != (0, 0, "root", "root")
             or m.mode != (0o755 if m.isdir() or name.startswith("usr/bin/") else 0o644)}
    assert not wrong


def test_deb_compressed_files_are_gzip_9n(unpacked):
    """No name and no time in the gzip header, as gzip -9n writes it, and the
    manual page and changelog are those of the source tree."""
    sources = {"usr/share/man/man1/tavrin.1.gz": "packaging/tavrin.1",
               "usr/share/man/man1/tavrin-fleet.1.gz": "packaging/tavrin-fleet.1",
               "usr/share/doc/tavrin/changelog.gz": "packaging/debian/changelog",
               "usr/share/doc/tavrin/README.md.gz": "README.md"}
    for name in sorted(n for n in PACKAGED if n.endswith(".gz")):
        data = (unpacked / name).read_bytes()
        flags, mtime, extra = data[3], data[4:8], data[8]
        assert (flags & 0x08, mtime, extra) == (0, b"\0\0\0\0", 2), name
        if name in sources:
            assert gzip.decompress(data) == (ROOT / sources[name]).read_bytes(), name


@pytest.mark.parametrize("program", PROGRAMS)
def test_deb_program_needs_only_the_c_library(unpacked, program):
    path = unpacked / "usr/bin" / program
    out = run("readelf", "--dynamic", path, check=True).stdout.decode()
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))
    assert needed and needed <= LIBC6
    sections = run("readelf", "--section-headers", path, check=True).stdout
    assert b".symtab" not in sections and b".debug_" not in sections, "the program is not stripped"


def test_deb_installed_program_plays_a_payment(unpacked, tmp_path):
    gw = StandInGateway()
    write_config(tmp_path, gateway_settings(gw))
    proc = subprocess.Popen([str(unpacked / "usr/bin/tavrin"), "-no-ssl"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
    try:
        conn = gw.accept()
        auth, _, _ = conn.read_message()
        assert auth == {"type": "AUTH", "tid": "T1", "mid": "M1", "token": "secret"}
        conn.send(pay("pay-1", "12.50", "1.50"))
        (ack, _, _), (advice, _, _) = conn.read_messages(2)
        assert ack == {"type": "PAYACK", "id": "pay-1", "response": "RECEIVED"}
        assert {k: advice.get(k) for k in ("id", "type", "result", "amount", "tip", "authcode",
                                           "responsecode")} == {
            "id": "pay-1", "type": "PAYADV", "result": "SUCCESS", "amount": "14.00",
            "tip": "1.50", "authcode": "1", "responsecode": "000"}
        conn.send({"type": "PAYADVACK", "id": "pay-1", "result": "OK"})
        conn.close()
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        gw.close()
    assert (proc.returncode, err) == (0, b"")
    assert b"Sent PAYADV message" in out and b'"PAYADVACK"' in out


def test_deb_installed_fleet_plays_payments_and_reports(unpacked, tmp_path):
    """Two terminals of the unpacked tavrin-fleet each play a payment; the
    gateway closes one session and -duration ends the other. The summary,
    the report (every member of which its manual page names) and the
    traces agree with what the gateway saw."""
    gw = StandInGateway()
    write_config(tmp_path, gateway_settings(gw))
    proc = subprocess.Popen(
        [str(unpacked / "usr/bin/tavrin-fleet"), "-no-ssl", "-count", "2", "-duration", "3s",
         "-report", "report.json", "-trace", "traces"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
    try:
        conns = [gw.accept(), gw.accept()]
        tids = []
        for conn in conns:
            auth, _, _ = conn.read_message()
            tids.append(auth["tid"])
            conn.send(pay(auth["tid"], "12.50"))
            assert [m["type"] for m, _, _ in conn.read_messages(2)] == ["PAYACK", "PAYADV"]
        conns[0].close()
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        gw.close()
    assert (proc.returncode, err) == (0, b"")
    assert sorted(tids) == ["T1", "T2"]  # the configured tid counted up
    assert re.search(rb"^PAY +2 +4 +0 ", out, re.M), out
    assert b"\nterminals 2, failed 0," in out, out
    report = json.loads((tmp_path / "report.json").read_text())
    assert report["terminals"] == {"total": 2, "connected": 2, "failed": 0}
    assert {t["tid"]: t["ended"] for t in report["perTerminal"]} == {
        tids[0]: "closed by gateway", tids[1]: "duration over"}
    for tid in tids:
        assert b"Sent PAYADV message" in (tmp_path / "traces" / (tid + ".log")).read_bytes(), tid

    def members(value):
        if isinstance(value, dict):
            for key, inner in value.items():
                yield key
                yield from members(inner)
        elif isinstance(value, list):
            for inner in value:
                yield from members(inner)

    documented = manual_sections(unpacked / "usr/share/man/man1/tavrin-fleet.1.gz")["JSON REPORT"]
    assert not {m for m in members(report) if not re.search(r"\b%s\b" % m, documented)}


def test_deb_passes_lintian_without_errors():
    t = run("lintian", "--fail-on", "none", DEB)
    report = t.stdout.decode() + t.stderr.decode()
    assert t.returncode == 0, report
    assert not [line for line in report.splitlines() if line.startswith("E:")], report


# --- the Windows zip ------------------------------------------------------------------

def test_zip_holds_the_program_and_its_documents_as_windows_text():
    assert Path(ZIP).name == "tavrin-%s-windows-x86_64.zip" % VERSION
    with zipfile.ZipFile(ZIP) as z:
        assert z.testzip() is None
        assert set(z.namelist()) == ZIPPED
        files = {name: z.read(name) for name in ZIPPED}
    for name in ["tavrin.exe", "tavrin-fleet.exe"]:
        exe = files.pop(name)
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        assert exe[:2] == b"MZ" and exe[pe:pe + 6] == b"PE\0\0\x64\x86", name
        # The COFF header's symbol table, which strip removes.
        assert exe[pe + 12:pe + 20] == bytes(8), name + " is not stripped"
    for name, text in files.items():
        assert text.count(b"\n") > 3 and text.count(b"\r\n") == text.count(b"\n"), name
        assert b"\r\r" not in text, name
    for name, source in [("README.txt", "README.md"), ("config.yaml", "packaging/config.yaml"),
                         ("LICENSE.txt", "LICENSE")]:
        assert files[name].replace(b"\r\n", b"\n") == (ROOT / source).read_bytes(), name


@pytest.mark.parametrize("program", PROGRAMS)
def test_zipped_program_reads_the_zipped_config_under_wine(tmp_path, program):
    """Each stripped executable of the zip starts and reads the example
    config.yaml with its Windows line ends."""
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(tmp_path)
    env = {**base_env(), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=d;mshtml=d"}
    env.setdefault("WINEPREFIX", str(tmp_path / "wineprefix"))
    t = run(os.environ.get("WINE", "/usr/lib/wine/wine64"), tmp_path / (program + ".exe"), "-h",
            cwd=tmp_path, env=env, timeout=300)
    assert t.returncode == 0, t.stderr
    assert listed_switches(t.stderr.decode()) == USAGE[program]


# --- the example configuration, the manual page and the completion -------------------

def documented_configurations(unpacked):
    """Every config.yaml the packages and the manual page show."""
    example = (unpacked / "usr/share/doc/tavrin/config.yaml").read_bytes()
    with zipfile.ZipFile(ZIP) as z:
        yield "zip", z.read("config.yaml")
    yield "deb", example
    # The example's commented-out rules, switched on.
    with_rules = re.sub(rb"(?m)^#(scenarios:|  )", rb"\1", example)
    assert b"\nscenarios:\n  - type:" in with_rules
    yield "deb-scenarios", with_rules
    page = (ROOT / "packaging/tavrin.1").read_text()
    for i, block in enumerate(re.findall(r"^\.Bd -literal.*\n((?:.*\n)*?)\.Ed$", page, re.M)):
        yield "manual-%d" % i, block.encode()


def test_documented_configurations_are_read_without_error(unpacked, tmp_path):
    """The program reads each (Unix or Windows line ends, the rules of the
    example and of the manual page) and lists every switch, as resendEnabled
    is on in the examples that set it."""
    seen = []
    for name, text in documented_configurations(unpacked):
        seen.append(name)
        write_config(tmp_path, raw=text)
        t = run(unpacked / "usr/bin/tavrin", "-h", cwd=tmp_path, env=base_env())
        assert (t.returncode, t.stdout) == (0, b""), (name, t.stderr)
        listed = re.findall(rb"^  (-\S+)$", t.stderr, re.M)
        assert listed == [s.encode() for s in SWITCHES] or b"resendEnabled" not in text, name
    assert seen == ["zip", "deb", "deb-scenarios", "manual-0", "manual-1"]


@pytest.fixture(scope="module")
def man_tree(unpacked, tmp_path_factory):
    """The package's manual pages in a tree of their own with mandoc's
    index, so that a cross-reference between them is checked."""
    tree = tmp_path_factory.mktemp("man")
    shutil.copytree(unpacked / "usr/share/man/man1", tree / "man1")
    run("makewhatis", tree, check=True)
    return tree


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("packaged", [False, True], ids=["source", "packaged"])
def test_manual_page_is_clean_and_complete(unpacked, man_tree, tmp_path, program, packaged):
    path = unpacked / ("usr/share/man/man1/%s.1.gz" % program) if packaged else \
        ROOT / "packaging" / (program + ".1")
    if not packaged:
        lint = run("mandoc", "-T", "lint", "-W", "style", path,
                   env={**base_env(), "MANPATH": str(man_tree)})
        assert (lint.returncode, lint.stdout, lint.stderr) == (0, b"", b"")
    sections = manual_sections(path)
    assert [h for h in sections if h in MAN_SECTIONS[program]] == MAN_SECTIONS[program]
    # Every switch and option of the program's usage text.
    for switch in usage(unpacked / "usr/bin" / program, tmp_path):
        assert re.search(r"^\s+%s\s" % re.escape(switch), sections["OPTIONS"], re.M), switch
    for word in ["SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "no_proxy"]:
        assert word in sections["ENVIRONMENT"], word
    assert re.findall(r"^\s+([0-9])\s", sections["EXIT STATUS"], re.M) == EXIT_STATUSES[program]
    if program == "tavrin":
        # Every key the program reads; the fleet's page refers to this one.
        config_source = (ROOT / "src/domain/config.cpp").read_text()
        keys = re.findall(r'\{"(\w+)", &Config::', config_source)
        assert len(keys) >= 23
        for key in keys:
            assert re.search(r"\b%s\b" % key, sections["FILES"]), key
    else:
        assert "tavrin(1)" in sections["SEE ALSO"]


def complete(completion, words, cwd=None):
    """The words the completion offers for the command line `words`, whose
    last word is being completed."""
    function = COMPLETION_FUNCTION[words[0]]
    script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); %s; ' \
             'if ((${#COMPREPLY[@]})); then printf "%%s\\n" "${COMPREPLY[@]}"; fi' % function
    t = run("bash", "-c", script, "bash", completion, *words, check=True, cwd=cwd)
    return t.stdout.decode().splitlines()


@pytest.mark.parametrize("words, offered", [
    (["tavrin", "-s"], ["-sttl"]),
    (["tavrin", "-no-ssl", "-c"], ["-canceled"]),
    (["tavrin", "-sttl", "=", "false", "-i"], ["-iris"]),
    (["tavrin", "-e"], ["-error"]),
    (["tavrin", "--", "-"], []),
    (["tavrin", "extra", "-"], []),
    (["tavrin", "-sttl", "="], []),
    (["tavrin-fleet", "-s"], ["-sttl", "-shard", "-start-at"]),
    (["tavrin-fleet", "-count", "5", "-r"], ["-ramp", "-reconnect", "-report"]),
    (["tavrin-fleet", "-count", "=", "5", "-t"], ["-terminals", "-threshold", "-trace"]),
    (["tavrin-fleet", "-sttl", "=", "false", "-i"], ["-interval", "-iris"]),
    (["tavrin-fleet", "-h"], ["-help", "-html"]),
    # An option's value is the next word, whatever it is.
    (["tavrin-fleet", "-report", "-count", "-n"], ["-no-ssl"]),
    (["tavrin-fleet", "-threshold", "-count", "-n"], ["-no-ssl"]),
    (["tavrin-fleet", "-listen", "-"], []),
    # bash splits a value at ":" as well: its words go on past the colons.
    (["tavrin-fleet", "-listen", "127.0.0.1", ":", "9100", "-r"],
     ["-ramp", "-reconnect", "-report"]),
    (["tavrin-fleet", "-listen", ":", "0", "-l"], ["-listen"]),
    (["tavrin-fleet", "-start-at", "=", "2026-12-16T10", ":", "00", ":", "00Z", "-d"],
     ["-duration"]),
    (["tavrin-fleet", "-listen", "=", "[", "::", "1]", ":", "9100", "-c"], ["-canceled", "-count"]),
    (["tavrin-fleet", "-count", "-"], []),
    (["tavrin-fleet", "-ramp", "="], []),
    (["tavrin-fleet", "--", "-"], []),
    (["tavrin-fleet", "extra", "-"], []),
    (["tavrin-fleet", "-sttl", "="], []),
    # Values: files for -terminals, -report and -html, folders for -trace,
    # nothing for the others.
    (["tavrin-fleet", "-terminals", ""], ["a b.csv", "traces"]),
    (["tavrin-fleet", "-terminals", "=", "a"], ["a b.csv"]),
    (["tavrin-fleet", "--report", "="], ["a b.csv", "traces"]),
    (["tavrin-fleet", "-html", ""], ["a b.csv", "traces"]),
    (["tavrin-fleet", "--html", "=", "a"], ["a b.csv"]),
    (["tavrin-fleet", "-trace", ""], ["traces"]),
    (["tavrin-fleet", "-listen", ""], []),
    (["tavrin-fleet", "-interval", "="], []),
    (["tavrin-fleet", "-threshold", ""], []),
    (["tavrin-fleet", "-start-at", ""], []),
])
def test_completion_offers_switches_while_they_are_read(unpacked, tmp_path, words, offered):
    (tmp_path / "a b.csv").write_text("tid\nT1\n")
    (tmp_path / "traces").mkdir()
    completion = unpacked / "usr/share/bash-completion/completions" / words[0]
    assert sorted(complete(completion, words, cwd=tmp_path)) == sorted(offered)


@pytest.mark.parametrize("program", PROGRAMS)
def test_completion_offers_every_switch_of_the_usage_text(unpacked, tmp_path, program):
    completion = unpacked / "usr/share/bash-completion/completions" / program
    program_switches = usage(unpacked / "usr/bin" / program, tmp_path)
    assert program_switches == USAGE[program]
    assert sorted(complete(completion, [program, ""])) == sorted(program_switches + ["-help"])
