#!/usr/bin/python3
"""A second, independent gateway for the fleet's benchmarks: Python's asyncio
over the system's OpenSSL (3.0 on Debian 12, which knows only the classic
key exchanges), one thread. It answers every AUTH and holds the connection
until the terminal closes it: the gateway of the memory and ramp figures
that loadgw is not.

  classic_gw.py --cert server.pem --key server.key [--port 0] [--port-file F]

It prints "classic_gw: listening on 127.0.0.1:PORT (OpenSSL VERSION)" once
listening, "classic_gw: all up: N AUTH" once --expect AUTHs have come, and a summary
line at SIGINT or SIGTERM. Loopback only.
"""

import argparse
import asyncio
import json
import signal
import ssl
import time


class Counts:
    def __init__(self):
        self.accepted = self.auths = self.open = self.failed = 0
        self.first_accept = self.last_auth = None


async def serve_one(reader, writer, args, counts):
    counts.accepted += 1
    counts.open += 1
    if counts.first_accept is None:
        counts.first_accept = time.monotonic()
    buffer = b""
    try:
        while True:
            chunk = await reader.read(4096)
            if not chunk:
                break
            buffer += chunk
            # The terminals' messages are flat JSON objects, one after the other.
            while True:
                end = buffer.find(b"}")
                if end < 0:
                    break
                text, buffer = buffer[:end + 1], buffer[end + 1:]
                start = text.find(b"{")
                try:
                    message = json.loads(text[start:])
                except ValueError:
                    continue
                kind = message.get("type")
                if kind == "AUTH":
                    writer.write(b'{"type":"AUTH","result":"OK"}')
                    counts.auths += 1
                    counts.last_auth = time.monotonic()
                    if counts.auths == args.expect:
                        print("classic_gw: all up: %d AUTH" % counts.auths, flush=True)
    except (ConnectionError, ssl.SSLError, OSError):
        counts.failed += 1
    finally:
        counts.open -= 1
        writer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--expect", type=int, default=0,
                        help="print a line when this many AUTH have come")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    counts = Counts()
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(asyncio.start_server(
        lambda r, w: serve_one(r, w, args, counts), "127.0.0.1", args.port, ssl=context,
        backlog=4096))
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write("%d\n" % port)
    print("classic_gw: listening on 127.0.0.1:%d (%s)" % (port, ssl.OPENSSL_VERSION), flush=True)
    stop = asyncio.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    loop.run_until_complete(stop.wait())
    server.close()
    ramp = (counts.last_auth - counts.first_accept) if counts.last_auth else 0
    print("classic_gw: %d accepted, %d AUTH (first accept to last AUTH %.2f s), %d failed"
          % (counts.accepted, counts.auths, ramp, counts.failed), flush=True)


if __name__ == "__main__":
    main()
