"""What the executable asks of the system when it starts: nothing but the
system's own libraries (the C library on Linux, Windows' DLLs on Windows)."""

import re
import subprocess

from conftest import TAVRIN, UNDER_WINE

LINUX_SYSTEM = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
WINDOWS_SYSTEM = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll",
                  "msvcrt.dll", "secur32.dll", "winmm.dll", "ws2_32.dll"}


def needed_libraries():
    if UNDER_WINE:
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(TAVRIN)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        return {name.lower() for name in re.findall(r"DLL Name: (\S+)", out)}
    out = subprocess.run(["readelf", "--dynamic", str(TAVRIN)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def test_needs_only_the_systems_own_libraries():
    needed = needed_libraries()
    assert needed, "no library at all: the tool's output was not understood"
    assert needed <= (WINDOWS_SYSTEM if UNDER_WINE else LINUX_SYSTEM), sorted(needed)
