"""Both programs refuse a TLS gateway they cannot verify, or that speaks no
TLS version they accept, against `openssl s_server` on loopback: an issuer
not trusted, a certificate for another name or address, an expired one, one
not valid yet, a server that sends no intermediate, a server of TLS 1.1
only. The same server with a valid chain through an intermediate is
accepted, so each refusal is the one thing its case changes."""

import json
import subprocess

import pytest

from conftest import (PATIENCE, TAVRIN, UNDER_WINE, base_env, command, gateway_settings,
                      skip_under_wine)
from certificates import Pki
from openssl_server import OpensslServer

FLEET = TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)
TLS_1_1_ONLY = ("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
# With SSL_CERT_FILE, the Windows programs' TLS (curl over Schannel) checks
# the certificate's DNS names only: a gateway reached by its address is
# refused whatever its certificate says.
NAMES_ONLY_ON_WINDOWS = skip_under_wine("a certificate's addresses are not matched on Windows")


class Certificates:
    """A trusted root with an intermediate, a stranger root, and the server
    certificates of the cases below."""

    def __init__(self, folder):
        pki = Pki(folder)
        root = pki.root("tavrin test root")
        middle = pki.intermediate("tavrin test intermediate", root)
        stranger = pki.root("stranger root")
        both = ["DNS:localhost", "IP:127.0.0.1"]
        self.valid = pki.server("valid", middle, both)
        self.untrusted = pki.server("untrusted", stranger, both)
        self.wrong_name = pki.server("wrong name", middle, ["DNS:elsewhere.invalid"])
        self.name_only = pki.server("name only", middle, ["DNS:localhost"])
        self.expired = pki.server("expired", middle, both, valid_days=(-30, -1))
        self.not_yet_valid = pki.server("not yet valid", middle, both, valid_days=(1, 30))
        self.env = {"SSL_CERT_FILE": root.cert}


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return Certificates(tmp_path_factory.mktemp("pki"))


# case: (server certificate, whether the server sends its intermediate,
# s_server's protocol options, the host tavrin dials, the fleet's outcome,
# what the reason says on Linux)
REFUSALS = {
    "untrusted-issuer": ("untrusted", True, (), "localhost", "tlsCertificate",
                         "unable to get local issuer certificate"),
    "wrong-name": ("wrong_name", True, (), "localhost", "tlsCertificate", "hostname mismatch"),
    "wrong-address": ("name_only", True, (), "127.0.0.1", "tlsCertificate",
                      "IP address mismatch"),
    "expired": ("expired", True, (), "localhost", "tlsCertificate", "certificate has expired"),
    "not-yet-valid": ("not_yet_valid", True, (), "localhost", "tlsCertificate",
                      "certificate is not yet valid"),
    "missing-intermediate": ("valid", False, (), "localhost", "tlsCertificate",
                             "unable to get local issuer certificate"),
    "tls1.1-only": ("valid", True, TLS_1_1_ONLY, "localhost", "tlsHandshake", "protocol"),
}


def serve(certificates, case):
    name, with_chain, options, host, _, _ = REFUSALS[case]
    issued = getattr(certificates, name)
    server = OpensslServer(issued.cert, issued.key, issued.chain if with_chain else None,
                           options)
    if options == TLS_1_1_ONLY:
        assert_speaks_tls_1_1(server, certificates)
    return server, host


def program_stderr(stderr):
    """Standard error without what Wine's own TLS library prints there."""
    if not UNDER_WINE:
        return stderr
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"GnuTLS "))


def assert_speaks_tls_1_1(server, certificates):
    """The server answers a TLS 1.1 client: the refusal is the version's,
    not a server that answers nobody."""
    probe = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.port, "-tls1_1",
         "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", certificates.env["SSL_CERT_FILE"]],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=20)
    assert b"Protocol  : TLSv1.1" in probe.stdout, probe.stdout


@pytest.mark.parametrize("case", REFUSALS)
def test_tavrin_refuses_the_gateway(run_tavrin, certificates, case):
    server, host = serve(certificates, case)
    try:
        t = run_tavrin(gateway_settings(server, url=host), env=certificates.env)
        assert t.wait() == 1
    finally:
        server.close()
    [line] = t.out_lines
    assert line.startswith("Error connecting to server: ")
    if not UNDER_WINE:
        assert REFUSALS[case][5] in line
    assert program_stderr(t.stderr) == b""
    assert b'"type":"AUTH"' not in server.output


@pytest.mark.parametrize("host", ["localhost",
                                  pytest.param("127.0.0.1", marks=NAMES_ONLY_ON_WINDOWS)])
def test_tavrin_accepts_a_valid_chain_through_an_intermediate(run_tavrin, certificates, host):
    valid = certificates.valid
    server = OpensslServer(valid.cert, valid.key, valid.chain)
    try:
        t = run_tavrin(gateway_settings(server, url=host), env=certificates.env)
        server.wait_for(b'{"type":"AUTH","tid":"T1"', timeout=10 * PATIENCE)
        t.wait_for("Sent auth message")
        server.close_connection()
        assert t.wait() == 0
    finally:
        server.close()
    assert t.out_lines == ["Sending auth message", "Sent auth message"]
    assert t.stderr == b""


def run_fleet(folder, server, host, env, count):
    (folder / "config.yaml").write_text(
        "url: %s\nport: \"%d\"\ntid: T0000001\nmid: M1\ntoken: secret\n" % (host, server.port))
    exe = command(["-count", str(count), "-report", "r.json"])
    exe[exe.index(str(TAVRIN))] = str(FLEET)
    return subprocess.Popen(exe, cwd=folder, env=base_env(env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))
@pytest.mark.parametrize("case", REFUSALS)
def test_fleet_counts_each_refusal_by_its_kind(tmp_path, certificates, case):
    server, host = serve(certificates, case)
    try:
        p = run_fleet(tmp_path, server, host, certificates.env, 2)
        out, err = p.communicate(timeout=60 * PATIENCE)
    finally:
        server.close()
    assert p.returncode == 1, err
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["terminals"] == {"total": 2, "connected": 0, "failed": 2}
    outcome = REFUSALS[case][4]
    assert report["connections"][outcome] == 2, report["connections"]
    assert {t["ended"].split(":")[0] for t in report["perTerminal"]} == {"failed to connect"}
    assert b'"type":"AUTH"' not in server.output


@pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))
def test_fleet_connects_through_a_valid_chain(tmp_path, certificates):
    valid = certificates.valid
    server = OpensslServer(valid.cert, valid.key, valid.chain)
    try:
        p = run_fleet(tmp_path, server, "localhost", certificates.env, 1)
        server.wait_for(b'{"type":"AUTH","tid":"T0000001"', timeout=30 * PATIENCE)
        server.close_connection()
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        server.close()
    assert p.returncode == 0, err
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["terminals"] == {"total": 1, "connected": 1, "failed": 0}
    assert report["connections"]["closedByGateway"] == 1


# s_server's options: a gateway that takes a single key exchange, one the
# programs offer no key share for among them, over TLS 1.3 and TLS 1.2.
ONE_KEY_EXCHANGE = {
    "x25519": ("-groups", "X25519"),
    "p-256": ("-groups", "P-256"),
    "p-384": ("-groups", "P-384"),
    "p-521": ("-groups", "P-521"),
    "tls1.2-p-256": ("-no_tls1_3", "-groups", "P-256"),
    "tls1.2-p-384": ("-no_tls1_3", "-groups", "P-384"),
}


@skip_under_wine("the key exchanges offered are OpenSSL's choice, on Linux")
@pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))
@pytest.mark.parametrize("case", ONE_KEY_EXCHANGE)
def test_fleet_connects_to_a_gateway_of_one_key_exchange(tmp_path, certificates, case):
    valid = certificates.valid
    server = OpensslServer(valid.cert, valid.key, valid.chain, ONE_KEY_EXCHANGE[case])
    try:
        p = run_fleet(tmp_path, server, "localhost", certificates.env, 1)
        server.wait_for(b'{"type":"AUTH","tid":"T0000001"', timeout=30 * PATIENCE)
        server.close_connection()
        out, err = p.communicate(timeout=30 * PATIENCE)
    finally:
        server.close()
    assert p.returncode == 0, err
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["terminals"] == {"total": 1, "connected": 1, "failed": 0}


@pytest.mark.parametrize("program", ["tavrin", "tavrin-fleet"])
def test_unreadable_trusted_roots_refuse_even_a_valid_gateway(run_tavrin, certificates, tmp_path,
                                                             program):
    if program == "tavrin-fleet" and not FLEET.exists():
        pytest.skip("no tavrin-fleet beside " + str(TAVRIN))
    missing = {"SSL_CERT_FILE": str(tmp_path / "missing.pem")}
    valid = certificates.valid
    server = OpensslServer(valid.cert, valid.key, valid.chain)
    try:
        if program == "tavrin":
            t = run_tavrin(gateway_settings(server, url="localhost"), env=missing)
            assert t.wait() == 1
        else:
            p = run_fleet(tmp_path, server, "localhost", missing, 1)
            out, err = p.communicate(timeout=60 * PATIENCE)
    finally:
        server.close()
    assert b'"type":"AUTH"' not in server.output
    if program == "tavrin":
        [line] = t.out_lines
        assert line.startswith("Error connecting to server: ")
        if not UNDER_WINE:
            assert "missing.pem" in line
    else:
        assert p.returncode == 1, err
        report = json.loads((tmp_path / "r.json").read_text())
        assert report["connections"]["tlsCertificate"] == 1, report["connections"]
