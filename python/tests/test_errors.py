import os
import subprocess
import sys

from fractions import Fraction

import numpy
import pytest

import trqscan
from conftest import PACKAGE_ROOT, run_python

INVALID = [
    (dict(resolution=150), "resolution", "invalid resolution 150 (valid: 200, 300, 600, 1200, 2400)"),
    (dict(resolution="300"), "resolution", "invalid resolution '300'"),
    (dict(mode="sepia"), "mode", "invalid mode 'sepia' (valid: color, gray)"),
    (dict(depth=12), "depth", "invalid depth 12 (valid: 8, 16)"),
    (dict(left=-1), "area", "invalid scan area: left -1 mm"),
    (dict(width=0), "area", "invalid scan area: width 0 mm"),
    (dict(height="tall"), "area", "invalid height 'tall' (a length in millimetres)"),
    (dict(left=308), "area", "invalid scan area: left 308.0 mm is beyond the scan width of 307.5 mm"),
    (dict(top=297), "area", "invalid scan area: top 297.0 mm is beyond the scan length of 297.0 mm"),
    (dict(left=300, width=10), "area", "invalid scan area: left + width exceed the scan width of 307.5 mm"),
    (dict(top=290, height=10), "area", "invalid scan area: top + height exceed the scan length of 297.0 mm"),
    (dict(width=0.01), "area", "invalid scan area: less than one pixel at 300 dpi"),
    # Numbers beyond any bed, and values that are not the number asked for.
    (dict(width=1e308), "area", "invalid scan area: left + width exceed the scan width of 307.5 mm"),
    (dict(left=1e308), "area", "invalid scan area: left 1e+308 mm is beyond the scan width"),
    (dict(width=10**400), "area", "invalid width 1000000000000000000000000000000000000..."),
    (dict(height=10**5000), "area", "invalid height an integer of 16610 bits"),
    (dict(top=float("nan")), "area", "invalid top nan (a length in millimetres)"),
    (dict(width=True), "area", "invalid width True (a length in millimetres)"),
    (dict(height="5"), "area", "invalid height '5' (a length in millimetres)"),
    (dict(depth=8.0), "depth", "invalid depth 8.0 (valid: 8, 16)"),
    (dict(depth=True), "depth", "invalid depth True"),
    (dict(resolution=300.0), "resolution", "invalid resolution 300.0"),
    (dict(device="floppy"), "device", "invalid device 'floppy' (valid: usb, sim, sim:PAGE)"),
    # The tests' environment chooses sim: another device cannot be had by asking.
    (dict(device="usb"), "device", "device 'usb' is not the device the library opens ('sim', "
     "from TRQSCAN_DEVICE); choose the device with TRQSCAN_DEVICE in the environment that "
     "starts Python, or a line 'device = usb' in "),
]


@pytest.mark.parametrize("kwargs,name,message", INVALID)
def test_invalid_values_say_which(kwargs, name, message):
    arguments = dict(device="sim", width=5, height=5)
    arguments.update(kwargs)
    with pytest.raises(trqscan.InvalidValueError) as caught:
        trqscan.scan(**arguments)
    assert caught.value.name == name
    assert str(caught.value).startswith(message)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, trqscan.ScanError)


def test_largest_area_is_accepted_in_pixels():
    from trqscan._scanner import compute_window
    assert compute_window(300, 0, 0, None, None) == (0, 0, 3632, 3508)
    assert compute_window(200, 10, 5, None, None) == (79, 39, 2422 - 79, 2339 - 39)


@pytest.mark.parametrize("resolution,length", [
    (numpy.int64(600), 5), (600, 5.0), (600, numpy.float32(5.0)), (600, Fraction(5)),
    (numpy.uint16(600), numpy.int8(5))])
def test_other_number_types_give_the_same_window(resolution, length):
    from trqscan._scanner import compute_window
    assert compute_window(resolution, length, length, length, length) == \
        compute_window(600, 5, 5, 5, 5) == (118, 118, 118, 118)


def test_capabilities_describe_what_a_scan_may_ask_for():
    from trqscan._scanner import _window, compute_window
    caps = trqscan.capabilities()
    assert caps.resolutions == (200, 300, 600, 1200, 2400)
    width, length = caps.bed_mm
    assert 307 < width < 308 and length == 297.0
    for resolution in caps.resolutions:
        pixels, lines = caps.areas[resolution]
        assert compute_window(resolution, 0, 0, None, None)[2:] == (pixels, lines)
        # The bed fits at every resolution; a pixel more than the area does not.
        compute_window(resolution, 0, 0, width, length)
        with pytest.raises(trqscan.InvalidValueError, match="exceed the scan width"):
            compute_window(resolution, 0, 0, (pixels + 1) * 25.4 / resolution, length)
        for mode in caps.modes:
            for depth in caps.depths:
                _window(resolution, mode, depth, 0, 0, 1, 1)


def test_scan_outside_a_claim_fails():
    scanner = trqscan.Scanner(device="sim")
    with pytest.raises(trqscan.ScanFailedError, match="not open"):
        scanner.scan(width=5, height=5)


def test_no_scanner_on_usb():
    result = run_python(
        "import trqscan\n"
        "assert trqscan.devices() == []\n"
        "try:\n"
        "    trqscan.scan(device='usb', width=5, height=5)\n"
        "except trqscan.NotFoundError as error:\n"
        "    assert error.status is trqscan.Status.NO_SCANNER\n"
        "    print(error)\n", env={"TRQSCAN_DEVICE": "usb"})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == trqscan.Status.NO_SCANNER.text + "\n"


def test_claimed_by_another_process():
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, trqscan\n"
         "lib = trqscan._library.load()\n"
         "assert lib.LoadDriver() == 1\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
    try:
        assert holder.stdout.readline() == b"held\n"
        assert trqscan.devices() == [
            trqscan.Device("sim", "simulated TRQ scanner", True, "TRQSCAN_DEVICE")]
        with pytest.raises(trqscan.ClaimedError, match="claimed by another program"):
            trqscan.scan(device="sim", width=5, height=5)
        with pytest.raises(trqscan.ClaimedError):
            trqscan.Scanner(device="sim").open()
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    # The holder has exited: the claim is free again.
    assert trqscan.devices()[0].claimed is False
    assert trqscan.scan(device="sim", width=1, height=1).width == 12
