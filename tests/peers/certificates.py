"""Throw-away certificate chains for TLS tests, made with the openssl command
line: roots, intermediates and server certificates with the names, issuers
and dates a test asks for.

    pki = Pki(folder)
    root = pki.root("test root")
    middle = pki.intermediate("test intermediate", root)
    server = pki.server("localhost", middle, ["DNS:localhost", "IP:127.0.0.1"])
    server.cert, server.key, server.chain   # files; chain: the issuers to send

P-256 keys: made at once, where RSA keys would take a noticeable while each.
Every signature's two numbers are of full length: Wine's certificate checks
take a P-256 signature whose r or s is shorter than 32 bytes (about one in
128 signatures) for a bad one, where Windows and OpenSSL accept it.
"""

import base64
import datetime
import subprocess
from pathlib import Path

CA_EXTENSIONS = ("basicConstraints=critical,CA:TRUE\n"
                 "keyUsage=critical,keyCertSign,cRLSign\n"
                 "subjectKeyIdentifier=hash\n"
                 "authorityKeyIdentifier=keyid\n")
SERVER_EXTENSIONS = ("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectKeyIdentifier=hash\n"
                     "authorityKeyIdentifier=keyid\n"
                     "subjectAltName=%s\n")
NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


class Issued:
    """One certificate: its file, its key's file, and `chain`, a file of the
    issuers between it and its root (None for a root or a root's child)."""

    def __init__(self, name, cert, key, issuer=None):
        self.name = name
        self.cert = str(cert)
        self.key = str(key)
        self.issuer = issuer
        self.chain = None


def _der_item(data, at):
    """The tag, the content's start and the content's end of the DER item
    at `at`."""
    tag, length, start = data[at], data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


def _signature_numbers(pem):
    """r and s of a certificate's ECDSA signature."""
    body = "".join(line for line in pem.splitlines() if line and not line.startswith("-----"))
    der = base64.b64decode(body)
    _, at, _ = _der_item(der, 0)            # Certificate
    _, _, at = _der_item(der, at)           # tbsCertificate
    _, _, at = _der_item(der, at)           # signatureAlgorithm
    _, bits, _ = _der_item(der, at)         # signatureValue, a BIT STRING
    _, at, _ = _der_item(der, bits + 1)     # ECDSA-Sig-Value, past the unused-bits byte
    numbers = []
    for _ in range(2):
        _, start, at = _der_item(der, at)
        numbers.append(int.from_bytes(der[start:at], "big"))
    return numbers


def _stamp(days_from_now):
    moment = (datetime.datetime.now(datetime.timezone.utc)
              + datetime.timedelta(days=days_from_now))
    return moment.strftime("%Y%m%d%H%M%SZ")


class Pki:
    """Certificates in `folder`, signed through `openssl ca` so that each
    can have dates of its own."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "index.txt").write_text("")
        (self.folder / "serial").write_text("1000\n")
        (self.folder / "issued").mkdir(exist_ok=True)
        self.config = self.folder / "ca.cnf"
        self.config.write_text(
            "[ca]\ndefault_ca = this\n"
            "[this]\n"
            "database = %s\nserial = %s\nnew_certs_dir = %s\n"
            "default_md = sha256\npolicy = anything\nunique_subject = no\n"
            "copy_extensions = none\n"
            "[anything]\ncommonName = supplied\n"
            % (self.folder / "index.txt", self.folder / "serial", self.folder / "issued"))

    @staticmethod
    def _run(*args):
        subprocess.run(["openssl", *map(str, args)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _file(self, name, suffix):
        return self.folder / (name.replace(" ", "-").replace(".", "_") + suffix)

    def root(self, name, valid_days=(-1, 30)):
        """A self-signed root."""
        key, cert = self._file(name, ".key"), self._file(name, ".pem")
        request = self._file(name, ".csr")
        self._run("req", *NEW_KEY, "-subj", "/CN=" + name, "-keyout", key, "-out", request)
        self._sign(request, cert, key, None, CA_EXTENSIONS, valid_days, self_signed=True)
        return Issued(name, cert, key)

    def intermediate(self, name, issuer, valid_days=(-1, 30)):
        """A CA below `issuer`."""
        return self._issue(name, issuer, CA_EXTENSIONS, valid_days)

    def server(self, name, issuer, alt_names, valid_days=(-1, 30)):
        """A server certificate below `issuer` for `alt_names` ("DNS:x",
        "IP:y"); valid from `valid_days[0]` to `valid_days[1]` days from now."""
        return self._issue(name, issuer, SERVER_EXTENSIONS % ",".join(alt_names), valid_days)

    def _issue(self, name, issuer, extensions, valid_days):
        key, cert = self._file(name, ".key"), self._file(name, ".pem")
        request = self._file(name, ".csr")
        self._run("req", *NEW_KEY, "-subj", "/CN=" + name, "-keyout", key, "-out", request)
        self._sign(request, cert, issuer.key, issuer.cert, extensions, valid_days)
        issued = Issued(name, cert, key, issuer)
        # The issuers up to the root, not the root itself: what a server
        # sends.
        above = []
        step = issuer
        while step.issuer is not None:
            above.append(step)
            step = step.issuer
        if above:
            chain = self._file(name, ".chain.pem")
            chain.write_text("".join(Path(c.cert).read_text() for c in above))
            issued.chain = str(chain)
        return issued

    def _sign(self, request, cert, issuer_key, issuer_cert, extensions, valid_days,
              self_signed=False):
        ext = Path(str(cert) + ".ext")
        ext.write_text(extensions)
        start, end = valid_days
        args = ["ca", "-batch", "-notext", "-config", self.config, "-in", request, "-out", cert,
                "-keyfile", issuer_key, "-extfile", ext,
                "-startdate", _stamp(start), "-enddate", _stamp(end)]
        args += ["-selfsign"] if self_signed else ["-cert", issuer_cert]
        # Each signing draws anew: a few tries give full-length numbers.
        for _ in range(20):
            self._run(*args)
            if all(n.bit_length() > 248 for n in _signature_numbers(Path(cert).read_text())):
                return
        raise RuntimeError("no full-length signature for %s in 20 tries" % cert)
