#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets from the unit tests' cases.

Every string literal of the named unit-test files (C++ escapes, adjacent
literals joined, raw strings included) that passes a target's filter
becomes one seed file, named by its hash, in fuzz/corpus/<target>/. The
corpus is rewritten from scratch, so it follows the unit tests.

Usage: fuzz/make_corpus.py [output folder, default fuzz/corpus]
"""

import hashlib
import re
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MAX_SEED = 4096  # libFuzzer's default -max_len


def literals(source):
    """The string literals of C++ `source` as bytes, adjacent ones joined."""
    out = []
    i, n = 0, len(source)
    joined = None  # bytes of the literal being joined, or None

    def close():
        nonlocal joined
        if joined is not None:
            out.append(joined)
            joined = None

    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
            continue
        if source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = n if i < 0 else i + 2
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', source[i:])
        if raw and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            end = source.find(")" + raw.group(1) + '"', i + raw.end())
            text = source[i + raw.end():end].encode()
            joined = (joined or b"") + text
            i = end + len(raw.group(1)) + 2
            continue
        prefix = re.match(r'(?:u8|u|U|L)?"', source[i:])
        if prefix and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            text, i = unescape(source, i + prefix.end())
            joined = (joined or b"") + text
            continue
        if c == "'":
            # A character literal (or a digit separator, which is harmless).
            j = i + 1
            while j < n and source[j] != "'" and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            close()
            continue
        if not c.isspace():
            close()
        i += 1
    close()
    return out


def unescape(source, i):
    """Reads a "..." literal's body from `i`; returns (bytes, index after it)."""
    out = bytearray()
    while source[i] != '"':
        c = source[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = source[i + 1]
        simple = {"n": 10, "t": 9, "r": 13, "b": 8, "f": 12, "v": 11, "a": 7,
                  "\\": 92, '"': 34, "'": 39, "?": 63}
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x":
            m = re.match(r"[0-9a-fA-F]+", source[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + m.end()
        elif e in "uU":
            width = 4 if e == "u" else 8
            out += chr(int(source[i + 2:i + 2 + width], 16)).encode("utf-8", "surrogatepass")
            i += 2 + width
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", source[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + m.end()
        else:
            out += e.encode()
            i += 2
    return bytes(out), i + 1


def looks_like_json(s):
    return s.lstrip()[:1] in (b"{", b"[", b'"') or s.strip() in (b"null", b"true", b"false")


# target: (unit-test files, filter on a literal)
TARGETS = {
    "session": (["src/framing_test.cpp", "src/support/json_test.cpp", "src/advice_test.cpp"],
                lambda s: b"{" in s or b"}" in s),
    "config": (["src/domain/config_test.cpp", "src/domain/scenario_test.cpp"], lambda s: b":" in s or b"\n" in s or s == b""),
    "transaction_list": (["src/preload/preload_test.cpp"], looks_like_json),
    "iris_reply": (["src/iris/iris_test.cpp", "src/support/json_test.cpp"], looks_like_json),
    "expiry": (["src/iris/iris_test.cpp"], lambda s: re.match(rb"\d{4}-", s) is not None),
    "choice": (["src/preload/preload_test.cpp"],
               lambda s: len(s) <= 40 and not looks_like_json(s) and b"parsing" not in s),
    "json_roundtrip": (["src/support/json_test.cpp", "src/support/json_encode_test.cpp",
                        "src/advice_test.cpp"], looks_like_json),
    "scenario_json": (["src/domain/scenario_test.cpp"], looks_like_json),
}


def main():
    out_root = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "fuzz" / "corpus"
    for target, (files, keep) in TARGETS.items():
        folder = out_root / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        seeds = set()
        for name in files:
            path = ROOT / name
            if not path.exists():
                continue
            for s in literals(path.read_text(encoding="utf-8", errors="replace")):
                if len(s) <= MAX_SEED and keep(s):
                    seeds.add(s)
        if target == "session":
            # The stream target reads its first byte as the read size.
            seeds = {bytes([len(s) % 64]) + s for s in seeds}
        for s in seeds:
            (folder / hashlib.sha1(s).hexdigest()[:16]).write_bytes(s)
        print("%-17s %4d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
