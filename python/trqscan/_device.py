"""Which device the library opens. The package never changes the process's
environment (a script's other threads may read it at the same time), so it
reads the choice by the library's own rule instead: TRQSCAN_DEVICE from the
environment, else the first "device = VALUE" line of the user's and then the
system's configuration file, else the USB scanner."""
import os
import sys

from .errors import InvalidValueError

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


def check_device(device):
    """Refuses a device other than the one the library will open."""
    if device is None:
        return
    if not is_valid(device):
        raise InvalidValueError("device", "invalid device %r (valid: usb, sim, sim:PAGE)" % (device,))
    chosen, source = chosen_device()
    if device != chosen:
        raise InvalidValueError("device", 
            "device %r is not the device the library opens (%r, %s); choose the device "
            "with TRQSCAN_DEVICE in the environment that starts Python, or a line "
            "'device = %s' in %s" % (
                device, chosen, "from " + source if source else "the default", device,
                " or ".join(config_files()) or "the configuration file"))
    if device.startswith("sim:"):
        page = device[4:]
        at = page.rfind("@")
        if at >= 0 and at + 1 < len(page) and all(c.isdigit() or c == "." for c in page[at + 1:]):
            page = page[:at]
        if not os.path.isfile(page):
            raise InvalidValueError("device", "cannot read the simulated scanner's page '%s'" % page)
