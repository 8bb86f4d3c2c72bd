"""The scanner: its claim, the checks of a scan's values, devices and
capabilities."""
import collections
import ctypes
import math
import numbers
import operator
import weakref

from . import _device, _library
from ._geometry import (A4_LENGTH_MM, RESOLUTIONS, common_usable_width_mm, max_lines,
                        mm_to_pixels, usable_width_mm, usable_width_pixels)
from ._session import Session, Window
from .errors import InvalidValueError, ScanFailedError, Status, failure
from .image import Image

MODES = ("color", "gray")
DEPTHS = (8, 16)
_MODE_NAMES = {"color": "color", "colour": "color", "gray": "gray", "grey": "gray"}
_PIXEL_TYPES = {("color", 8): 0, ("gray", 8): 1, ("color", 16): 3, ("gray", 16): 4}


def _shown(value):
    # A value for a message: its repr, shortened.
    try:
        text = repr(value)
    except ValueError:  # an integer with too many digits to print
        text = "an integer of %d bits" % value.bit_length()
    return text if len(text) <= 40 else text[:37] + "..."


def _mm(value):
    return "%.1f" % value if abs(value) < 1e15 else "%g" % value


def _choice(name, value, valid):
    # Resolution and depth are integers: neither bools nor floats like 8.0.
    if not isinstance(value, bool):
        try:
            if operator.index(value) in valid:
                return operator.index(value)
        except TypeError:
            pass
    raise InvalidValueError(name, "invalid %s %s (valid: %s)" % (
        name, _shown(value), ", ".join(str(v) for v in valid)))


def _check_mode(mode):
    if not isinstance(mode, str) or mode.lower() not in _MODE_NAMES:
        raise InvalidValueError("mode", "invalid mode %s (valid: color, gray)" % _shown(mode))
    return _MODE_NAMES[mode.lower()]


def _length(name, value, may_be_zero):
    # A length in millimetres: any real number but a bool, finite as a float.
    if value is None:
        return None
    number = math.nan
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        try:
            number = float(value)
        except OverflowError:  # an integer beyond any float: no length
            pass
    if not math.isfinite(number):
        raise InvalidValueError("area", "invalid %s %s (a length in millimetres)"
                                % (name, _shown(value)))
    if number < 0 or (number == 0 and not may_be_zero):
        raise InvalidValueError("area", "invalid scan area: %s %s mm" % (name, _shown(value)))
    return number


def compute_window(resolution, left, top, width, height):
    """The scan window in pixels (offset x, offset y, width, lines) for an area
    in millimetres; None for width or height means the rest of the area."""
    resolution = _choice("resolution", resolution, RESOLUTIONS)
    left = _length("left", 0 if left is None else left, True)
    top = _length("top", 0 if top is None else top, True)
    width = _length("width", width, False)
    height = _length("height", height, False)
    usable = usable_width_pixels(resolution)
    most_lines = max_lines(resolution)
    usable_mm = usable_width_mm(resolution)
    offset_x = mm_to_pixels(left, resolution)
    offset_y = mm_to_pixels(top, resolution)
    if offset_x >= usable:
        raise InvalidValueError("area", "invalid scan area: left %s mm is beyond the scan width "
                                "of %s mm" % (_mm(left), _mm(usable_mm)))
    if offset_y >= most_lines:
        raise InvalidValueError("area", "invalid scan area: top %s mm is beyond the scan length "
                                "of %s mm" % (_mm(top), _mm(A4_LENGTH_MM)))
    pixels = usable - offset_x if width is None else mm_to_pixels(width, resolution)
    lines = most_lines - offset_y if height is None else mm_to_pixels(height, resolution)
    if pixels < 1 or lines < 1:
        raise InvalidValueError("area", "invalid scan area: less than one pixel at %d dpi"
                                % resolution)
    if pixels > usable - offset_x:
        raise InvalidValueError("area", "invalid scan area: left + width exceed the scan width "
                                "of %s mm" % _mm(usable_mm))
    if lines > most_lines - offset_y:
        raise InvalidValueError("area", "invalid scan area: top + height exceed the scan length "
                                "of %s mm" % _mm(A4_LENGTH_MM))
    return offset_x, offset_y, pixels, lines


def _window(resolution, mode, depth, left, top, width, height):
    # Every value checked, in the order a script would fix them.
    resolution = _choice("resolution", resolution, RESOLUTIONS)
    mode = _check_mode(mode)
    depth = _choice("depth", depth, DEPTHS)
    offset_x, offset_y, pixels, lines = compute_window(resolution, left, top, width, height)
    return Window(_PIXEL_TYPES[mode, depth], resolution, offset_x, offset_y, pixels, lines,
                  3 if mode == "color" else 1, depth)


def _probe(lib):
    # Opens and closes the device without claiming it.
    key = ctypes.c_uint8(0)
    if lib.GetKeyStatus(ctypes.byref(key)) == 1:
        return None
    return Status.CLAIMED if key.value == 0xFF else Status.NO_SCANNER


Capabilities = collections.namedtuple("Capabilities", "resolutions modes depths bed_mm areas")
Capabilities.__doc__ = """What a scan may ask for: resolutions (dpi), modes, depths
(bits per sample), bed_mm (width, length in millimetres that every
resolution covers) and areas ({dpi: (pixels, lines)} of the whole area)."""

Device = collections.namedtuple("Device", "name description claimed source")
Device.__doc__ = """A scanner that answers: name (usb, sim or sim:PAGE), a
description, whether another program holds it, and where the choice of device
came from (TRQSCAN_DEVICE, a configuration file, or None for the default)."""


def capabilities():
    """The resolutions, modes, depths and bed size a scan may use."""
    areas = {r: (usable_width_pixels(r), max_lines(r)) for r in RESOLUTIONS}
    return Capabilities(RESOLUTIONS, MODES, DEPTHS, (common_usable_width_mm(), A4_LENGTH_MM),
                        areas)


def devices():
    """The scanners that answer: the one device the library opens (see
    README: TRQSCAN_DEVICE or the configuration file choose it), or none."""
    lib = _library.load()
    name, source = _device.chosen_device()
    probe = _probe(lib)
    if probe is Status.NO_SCANNER or not _device.is_valid(name):
        return []
    description = "TRQ USB flatbed scanner" if name == "usb" else "simulated TRQ scanner"
    return [Device(name, description, probe is Status.CLAIMED, source)]


class Scanner:
    """Holds the scanner's claim (LoadDriver) for several operations:

        with trqscan.Scanner() as scanner:
            first = scanner.scan(width=50, height=50)
            second = scanner.scan(mode="gray", width=50, height=50)

    A Scanner that is dropped without close() releases its claim when it is
    collected, and at the latest when the interpreter exits.
    """

    def __init__(self, device=None):
        self._lib = _library.load()
        self._device = device
        # The claim, while held: releasing it calls FreeDriver once.
        self._claim = None
        _device.check_device(device)

    @property
    def _claimed(self):
        return self._claim is not None and self._claim.alive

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
        _device.check_device(self._device)
        probe = _probe(self._lib)
        if probe is not None:
            raise failure(probe)
        self._take_claim()

    def _take_claim(self):
        if self._lib.LoadDriver() != 1:
            raise failure(Status.CLAIMED)
        self._claim = weakref.finalize(self, self._lib.FreeDriver)

    def close(self):
        """Releases the claim."""
        if self._claimed:
            self._claim()

    def home(self):
        """Returns the carriage to its home position."""
        if self._lib.CarriageHome() != 1:
            raise failure(Status.NO_SCANNER)

    def button(self):
        """The front-panel button's event code, 0 when there was no event."""
        claimed = self._claimed
        if claimed:
            # The library answers "claimed" to its own claim too: read it unclaimed.
            self.close()
        try:
            key = ctypes.c_uint8(0)
            ok = self._lib.GetKeyStatus(ctypes.byref(key))
        finally:
            if claimed:
                self._take_claim()
        if ok != 1:
            raise failure(Status.CLAIMED if key.value == 0xFF else Status.NO_SCANNER)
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
        window = _window(resolution, mode, depth, left, top, width, height)
        if not self._claimed:
            raise ScanFailedError("scan failed: the scanner is not open (use 'with Scanner()')")
        data, dpi = Session(self._lib, window, progress).scan()
        return Image(data, window.pixels, window.lines, window.channels, window.depth, dpi)


def scan(resolution=300, mode="color", depth=8, left=0, top=0, width=None, height=None,
         device=None, progress=None):
    """Claims the scanner, scans one image and releases the scanner."""
    _window(resolution, mode, depth, left, top, width, height)
    with Scanner(device=device) as scanner:
        return scanner.scan(resolution=resolution, mode=mode, depth=depth, left=left, top=top,
                            width=width, height=height, progress=progress)
