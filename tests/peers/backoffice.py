"""Stand-in back office for tests and the demo.

An HTTP(S) server on loopback whose replies are configured per method and
path (query included) and which records every request it receives.
"""

import http.server
import socketserver
import ssl
import threading
import time
import zlib


class Recorded:
    def __init__(self, method, path, headers, body, when):
        self.method = method
        self.path = path
        self.headers = headers  # http.client.HTTPMessage: case-insensitive get
        self.body = body
        self.time = when

    def __repr__(self):
        return "%s %s %r" % (self.method, self.path, self.body)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class StandInBackOffice:
    """Routes: (method, path) -> (status, body, headers, delay) or a callable
    taking (Recorded) and returning that tuple."""

    def __init__(self, tls=None, host="127.0.0.1"):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        office = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                rec = Recorded(self.command, self.path, self.headers, body, time.monotonic())
                with office.lock:
                    office.requests.append(rec)
                    reply = office.routes.get((self.command, self.path))
                if callable(reply):
                    reply = reply(rec)
                if reply is None:
                    reply = (404, b"not found", {}, 0)
                status, payload, headers, delay = reply
                if delay:
                    time.sleep(delay)
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                close_delimited = headers.get("X-Close-Delimited")
                for name, value in headers.items():
                    if name != "X-Close-Delimited":
                        self.send_header(name, value)
                if close_delimited:
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(payload)
                    self.close_connection = True
                    return
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _serve
            do_POST = _serve

        self.server = _Server((host, 0), Handler)
        self.port = self.server.server_address[1]
        scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = "%s://%s:%d" % (scheme, host, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def route(self, method, path, status=200, body=b"", headers=None, delay=0):
        with self.lock:
            if callable(status):
                self.routes[(method, path)] = status
            else:
                self.routes[(method, path)] = (status, body, dict(headers or {}), delay)

    def token_page(self, path, token):
        """Serves a web-view page that assigns `token` to window.authToken."""
        page = '<html><script>window.authToken = "%s";</script></html>' % token
        self.route("GET", path, body=page, headers={"Content-Type": "text/html"})

    def gzip_bomb(self, method, path, size, tail=b""):
        """Serves a reply that is small on the wire and `size` bytes once
        unpacked: blanks ending in `tail`, gzip-compressed, sent with
        Content-Encoding: gzip."""
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip format
        chunk = b" " * (1 << 20)
        parts = []
        left = size - len(tail)
        while left > 0:
            parts.append(packer.compress(chunk[:left]))
            left -= len(chunk)
        parts.append(packer.compress(tail))
        parts.append(packer.flush())
        self.route(method, path, body=b"".join(parts), headers={"Content-Encoding": "gzip"})

    def requests_to(self, method, path):
        with self.lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def _serve_demo(args):
    import json

    office = StandInBackOffice()
    office.token_page("/webview/preload-transactions", "demo-token")
    office.route("GET", "/internal-api/preload-transactions?page=1&limit=50",
                 body=json.dumps({"total_count": 2, "page": 1, "items": [
                     {"transactionId": "pre-1001", "amount": 1250, "currency": "EUR",
                      "description": "Coffee and cake", "createdAt": "2026-12-15T09:30:00Z"},
                     {"transactionId": "pre-1002", "amount": 4999, "currency": "EUR",
                      "description": "Concert ticket", "createdAt": "2026-12-15T10:05:00Z"}]}))
    for tid in ("pre-1001", "pre-1002"):
        office.route("POST", "/internal-api/preload-transactions/%s/initiate" % tid,
                     body=json.dumps({"status": "INITIATED", "transactionId": tid}))
    office.token_page("/webview/iris/demo-iris-1", "demo-token")
    office.route("POST", "/internal-api/iris/initiate",
                 body=json.dumps({"expiresAt": "2026-12-15T12:03:00.000000Z",
                                  "authorisationRequestID": "AR-7f3c9a"}))
    with open(args.url_file, "w") as f:
        f.write(office.url)
    print("back office: listening on %s" % office.url, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Stand-in back office for the demo")
    parser.add_argument("--url-file", required=True)
    _serve_demo(parser.parse_args())
