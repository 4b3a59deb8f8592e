"""What a TLS connection tells the gateway and keeps from it: the server
name goes out for a host name and never for an address, and a fleet
terminal that connects again resumes its session with `openssl s_server`,
over TLS 1.3 and TLS 1.2 alike."""

import re
import signal
import subprocess

import pytest

from conftest import PATIENCE, TAVRIN, base_env, command, gateway_settings, skip_under_wine
from certificates import Pki
from gateway import StandInGateway
from openssl_server import OpensslServer

FLEET = TAVRIN.with_name("tavrin-fleet" + TAVRIN.suffix)


# With SSL_CERT_FILE, the Windows programs' TLS (curl over Schannel) checks
# the certificate's DNS names only and refuses a gateway by its address.
@pytest.mark.parametrize("host,sent", [
    ("localhost", ["localhost"]),
    pytest.param("127.0.0.1", [], marks=skip_under_wine(
        "a certificate's addresses are not matched on Windows"))])
def test_server_name_is_sent_for_a_host_name_only(run_tavrin, ca, host, sent):
    gw = StandInGateway(tls=ca.server)
    names = []
    gw.context.sni_callback = lambda sock, name, context: names.append(name)
    try:
        t = run_tavrin(gateway_settings(gw, url=host), env=ca.env)
        conn = gw.accept()
        conn.read_message()
        conn.close()
        assert t.wait() == 0
    finally:
        gw.close()
    assert [n for n in names if n is not None] == sent
    assert t.stderr == b""


@pytest.fixture(scope="module")
def valid(tmp_path_factory):
    pki = Pki(tmp_path_factory.mktemp("pki"))
    root = pki.root("tavrin test root")
    server = pki.server("valid", pki.intermediate("tavrin test intermediate", root),
                        ["DNS:localhost", "IP:127.0.0.1"])
    server.trust = {"SSL_CERT_FILE": root.cert}
    return server


@skip_under_wine("Schannel keeps its sessions to itself: the Windows programs offer none")
@pytest.mark.skipif(not FLEET.exists(), reason="no tavrin-fleet beside " + str(TAVRIN))
@pytest.mark.parametrize("options", [(), ("-no_tls1_3",)], ids=["tls1.3", "tls1.2"])
def test_a_reconnecting_fleet_terminal_resumes_its_tls_session(tmp_path, valid, options):
    server = OpensslServer(valid.cert, valid.key, valid.chain, options)
    (tmp_path / "config.yaml").write_text(
        "url: localhost\nport: \"%d\"\ntid: T0000001\nmid: M1\ntoken: secret\n" % server.port)
    exe = command(["-count", "1", "-reconnect"])
    exe[exe.index(str(TAVRIN))] = str(FLEET)
    p = subprocess.Popen(exe, cwd=tmp_path, env=base_env(valid.trust), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Three connections, each closed by the gateway once the terminal
        # has authenticated: the first a full handshake, the other two
        # resumed from the one before.
        for n in (1, 2, 3):
            server.wait_for(b'{"type":"AUTH","tid":"T0000001"', timeout=30 * PATIENCE, count=n)
            server.close_connection()
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20 * PATIENCE)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        server.close()
    assert p.returncode == 0, err
    assert server.output.count(b"Reused session-id") == 2, server.output
    first = server.output.index(b'{"type":"AUTH"')
    assert b"Reused session-id" not in server.output[:first]
    # The summary counts the handshakes apart.
    assert re.search(rb"tls handshakes\s+full\s+1\s+resumed\s+2\n", out), out
