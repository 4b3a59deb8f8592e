"""The session spine end to end: configuration, switches, connection,
opening messages, framing, dispatch and the end of the session."""

import re
import socket
import time

import pytest

from conftest import assert_paced, gateway_settings, start_session

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_plain_session_opening_print_only_and_ignored_types(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway, token='to"k<en>'), args=["-no-ssl"])
    conn = gateway.accept()
    _, raw, _ = conn.read_message()
    assert raw == b'{"type":"AUTH","tid":"T1","mid":"M1","token":"to\\"k\\u003cen\\u003e"}'
    conn.send(b'{"type":"AUTH","result":"OK"}{"type":"PAYADVACK","id":"1"}')
    conn.send(b'{"type":"pay"}{"type":"VOIDACK"}{"id":"x"}{"type":"IRISACK"}')
    conn.send(b'{"type":"STTLACK"}\n{"type":"RESENDADVACK"}')
    conn.send(b'{"type":"RESEND","id":"r"}')  # resendEnabled is off: ignored
    conn.expect_nothing(0.3)
    conn.close()
    assert t.wait() == 0
    assert t.out == (
        "Sending auth message\n"
        "Sent auth message\n"
        '{"type":"AUTH","result":"OK"}\n'
        '{"type":"PAYADVACK","id":"1"}\n'
        '{"type":"STTLACK"}\n'
        '\n{"type":"RESENDADVACK"}\n'
    )
    assert t.stderr == b""


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_gateway_is_reached_directly_whatever_proxy_the_environment_names(
        run_tavrin, gateway, tls_gateway, ca, tls):
    proxy = socket.socket()
    proxy.bind(("127.0.0.1", 0))
    proxy.listen()
    proxy.settimeout(0.3)
    address = "http://127.0.0.1:%d" % proxy.getsockname()[1]
    env = {name: address for name in
           ("http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")}
    env["no_proxy"] = ""
    try:
        gw = tls_gateway if tls else gateway
        t = start_session(run_tavrin, gw, tls, ca, env)
        conn = gw.accept()
        _, raw, _ = conn.read_message()
        assert raw.startswith(b'{"type":"AUTH"')
        with pytest.raises(OSError):
            proxy.accept()
        conn.close()
        assert t.wait() == 0
    finally:
        proxy.close()


def test_sttl_follows_auth_after_the_pause(run_tavrin, gateway):
    started = time.monotonic()
    t = run_tavrin(gateway_settings(gateway, batch=""), args=["--no-ssl", "-sttl"])
    conn = gateway.accept()
    (_, auth, t_auth), (sttl, raw, t_sttl) = conn.read_messages(2)
    assert auth.startswith(b'{"type":"AUTH"')
    assert UUID4.match(sttl["id"])
    assert raw == ('{"id":"%s","type":"STTL","tid":"T1","mid":"M1","batch":"","totalamount":"50000"}'
                   % sttl["id"]).encode()
    # A pause before each: timed from the start, as nothing here is later.
    assert_paced(started, [t_auth, t_sttl])
    conn.close()
    assert t.wait() == 0
    assert t.out_lines == [
        "Sending auth message",
        "Sent auth message",
        "Sending SETTLEMENT message",
        "Sent SETTLEMENT message &{%s STTL T1 M1  50000}" % sttl["id"],
    ]


def test_request_trace_and_member_type_error(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    # A brace inside a string does not end the message; a separator before
    # the message shows in the trace; TYPE matches type without case.
    conn.send(b'\n{"TYPE":"VOID","id":"a}b","amount":10}')
    ack, advice = conn.read_messages(2)
    assert ack[0]["id"] == advice[0]["id"] == "a}b"
    assert "amount" not in advice[0]
    conn.close()
    t.wait()
    assert 'Received VOID message:  \n{"TYPE":"VOID","id":"a}b","amount":10}\n' in t.out
    assert len(t.log) == 1 and "amount" in t.log[0]


@pytest.mark.parametrize("stream", [
    b'{"type":"PAY","nested":{"a":1}}',  # cut at the end of the object: fine
])
def test_nested_object_is_one_message(run_tavrin, gateway, stream):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.send(stream)
    conn.read_messages(2)
    conn.close()
    t.wait()
    assert t.log == []


@pytest.mark.parametrize("stream", [
    b'{"type":1}',
    b'12{"type":"PAY"}',
    b'{"type":"PAY",}',
    b'"x"}',
])
def test_undecodable_message_ends_with_status_1(run_tavrin, gateway, stream):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYACK"}' + stream)
    assert t.wait() == 1
    assert t.out.endswith('{"type":"PAYACK"}\n')
    assert len(t.log) == 1


MIB = 1024 * 1024
PAY = b'{"type":"PAY","id":"p","amount":"1.00"}'


def message_of_size(size):
    """A print-only message of exactly `size` bytes, its braces included."""
    head, tail = b'{"type":"PAYADVACK","id":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


@pytest.mark.parametrize("before,size,taken", [
    (b"", MIB, True),
    (b"", MIB + 1, False),
    # What stands before the opening brace belongs to the message text.
    (b"\n", MIB - 1, True),
    (b"\n", MIB, False),
], ids=["1-mib", "1-mib-and-a-byte", "line-feed-and-1-mib-less-a-byte", "line-feed-and-1-mib"])
def test_a_message_text_is_at_most_1_mib(run_tavrin, gateway, before, size, taken):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    message = before + message_of_size(size)
    conn.send(message + PAY)
    if taken:
        assert [m["type"] for m, _, _ in conn.read_messages(2)] == ["PAYACK", "PAYADV"]
        conn.close()
    else:
        conn.wait_closed()
    assert t.wait() == 0
    opening = b"Sending auth message\nSent auth message\n"
    if taken:
        assert t.stdout.startswith(
            opening + message + b"\nReceived PAY message:  " + PAY + b"\n")
        assert t.stderr == b""
    else:
        assert t.stdout == opening
        assert t.log == ["Error: message longer than 1 MiB"]


def test_end_of_stream_mid_message_is_quiet(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYACK"}{"type":"PAY","amou')
    conn.close()
    assert t.wait() == 0
    assert t.out.endswith('{"type":"PAYACK"}\n')
    assert t.stderr == b""


def test_reset_is_a_read_failure_with_status_0(run_tavrin, gateway):
    t = run_tavrin(gateway_settings(gateway), args=["-no-ssl"])
    conn = gateway.accept()
    conn.read_message()
    conn.reset()
    assert t.wait() == 0
    assert len(t.log) == 1 and t.log[0].startswith("Error: ")


def test_tls_session_verified_by_host_name(run_tavrin, tls_gateway, ca):
    t = run_tavrin(gateway_settings(tls_gateway, url="localhost"), env=ca.env)
    conn = tls_gateway.accept()
    _, raw, _ = conn.read_message()
    assert raw.startswith(b'{"type":"AUTH"')
    conn.send(b'{"type":"PAYADVACK"}')
    t.wait_for("PAYADVACK")
    # A close without the TLS closing message is an ordinary end.
    conn.close_abruptly()
    assert t.wait() == 0
    assert t.stderr == b""


# A port that is not a plain number must not be read as part of a URL: each
# of these would otherwise reach the listening stand-in gateway (or, empty,
# the scheme's default port).
BAD_PORTS = {
    "empty-port": lambda gw: "",
    "port-with-path": lambda gw: f"{gw.port}/x",
    "port-with-credentials": lambda gw: f"1@127.0.0.1:{gw.port}",
    "port-out-of-range": lambda gw: str(gw.port + 65536),
}


@pytest.mark.parametrize("case", ["wrong-name", "untrusted", "closed-port", "empty-address",
                                  *BAD_PORTS])
def test_failed_connection(run_tavrin, ca, tmp_path, case):
    from gateway import StandInGateway
    gw = None
    if case in BAD_PORTS:
        gw = StandInGateway()
        settings, env = gateway_settings(gw, port=BAD_PORTS[case](gw)), None
    elif case == "wrong-name":
        gw = StandInGateway(tls=ca.wrong_name)
        settings, env = gateway_settings(gw, url="localhost"), ca.env
    elif case == "untrusted":
        gw = StandInGateway(tls=ca.server)
        settings, env = gateway_settings(gw, url="localhost"), None
    elif case == "closed-port":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        settings, env = {"url": "127.0.0.1", "port": str(port)}, None
    else:
        settings, env = {}, None
    try:
        t = run_tavrin(settings, args=["-no-ssl"] if case in ("closed-port", "empty-address", *BAD_PORTS) else [], env=env)
        if gw and case not in BAD_PORTS:
            try:
                gw.accept(timeout=5)
            except Exception:
                pass
        assert t.wait() == 1
        if case in BAD_PORTS:
            with pytest.raises(OSError):
                gw.accept(timeout=0.2)
    finally:
        if gw:
            gw.close()
    assert len(t.out_lines) == 1 and t.out_lines[0].startswith("Error connecting to server: ")
    assert t.stderr == b""


@pytest.mark.parametrize("raw,args,status,expect", [
    (None, ["-h"], 1, "Failed to read YAML file: "),
    ("resendEnabled: \"true\"\n", [], 1, "Failed to unmarshal YAML: "),
    ("url: [a\n", [], 1, "Failed to unmarshal YAML: "),
])
def test_configuration_failures(run_tavrin, raw, args, status, expect):
    t = run_tavrin(raw=raw, args=args)
    assert t.wait() == status
    assert t.out == ""
    assert t.log[0].startswith(expect)


def test_switch_errors_and_help(run_tavrin, tmp_path):
    t = run_tavrin(raw="resendEnabled: no\n", args=["-failed"])
    assert t.wait() == 2
    err = t.stderr.decode()
    assert err.startswith("flag provided but not defined: -failed\nUsage of ")
    assert err.endswith(":\n  -canceled\n    \tThe advice will have result canceled\n"
                        "  -iris\n    \tWill complete the transaction with the IRIS payment method\n"
                        "  -no-ssl\n    \tSkip ssl handshake\n"
                        "  -sttl\n    \tThe device will send STTL clearing batch message\n")
    t = run_tavrin(args=["--help"])
    assert t.wait() == 0
    assert t.stderr.decode().startswith("Usage of ")
