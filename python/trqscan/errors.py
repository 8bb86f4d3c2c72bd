"""Exceptions raised by trqscan. A failed scan says why with the same text as
the C++ front ends (a test compares the texts with their table)."""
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
    """Why a scan failed, with the text the front ends give for it."""
    NO_SCANNER = "no scanner found"
    CLAIMED = "the scanner is claimed by another program"
    REFUSED = "the library refused the scan parameters"
    UNEXPECTED = "the library reported unexpected scan parameters"
    START = "scan failed: the scanner could not be calibrated or started"
    SHORT = "scan failed: the scanner delivered %d of %d lines"
    STOP = "scan failed: the scanner did not stop cleanly"
    ABORTED = "scan aborted"


_CLASSES = {Status.NO_SCANNER: NotFoundError, Status.CLAIMED: ClaimedError,
            Status.ABORTED: ScanAborted}


def failure(status, *arguments):
    """The exception for a failed scan."""
    text = status.value % arguments if arguments else status.value
    if status is Status.REFUSED:
        error = InvalidValueError("parameters", text)
    else:
        error = _CLASSES.get(status, ScanFailedError)(text)
    error.status = status
    return error
