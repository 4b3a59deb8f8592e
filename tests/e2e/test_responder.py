"""The transaction responder end to end: acknowledgements and advices on the
wire and in the trace for payments, refunds, voids, resends and IRIS
results, the shared authorisation-code sequence and the fatal IRISACK.

Each run of tavrin plays several exchanges, since every reply costs a
100 ms pause."""

import calendar
import json
import re
import time

import pytest

from conftest import assert_paced, gateway_settings, pay

CARD = "4111111111111111"
RRC = re.compile(r"[1-9][0-9]{11}")
TIME14 = re.compile(r"[0-9]{14}")
ADVICE_ORDER = ["id", "type", "result", "tid", "mid", "pan", "authcode", "tip",
                "authdatetime", "authaid", "entrytype", "ips", "rrc",
                "transactiontype", "amount", "batch", "responsecode"]
ALWAYS_WRITTEN = {"id", "type", "result"}
# Local time of the runs: five hours ahead of UTC, so a clock read in UTC
# instead of local time shows.
ZONE = {"TZ": "XYZ-5"}
ZONE_OFFSET = 5 * 3600


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def advice(**members):
    """Expected advice as (key, value) pairs in wire order; empty optional
    members left out. A value may be a compiled pattern."""
    pairs = []
    for key in ADVICE_ORDER:
        value = members.pop(key, "")
        if key in ALWAYS_WRITTEN or value != "":
            pairs.append((key, value))
    assert not members, "unknown advice members %r" % members
    return pairs


def full(id, type, authcode, amount, rrc=RRC, tip="", result="SUCCESS",
         responsecode="000", tid="T1", mid="M1", pan=CARD, batch="7",
         ips="VISA", transactiontype="PURCHASE", authdatetime=TIME14):
    return advice(id=id, type=type, result=result, tid=tid, mid=mid, pan=pan,
                  authcode=str(authcode), tip=tip, authdatetime=authdatetime,
                  authaid="A0000000031010", entrytype="CONTACTLESS", ips=ips,
                  rrc=rrc, transactiontype=transactiontype, amount=amount,
                  batch=batch, responsecode=responsecode)


def reduced(id, type, result):
    return advice(id=id, type=type, result=result)


def ack(type, id):
    return [("type", type), ("id", id), ("response", "RECEIVED")]


def assert_wire(raw, expected):
    """`raw` holds exactly the expected members, in order, compactly."""
    pairs = json.loads(raw, object_pairs_hook=list)
    assert [k for k, _ in pairs] == [k for k, _ in expected], raw
    for (key, value), (_, want) in zip(pairs, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(value), "%s=%r in %r" % (key, value, raw)
        else:
            assert value == want, "%s=%r in %r" % (key, value, raw)
    assert raw == compact(dict(pairs))


class Session:
    """One tavrin run against the stand-in gateway, past its AUTH."""

    def __init__(self, run_tavrin, gateway, settings, switches=(), env=None):
        self.t = run_tavrin(gateway_settings(gateway, **settings),
                            args=["-no-ssl", *switches], env=env or ZONE)
        self.conn = gateway.accept()
        self.conn.read_message()
        self.trace = ["Sending auth message", "Sent auth message"]

    def exchange(self, request, replies):
        """Sends `request` and returns the `replies` messages it gets as
        (raw, arrival time), with the wall-clock send time; the monotonic
        one, which arrival times share, is kept as `sent_at`."""
        raw = compact(request)
        sent = time.time()
        self.sent_at = time.monotonic()
        self.conn.send(raw)
        got = [(r, when) for _, r, when in self.conn.read_messages(replies)]
        self.trace.append("Received %s message:  %s" % (request["type"], raw.decode()))
        return got, sent

    def finish(self):
        """Closes the session and checks the whole trace."""
        self.conn.close()
        assert self.t.wait() == 0
        assert self.t.out_lines == self.trace
        assert self.t.stderr == b""


def assert_local_time(text, sent):
    """`text` is the local time of the zone between the send and now."""
    stamp = calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S")) - ZONE_OFFSET
    assert int(sent) - 1 <= stamp <= time.time() + 1, text


# Each run: settings, switches, and (request, expected advice) pairs; the
# authorisation codes count from 1 within the run.
PAYMENT_RUNS = [
    pytest.param({"failAmount": "13", "posErrorAmount": "14"}, [], [
        (pay("p1", "10"), full("p1", "PAYADV", 1, "10.00", tip="0")),
        (pay("p2", "10.50", "1.50"), full("p2", "PAYADV", 2, "12.00", tip="1.50")),
        (pay("p3", "13"), full("p3", "PAYADV", 3, "13.00", tip="0",
                               result="ERROR", responsecode="902")),
        (pay("p4", "14"), reduced("p4", "PAYADV", "ERROR")),
        # Trigger amounts are texts: 13.0 is not 13.
        (pay("p5", "13.0", "2"), full("p5", "PAYADV", 5, "15.00", tip="2")),
        (pay("p6", tip="2"), full("p6", "PAYADV", 6, "2.00", tip="2")),
        (pay("p7", "12abc", "1"), full("p7", "PAYADV", 7, "1.00", tip="1")),
    ], id="amounts-and-triggers"),
    pytest.param({"failAmount": "", "posErrorAmount": "14", "tid": "", "mid": "",
                  "card": "", "batch": ""}, [], [
        (pay("q1", "10"), full("q1", "PAYADV", 1, "10.00", tip="0", tid="", mid="",
                               pan="", batch="", ips="MASTERCARD")),
        # An empty fail amount matches a request without amount.
        (pay("q2", tip="1"), full("q2", "PAYADV", 2, "1.00", tip="1", tid="", mid="",
                                  pan="", batch="", ips="MASTERCARD",
                                  result="ERROR", responsecode="902")),
        (pay("", "14"), reduced("", "PAYADV", "ERROR")),
    ], id="empty-settings"),
    pytest.param({"card": "5555555555554444"}, [], [
        # Both trigger amounts empty: both match, the error amount reduces.
        (pay("r1"), reduced("r1", "PAYADV", "ERROR")),
        (pay("r2", "0.125"), full("r2", "PAYADV", 2, "0.12", tip="0",
                                  pan="5555555555554444", ips="MASTERCARD")),
    ], id="both-triggers-empty"),
    pytest.param({"failAmount": "13", "posErrorAmount": "14"}, ["-canceled"], [
        (pay("c1", "10"), reduced("c1", "PAYADV", "CANCELLED")),
        (pay("c2", "13"), reduced("c2", "PAYADV", "CANCELLED")),
        # The switch is applied after the error amount and wins.
        (pay("c3", "14"), reduced("c3", "PAYADV", "CANCELLED")),
    ], id="canceled"),
]


@pytest.mark.parametrize("settings,switches,cases", PAYMENT_RUNS)
def test_payment(run_tavrin, gateway, settings, switches, cases):
    s = Session(run_tavrin, gateway, settings, switches)
    for request, expected in cases:
        [(ack_raw, ack_at), (adv_raw, adv_at)], sent = s.exchange(request, 2)
        assert_wire(ack_raw, ack("PAYACK", request["id"]))
        assert_wire(adv_raw, expected)
        assert_paced(s.sent_at, [ack_at, adv_at])
        body = json.loads(adv_raw)
        if "authdatetime" in body:
            assert_local_time(body["authdatetime"], sent)
        s.trace += ["Sending PAYACK message", "Sent PAYACK message",
                    "Sending PAYADV message", "PAYADV:  " + adv_raw.decode(),
                    "Sent PAYADV message"]
    s.finish()


def reversal(type, id, amount=None, rrc=None, **extra):
    request = {"type": type, "id": id, **extra}
    if amount is not None:
        request["amount"] = amount
    if rrc is not None:
        request["rrc"] = rrc
    return request


def refund_adv(id, authcode, amount, rrc, **kw):
    return full(id, "REFUNDADV", authcode, amount, rrc=rrc, transactiontype="REFUND", **kw)


def void_adv(id, authcode, amount, rrc, **kw):
    return full(id, "VOIDADV", authcode, amount, rrc=rrc, transactiontype="CANCEL", **kw)


REVERSAL_RUNS = [
    pytest.param({"failAmount": "13", "posErrorAmount": "14"}, [], [
        # Amount and rrc are repeated as received; a tip is not a member.
        (reversal("REFUND", "f1", "10", "123456789012", tip="5"),
         refund_adv("f1", 1, "10", "123456789012")),
        (reversal("VOID", "v1", "10", "012345678901"),
         void_adv("v1", 2, "10", "012345678901")),
        (reversal("REFUND", "f2", "13", "123456789012"),
         refund_adv("f2", 3, "13", "123456789012", result="ERROR", responsecode="902")),
        (reversal("VOID", "v2", "13"),
         void_adv("v2", 4, "13", "", result="ERROR", responsecode="902")),
        (reversal("REFUND", "f3", "14", "123456789012"), reduced("f3", "REFUNDADV", "ERROR")),
        (reversal("VOID", "v3", "14", "1"), reduced("v3", "VOIDADV", "ERROR")),
        (reversal("VOID", "v4"), void_adv("v4", 7, "", "")),
    ], id="amounts-and-triggers"),
    pytest.param({"failAmount": "13", "posErrorAmount": "14", "card": "5"}, ["-canceled"], [
        (reversal("REFUND", "f1", "10", "1"), reduced("f1", "REFUNDADV", "CANCELLED")),
        (reversal("VOID", "v1", "13", "1"), reduced("v1", "VOIDADV", "CANCELLED")),
        # The error amount is applied after the switch and wins.
        (reversal("REFUND", "f2", "14", "1"), reduced("f2", "REFUNDADV", "ERROR")),
        (reversal("VOID", "v2", "14", "1"), reduced("v2", "VOIDADV", "ERROR")),
    ], id="canceled"),
    pytest.param({"failAmount": "", "posErrorAmount": "14", "card": " 4"}, [], [
        (reversal("VOID", "v1", rrc="9"),
         void_adv("v1", 1, "", "9", pan=" 4", ips="MASTERCARD",
                  result="ERROR", responsecode="902")),
        (reversal("REFUND", "", "7", "9"), refund_adv("", 2, "7", "9", pan=" 4", ips="MASTERCARD")),
    ], id="empty-fail-amount"),
    pytest.param({}, [], [
        (reversal("VOID", "v1"), reduced("v1", "VOIDADV", "ERROR")),
        (reversal("REFUND", "f1", "1", "2"), refund_adv("f1", 2, "1", "2")),
    ], id="both-triggers-empty"),
]


@pytest.mark.parametrize("settings,switches,cases", REVERSAL_RUNS)
def test_refund_and_void(run_tavrin, gateway, settings, switches, cases):
    s = Session(run_tavrin, gateway, settings, switches)
    for request, expected in cases:
        kind = request["type"]
        [(ack_raw, ack_at), (adv_raw, adv_at)], sent = s.exchange(request, 2)
        assert_wire(ack_raw, ack(kind + "ACK", request["id"]))
        assert_wire(adv_raw, expected)
        assert_paced(s.sent_at, [ack_at, adv_at])
        body = json.loads(adv_raw)
        if "authdatetime" in body:
            assert_local_time(body["authdatetime"], sent)
        s.trace += ["Sending %sACK message" % kind, "Sent %sACK message" % kind,
                    "Sending %sADV message" % kind, "Sent %sADV message" % kind]
    s.finish()


def resend_adv(id, authcode, amount, tip=""):
    return full(id, "RESENDADV", authcode, amount, tip=tip,
                authdatetime="20240212193252")


RESEND_SETTINGS = {"resendEnabled": True, "failAmount": "10", "posErrorAmount": "10"}
RESEND_RUNS = [
    pytest.param([], [
        # Trigger amounts play no part; an empty tip stays absent.
        ({"type": "RESEND", "id": "s1", "amount": "10"}, resend_adv("s1", 1, "10.00")),
        ({"type": "RESEND", "id": "s2", "amount": "10", "tip": "1"},
         resend_adv("s2", 2, "11.00", tip="1")),
        ({"type": "RESEND", "id": "s3"}, resend_adv("s3", 3, "0.00")),
    ], id="no-switch"),
    pytest.param(["-failed"], [
        ({"type": "RESEND", "id": "s1", "amount": "5"}, reduced("s1", "RESENDADV", "FAILED")),
    ], id="failed"),
    pytest.param(["-error"], [
        ({"type": "RESEND", "id": "s1", "amount": "5"}, reduced("s1", "RESENDADV", "ERROR")),
    ], id="error"),
    pytest.param(["-canceled"], [
        ({"type": "RESEND", "id": "s1", "amount": "5"}, reduced("s1", "RESENDADV", "CANCELLED")),
    ], id="canceled"),
    pytest.param(["-failed", "-error"], [
        ({"type": "RESEND", "id": "s1"}, reduced("s1", "RESENDADV", "ERROR")),
    ], id="failed-error"),
    pytest.param(["-failed", "-canceled"], [
        ({"type": "RESEND", "id": ""}, reduced("", "RESENDADV", "CANCELLED")),
    ], id="failed-canceled"),
]


@pytest.mark.parametrize("switches,cases", RESEND_RUNS)
def test_resend(run_tavrin, gateway, switches, cases):
    s = Session(run_tavrin, gateway, RESEND_SETTINGS, switches)
    rrcs = set()
    for request, expected in cases:
        [(adv_raw, _)], _ = s.exchange(request, 1)
        assert_wire(adv_raw, expected)
        rrcs.add(json.loads(adv_raw).get("rrc"))
        s.trace += ["Sending RESENDADV message", "Sent RESENDADV message"]
    # No acknowledgement precedes or follows the advice.
    s.conn.expect_nothing(0.15)
    assert len(rrcs) == len(cases)  # a fresh code for every resend
    s.finish()


def test_iris_result(run_tavrin, gateway):
    s = Session(run_tavrin, gateway, {}, ["-canceled"])
    for id in ["i1", ""]:
        request = {"type": "IRIS", "id": id, "result": "SUCCESS", "amount": "1250"}
        [(raw, _)], _ = s.exchange(request, 1)
        assert_wire(raw, ack("IRISACK", id))
        s.trace += ["Sending IRISACK message", "Sent IRISACK message"]
    s.conn.expect_nothing(0.15)
    s.finish()


def test_auth_codes_are_shared_across_kinds(run_tavrin, gateway):
    s = Session(run_tavrin, gateway, {"resendEnabled": True, "posErrorAmount": "14"})
    steps = [
        (pay("a", "10"), 2),
        (reversal("REFUND", "b", "14", "1"), 2),  # reduced, uses up number 2
        (reversal("VOID", "c", "10", "1"), 2),
        ({"type": "RESEND", "id": "d", "amount": "10"}, 1),
        ({"type": "IRIS", "id": "e"}, 1),  # takes no number
        (pay("f", "10"), 2),
    ]
    codes = []
    for request, replies in steps:
        got, _ = s.exchange(request, replies)
        body = json.loads(got[-1][0])
        codes.append(body.get("authcode"))
    assert codes == ["1", None, "3", "4", None, "5"]
    s.conn.close()
    assert s.t.wait() == 0


def test_resend_ignored_when_disabled(run_tavrin, gateway):
    s = Session(run_tavrin, gateway, {})
    s.conn.send(compact({"type": "RESEND", "id": "x", "amount": "1"}))
    s.conn.expect_nothing(0.3)
    got, _ = s.exchange(pay("y", "1"), 2)
    assert json.loads(got[1][0])["authcode"] == "1"
    s.conn.close()
    assert s.t.wait() == 0
    assert not any("RESEND" in line for line in s.t.out_lines)


def test_iris_payment_takes_no_auth_code(run_tavrin, gateway, backoffice):
    backoffice.token_page("/webview/iris/i1", "tok")
    backoffice.route("POST", "/internal-api/iris/initiate",
                     body=compact({"expiresAt": "2030-01-02T03:04:05.000000Z",
                                   "authorisationRequestID": "AR-1"}))
    s = Session(run_tavrin, gateway, {"apiUrl": backoffice.url}, ["-iris"])
    [(raw, _)], _ = s.exchange(pay("i1", "12.50", "0.50"), 1)
    assert_wire(raw, ack("PAYACK", "i1"))
    s.conn.expect_nothing(0.3)
    got, _ = s.exchange(reversal("REFUND", "r", "1", "2"), 2)
    assert json.loads(got[1][0])["authcode"] == "1"
    s.conn.close()
    assert s.t.wait() == 0
    lines = s.t.out_lines
    assert lines[3:5] == ["Sending PAYACK message", "Sent PAYACK message"]
    assert "Sending PAYADV message" not in lines
    assert len(backoffice.requests_to("POST", "/internal-api/iris/initiate")) == 1


@pytest.mark.parametrize("request_,status", [
    pytest.param({"type": "IRIS", "id": "i"}, 1, id="irisack-is-fatal"),
    pytest.param({"type": "RESEND", "id": "r"}, 0, id="resendadv-is-not"),
])
def test_failed_send(run_tavrin, gateway, request_, status):
    """The gateway sends a request and resets the connection at once: the
    request is still read, and the reply's send fails 100 ms later."""
    s = Session(run_tavrin, gateway, {"resendEnabled": True})
    s.conn.send(compact(request_))
    s.conn.reset()
    assert s.t.wait() == status
    kind = "IRISACK" if request_["type"] == "IRIS" else "RESENDADV"
    assert "Sending %s message" % kind in s.t.out_lines
    assert ("Sent %s message" % kind in s.t.out_lines) == (status == 0)
    assert s.t.log, "the failed send is logged"
