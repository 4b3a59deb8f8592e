"""Preloaded transactions end to end: the start-up prompt, the list, the
operator's choice and the initiation that follows 5 seconds later while the
session runs."""

import base64
import json
import socket
import time

import pytest

from conftest import UNDER_WINE, gateway_settings, limit_address_space

PROMPT = "Do you want to complete a preloaded transaction [y/N]: "
CHOOSE = "Choose a transaction (0 for abort): "
TOKEN_PAGE = "/webview/preload-transactions"
LIST_PATH = "/internal-api/preload-transactions?page=1&limit=50"
TITLE = "\nTransaction List:\n\n"
EMPTY_BLOCK = "\033[31m\033[1m\tNo preloaded transactions found.\n\n\033[0m\033[0m"
OPENING = "Sending auth message\nSent auth message\n"
MANDATORY = "The apiUrl option is mandatory when preloadMenu option is set to true"

ITEMS = [
    {"transactionId": "pre-1", "amount": 1050, "currency": "EUR", "type": "SALE",
     "terminal": "T1", "status": "NEW", "createdAt": "2024-05-01T10:00:00Z",
     "description": "Coffee"},
    # An id that would add a path level, a query and a fragment if sent raw.
    {"transactionId": "a/b?c#d %", "amount": 123456789, "createdAt": "later",
     "description": "100% sure"},
    {"TRANSACTIONID": "pre-3", "AMOUNT": -250, "createdAt": "", "description": ""},
]
ITEMS_TEXT = (
    TITLE
    + "\033[1m1\033[0m:\tTransaction ID: pre-1\n\tDescription: Coffee\n"
      "\tAmount: 10.5\n\tCreated At:2024-05-01T10:00:00Z\n\n"
    + "\033[1m2\033[0m:\tTransaction ID: a/b?c#d %\n\tDescription: 100% sure\n"
      "\tAmount: 1.2345679e+06\n\tCreated At:later\n\n"
    + "\033[1m3\033[0m:\tTransaction ID: pre-3\n\tDescription: \n"
      "\tAmount: -2.5\n\tCreated At:\n\n"
)
INITIATE_SECOND = "/internal-api/preload-transactions/a%2Fb%3Fc%23d%20%25/initiate"


def serve(office, items, token="tok-1", list_headers=None):
    """Serves the token page and one list page with `items`."""
    office.token_page(TOKEN_PAGE, token)
    office.route("GET", LIST_PATH, headers=list_headers,
                 body=json.dumps({"total_count": 99, "page": 1, "items": items}))


def settings(gateway, office, **extra):
    return gateway_settings(gateway, preloadMenu=True, apiUrl=office.url, **extra)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def end_session(t, gateway):
    """Takes the opening AUTH, closes the gateway and expects status 0."""
    conn = gateway.accept()
    _, raw, _ = conn.read_message()
    assert raw.startswith(b'{"type":"AUTH"')
    conn.close()
    assert t.wait() == 0


def posts(office):
    return [r for r in office.requests if r.method == "POST"]


@pytest.mark.parametrize("answer,yes", [
    (b"y\n", True),
    (b"Y\n", True),
    (b"yes\n", True),
    (b"y", True),
    (b"n\n", False),
    (b"N\n", False),
    (b"x\n", False),
    (b" y\n", False),
    (b"\n", False),
    (b"\xc3\xbf\n", False),
])
def test_prompt_answers(run_tavrin, gateway, backoffice, answer, yes):
    serve(backoffice, [])
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=answer)
    end_session(t, gateway)
    if yes:
        # An empty list asks nothing and start-up goes on to connect.
        assert t.out == PROMPT + TITLE + EMPTY_BLOCK + OPENING
        assert [(r.method, r.path) for r in backoffice.requests] == [
            ("GET", TOKEN_PAGE), ("GET", LIST_PATH)]
        expected = "Basic " + base64.b64encode(b"T1:secret").decode()
        assert backoffice.requests[0].headers["Authorization"] == expected
        assert backoffice.requests[1].headers["Authorization"] == "Bearer tok-1"
    else:
        assert t.out == PROMPT + OPENING
        assert backoffice.requests == []
    assert t.stderr == b""


def test_no_prompt_without_preload_menu(run_tavrin, gateway, backoffice):
    serve(backoffice, ITEMS)
    t = run_tavrin(gateway_settings(gateway, apiUrl=backoffice.url), args=["-no-ssl"],
                   stdin=b"y\n1\n")
    end_session(t, gateway)
    assert t.out == OPENING
    assert backoffice.requests == []


@pytest.mark.parametrize("empty_list", ["null", "{}", '{"items":null,"page":1}'])
def test_empty_list_forms(run_tavrin, gateway, backoffice, empty_list):
    backoffice.token_page(TOKEN_PAGE, "tok-1")
    backoffice.route("GET", LIST_PATH, status=500, body=empty_list)
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    end_session(t, gateway)
    assert t.out == PROMPT + TITLE + EMPTY_BLOCK + OPENING


def test_end_of_input_at_prompt(run_tavrin, gateway, backoffice):
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"")
    t.close_stdin()
    assert t.wait() == 1
    assert t.out == PROMPT
    assert len(t.log) == 1
    assert backoffice.requests == []


@pytest.mark.parametrize("answer", [b"y\n", b"n\n"])
def test_empty_api_url(run_tavrin, gateway, answer):
    t = run_tavrin(gateway_settings(gateway, preloadMenu=True), args=["-no-ssl"], stdin=answer)
    if answer == b"y\n":
        assert t.wait() == 1
        assert t.out == PROMPT
        assert t.log == [MANDATORY]
    else:
        end_session(t, gateway)
        assert t.out == PROMPT + OPENING


@pytest.mark.parametrize("body", [
    "<html><body>Internal error</body></html>",
    '{"items":[{"transactionId":"x","amount":10.5}]}',
    '{"items":[{"transactionId":"x","amount":1e3}]}',
    '{"items":[{"transactionId":"x","amount":"1050"}]}',
])
def test_undecodable_list_ends_with_status_1(run_tavrin, gateway, backoffice, body):
    backoffice.token_page(TOKEN_PAGE, "tok-1")
    backoffice.route("GET", LIST_PATH, body=body)
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    assert t.wait() == 1
    assert t.out == PROMPT
    assert len(t.log) == 1


@pytest.mark.parametrize("path", [TOKEN_PAGE, LIST_PATH], ids=["token-page", "list"])
def test_a_reply_that_unpacks_past_16_mib_ends_with_status_1(run_tavrin, gateway, backoffice,
                                                             path):
    """A small gzip reply that unpacks to 64 MiB is read no further than
    16 MiB: on Linux tavrin does so in 48 MiB more address space than it
    had at the prompt."""
    serve(backoffice, ITEMS)
    backoffice.gzip_bomb("GET", path, 64 * 1024 * 1024,
                         tail=b'window.authToken = "tok-1";' if path == TOKEN_PAGE else b"")
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"")
    t.wait_for(PROMPT)
    if not UNDER_WINE:
        limit_address_space(t.proc.pid, 48 * 1024 * 1024)
    t.write_stdin("y\n")
    assert t.wait() == 1
    assert t.out == PROMPT
    assert t.log == ["back-office reply longer than 16 MiB"]
    asked = [TOKEN_PAGE] if path == TOKEN_PAGE else [TOKEN_PAGE, LIST_PATH]
    assert [r.path for r in backoffice.requests] == asked
    with pytest.raises(OSError):
        gateway.accept(timeout=0.2)


def test_text_after_answer_is_dropped(run_tavrin, gateway, backoffice):
    serve(backoffice, ITEMS)
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y 2\n")
    t.wait_for(CHOOSE)
    time.sleep(0.3)
    # The "2" went with the answer's read: the choice prompt still waits.
    assert t.out == PROMPT + ITEMS_TEXT + CHOOSE
    assert t.stderr == b""
    t.write_stdin("0\n")
    end_session(t, gateway)
    assert t.out == PROMPT + ITEMS_TEXT + CHOOSE + "Aborting...\n" + OPENING
    assert posts(backoffice) == []


@pytest.mark.parametrize("choice", ["0\n", "08\n", "  \n-0\n"])
def test_abort(run_tavrin, gateway, backoffice, choice):
    serve(backoffice, ITEMS)
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    t.wait_for(CHOOSE)
    t.write_stdin(choice)
    end_session(t, gateway)
    assert t.out == PROMPT + ITEMS_TEXT + CHOOSE + "Aborting...\n" + OPENING
    assert t.stderr == b""
    assert posts(backoffice) == []


@pytest.mark.parametrize("choice,close,error", [
    ("abc\n", False, "expected integer"),
    ("99999999999999999999\n", False, "value out of range"),
    ("1__0\n", False, "invalid syntax"),
    ("", True, "EOF"),
    ("4\n", True, "EOF"),
])
def test_unreadable_choice_ends_with_status_1(run_tavrin, gateway, backoffice,
                                              choice, close, error):
    serve(backoffice, ITEMS)
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    t.wait_for(CHOOSE)
    t.write_stdin(choice)
    if close:
        t.close_stdin()
    assert t.wait() == 1
    assert t.log[-1].endswith(error)
    assert t.log[:-1] == ["Wrong choice"] * (len(t.log) - 1)
    assert "Sending auth message" not in t.out
    assert posts(backoffice) == []


def test_choice_is_initiated_five_seconds_later_while_session_runs(
        run_tavrin, gateway, backoffice):
    serve(backoffice, ITEMS, token="tok-9")
    # An error status is printed like any other reply.
    backoffice.route("POST", INITIATE_SECOND, status=404, body='{"error":"gone"}')
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    t.wait_for(CHOOSE)
    # Out of range, blank lines, octal 8, then two numbers on one line.
    t.write_stdin("4\n\n  \n-1\n010\n4 2\n")
    chosen_at = time.monotonic()
    conn = gateway.accept()
    _, raw, _ = conn.read_message()
    assert raw.startswith(b'{"type":"AUTH"')
    t.wait_for("Response ", timeout=15)

    (post,) = posts(backoffice)
    assert post.path == INITIATE_SECOND
    assert post.headers["Authorization"] == "Bearer tok-9"
    assert post.body == b""
    assert 4.5 <= post.time - chosen_at < 10

    # The session goes on after the reply.
    conn.send(b'{"type":"PAYADVACK","id":"after"}')
    t.wait_for('{"type":"PAYADVACK","id":"after"}')
    conn.close()
    assert t.wait() == 0
    assert t.out == (PROMPT + ITEMS_TEXT + CHOOSE * 5 + OPENING
                     + 'Response {"error":"gone"}\n'
                     + '{"type":"PAYADVACK","id":"after"}\n')
    assert t.log == ["Wrong choice"] * 4


def test_unreachable_back_office_at_initiation_ends_running_session(
        run_tavrin, gateway, backoffice):
    # The list reply closes its connection, so that nothing is reused.
    serve(backoffice, ITEMS, list_headers={"X-Close-Delimited": "1"})
    t = run_tavrin(settings(gateway, backoffice), args=["-no-ssl"], stdin=b"y\n")
    t.wait_for(CHOOSE)
    backoffice.close()
    t.write_stdin("1\n")
    chosen_at = time.monotonic()
    conn = gateway.accept()
    conn.read_message()
    conn.send(b'{"type":"PAYADVACK"}')
    t.wait_for('{"type":"PAYADVACK"}')
    assert t.wait(timeout=15) == 1
    assert time.monotonic() - chosen_at >= 4.5
    assert "Response" not in t.out
    assert len(t.log) == 1
    conn.wait_closed()


def test_failed_connection_within_the_wait_sends_no_initiation(
        run_tavrin, backoffice):
    serve(backoffice, ITEMS)
    s = {"url": "127.0.0.1", "port": str(closed_port()), "tid": "T1", "token": "secret",
         "preloadMenu": True, "apiUrl": backoffice.url}
    t = run_tavrin(s, args=["-no-ssl"], stdin=b"y\n")
    t.wait_for(CHOOSE)
    t.write_stdin("+2\n")
    chosen_at = time.monotonic()
    t.wait()
    assert time.monotonic() - chosen_at < 4
    assert t.out.startswith(PROMPT + ITEMS_TEXT + CHOOSE + "Error connecting to server: ")
    assert posts(backoffice) == []
