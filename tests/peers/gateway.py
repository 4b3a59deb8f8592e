"""Stand-in payment gateway for tests and the demo.

Listens on loopback (port 0 by default), optionally with TLS, and lets the
caller script one session: read the terminal's messages (compact JSON
objects written back to back), send requests, close or reset.

Run as a program it plays a scripted demo session (see --help).
"""

import json
import select
import socket
import ssl
import struct
import time


def _readable(sock, timeout):
    """Whether `sock` becomes readable within `timeout` seconds. Polled, not
    selected: a gateway holding a fleet's connections has descriptors past
    select()'s 1024, which it refuses."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(max(0, timeout) * 1000))


class GatewayConnection:
    """One accepted terminal connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        elif isinstance(data, dict):
            data = json.dumps(data, separators=(",", ":")).encode()
        self.sock.sendall(data)

    def _fill(self, deadline):
        while True:
            if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
                break
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            if _readable(self.sock, remaining):
                break
        try:
            chunk = self.sock.recv(65536)
        except (ssl.SSLError, ConnectionError, OSError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def _split(self):
        """Returns (message bytes, rest) for the first whole object, or None."""
        depth = 0
        in_string = escaped = False
        start = None
        for i, b in enumerate(self.buffer):
            c = chr(b)
            if in_string:
                if escaped:
                    escaped = False
                elif c == "\\":
                    escaped = True
                elif c == '"':
                    in_string = False
                continue
            if c == '"':
                in_string = True
            elif c == "{":
                if depth == 0:
                    start = i
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    return self.buffer[start : i + 1], self.buffer[i + 1 :]
        return None

    def read_message(self, timeout=5.0):
        """Returns (dict, raw bytes, arrival time) of the next message.

        Raises TimeoutError when none arrives in time, EOFError when the
        terminal closed the connection first."""
        deadline = time.monotonic() + timeout
        while True:
            found = self._split()
            if found:
                raw, self.buffer = found
                return json.loads(raw), raw, time.monotonic()
            if not self._fill(deadline):
                if self.closed:
                    raise EOFError("terminal closed the connection")
                raise TimeoutError("no message from the terminal")

    def read_messages(self, count, timeout=5.0):
        return [self.read_message(timeout) for _ in range(count)]

    def expect_nothing(self, seconds):
        """Asserts that no byte arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while self._fill(deadline):
            pass
        assert self.buffer == b"", "unexpected bytes: %r" % self.buffer

    def wait_closed(self, timeout=5.0):
        """Waits until the terminal closes its side; returns leftover bytes."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            if not self._fill(deadline) and not self.closed:
                raise TimeoutError("terminal did not close the connection")
        return self.buffer

    def close(self):
        try:
            if isinstance(self.sock, ssl.SSLSocket):
                try:
                    # A terminal that never answers the closing message
                    # must not hold the test up.
                    self.sock.settimeout(5)
                    self.sock = self.sock.unwrap()
                except (ssl.SSLError, OSError, ValueError):
                    pass
            self.sock.close()
        except OSError:
            pass

    def close_abruptly(self):
        """Closes TCP without any TLS closing message."""
        raw = self.sock
        if isinstance(raw, ssl.SSLSocket):
            fd = raw.detach()
            raw = socket.socket(fileno=fd)
        raw.close()

    def reset(self):
        """Closes with a TCP reset."""
        raw = self.sock
        if isinstance(raw, ssl.SSLSocket):
            raw = socket.socket(fileno=raw.detach())
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()


class StandInGateway:
    """A listening gateway. `tls` is (certfile, keyfile) or None."""

    # How long accept() waits by default for the program to connect; a
    # harness whose program starts slowly (an emulator) raises it.
    accept_timeout = 10.0

    def __init__(self, tls=None, host="127.0.0.1", port=0, backlog=8):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
        self.connections = []

    def accept(self, timeout=None):
        if timeout is None:
            timeout = self.accept_timeout
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        sock.settimeout(None)
        if self.context:
            sock.settimeout(timeout)
            sock = self.context.wrap_socket(sock, server_side=True)
            sock.settimeout(None)
        conn = GatewayConnection(sock)
        self.connections.append(conn)
        return conn

    def close(self):
        for conn in self.connections:
            conn.close()
        self.listener.close()


def _demo(args):
    """Plays one scripted session against the terminal and prints the wire."""
    tls = (args.cert, args.key) if args.cert else None
    gw = StandInGateway(tls=tls, port=args.port)
    print("gateway: listening on 127.0.0.1:%d" % gw.port, flush=True)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(gw.port))
    conn = gw.accept(timeout=60)

    def show(prefix, raw):
        print("gateway %s %s" % (prefix, raw.decode(errors="replace")), flush=True)

    def expect(n):
        got = []
        for _ in range(n):
            try:
                msg, raw, _ = conn.read_message(timeout=30 if not args.scenarios else 10)
            except TimeoutError:
                print("gateway: no further reply", flush=True)
                break
            show("<-", raw)
            got.append(msg)
        return got

    def send(obj):
        raw = json.dumps(obj, separators=(",", ":")).encode()
        show("->", raw)
        conn.send(raw)

    expect(2 if args.sttl else 1)
    send({"type": "AUTH", "result": "OK"})
    scenario = [
        ({"type": "PAY", "id": "demo-pay-1", "amount": "12.50", "tip": "1.50"}, 2, "PAYADVACK"),
        ({"type": "PAY", "id": "demo-pay-2", "amount": "99.99"}, 2, "PAYADVACK"),
        ({"type": "REFUND", "id": "demo-refund-1", "amount": "10", "rrc": "123456789012"}, 2, "REFUNDADVACK"),
        ({"type": "VOID", "id": "demo-void-1", "amount": "5.00", "rrc": "223456789012"}, 2, "VOIDADVACK"),
        ({"type": "RESEND", "id": "demo-pay-1", "amount": "12.50", "tip": "1.50"}, 1, "RESENDADVACK"),
        ({"type": "IRIS", "id": "demo-iris-1", "result": "SUCCESS", "amount": "1250"}, 1, None),
    ]
    if args.preload:
        # The back office starts the chosen transaction a few seconds after
        # the choice; it then arrives here as an ordinary payment request.
        time.sleep(6)
        scenario = [({"type": "PAY", "id": "pre-1001", "amount": "12.50"}, 2, "PAYADVACK")]
    if args.scenarios:
        # One payment for each rule of the demo's scenarios, the lost
        # connection last; the count is the replies a sound terminal sends.
        scenario = [({"type": "PAY", "id": "demo-" + amount, "amount": amount}, replies, "PAYADVACK")
                    for amount, replies in [("12.05", 2), ("12.10", 2), ("12.20", 1),
                                            ("12.30", 3), ("12.00", 2), ("12.40", 1)]]
    if args.iris:
        scenario = [({"type": "PAY", "id": "demo-iris-1", "amount": "12.50", "tip": "0.50"}, 1, None),
                    ({"type": "IRIS", "id": "demo-iris-1", "result": "SUCCESS", "amount": "12.50", "tip": "0.50"}, 1, None)]
    for request, replies, ack in scenario:
        send(request)
        for msg in expect(replies):
            if ack and msg.get("type", "").endswith("ADV"):
                send({"type": ack, "id": msg.get("id"), "result": "OK"})
        if conn.closed:
            print("gateway: the terminal closed the connection", flush=True)
            break
    conn.close()
    gw.close()
    print("gateway: session closed", flush=True)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Stand-in gateway demo session")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--sttl", action="store_true")
    parser.add_argument("--iris", action="store_true")
    parser.add_argument("--preload", action="store_true")
    parser.add_argument("--scenarios", action="store_true")
    _demo(parser.parse_args())
