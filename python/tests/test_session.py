"""The scan sequence against a stand-in for the library: every way out stops
the scan (after a read of no lines when lines are still due), and the lines
go straight into the image's one buffer."""
import ctypes

import numpy
import pytest

import trqscan
from trqscan._session import Session, Window

LINES, LINE_BYTES, PER_READ = 10, 6, 4


class FakeLibrary:
    """Records the calls; fails the one named by fail."""

    def __init__(self, fail=None):
        self.fail = fail
        self.calls = []
        self.progress = None

    def SetParameter(self, *arguments):
        self.calls.append("SetParameter")
        return 0 if self.fail == "refuse" else 1

    def GetParameter(self, *pointers):
        self.calls.append("GetParameter")
        values = (300, 2, 5 if self.fail == "line size" else LINE_BYTES, LINES, PER_READ)
        if self.fail == "resolution":
            values = (600,) + values[1:]
        for pointer, value in zip(pointers, values):
            pointer._obj.value = value
        return 1

    def StartScan(self, progress):
        self.calls.append("StartScan")
        self.progress = progress
        return 0 if self.fail == "start" else 1

    def ReadScanData(self, address, count, read, order):
        self.calls.append(("ReadScanData", address, count))
        if self.progress(0, 100) == 0 or count == 0:
            read._obj.value = count
            return 1
        delivered = sum(c[2] for c in self.calls if c[0] == "ReadScanData") - count
        if self.fail == "short" and delivered + count == LINES:
            read._obj.value = 1
            return 0
        # Each line's bytes are its number.
        ctypes.memmove(address, bytes(b for line in range(delivered, delivered + count)
                                      for b in [line] * LINE_BYTES), count * LINE_BYTES)
        read._obj.value = count
        self.progress(100, 100)
        return 1

    def StopScan(self):
        self.calls.append("StopScan")
        return 0 if self.fail == "stop" else 1


def run(fail=None, progress=None):
    lib = FakeLibrary(fail)
    session = Session(lib, Window(1, 300, 0, 0, 2, LINES, 3, 8), progress)
    try:
        return lib, session.scan()
    except trqscan.ScanError as error:
        return lib, error


def names(lib):
    return [c if isinstance(c, str) else "Read%d" % c[2] for c in lib.calls]


def test_lines_are_read_in_place_into_the_image():
    lib, (image, dpi) = run()
    assert names(lib) == ["SetParameter", "GetParameter", "StartScan", "Read4", "Read4", "Read2",
                          "StopScan"]
    base = ctypes.addressof((ctypes.c_char * len(image)).from_buffer(image))
    reads = [c for c in lib.calls if c[0] == "ReadScanData"]
    assert [address - base for _, address, _ in reads] == [0, 4 * LINE_BYTES, 8 * LINE_BYTES]
    assert bytes(image) == bytes(b for line in range(LINES) for b in [line] * LINE_BYTES)
    # The array is the same memory.
    array = trqscan.Image(image, 2, LINES, 3, 8, dpi).to_numpy()
    assert array.ctypes.data == base and array.shape == (LINES, 2, 3)
    assert (array[:, 0, 0] == numpy.arange(LINES)).all()


@pytest.mark.parametrize("fail,sequence,status", [
    ("refuse", ["SetParameter"], trqscan.Status.REFUSED),
    ("line size", ["SetParameter", "GetParameter"], trqscan.Status.UNEXPECTED),
    ("resolution", ["SetParameter", "GetParameter"], trqscan.Status.UNEXPECTED),
    ("start", ["SetParameter", "GetParameter", "StartScan", "StopScan"], trqscan.Status.START_FAILED),
    # Lines still due: a read of none makes the library stop before StopScan.
    ("short", ["SetParameter", "GetParameter", "StartScan", "Read4", "Read4", "Read2", "Read0",
               "StopScan"], trqscan.Status.DEVICE_FAULT),
    ("stop", ["SetParameter", "GetParameter", "StartScan", "Read4", "Read4", "Read2",
              "StopScan"], trqscan.Status.STOP_FAILED),
    ("abort", ["SetParameter", "GetParameter", "StartScan", "Read4", "Read4", "Read0",
               "StopScan"], trqscan.Status.ABORTED),
])
def test_every_failure_stops_the_scan_and_says_why(fail, sequence, status):
    lib, error = run(fail, progress=(lambda f: f < 0.5) if fail == "abort" else None)
    assert names(lib) == sequence
    assert error.status is status
    detail = "9 of %d lines arrived" % LINES if status is trqscan.Status.DEVICE_FAULT else ""
    assert str(error) == trqscan.errors.message(status, detail)


def test_an_exception_in_progress_stops_the_scan_and_propagates():
    lib = FakeLibrary()
    session = Session(lib, Window(1, 300, 0, 0, 2, LINES, 3, 8), lambda f: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        session.scan()
    assert names(lib)[3:] == ["Read4", "Read0", "StopScan"]
