"""The package's copies of the C++ front ends' tables equal them: the scan
geometry of tools/common/scan_area.h and the failure texts of
tools/session/status.h, read from the headers; and a failure reads the same
in trqscan's error and in the Python exception."""
import os
import re
import subprocess

import pytest

import trqscan
from conftest import PACKAGE_ROOT, read_pnm, run_python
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


def test_failure_texts_equal_the_session_table():
    text = header("session", "status.h")
    table = re.search(r"kStatusTable\[\] = \{(.*?)\n\};", text, re.S).group(1)
    rows = re.findall(r'\{Status::\w+, "(\w+)", "([^"]*)"\}', table)
    assert len(rows) > 5
    assert [(status.value, status.text) for status in trqscan.Status] == rows


def page(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return "sim:%s" % path


SCAN = """
import trqscan
try:
    trqscan.scan(resolution=300, mode="gray", width=50, height=50)
except trqscan.ScanError as error:
    print(error.status.value, error)
"""


def test_failures_read_as_in_the_front_end(frontend, tmp_path):
    cases = [
        ({"TRQSCAN_DEVICE": "usb"}, "no_scanner"),
        ({"TRQSCAN_DEVICE": "sim:"}, "bad_page"),
        ({"TRQSCAN_DEVICE": "sim:%s" % (tmp_path / "missing.pgm")}, "bad_page"),
        ({"TRQSCAN_DEVICE": "sim:%s@0" % (tmp_path / "missing.pgm")}, "bad_page"),
        ({"TRQSCAN_DEVICE": "sim:%s" % tmp_path}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "text.pgm", b"hello")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "size.pgm", b"P5 # c\n70000 2 255\n")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "big.pgm", b"P6\n9000 9000\n255\n")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "zero.pgm", b"P5\n2 2\n0\n")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "none.pgm", b"P5\n0 2\n255\n")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "end.pgm", b"P5\n2 2\n255")}, "bad_page"),
        ({"TRQSCAN_DEVICE": page(tmp_path, "short.ppm", b"P6\n4 4\n65535\n" + b"x" * 9)},
         "bad_page"),
        # Faults of the simulated scanner during calibration and in mid-page.
        ({"TRQSCAN_SIM_FAULT": "control:40:unplug"}, "start_failed"),
        ({"TRQSCAN_SIM_FAULT": "bulkin:17:unplug"}, "device_fault"),
    ]
    for env, status in cases:
        python = run_python(SCAN, env=env)
        assert python.returncode == 0, python.stderr.decode()
        name, _, message = python.stdout.decode().rstrip("\n").partition(" ")
        front = subprocess.run([frontend, "--resolution", "300", "--mode", "gray", "-x", "50",
                                "-y", "50", "-o", str(tmp_path / "out.pnm")],
                               env=dict(os.environ, **env), capture_output=True, timeout=120)
        said = [line for line in front.stderr.decode().splitlines()
                if line.startswith("trqscan: ")][-1][len("trqscan: "):]
        assert name == status, (env, message)
        # trqscan adds how to choose the simulator on its command line.
        assert said == message or said.startswith(message + " (try --device"), (env, said)
