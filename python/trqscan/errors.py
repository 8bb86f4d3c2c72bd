"""Exceptions raised by trqscan. A failed scan says why with the same text as
the C++ front ends (a test compares this table with theirs)."""
import enum


class ScanError(Exception):
    """Base class of every error the package raises about a scan; ``status``
    says why (a Status), None for an error of the package's own checks."""

    status = None


class NotFoundError(ScanError):
    """No scanner answered on the selected device (or the library is missing)."""


class ClaimedError(ScanError):
    """Another program holds the scanner."""


class InvalidValueError(ScanError, ValueError):
    """A parameter was refused; ``name`` says which one (resolution, mode,
    depth, area, device, or parameters when the library refused them)."""

    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


class ScanFailedError(ScanError):
    """The scanner could not be started or stopped delivering lines."""


class ScanAborted(ScanError):
    """The progress function returned False; the scan was stopped cleanly."""


class Status(enum.Enum):
    """Why a scan ended, by the stable names of the C++ front ends' table."""
    OK = "ok"
    NO_SCANNER = "no_scanner"
    CLAIMED = "claimed"
    BAD_PAGE = "bad_page"
    REFUSED = "refused"
    UNEXPECTED = "unexpected"
    START_FAILED = "start_failed"
    DEVICE_FAULT = "device_fault"
    STOP_FAILED = "stop_failed"
    ABORTED = "aborted"
    OUTPUT_ERROR = "output_error"

    @property
    def text(self):
        """What the user is told."""
        return _TEXTS[self]


_TEXTS = {
    Status.OK: "the scan is complete",
    Status.NO_SCANNER: "no scanner found",
    Status.CLAIMED: "the scanner is claimed by another program",
    Status.BAD_PAGE: "the simulated scanner's page cannot be used",
    Status.REFUSED: "the library refused the scan parameters",
    Status.UNEXPECTED: "the library reported unexpected scan parameters",
    Status.START_FAILED: "the scanner could not be calibrated or started",
    Status.DEVICE_FAULT: "the scanner stopped delivering lines",
    Status.STOP_FAILED: "the scanner did not stop cleanly",
    Status.ABORTED: "the scan was cancelled",
    Status.OUTPUT_ERROR: "cannot write the image",
}


def message(status, detail=""):
    """The status's text, then the detail when there is one."""
    return status.text + (": " + detail if detail else "")


_CLASSES = {Status.NO_SCANNER: NotFoundError, Status.CLAIMED: ClaimedError,
            Status.ABORTED: ScanAborted}
_INVALID = {Status.BAD_PAGE: "device", Status.REFUSED: "parameters"}


def failure(status, detail=""):
    """The exception for a failed scan, with status set."""
    if status in _INVALID:
        error = InvalidValueError(_INVALID[status], message(status, detail))
    else:
        error = _CLASSES.get(status, ScanFailedError)(message(status, detail))
    error.status = status
    return error
