"""The package's copies of the C++ front ends' tables equal them: the scan
geometry of tools/common/scan_area.h, read from the header."""
import os
import re
import subprocess

import pytest

from conftest import PACKAGE_ROOT, read_pnm
from trqscan import _geometry
from trqscan._scanner import compute_window

TOOLS = os.path.join(os.path.dirname(PACKAGE_ROOT), "tools")


def header(*path):
    with open(os.path.join(TOOLS, *path), encoding="utf-8") as file:
        return file.read()


def test_geometry_equals_the_header():
    text = header("common", "scan_area.h")
    table = re.search(r"kScanGeometry = \{\{(.*?)\}\};", text, re.S).group(1)
    rows = re.findall(r"\{\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\}", table)
    assert len(rows) > 1
    assert {int(r): (int(full), int(margin)) for r, full, margin in rows} == \
        _geometry.SCAN_GEOMETRY

    def constant(name):
        return float(re.search(r"\b%s = ([0-9.]+);" % name, text).group(1))

    assert constant("kMmPerInch") == _geometry.MM_PER_INCH
    assert constant("kA4LengthMm") == _geometry.A4_LENGTH_MM


# Lengths that land on or next to half a pixel, where rounding rules differ.
HALVES = [(200, 10.5), (200, 11.5), (300, 70.5), (300, 2.5)]


@pytest.mark.parametrize("resolution", sorted({r for r, _ in HALVES}))
def test_rounding_equals_the_front_end(frontend, tmp_path, resolution):
    width, height = [round(pixels * 25.4 / resolution, 6) for r, pixels in HALVES
                     if r == resolution]
    out = tmp_path / "page.pnm"
    subprocess.run([frontend, "-d", "sim", "--resolution", str(resolution), "--mode", "gray",
                    "-x", repr(width), "-y", repr(height), "-o", str(out)], check=True,
                   timeout=120)
    front_width, front_height = read_pnm(out)[:2]
    assert compute_window(resolution, 0, 0, width, height)[2:] == (front_width, front_height)
