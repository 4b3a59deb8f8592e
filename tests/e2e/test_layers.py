"""The include check that keeps the code's layers in order
(cmake/check_layers.cmake): on a small tree of its own, an include that
points down or sideways passes, one that points up or to a header of no
layer fails the build with the file and the header named."""

import subprocess

import pytest

from conftest import ROOT, UNDER_WINE

pytestmark = pytest.mark.skipif(UNDER_WINE, reason="a build check, the same for both systems")

CHECK = ROOT / "cmake" / "check_layers.cmake"

# Three layers, bottom up: base, middle (two folders), top.
TREE = {
    "base/result.h": "#pragma once\n",
    "base/text.cpp": '#include "base/result.h"\n#include <string>\n',
    "middle/record.h": '#pragma once\n#include "base/result.h"\n',
    "middle/record.cpp": '#include "middle/record.h"\n#include "record.h"\n',
    "other/peer.h": '#pragma once\n#include "middle/record.h"\n',
    "top.cpp": '#include "other/peer.h"\n  #  include "base/result.h"\n',
}
MANIFEST = ["1 base base/result.h", "1 base base/text.cpp",
            "2 middle middle/record.h", "2 middle middle/record.cpp",
            "2 middle other/peer.h", "3 top top.cpp"]


def run_check(tmp_path, extra=None):
    src = tmp_path / "src"
    for name, text in {**TREE, **(extra or {})}.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    manifest = tmp_path / "layers.txt"
    manifest.write_text("\n".join(MANIFEST) + "\n")
    stamp = tmp_path / "checked"
    result = subprocess.run(
        ["cmake", "-DSOURCE_DIR=%s" % src, "-DMANIFEST=%s" % manifest, "-DSTAMP=%s" % stamp,
         "-P", str(CHECK)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return result, stamp


def test_includes_down_and_sideways_pass(tmp_path):
    result, stamp = run_check(tmp_path)
    assert result.returncode == 0, result.stdout
    assert stamp.exists()


@pytest.mark.parametrize("name, text, expected", [
    ("base/text.cpp", '#include "middle/record.h"\n',
     'base/text.cpp (base) includes "middle/record.h" of layer middle above it'),
    ("middle/record.h", '#pragma once\n#include "top.cpp"\n',
     'middle/record.h (middle) includes "top.cpp" of layer top above it'),
    ("other/peer.h", '#include "stray.h"\n',
     'other/peer.h (middle) includes "stray.h", which belongs to no layer'),
    ("base/result.h", '#include "../top.cpp"\n',
     'base/result.h (base) includes "../top.cpp", which belongs to no layer'),
])
def test_an_include_up_or_outside_the_layers_fails(tmp_path, name, text, expected):
    result, stamp = run_check(tmp_path, {name: text, "stray.h": ""})
    assert result.returncode != 0
    assert expected in result.stdout
    assert not stamp.exists()
