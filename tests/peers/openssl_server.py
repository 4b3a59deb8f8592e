"""A TLS gateway that is no code of ours: `openssl s_server` on loopback,
port 0, serving one connection at a time with the certificate, chain and
protocol options a test gives it.

What the client sends shows in `output`; `close_connection()` ends the
current connection with the TLS closing message (s_server's "q" command)
and keeps listening, `close()` ends the server.
"""

import subprocess
import threading
import time


class OpensslServer:
    def __init__(self, cert, key, chain=None, options=(), timeout=10.0):
        command = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key]
        if chain:
            command += ["-cert_chain", chain]
        command += list(options)
        # Its standard input stays open: at its end s_server would close
        # the connection.
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        output = self.wait_for(b"ACCEPT 127.0.0.1:", timeout)
        self.port = int(output.split(b"ACCEPT 127.0.0.1:")[1].split()[0])

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.output += chunk

    def wait_for(self, needle, timeout=10.0, count=1):
        """Waits until `needle` shows `count` times in the output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.output.count(needle) >= count:
                    return self.output
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        raise TimeoutError("%r not seen from s_server; got %r" % (needle, self.output))

    def close_connection(self):
        """Ends the current connection with the TLS closing message."""
        self.proc.stdin.write(b"q\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
