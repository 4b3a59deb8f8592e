"""IRIS payments end to end: the PAYACK, the auth-token page and the
initiation on the back office's wire, the operator's output on the console
byte for byte, and the ways the road ends the process."""

import base64
import gzip
import json
import socket
import string

import pytest

from conftest import UNDER_WINE, gateway_settings, limit_address_space, pay

ESC = "\x1b"
LINK = ("https://iris-testbank.example/iris-ecommerce-demo/webBanking.html"
        "?authorizationRequestID=%s&language=en\n")
PATTERN = "YYYY-MM-DDThh:mm:ss.ffffff(Z|+hh:mm|-hh:mm)"
INITIATE = "/internal-api/iris/initiate"
UNRESERVED = string.ascii_letters + string.digits + "-._~"
# Five hours ahead of UTC, so that an expiry left in UTC shows.
ZONE = {"TZ": "XYZ-5"}


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def instructions(request_id, shown, bank_host="iris-testbank.example"):
    """The operator's output after the "Response" line."""
    link = LINK.replace("iris-testbank.example", bank_host).replace("%s", request_id)
    return ("\nFollow the link to confirm/cancel the transaction:\n"
            + ESC + "[1m" + ESC + "[32m" + link
            + ESC + "[0m" + ESC + "[0m"
            + "\nTo complete the transaction successfully:\n"
            "\t * For 'Local instrument' select 'INST'\n"
            "\t * For 'Debtor IBAN' every option works\n"
            "\t * And finally press the 'Confirmation transaction' button to "
            "complete the transaction\n"
            "The transaction expires at: " + ESC + "[31m" + shown + ESC + "[0m"
            " (3 minutes)\n\n").encode()


def invalid_expiry(raw):
    return "Error: Invalid datetime %s for format %s, using initial value." % (raw, PATTERN)


def basic(tid, token):
    return "Basic " + base64.b64encode((tid + ":" + token).encode()).decode()


def initiation_reply(expires="2030-01-02T03:04:05.123456Z", request_id="AR-1"):
    return compact({"expiresAt": expires, "authorisationRequestID": request_id})


def count_connections(office):
    """Counts the connections the stand-in back office accepts from now on."""
    accepted = []
    accept = office.server.get_request

    def counting():
        conn = accept()
        accepted.append(conn)
        return conn

    office.server.get_request = counting
    return accepted


class IrisSession:
    """One tavrin run with the iris switch, past its AUTH."""

    def __init__(self, run_tavrin, gateway, api_url, env=None, **settings):
        self.t = run_tavrin(gateway_settings(gateway, apiUrl=api_url, **settings),
                            args=["-no-ssl", "-iris"], env=env or ZONE)
        self.conn = gateway.accept()
        self.conn.read_message()
        self.out = b"Sending auth message\nSent auth message\n"

    def pay(self, request):
        """Sends a PAY and checks that PAYACK alone comes back first."""
        raw = compact(request)
        self.conn.send(raw)
        _, ack, _ = self.conn.read_message()
        assert ack == compact({"type": "PAYACK", "id": request["id"], "response": "RECEIVED"})
        self.out += (b"Received PAY message:  " + raw + b"\nSending PAYACK message\n"
                     b"Sent PAYACK message\n")

    def initiated(self, reply, request_id, shown, bank_host="iris-testbank.example"):
        """Adds the console output of one whole initiation."""
        self.out += (b"Initializing IRIS transaction\nResponse " + reply + b"\n"
                     + instructions(request_id, shown, bank_host))

    def finish(self, log=()):
        """Closes the session; the trace must be exactly what was added."""
        self.conn.expect_nothing(0.2)  # no advice on the IRIS road
        self.conn.close()
        assert self.t.wait() == 0
        assert self.t.stdout == self.out
        assert self.t.log == list(log)

    def fatal(self, log):
        """The process ends with status 1, dropping the gateway connection."""
        assert self.t.wait() == 1
        self.conn.wait_closed()
        assert self.t.stdout == self.out
        assert self.t.log == list(log)


# (PAY request, hundredths sent as amount and tip)
PAYMENTS = [
    (pay("p-1", "12.50", "0.50"), 1250, 50),
    (pay("p-2", "10", "0"), 1000, 0),
    (pay("p-3", "0.29"), 29, 0),  # rounded, not truncated; no tip counts as 0
    (pay("p-4", "-1.5e1", ""), -1500, 0),
    (pay("a/b?c#d%e f", "1", "0.01"), 100, 1),
]


def test_iris_road(run_tavrin, gateway, backoffice):
    """Every payment fetches a fresh token from its own page and starts its
    initiation with it; both requests share one connection."""
    issued = []

    def page(rec):
        issued.append("tok-%d" % len(issued))
        return (200, '<p>window.authToken = "%s";</p>' % issued[-1], {}, 0)

    for request, _, _ in PAYMENTS:
        backoffice.route("GET", "/webview/iris/" + escape(request["id"]), page)
    backoffice.route("POST", INITIATE, body=initiation_reply(
        "2030-01-02T03:04:05.999999+02:00", "AR-7f3c9a"))
    connections = count_connections(backoffice)
    s = IrisSession(run_tavrin, gateway, backoffice.url, tid="T0001", token="s\u00e9cret:1",
                    batch="B-7")
    for request, _, _ in PAYMENTS:
        s.pay(request)
        # 01:04:05 UTC is 06:04:05 five hours east.
        s.initiated(initiation_reply("2030-01-02T03:04:05.999999+02:00", "AR-7f3c9a"),
                    "AR-7f3c9a", "2030-01-02 06:04:05")
    s.finish()

    requests = backoffice.requests
    assert len(requests) == 2 * len(PAYMENTS)
    assert len(connections) == 1
    for i, (request, amount, tip) in enumerate(PAYMENTS):
        get, post = requests[2 * i], requests[2 * i + 1]
        assert (get.method, get.path) == ("GET", "/webview/iris/" + escape(request["id"]))
        assert get.headers.get_all("Authorization") == [basic("T0001", "s\u00e9cret:1")]
        assert get.headers.get("Content-Type") is None
        assert get.body == b""
        assert (post.method, post.path) == ("POST", INITIATE)
        assert post.headers.get_all("Authorization") == ["Bearer tok-%d" % i]
        assert post.headers.get_all("Content-Type") == ["application/json"]
        assert post.body == compact({"transactionId": request["id"], "amount": amount,
                                     "tip": tip, "batch": "B-7"})
        assert "gzip" in post.headers.get("Accept-Encoding", "")


def escape(id):
    """The id as one path segment."""
    return "".join(chr(b) if chr(b) in UNRESERVED else "%%%02X" % b for b in id.encode())


# (status, reply headers, body, shown expiry, request id in the link, log)
REPLIES = [
    pytest.param(200, {}, compact({"EXPIRESAT": "2030-06-30T23:59:59.000000-05:30",
                                   "AuthorisationRequestId": "x%sy%d%%", "other": [1]}),
                 "2030-07-01 10:29:59", "x%sy%d%%", [], id="keys-in-other-case"),
    pytest.param(500, {}, b'{"message":"internal error"}', "", "",
                 [invalid_expiry("")], id="error-status-body-decodes"),
    pytest.param(200, {}, initiation_reply("2030-01-02T03:04:05.123Z"),
                 "2030-01-02T03:04:05.123Z", "AR-1",
                 [invalid_expiry("2030-01-02T03:04:05.123Z")], id="three-fraction-digits"),
    pytest.param(200, {}, initiation_reply("2030-01-02T03:04:05.123456789Z"),
                 "2030-01-02T03:04:05.123456789Z", "AR-1",
                 [invalid_expiry("2030-01-02T03:04:05.123456789Z")], id="nine-fraction-digits"),
    pytest.param(200, {}, initiation_reply("2030-01-02T03:04:05,000001Z"),
                 "2030-01-02 08:04:05", "AR-1", [], id="comma-for-point"),
    pytest.param(200, {}, b"null", "", "", [invalid_expiry("")], id="null-body"),
]


@pytest.mark.parametrize("status,headers,body,shown,request_id,log", REPLIES)
def test_initiation_replies(run_tavrin, gateway, backoffice, status, headers, body,
                            shown, request_id, log):
    backoffice.token_page("/webview/iris/p", "tok")
    backoffice.route("POST", INITIATE, status=status, body=body, headers=headers)
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.initiated(body, request_id, shown)
    s.finish(log)


def test_compressed_reply_is_unpacked(run_tavrin, gateway, backoffice):
    backoffice.token_page("/webview/iris/p", "tok")
    backoffice.route("POST", INITIATE, body=gzip.compress(initiation_reply()),
                     headers={"Content-Encoding": "gzip"})
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
    s.finish()


@pytest.mark.parametrize("body", [
    pytest.param(b"<html><body>502 Bad Gateway</body></html>", id="html"),
    pytest.param(b"", id="empty"),
    pytest.param(b'{"expiresAt":20300102}', id="member-of-wrong-type"),
    pytest.param(b'{"expiresAt":"x"} trailing', id="trailing-text"),
])
def test_undecodable_reply_is_fatal(run_tavrin, gateway, backoffice, body):
    backoffice.token_page("/webview/iris/p", "tok")
    backoffice.route("POST", INITIATE, status=502, body=body)
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.out += b"Initializing IRIS transaction\nResponse " + body + b"\n"
    assert s.t.wait() == 1
    s.conn.wait_closed()
    assert s.t.stdout == s.out
    assert len(s.t.log) == 1 and s.t.log[0]


@pytest.mark.parametrize("page,status,token", [
    pytest.param('window.authToken = "";', 200, "", id="empty-token"),
    pytest.param('window.authToken = "a"; window.authToken = "b";', 200, "a", id="two-openers"),
    pytest.param('<h1>Error</h1>window.authToken = "t-500";', 500, "t-500", id="status-500"),
])
def test_token_taken_whatever_the_page(run_tavrin, gateway, backoffice, page, status, token):
    backoffice.route("GET", "/webview/iris/p", status=status, body=page)
    backoffice.route("POST", INITIATE, body=initiation_reply())
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
    s.finish()
    [post] = backoffice.requests_to("POST", INITIATE)
    assert post.headers.get_all("Authorization") == ["Bearer " + token]


@pytest.mark.parametrize("page,status", [
    pytest.param("Unauthorized", 401, id="rejected-login"),
    pytest.param("window.authToken='tok';", 200, id="no-blanks-single-quotes"),
    pytest.param('window.authToken = "tok"', 200, id="no-closing-marker"),
])
def test_token_not_found(run_tavrin, gateway, backoffice, page, status):
    backoffice.route("GET", "/webview/iris/p", status=status, body=page)
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.out += b"Initializing IRIS transaction\n"
    s.fatal(["Token not found"])
    assert backoffice.requests_to("POST", INITIATE) == []


MIB = 1024 * 1024
TOO_LONG = "back-office reply longer than 16 MiB"
TOKEN_TAIL = b'window.authToken = "tok";'


@pytest.mark.parametrize("path,size,taken", [
    pytest.param("/webview/iris/p", 16 * MIB, True, id="token-page-of-16-mib"),
    pytest.param("/webview/iris/p", 16 * MIB + 1, False, id="token-page-of-16-mib-and-a-byte"),
    pytest.param("/webview/iris/p", 64 * MIB, False, id="token-page-bomb"),
    pytest.param(INITIATE, 64 * MIB, False, id="initiation-reply-bomb"),
])
def test_a_reply_is_at_most_16_mib_once_unpacked(run_tavrin, gateway, backoffice,
                                                 path, size, taken):
    """Small gzip replies that unpack to `size` bytes; one past 16 MiB is
    read no further, which on Linux tavrin shows by doing it in 48 MiB more
    address space than it had."""
    if path == INITIATE:
        backoffice.token_page("/webview/iris/p", "tok")
        backoffice.gzip_bomb("POST", INITIATE, size)
    else:
        backoffice.gzip_bomb("GET", path, size, tail=TOKEN_TAIL)
        backoffice.route("POST", INITIATE, body=initiation_reply())
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    if not UNDER_WINE:
        limit_address_space(s.t.proc.pid, 48 * MIB)
    s.pay(pay("p", "1", "0"))
    if taken:
        s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
        s.finish()
        [post] = backoffice.requests_to("POST", INITIATE)
        assert post.headers["Authorization"] == "Bearer tok"
    else:
        s.out += b"Initializing IRIS transaction\n"
        s.fatal([TOO_LONG])
        assert len(backoffice.requests_to("POST", INITIATE)) == (path == INITIATE)


@pytest.mark.parametrize("amount,tip,error", [
    ("abc", "0", 'amount: parsing "abc": invalid syntax'),
    ("", "0", 'amount: parsing "": invalid syntax'),
    ("10", "1,50", 'tip: parsing "1,50": invalid syntax'),
    ("10", " 1", 'tip: parsing " 1": invalid syntax'),
    ("1e400", "0", 'amount: parsing "1e400": value out of range'),
])
def test_unparsable_amounts_are_fatal_after_payack(run_tavrin, gateway, backoffice,
                                                   amount, tip, error):
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", amount, tip))
    s.fatal([error])
    assert backoffice.requests == []


def test_the_link_names_the_configured_bank_host(run_tavrin, gateway, backoffice):
    backoffice.token_page("/webview/iris/p", "tok")
    backoffice.route("POST", INITIATE, body=initiation_reply())
    s = IrisSession(run_tavrin, gateway, backoffice.url, irisBankHost="bank.test:8443")
    s.pay(pay("p", "2", "1"))
    s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05", "bank.test:8443")
    s.finish()


def test_redirects(run_tavrin, gateway, backoffice):
    """A redirect on the same host keeps the credentials, one to another
    host name drops them; a 307 keeps the POST and its body; nine
    redirects in a row are followed."""
    other = backoffice.url.replace("127.0.0.1", "localhost")
    backoffice.route("GET", "/webview/iris/same", status=302,
                     headers={"Location": "/pages/same"})
    backoffice.token_page("/pages/same", "tok-same")
    backoffice.route("GET", "/webview/iris/away", status=301,
                     headers={"Location": other + "/pages/away"})
    backoffice.token_page("/pages/away", "tok-away")
    backoffice.route("GET", "/webview/iris/nine", status=302, headers={"Location": "/hop/1"})
    for n in range(1, 9):
        backoffice.route("GET", "/hop/%d" % n, status=302, headers={"Location": "/hop/%d" % (n + 1)})
    backoffice.token_page("/hop/9", "tok-nine")
    backoffice.route("POST", INITIATE, status=307, headers={"Location": "/moved/initiate"})
    backoffice.route("POST", "/moved/initiate", body=initiation_reply())
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    for id in ["same", "away", "nine"]:
        s.pay(pay(id, "2", "1"))
        s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
    s.finish()

    credentials = basic("T1", "secret")
    [same] = backoffice.requests_to("GET", "/pages/same")
    assert same.headers.get("Authorization") == credentials
    [away] = backoffice.requests_to("GET", "/pages/away")
    assert away.headers.get("Host") == other.split("//")[1]
    assert away.headers.get("Authorization") is None
    assert backoffice.requests_to("GET", "/hop/9")[0].headers.get("Authorization") == credentials
    moved = backoffice.requests_to("POST", "/moved/initiate")
    assert [m.body for m in moved] == [compact({"transactionId": id, "amount": 200, "tip": 100,
                                               "batch": "7"}) for id in ["same", "away", "nine"]]
    assert [m.headers.get("Authorization") for m in moved] == [
        "Bearer tok-same", "Bearer tok-away", "Bearer tok-nine"]


def test_tenth_redirect_is_fatal(run_tavrin, gateway, backoffice):
    backoffice.route("GET", "/webview/iris/p", status=302, headers={"Location": "/hop/1"})
    for n in range(1, 10):
        backoffice.route("GET", "/hop/%d" % n, status=302, headers={"Location": "/hop/%d" % (n + 1)})
    backoffice.token_page("/hop/10", "tok")
    s = IrisSession(run_tavrin, gateway, backoffice.url)
    s.pay(pay("p", "1", "0"))
    s.out += b"Initializing IRIS transaction\n"
    assert s.t.wait() == 1
    assert s.t.stdout == s.out
    [entry] = s.t.log
    assert "redirect" in entry.lower()
    assert backoffice.requests_to("GET", "/hop/10") == []


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("api_url,error", [
    pytest.param("http://127.0.0.1:%d" % closed_port(), "Couldn't connect to server",
                 id="refused"),
    pytest.param("", 'unsupported protocol scheme ""', id="empty-api-url"),
    pytest.param("127.0.0.1:1", 'unsupported protocol scheme ""', id="no-scheme"),
])
def test_unreachable_back_office_is_fatal_after_payack(run_tavrin, gateway, api_url, error):
    s = IrisSession(run_tavrin, gateway, api_url)
    s.pay(pay("p", "1", "0"))
    s.out += b"Initializing IRIS transaction\n"
    assert s.t.wait() == 1
    s.conn.wait_closed()
    assert s.t.stdout == s.out
    [entry] = s.t.log
    assert entry.startswith(error), entry


@pytest.mark.parametrize("prefix", [
    pytest.param("/base/", id="closing-slash"),
    pytest.param("/base/./..", id="dot-segments"),
])
def test_api_url_is_sent_as_written(run_tavrin, gateway, backoffice, prefix):
    # Behind a path prefix, since the stand-in folds a leading "//".
    backoffice.token_page(prefix + "/webview/iris/p", "tok")
    backoffice.route("POST", prefix + INITIATE, body=initiation_reply())
    s = IrisSession(run_tavrin, gateway, backoffice.url + prefix)
    s.pay(pay("p", "1", "0"))
    s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
    s.finish()


def test_https_with_test_ca(run_tavrin, gateway, tls_backoffice, ca):
    tls_backoffice.token_page("/webview/iris/p", "tok")
    tls_backoffice.route("POST", INITIATE, body=initiation_reply())
    # By host name: with a CA file, Windows' TLS matches only DNS names.
    url = tls_backoffice.url.replace("127.0.0.1", "localhost")
    s = IrisSession(run_tavrin, gateway, url, env={**ZONE, **ca.env})
    s.pay(pay("p", "1", "0"))
    s.initiated(initiation_reply(), "AR-1", "2030-01-02 08:04:05")
    s.finish()
    assert [r.path for r in tls_backoffice.requests] == ["/webview/iris/p", INITIATE]


def test_https_with_unknown_ca_is_fatal(run_tavrin, gateway, tls_backoffice, tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    s = IrisSession(run_tavrin, gateway, tls_backoffice.url,
                    env={**ZONE, "SSL_CERT_FILE": str(empty), "SSL_CERT_DIR": str(tmp_path)})
    s.pay(pay("p", "1", "0"))
    s.out += b"Initializing IRIS transaction\n"
    assert s.t.wait() == 1
    assert s.t.stdout == s.out
    [entry] = s.t.log
    assert "certificate" in entry.lower(), entry
    assert tls_backoffice.requests == []
