"""Scans through the library's twelve functions, as the trqscan front end does."""
import ctypes
import math
import os
import signal
import threading

from . import _library
from .errors import (ClaimedError, InvalidValueError, NotFoundError, ScanAborted,
                     ScanFailedError)
from .image import Image

MM_PER_INCH = 25.4
A4_LENGTH_MM = 297.0
# Pixels of the whole sensor line and of the margin before the usable area.
_GEOMETRY = {200: (2592, 170), 300: (3888, 256), 600: (7776, 511), 1200: (15552, 1021),
             2400: (31104, 2040)}
RESOLUTIONS = tuple(sorted(_GEOMETRY))
_PIXEL_TYPES = {("color", 8): 0, ("gray", 8): 1, ("color", 16): 3, ("gray", 16): 4}
_RGB_ORDER = 0

_NO_SCANNER = "no scanner found (try device='sim' for the simulated scanner)"
_CLAIMED = "the scanner is claimed by another program"


def usable_width_pixels(resolution):
    full, margin = _GEOMETRY[resolution]
    return full - margin


def mm_to_pixels(mm, resolution):
    return int(math.floor(mm * resolution / MM_PER_INCH + 0.5))


def _mm(value):
    return "%.1f" % value


def _check_resolution(resolution):
    if isinstance(resolution, bool) or not isinstance(resolution, int) or \
            resolution not in _GEOMETRY:
        raise InvalidValueError("resolution", "invalid resolution %r (valid: %s)" % (
            resolution, ", ".join(str(r) for r in RESOLUTIONS)))


def _check_mode(mode):
    names = {"color": "color", "colour": "color", "gray": "gray", "grey": "gray"}
    if not isinstance(mode, str) or mode.lower() not in names:
        raise InvalidValueError("mode", "invalid mode %r (valid: color, gray)" % (mode,))
    return names[mode.lower()]


def _check_depth(depth):
    if isinstance(depth, bool) or depth not in (8, 16):
        raise InvalidValueError("depth", "invalid depth %r (valid: 8, 16)" % (depth,))


def _length(name, value, may_be_zero):
    if value is None:
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        number = float("nan")
    if not math.isfinite(number):
        raise InvalidValueError("area", "invalid %s %r (a length in millimetres)" % (name, value))
    if number < 0 or (number == 0 and not may_be_zero):
        raise InvalidValueError("area", "invalid scan area: %s %s mm" % (name, value))
    return number


def compute_window(resolution, left, top, width, height):
    """The scan window in pixels (offset x, offset y, width, lines) for an area
    in millimetres; None for width or height means the rest of the area."""
    _check_resolution(resolution)
    left = _length("left", 0 if left is None else left, True)
    top = _length("top", 0 if top is None else top, True)
    width = _length("width", width, False)
    height = _length("height", height, False)
    usable = usable_width_pixels(resolution)
    max_lines = mm_to_pixels(A4_LENGTH_MM, resolution)
    usable_mm = usable * MM_PER_INCH / resolution
    offset_x = mm_to_pixels(left, resolution)
    offset_y = mm_to_pixels(top, resolution)
    if offset_x >= usable:
        raise InvalidValueError("area", "invalid scan area: left %s mm is beyond the scan width "
                                "of %s mm" % (_mm(left), _mm(usable_mm)))
    if offset_y >= max_lines:
        raise InvalidValueError("area", "invalid scan area: top %s mm is beyond the scan length "
                                "of %s mm" % (_mm(top), _mm(A4_LENGTH_MM)))
    pixels = usable - offset_x if width is None else mm_to_pixels(width, resolution)
    lines = max_lines - offset_y if height is None else mm_to_pixels(height, resolution)
    if pixels < 1 or lines < 1:
        raise InvalidValueError("area", "invalid scan area: less than one pixel at %d dpi"
                                % resolution)
    if pixels > usable - offset_x:
        raise InvalidValueError("area", "invalid scan area: left + width exceed the scan width "
                                "of %s mm" % _mm(usable_mm))
    if lines > max_lines - offset_y:
        raise InvalidValueError("area", "invalid scan area: top + height exceed the scan length "
                                "of %s mm" % _mm(A4_LENGTH_MM))
    return offset_x, offset_y, pixels, lines


def _select_device(device):
    # The library reads TRQSCAN_DEVICE at every device open.
    if device is None:
        return
    if not isinstance(device, str) or (device not in ("usb", "sim") and
                                       not device.startswith("sim:")):
        raise InvalidValueError("device", "invalid device %r (valid: usb, sim, sim:PAGE)"
                                % (device,))
    if device.startswith("sim:"):
        page = device[4:]
        at = page.rfind("@")
        if at >= 0 and at + 1 < len(page) and all(c.isdigit() or c == "." for c in page[at + 1:]):
            page = page[:at]
        if not os.path.isfile(page):
            raise InvalidValueError("device", "cannot read the simulated scanner's page '%s'"
                                    % page)
    os.environ["TRQSCAN_DEVICE"] = device


class Scanner:
    """Holds the scanner's claim (LoadDriver) for several operations:

        with trqscan.Scanner(device="sim") as scanner:
            first = scanner.scan(width=50, height=50)
            second = scanner.scan(mode="gray", width=50, height=50)
    """

    def __init__(self, device=None):
        self._lib = _library.load()
        self._device = device
        self._claimed = False
        _select_device(device)

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        """Claims the scanner; NotFoundError when it does not answer."""
        if self._claimed:
            return
        _select_device(self._device)
        self._probe()
        if self._lib.LoadDriver() != 1:
            raise ClaimedError(_CLAIMED)
        self._claimed = True

    def close(self):
        """Releases the claim."""
        if self._claimed:
            self._lib.FreeDriver()
            self._claimed = False

    def _probe(self):
        # Opens and closes the device without claiming it.
        key = ctypes.c_uint8(0)
        if self._lib.GetKeyStatus(ctypes.byref(key)) == 1:
            return
        raise ClaimedError(_CLAIMED) if key.value == 0xFF else NotFoundError(_NO_SCANNER)

    def home(self):
        """Returns the carriage to its home position."""
        if self._lib.CarriageHome() != 1:
            raise NotFoundError(_NO_SCANNER)

    def button(self):
        """The front-panel button's event code, 0 when there was no event."""
        if self._claimed:
            # The library answers "claimed" to its own claim too: read it unclaimed.
            self._lib.FreeDriver()
        try:
            key = ctypes.c_uint8(0)
            ok = self._lib.GetKeyStatus(ctypes.byref(key))
        finally:
            if self._claimed and self._lib.LoadDriver() != 1:
                self._claimed = False
                raise ClaimedError(_CLAIMED)
        if ok != 1:
            raise ClaimedError(_CLAIMED) if key.value == 0xFF else NotFoundError(_NO_SCANNER)
        return key.value

    def test(self):
        """Runs the library's device test: True when it passed."""
        return self._lib.TestEntry(1) == 1

    def scan(self, resolution=300, mode="color", depth=8, left=0, top=0, width=None,
             height=None, progress=None):
        """Scans the area (millimetres; None for width or height = the rest of
        the area) and returns an Image. progress(fraction) returning False
        aborts the scan (ScanAborted); Ctrl-C aborts it and raises
        KeyboardInterrupt once the scanner has stopped."""
        _check_resolution(resolution)
        mode = _check_mode(mode)
        _check_depth(depth)
        offset_x, offset_y, pixels, lines = compute_window(resolution, left, top, width, height)
        if not self._claimed:
            raise ScanFailedError("scan failed: the scanner is not open (use 'with Scanner()')")
        lib = self._lib
        if lib.SetParameter(_PIXEL_TYPES[mode, depth], resolution, offset_x, offset_y, pixels,
                            lines) != 1:
            raise ScanFailedError("scan failed: the library refused the scan parameters")
        got = [ctypes.c_int32(0) for _ in range(5)]
        if lib.GetParameter(*[ctypes.byref(v) for v in got]) != 1:
            raise ScanFailedError("scan failed: the library reported no scan parameters")
        dpi, got_width, bytes_per_line, got_lines, lines_per_read = (v.value for v in got)
        channels = 3 if mode == "color" else 1
        if got_width != pixels or got_lines != lines or lines_per_read < 1 or \
                bytes_per_line != pixels * channels * depth // 8:
            raise ScanFailedError("scan failed: the library reported unexpected scan parameters")
        return _Run(lib, progress, lines, lines_per_read, bytes_per_line).scan(
            lambda data: Image(data, pixels, lines, channels, depth, dpi))


class _Run:
    """One scan: the progress trampoline, the Ctrl-C flag and the read loop."""

    def __init__(self, lib, progress, lines, lines_per_read, bytes_per_line):
        self.lib = lib
        self.user_progress = progress
        self.lines = lines
        self.lines_per_read = lines_per_read
        self.bytes_per_line = bytes_per_line
        self.before = 0
        self.request = 0
        self.interrupted = False
        self.aborted = False
        self.error = None
        self.stopping = False
        self.callback = _library.PROGRESS(self._on_progress)

    def _on_progress(self, percent, total):
        if self.stopping or self.interrupted or self.aborted or self.error is not None:
            return 0
        if self.user_progress is None:
            return 1
        try:
            done = self.before + self.request * min(percent, total) / max(total, 1)
            answer = self.user_progress(done / self.lines)
        except BaseException as error:  # an exception may not cross into C
            self.error = error
            return 0
        if answer is not None and not answer:
            self.aborted = True
            return 0
        return 1

    def _on_sigint(self, signum, frame):
        self.interrupted = True

    def scan(self, make_image):
        # Ctrl-C only sets a flag while the library scans, unless the script
        # ignores it; signal handlers can be set from the main thread only.
        previous = None
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            previous = signal.signal(signal.SIGINT, self._on_sigint)
        try:
            return self._scan(make_image)
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)

    def _scan(self, make_image):
        lib = self.lib
        if lib.StartScan(self.callback) != 1:
            lib.StopScan()
            raise ScanFailedError("scan failed: the scanner could not be calibrated or started")
        buffer = ctypes.create_string_buffer(self.lines_per_read * self.bytes_per_line)
        data = bytearray()
        failure = None
        while self.before < self.lines:
            self.request = min(self.lines_per_read, self.lines - self.before)
            read = ctypes.c_int32(0)
            ok = lib.ReadScanData(buffer, self.request, ctypes.byref(read), _RGB_ORDER)
            if self.interrupted or self.aborted or self.error is not None:
                break
            if ok != 1 or read.value != self.request:
                failure = "scan failed: the scanner delivered %d of %d lines" % (
                    self.before + max(read.value, 0), self.lines)
                break
            data += buffer.raw[:self.request * self.bytes_per_line]
            self.before += self.request
        stopping = self.interrupted or self.aborted or self.error is not None or failure
        if stopping:
            # A request of no lines asks the progress function, whose 0 answer
            # makes the library stop reading before StopScan.
            self.stopping = True
            read = ctypes.c_int32(0)
            lib.ReadScanData(buffer, 0, ctypes.byref(read), _RGB_ORDER)
        stopped = lib.StopScan()
        if self.interrupted:
            raise KeyboardInterrupt
        if self.error is not None:
            raise self.error
        if failure:
            raise ScanFailedError(failure)
        if self.aborted:
            raise ScanAborted("scan aborted by the progress function")
        if stopped != 1:
            raise ScanFailedError("scan failed: the scanner did not stop cleanly")
        return make_image(bytes(data))


def scan(resolution=300, mode="color", depth=8, left=0, top=0, width=None, height=None,
         device=None, progress=None):
    """Claims the scanner, scans one image and releases the scanner."""
    _check_resolution(resolution)
    _check_mode(mode)
    _check_depth(depth)
    compute_window(resolution, left, top, width, height)
    with Scanner(device=device) as scanner:
        return scanner.scan(resolution=resolution, mode=mode, depth=depth, left=left, top=top,
                            width=width, height=height, progress=progress)
