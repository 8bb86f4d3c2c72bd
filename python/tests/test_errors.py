import os
import subprocess
import sys

import pytest

import trqscan
from conftest import PACKAGE_ROOT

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
    (dict(device="floppy"), "device", "invalid device 'floppy' (valid: usb, sim, sim:PAGE)"),
    (dict(device="sim:/nonexistent/page.pgm@300"), "device",
     "cannot read the simulated scanner's page '/nonexistent/page.pgm'"),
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


def test_scan_outside_a_claim_fails():
    scanner = trqscan.Scanner(device="sim")
    with pytest.raises(trqscan.ScanFailedError, match="not open"):
        scanner.scan(width=5, height=5)


def test_no_scanner_on_usb():
    with pytest.raises(trqscan.NotFoundError, match="no scanner found"):
        trqscan.scan(device="usb", width=5, height=5)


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
        with pytest.raises(trqscan.ClaimedError, match="claimed by another program"):
            trqscan.scan(device="sim", width=5, height=5)
        with pytest.raises(trqscan.ClaimedError):
            trqscan.Scanner(device="sim").open()
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    # The holder has exited: the claim is free again.
    assert trqscan.scan(device="sim", width=1, height=1).width == 12
