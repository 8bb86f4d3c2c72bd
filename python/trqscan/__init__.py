"""Scans with the TRQ USB flatbed scanner through the TRQScanSDK library.

    import trqscan
    image = trqscan.scan(resolution=300, mode="color", width=50, height=50)
    image.save("page.png")
"""
from ._geometry import RESOLUTIONS
from ._scanner import DEPTHS, MODES, Capabilities, Device, Scanner, capabilities, devices, scan
from .errors import (ClaimedError, InvalidValueError, NotFoundError, ScanAborted, ScanError,
                     ScanFailedError, Status)
from .image import Image

try:
    from ._version import __version__  # written by the build from the project's version
except ImportError:  # the source tree itself
    __version__ = "0+unknown"
__all__ = ["scan", "Scanner", "Image", "devices", "Device", "capabilities", "Capabilities",
           "RESOLUTIONS", "MODES", "DEPTHS", "ScanError", "NotFoundError", "ClaimedError",
           "InvalidValueError", "ScanFailedError", "ScanAborted", "Status"]
