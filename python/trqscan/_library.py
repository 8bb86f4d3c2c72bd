"""Loads the shared library with ctypes and declares its twelve functions."""
import ctypes
import ctypes.util
import os
import sys

from .errors import NotFoundError

if sys.platform == "win32":
    _NAMES = ("TRQScanSDK.dll",)
elif sys.platform == "darwin":
    _NAMES = ("libTRQScanSDK.dylib",)
else:
    _NAMES = ("libTRQScanSDK.so.0", "libTRQScanSDK.so")  # the SONAME first

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint16)

_i32 = ctypes.c_int32
_pi32 = ctypes.POINTER(ctypes.c_int32)
_SIGNATURES = {
    "LoadDriver": [],
    "FreeDriver": [],
    "_Open": [],
    "_Close": [],
    "GetKeyStatus": [ctypes.POINTER(ctypes.c_uint8)],
    "CarriageHome": [],
    "SetParameter": [_i32, _i32, _i32, _i32, _i32, _i32],
    "GetParameter": [_pi32, _pi32, _pi32, _pi32, _pi32],
    "StartScan": [PROGRESS],
    "StopScan": [],
    "ReadScanData": [ctypes.c_void_p, _i32, _pi32, ctypes.c_uint8],
    "TestEntry": [_i32],
}

_library = None


def _candidates():
    # Beside the package, then TRQSCAN_LIBRARY (a file or a directory), then
    # the system's search path.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        yield os.path.join(here, name), True
    given = os.environ.get("TRQSCAN_LIBRARY", "")
    if given:
        if os.path.isdir(given):
            for name in _NAMES:
                yield os.path.join(given, name), True
        else:
            yield given, True
    for name in _NAMES:
        yield name, False
    found = ctypes.util.find_library("TRQScanSDK")
    if found:
        yield found, False


def load():
    """Returns the loaded library, loading it on first use."""
    global _library
    if _library is not None:
        return _library
    tried = []
    for path, is_path in _candidates():
        if is_path and not os.path.isfile(path):
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            tried.append("%s (%s)" % (path, error))
            continue
        for name, argtypes in _SIGNATURES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
        _library = lib
        return lib
    raise NotFoundError(
        "cannot load the TRQScanSDK library (set TRQSCAN_LIBRARY to its path)"
        + ("; tried: " + "; ".join(tried) if tried else ""))
