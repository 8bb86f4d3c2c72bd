"""Exceptions raised by trqscan, with the meanings of the trqscan front end."""


class ScanError(Exception):
    """Base class of every error the package raises about a scan."""


class NotFoundError(ScanError):
    """No scanner answered on the selected device (or the library is missing)."""


class ClaimedError(ScanError):
    """Another program holds the scanner."""


class InvalidValueError(ScanError, ValueError):
    """A parameter was refused; ``name`` says which one (resolution, mode,
    depth, area or device)."""

    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


class ScanFailedError(ScanError):
    """The scanner could not be started or stopped delivering lines."""


class ScanAborted(ScanError):
    """The progress function returned False; the scan was stopped cleanly."""
