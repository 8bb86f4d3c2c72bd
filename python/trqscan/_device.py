"""Which device the library opens. The package never changes the process's
environment (a script's other threads may read it at the same time), so it
reads the choice by the library's own rule instead: TRQSCAN_DEVICE from the
environment, else the first "device = VALUE" line of the user's and then the
system's configuration file, else the USB scanner."""
import io
import os
import sys

from .errors import InvalidValueError, Status, failure

# fgets-sized pieces and a bound on how many, as the library reads a file.
_LINE_PIECE = 511
_MAX_PIECES = 1000
_BLANKS = b" \t\r\n"


def config_files():
    """The configuration files the library consults, the first first."""
    if sys.platform == "win32":
        app_data = os.environ.get("APPDATA", "")
        return [os.path.join(app_data, "TRQScan", "trqscan.conf")] if app_data else []
    files = []
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not base:
        home = os.environ.get("HOME", "")
        base = home + "/.config" if home else ""
    if base:
        files.append(base + "/trqscan/trqscan.conf")
    files.append("/etc/trqscan.conf")
    return files


def _pieces(content):
    # What successive fgets calls into a 512-byte buffer return.
    start = 0
    while start < len(content):
        end = content.find(b"\n", start, start + _LINE_PIECE)
        end = start + _LINE_PIECE if end < 0 else end + 1
        yield content[start:end]
        start = end


def configured_device(path):
    """The value of the file's first non-empty "device = VALUE" line; "" when
    the file cannot be read or has none."""
    try:
        with open(path, "rb") as file:
            content = file.read(_LINE_PIECE * _MAX_PIECES)
    except OSError:
        return ""
    for number, piece in enumerate(_pieces(content)):
        if number == _MAX_PIECES:
            break
        text = piece.strip(_BLANKS)
        key, equals, value = text.partition(b"=")
        if text[:1] != b"#" and equals and key.strip(_BLANKS) == b"device":
            value = value.strip(_BLANKS)
            if value:
                return os.fsdecode(value)
    return ""


def chosen_device():
    """(device, where it was chosen) as the library will open it."""
    device = os.environ.get("TRQSCAN_DEVICE", "")
    if device:
        return device, "TRQSCAN_DEVICE"
    for path in config_files():
        device = configured_device(path)
        if device:
            return device, path
    return "usb", None


def is_valid(device):
    return isinstance(device, str) and (device in ("usb", "sim") or device.startswith("sim:"))


# The simulated scanner's limits on a page.
_MAX_DIMENSION = 65535
_MAX_PIXELS = 1 << 26
_SPACES = b" \t\n\r\v\f"


def _split_page(device):
    # The last '@' starts a resolution when only digits and at most one '.' follow.
    page = device[4:]
    at = page.rfind("@")
    suffix = page[at + 1:]
    if at < 0 or not suffix or suffix == "." or suffix.count(".") > 1 or \
            not all(c.isdigit() and c.isascii() or c == "." for c in suffix):
        return page, ""
    return page[:at], suffix


class _Header:
    """Reads a PGM or PPM header one byte at a time, as the C++ front ends do."""

    def __init__(self, file):
        self.file = file
        self.pushed = None

    def next(self):
        if self.pushed is not None:
            byte, self.pushed = self.pushed, None
            return byte
        return self.file.read(1)

    def number(self, limit):
        # One number after whitespace and comments; None when there is none or
        # it exceeds limit.
        c = self.next()
        separated = False
        while True:
            if c == b"#":
                while c not in (b"", b"\n"):
                    c = self.next()
                separated = True
            elif c and c in _SPACES:
                c = self.next()
                separated = True
            else:
                break
        if not separated or not c.isdigit():
            return None
        value = 0
        while c.isdigit():
            value = value * 10 + int(c)
            if value > limit:
                return None
            c = self.next()
        self.pushed = c or None
        return value

    def problem(self, size):
        magic, kind = self.next(), self.next()
        if magic != b"P" or kind not in (b"5", b"6"):
            return "not a PGM (P5) or PPM (P6) image"
        width = self.number(_MAX_DIMENSION)
        height = self.number(_MAX_DIMENSION) if width is not None else None
        if height is None:
            return "its width and height are not two numbers from 1 to 65535"
        maxval = self.number(65535)
        if not maxval:
            return "its maximum sample value is not a number from 1 to 65535"
        if width == 0 or height == 0:
            return "it has no pixels"
        if width * height > _MAX_PIXELS:
            return "it has more than %d pixels" % _MAX_PIXELS
        end = self.next()
        if not end or end not in _SPACES:
            return "its header does not end with a single whitespace character"
        need = width * height * (3 if kind == b"6" else 1) * (2 if maxval > 255 else 1)
        have = max(size - self.file.tell(), 0)
        if have < need:
            return "it ends early: %d of the %d bytes its header promises" % (have, need)
        return ""


def page_problem(device):
    """What keeps the simulated scanner from loading a sim:PAGE device's page;
    "" when it can be used or the device names no page."""
    if not device.startswith("sim:"):
        return ""
    path, resolution = _split_page(device)
    if not path:
        return "'%s' names no page file" % device
    quoted = "'%s'" % path
    if resolution and not float(resolution) > 0:
        return quoted + ": the resolution after '@' is not a positive number"
    try:
        with open(path, "rb") as file:
            problem = _Header(file).problem(os.fstat(file.fileno()).st_size)
    except IsADirectoryError:
        # A directory opens for reading in C, and yields no bytes.
        problem = _Header(io.BytesIO()).problem(0)
    except OSError as error:
        problem = error.strerror
    return quoted + ": " + problem if problem else ""


def check_device(device):
    """Refuses a device other than the one the library will open, and a
    simulated page that the library cannot load."""
    if device is not None and not is_valid(device):
        raise InvalidValueError("device", "invalid device %r (valid: usb, sim, sim:PAGE)"
                                % (device,))
    chosen, source = chosen_device()
    if device is not None and device != chosen:
        raise InvalidValueError("device", (
            "device %r is not the device the library opens (%r, %s); choose the device "
            "with TRQSCAN_DEVICE in the environment that starts Python, or a line "
            "'device = %s' in %s") % (
                device, chosen, "from " + source if source else "the default", device,
                " or ".join(config_files()) or "the configuration file"))
    problem = page_problem(chosen)
    if problem:
        raise failure(Status.BAD_PAGE, problem)
