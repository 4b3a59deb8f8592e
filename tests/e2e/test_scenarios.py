"""Behaviour scenarios end to end: each effect on the wire and in the
trace, rule order, probabilities, delays and disconnects (over TCP, and
over TLS against a real TLS server), and a file without rules behaving as
before."""

import json
import re
import subprocess
import time

import pytest

from conftest import assert_paced, gateway_settings, pay, skip_under_wine, yaml_value
from test_faults import cpu_seconds

OPENING = ["Sending auth message", "Sent auth message"]


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def config(gw, rules, **extra):
    """config.yaml text pointing at `gw`, with `rules` as the scenarios."""
    settings = gateway_settings(gw, **extra)
    lines = ["%s: %s" % (k, yaml_value(v)) for k, v in settings.items()]
    return "\n".join(lines) + "\n" + rules


class Run:
    def __init__(self, run_tavrin, gw, rules, args=("-no-ssl",), env=None, **extra):
        self.t = run_tavrin(raw=config(gw, rules, **extra), args=list(args), env=env)
        self.conn = gw.accept()
        self.conn.read_message()

    def send(self, request):
        """Sends `request`; returns the monotonic time just before."""
        raw = compact(request)
        sent = time.monotonic()
        self.conn.send(raw)
        return sent

    def replies(self, count, timeout=5.0):
        return [(msg, when) for msg, _, when in self.conn.read_messages(count, timeout)]


def types(messages):
    return [m["type"] for m, _ in messages]


# (case, rules, request, message types on the wire, the scenario line,
#  checks on the last message)
WIRE_CASES = [
    ("decline with a response code",
     "scenarios:\n  - {amountEndsWith: '.05', result: ERROR, responseCode: '05'}\n",
     pay("p", "10.05"), ["PAYACK", "PAYADV"],
     'Scenario 1 applies: result ERROR, responseCode "05"',
     {"result": "ERROR", "responsecode": "05", "authcode": "1", "amount": "10.05"}),
    ("reduced", "scenarios:\n  - {reduced: yes}\n", pay("p", "1"), ["PAYACK", "PAYADV"],
     "Scenario 1 applies: reduced", {"=": {"id": "p", "type": "PAYADV", "result": "ERROR"}}),
    ("reduced with its own result", "scenarios:\n  - {reduced: yes, result: FAILED}\n",
     {"type": "VOID", "id": "v", "amount": "3", "rrc": "123456789012"},
     ["VOIDACK", "VOIDADV"], "Scenario 1 applies: result FAILED, reduced",
     {"=": {"id": "v", "type": "VOIDADV", "result": "FAILED"}}),
    ("outcome replaces the trigger amounts",
     "failAmount: '2'\nscenarios:\n  - {type: REFUND, result: SUCCESS}\n",
     {"type": "REFUND", "id": "r", "amount": "2", "rrc": "123456789012"},
     ["REFUNDACK", "REFUNDADV"], "Scenario 1 applies: result SUCCESS",
     {"result": "SUCCESS", "responsecode": "000", "amount": "2"}),
    ("no acknowledgement", "scenarios:\n  - {ack: none}\n", pay("p", "1"), ["PAYADV"],
     "Scenario 1 applies: ack none", {"result": "SUCCESS"}),
    ("no advice", "scenarios:\n  - {advice: none}\n", pay("p", "1"), ["PAYACK"],
     "Scenario 1 applies: advice none", {"type": "PAYACK"}),
    ("duplicate advice", "scenarios:\n  - {advice: twice}\n", pay("p", "1"),
     ["PAYACK", "PAYADV", "PAYADV"], "Scenario 1 applies: advice twice", {"authcode": "1"}),
    ("resend", "resendEnabled: yes\nscenarios:\n  - {type: RESEND, result: CANCELLED}\n",
     {"type": "RESEND", "id": "s", "amount": "4"}, ["RESENDADV"],
     "Scenario 1 applies: result CANCELLED", {"result": "CANCELLED", "amount": "4.00"}),
]


@pytest.mark.parametrize("case,rules,request_,wire,line,last", WIRE_CASES,
                         ids=[c[0] for c in WIRE_CASES])
def test_effects_on_the_wire(run_tavrin, gateway, case, rules, request_, wire, line, last):
    r = Run(run_tavrin, gateway, rules)
    r.send(request_)
    got = r.replies(len(wire))
    r.conn.expect_nothing(0.3)
    assert types(got) == wire
    message = got[-1][0]
    if "=" in last:
        assert message == last["="]
    else:
        for key, value in last.items():
            assert message[key] == value, message
    if wire.count("PAYADV") == 2:
        assert got[1][0] == got[2][0]
    r.conn.close()
    assert r.t.wait() == 0
    lines = r.t.out_lines
    received = "Received %s message:  %s" % (request_["type"], compact(request_).decode())
    assert lines[lines.index(received) + 1] == line
    # Only what is sent is announced, each time it is sent.
    for kind in ("PAYACK", "PAYADV", "VOIDACK", "VOIDADV", "REFUNDACK", "RESENDADV"):
        assert lines.count("Sending %s message" % kind) == wire.count(kind)
        assert lines.count("Sent %s message" % kind) == wire.count(kind)
    assert r.t.stderr == b""


@pytest.mark.parametrize("point,wire,place", [
    ("beforeAck", [], "before the acknowledgement"),
    ("afterAck", ["PAYACK"], "after the acknowledgement"),
    ("afterAdvice", ["PAYACK", "PAYADV"], "after the advice"),
])
def test_disconnect_ends_the_session_like_a_gateway_close(run_tavrin, gateway, point, wire,
                                                          place):
    r = Run(run_tavrin, gateway,
            "scenarios:\n  - {type: VOID, result: ERROR}\n  - {type: PAY, disconnect: %s}\n"
            % point)
    r.send(pay("p", "1"))
    got = r.replies(len(wire))
    assert types(got) == wire
    r.conn.wait_closed()
    assert r.t.wait() == 0
    assert r.t.log == ["Scenario 2 closed the connection " + place]
    assert r.t.out_lines[-1] == ("Sent %s message" % wire[-1] if wire
                                 else "Scenario 2 applies: disconnect " + point)


def test_delays_come_on_top_of_the_pause(run_tavrin, gateway):
    r = Run(run_tavrin, gateway,
            "scenarios:\n  - {ackDelay: 400ms, adviceDelay: 300ms..500ms}\n")
    sent = r.send(pay("p", "1"))
    (_, acked), (_, advised) = r.replies(2)
    # 100 ms pause before each message, plus the delays; generous upper
    # bounds only catch a delay applied twice or in the wrong unit.
    assert_paced(sent, [acked, advised], extra=[0.4, 0.3])
    assert acked - sent < 3 and advised - acked < 3
    r.conn.close()
    assert r.t.wait() == 0
    shown = [l for l in r.t.out_lines if l.startswith("Scenario")]
    assert len(shown) == 1
    assert re.fullmatch(r"Scenario 1 applies: ackDelay 400ms, adviceDelay [345]\d\dms",
                        shown[0]) or shown[0].endswith("adviceDelay 500ms"), shown


def test_first_matching_rule_wins(run_tavrin, gateway):
    r = Run(run_tavrin, gateway,
            "scenarios:\n"
            "  - {amount: '1.00', result: FAILED}\n"
            "  - {type: [PAY, VOID], result: ERROR}\n")
    outcomes = []
    for request in [pay("a", "1.00"), pay("b", "1"), {"type": "REFUND", "id": "c", "amount": "1.00"},
                    {"type": "REFUND", "id": "d", "amount": "2"}]:
        r.send(request)
        outcomes.append(r.replies(2)[1][0]["result"])
    assert outcomes == ["FAILED", "ERROR", "FAILED", "SUCCESS"]
    r.conn.close()
    assert r.t.wait() == 0
    shown = [l for l in r.t.out_lines if l.startswith("Scenario")]
    assert shown == ["Scenario 1 applies: result FAILED", "Scenario 2 applies: result ERROR",
                     "Scenario 1 applies: result FAILED"]


def test_probability_zero_never_one_always_a_fraction_near_its_value(run_tavrin, gateway):
    # No rule here sends anything, so no 100 ms pause slows the run down.
    r = Run(run_tavrin, gateway,
            "scenarios:\n"
            "  - {probability: 0, ack: none, advice: none}\n"
            "  - {probability: 0.3, ack: none, advice: none}\n"
            "  - {probability: 1, ack: none, advice: none}\n")
    count = 400
    for n in range(count):
        r.send(pay("p%d" % n, "1"))
    r.t.wait_for("Received PAY message:  " + compact(pay("p%d" % (count - 1), "1")).decode())
    r.conn.close()
    assert r.t.wait() == 0
    shown = [l.split(" applies")[0] for l in r.t.out_lines if l.startswith("Scenario")]
    assert len(shown) == count
    assert shown.count("Scenario 1") == 0
    # 0.3 of 400 is 120, with a standard deviation near 9: the bounds are
    # five of them away, so a sound program fails them once in millions.
    assert 75 <= shown.count("Scenario 2") <= 165, shown.count("Scenario 2")
    assert r.conn.buffer == b""


def normalised(text):
    text = re.sub(rb'"rrc":"\d{12}"', b'"rrc":"R"', text)
    # A resent advice's fixed time stays.
    return re.sub(rb'"authdatetime":"(?!20240212193252)\d{14}"', b'"authdatetime":"T"', text)


@pytest.mark.parametrize("rules", ["", "scenarios: []\n", "scenarios:\n"],
                         ids=["no-key", "empty-list", "null"])
def test_without_rules_nothing_changes(run_tavrin, gateway, rules):
    r = Run(run_tavrin, gateway, "failAmount: '9'\nresendEnabled: yes\n" + rules)
    wire = b""
    for request, replies in [(pay("a", "1"), 2), (pay("b", "9"), 2),
                             ({"type": "VOID", "id": "v", "amount": "9"}, 2),
                             ({"type": "RESEND", "id": "s", "amount": "9"}, 1)]:
        r.send(request)
        wire += b"".join(raw for _, raw, _ in r.conn.read_messages(replies))
    r.conn.close()
    assert r.t.wait() == 0
    assert normalised(wire) == (
        b'{"type":"PAYACK","id":"a","response":"RECEIVED"}'
        b'{"id":"a","type":"PAYADV","result":"SUCCESS","tid":"T1","mid":"M1",'
        b'"pan":"4111111111111111","authcode":"1","tip":"0","authdatetime":"T",'
        b'"authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA","rrc":"R",'
        b'"transactiontype":"PURCHASE","amount":"1.00","batch":"7","responsecode":"000"}'
        b'{"type":"PAYACK","id":"b","response":"RECEIVED"}'
        b'{"id":"b","type":"PAYADV","result":"ERROR","tid":"T1","mid":"M1",'
        b'"pan":"4111111111111111","authcode":"2","tip":"0","authdatetime":"T",'
        b'"authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA","rrc":"R",'
        b'"transactiontype":"PURCHASE","amount":"9.00","batch":"7","responsecode":"902"}'
        b'{"type":"VOIDACK","id":"v","response":"RECEIVED"}'
        b'{"id":"v","type":"VOIDADV","result":"ERROR","tid":"T1","mid":"M1",'
        b'"pan":"4111111111111111","authcode":"3","authdatetime":"T",'
        b'"authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA",'
        b'"transactiontype":"CANCEL","amount":"9","batch":"7","responsecode":"902"}'
        b'{"id":"s","type":"RESENDADV","result":"SUCCESS","tid":"T1","mid":"M1",'
        b'"pan":"4111111111111111","authcode":"4","authdatetime":"20240212193252",'
        b'"authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA","rrc":"R",'
        b'"transactiontype":"PURCHASE","amount":"9.00","batch":"7","responsecode":"000"}')
    assert not any(l.startswith("Scenario") for l in r.t.out_lines)
    assert r.t.stderr == b""


def test_iris_road_is_left_alone(run_tavrin, gateway, backoffice):
    backoffice.token_page("/webview/iris/p", "tok")
    backoffice.route("POST", "/internal-api/iris/initiate", body=compact(
        {"expiresAt": "2030-01-02T03:04:05.123456Z", "authorisationRequestID": "AR"}))
    r = Run(run_tavrin, gateway, "scenarios:\n  - {ack: none, disconnect: beforeAck}\n",
            args=["-no-ssl", "-iris"], apiUrl=backoffice.url)
    r.send(pay("p", "1"))
    assert types(r.replies(1)) == ["PAYACK"]
    r.t.wait_for("The transaction expires at")
    r.conn.send(compact({"type": "IRIS", "id": "p"}))
    assert types(r.replies(1)) == ["IRISACK"]
    r.conn.close()
    assert r.t.wait() == 0
    assert not any(l.startswith("Scenario") for l in r.t.out_lines)


@pytest.mark.parametrize("rules,entry", [
    ("scenarios:\n  - {type: SALE}\n",
     "line 9: cannot unmarshal !!str `SALE` into a request type (PAY, REFUND, VOID or RESEND)"),
    ("scenarios:\n  - {ackDelay: 5s..1s, probability: 2}\n",
     "line 9: delay range `5s..1s` starts after it ends\n"
     "  line 9: probability 2 is not between 0 and 1"),
])
def test_bad_rules_stop_start_up(run_tavrin, gateway, rules, entry):
    t = run_tavrin(raw=config(gateway, rules), args=["-no-ssl"])
    assert t.wait() == 1
    assert t.log == ["Failed to unmarshal YAML: yaml: unmarshal errors:\n  " + entry]
    assert t.stdout == b""


# --- TLS: the closing message, seen by a real TLS server ------------------

def test_tls_disconnect_sends_the_closing_message(run_tavrin, ca):
    """openssl s_server plays the gateway: it sends a PAY once the terminal
    has connected, and reports how the terminal closed: "DONE" after the
    closing message, "ERROR" and an unexpected EOF without it."""
    import socket
    import threading
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cert, key = ca.server
    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key,
         "-naccept", "1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = bytearray()

    def pump():
        for chunk in iter(lambda: server.stdout.read1(4096), b""):
            out.extend(chunk)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()

    def wait_for(needle):
        deadline = time.monotonic() + 10
        while needle not in out:
            assert time.monotonic() < deadline, (needle, bytes(out))
            time.sleep(0.02)

    try:
        wait_for(b"ACCEPT")
        settings = {"url": "localhost", "port": str(port), "tid": "T1", "mid": "M1",
                    "token": "secret", "card": "4111111111111111", "batch": "7"}
        text = "\n".join("%s: %s" % (k, yaml_value(v)) for k, v in settings.items())
        t = run_tavrin(raw=text + "\nscenarios:\n  - {disconnect: afterAck}\n", env=ca.env)
        wait_for(b'"type":"AUTH"')
        server.stdin.write(compact(pay("p", "1")) + b"\n")
        server.stdin.flush()
        assert t.wait() == 0
        server.wait(10)
        reader.join(5)
    finally:
        if server.poll() is None:
            server.kill()
    assert t.log == ["Scenario 1 closed the connection after the acknowledgement"]
    assert b'"type":"PAYACK"' in out, bytes(out)
    assert b"unexpected eof" not in out.lower(), bytes(out)
    assert b"DONE" in out, bytes(out)


@skip_under_wine("CPU time is read from /proc")
def test_a_delay_is_spent_asleep(run_tavrin, gateway):
    r = Run(run_tavrin, gateway, "scenarios:\n  - {ackDelay: 2s}\n")
    r.send(pay("p", "1"))
    r.t.wait_for("Scenario 1 applies: ackDelay 2s")
    before = cpu_seconds(r.t.proc.pid)
    time.sleep(1)
    # A delay that polled would use most of that second.
    assert cpu_seconds(r.t.proc.pid) - before < 0.1
    assert types(r.replies(2)) == ["PAYACK", "PAYADV"]
    r.conn.close()
    assert r.t.wait() == 0
