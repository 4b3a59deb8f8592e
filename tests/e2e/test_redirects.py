"""Redirects of back-office requests: which requests of a chain carry the
Authorization header, how the method and body change, and where the chain
ends; against the stand-in back office and against a real nginx."""

import base64
import json
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from backoffice import StandInBackOffice
from conftest import gateway_settings

INITIATE = "/internal-api/iris/initiate"
REPLY = json.dumps({"expiresAt": "2030-01-02T03:04:05.123456Z",
                    "authorisationRequestID": "AR-1"}, separators=(",", ":"))
CREDENTIALS = "Basic " + base64.b64encode(b"T1:secret").decode()
TOKEN_PAGE = '<script>window.authToken = "tok";</script>'
DONE = b"The transaction expires at: "


def iris_payment(run_tavrin, gateway, api_url, env=None, id="p"):
    """Runs one IRIS payment against `api_url`; returns the process once it
    has printed the instructions or ended."""
    t = run_tavrin(gateway_settings(gateway, apiUrl=api_url), args=["-no-ssl", "-iris"],
                   env=env)
    conn = gateway.accept()
    conn.read_message()
    conn.send(json.dumps({"type": "PAY", "id": id, "amount": "1", "tip": "0"},
                         separators=(",", ":")))
    conn.read_message()  # PAYACK
    deadline = time.monotonic() + 20
    while DONE not in t.stdout and t.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return t, conn


@pytest.fixture
def offices(ca):
    """Three back offices on 127.0.0.1: plain HTTP, another plain HTTP port
    and HTTPS."""
    made = [StandInBackOffice(), StandInBackOffice(), StandInBackOffice(tls=ca.server)]
    yield made
    for office in made:
        office.close()


def at(office, host=None):
    """The base URL of `office`, optionally under another host name."""
    return office.url if host is None else office.url.replace("127.0.0.1", host)


# (case, index of the office apiUrl names, host name apiUrl uses,
#  redirect status, index of the target office, target host, Authorization kept)
# Host names rather than 127.0.0.1 where TLS is involved: Windows' TLS does
# not match an address against the certificate's names.
PAGE_CASES = [
    ("relative location", 0, "localhost", 302, None, None, True),
    ("same host, other port", 0, "localhost", 302, 1, "localhost", True),
    ("same host, http to https", 0, "localhost", 301, 2, "localhost", True),
    ("same host, letter case differs", 0, "localhost", 307, 1, "LocalHost", True),
    ("https to http on the same host", 2, "localhost", 302, 0, "localhost", False),
    ("subdomain", 0, "localhost", 302, 1, "sub.localhost", False),
    ("other host", 0, "localhost", 308, 1, "127.0.0.1", False),
]


@pytest.mark.parametrize("case,start,start_host,status,target,target_host,kept",
                         PAGE_CASES, ids=[c[0] for c in PAGE_CASES])
def test_token_page_redirect_carries_credentials_only_on_the_same_host(
        run_tavrin, gateway, offices, ca, case, start, start_host, status, target,
        target_host, kept):
    first = offices[start]
    final = first if target is None else offices[target]
    location = "/final" if target is None else at(final, target_host) + "/final"
    first.route("GET", "/webview/iris/p", status=status, headers={"Location": location})
    final.route("GET", "/final", body=TOKEN_PAGE)
    first.route("POST", INITIATE, body=REPLY)
    t, conn = iris_payment(run_tavrin, gateway, at(first, start_host), env=ca.env)

    [page] = final.requests_to("GET", "/final")
    assert page.headers.get("Authorization") == (CREDENTIALS if kept else None)
    # The page is read whatever it carried: the stand-in hands out the token.
    assert DONE in t.stdout, (t.stdout, t.log)
    conn.close()
    assert t.wait() == 0


# (redirect status, method and body the target sees)
POST_CASES = [
    (301, "GET", b""),
    (302, "GET", b""),
    (303, "GET", b""),
    (307, "POST", None),
    (308, "POST", None),
]


@pytest.mark.parametrize("status,method,body", POST_CASES, ids=[str(c[0]) for c in POST_CASES])
def test_initiation_redirect_changes_method_as_the_status_says(
        run_tavrin, gateway, offices, status, method, body):
    office, other_port = offices[0], offices[1]
    office.route("GET", "/webview/iris/p", body=TOKEN_PAGE)
    office.route("POST", INITIATE, status=status,
                 headers={"Location": other_port.url + "/moved"})
    other_port.route(method, "/moved", body=REPLY)
    t, conn = iris_payment(run_tavrin, gateway, office.url)

    [moved] = other_port.requests_to(method, "/moved")
    [sent] = office.requests_to("POST", INITIATE)
    assert moved.body == (sent.body if body is None else body)
    assert (moved.headers.get("Content-Type") == "application/json") == (method == "POST")
    assert moved.headers.get("Authorization") == "Bearer tok"
    assert DONE in t.stdout
    conn.close()
    assert t.wait() == 0


def test_tenth_redirect_across_ports_is_fatal(run_tavrin, gateway, offices):
    """The limit counts every hop of the chain, whichever server it is on."""
    a, b = offices[0], offices[1]
    a.route("GET", "/webview/iris/p", status=302, headers={"Location": b.url + "/hop/1"})
    for n in range(1, 10):
        here = b if n % 2 else a
        there = a if n % 2 else b
        here.route("GET", "/hop/%d" % n, status=302,
                   headers={"Location": there.url + "/hop/%d" % (n + 1)})
    t, conn = iris_payment(run_tavrin, gateway, a.url)
    assert t.wait() == 1
    [entry] = t.log
    assert entry == "Number of redirects hit maximum amount: Maximum (9) redirects followed"
    assert len(a.requests) + len(b.requests) == 10


# --- a real web server ---------------------------------------------------

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

NGINX_CONF = """
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format carried '$server_port $request_method $uri "$http_authorization"';
  access_log {dir}/access.log carried;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type text/html;
  server {{
    listen 127.0.0.1:{http};
    location = /webview/iris/p {{ return 302 /step; }}
    location = /step {{ return 301 https://localhost:{https}/webview/final; }}
    location = {initiate} {{ default_type application/json; return 200 '{reply}'; }}
  }}
  server {{
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = /webview/final {{
      if ($http_authorization != "{credentials}") {{ return 401 'no login'; }}
      return 200 '{page}';
    }}
  }}
}}
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nginx(tmp_path, ca):
    if not Path(NGINX).exists():
        pytest.skip("nginx is not installed (scripts/setup installs nginx-light)")
    folder = tmp_path / "nginx"
    folder.mkdir()
    ports = {"http": free_port(), "https": free_port()}
    cert, key = ca.server
    (folder / "nginx.conf").write_text(NGINX_CONF.format(
        dir=folder, cert=cert, key=key, initiate=INITIATE, reply=REPLY,
        credentials=CREDENTIALS, page=TOKEN_PAGE, **ports))
    proc = subprocess.Popen([NGINX, "-p", str(folder), "-c", str(folder / "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    import socket
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", ports["https"]), 0.2).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail("nginx did not start: %r" % proc.stderr.read())
            time.sleep(0.05)
    ports["log"] = folder / "access.log"
    yield ports
    proc.terminate()
    proc.wait(10)


def test_real_web_server_upgrading_to_https_on_the_same_host(run_tavrin, gateway, nginx, ca):
    """nginx answers a relative 302, then a 301 to HTTPS on another port of
    the same host, whose page wants the Basic credentials. (By name: Windows'
    TLS does not match an address against the certificate's names.)"""
    t, conn = iris_payment(run_tavrin, gateway, "http://localhost:%d" % nginx["http"],
                           env=ca.env)
    assert DONE in t.stdout, (t.stdout, t.log)
    conn.close()
    assert t.wait() == 0
    # Written by nginx as each request ends, maybe just after its reply.
    deadline = time.monotonic() + 5
    while len(nginx["log"].read_text().splitlines()) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert nginx["log"].read_text().splitlines() == [
        '%d GET /webview/iris/p "%s"' % (nginx["http"], CREDENTIALS),
        '%d GET /step "%s"' % (nginx["http"], CREDENTIALS),
        '%d GET /webview/final "%s"' % (nginx["https"], CREDENTIALS),
        '%d POST %s "Bearer tok"' % (nginx["http"], INITIATE),
    ]
