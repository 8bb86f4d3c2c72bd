"""One scan over the library's exports, as the host session of the C++ front
ends runs it: set and check the parameters, start, read every line in place
into one buffer of the image's size, abort (a read of no lines, whose progress
call answers 0), stop. The caller holds the claim."""
import collections
import ctypes
import mmap
import signal
import threading

from . import _library
from .errors import Status, failure

# ReadScanData's channel order that delivers colour pixels as R, G, B.
_RGB_ORDER = 0


class Window(collections.namedtuple("Window", "pixel_type resolution offset_x offset_y pixels "
                                              "lines channels depth")):
    """The parameters of one scan: pixel type, resolution and window in pixels."""
    __slots__ = ()

    @property
    def line_bytes(self):
        return self.pixels * self.channels * self.depth // 8


class Session:
    """Runs one scan; scan() returns (the image's buffer, the library's dpi)."""

    def __init__(self, lib, window, progress=None):
        self.lib = lib
        self.window = window
        self.user_progress = progress
        self.before = 0       # lines delivered before the current request
        self.request = 0      # lines of the current request
        self.interrupted = False
        self.aborted = False
        self.error = None
        self.stopping = False

    def _on_progress(self, percent, total):
        if self.stopping or self.interrupted or self.aborted or self.error is not None:
            return 0
        if self.user_progress is None:
            return 1
        try:
            done = self.before + self.request * min(percent, total) / max(total, 1)
            answer = self.user_progress(done / self.window.lines)
        except BaseException as error:  # an exception may not cross into C
            self.error = error
            return 0
        if answer is not None and not answer:
            self.aborted = True
            return 0
        return 1

    def _on_sigint(self, signum, frame):
        self.interrupted = True

    def scan(self):
        # Ctrl-C only sets a flag while the library scans, unless the script
        # ignores it; signal handlers can be set from the main thread only.
        previous = None
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            previous = signal.signal(signal.SIGINT, self._on_sigint)
        try:
            return self._scan()
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)

    def _check_parameters(self):
        lib, w = self.lib, self.window
        if lib.SetParameter(w.pixel_type, w.resolution, w.offset_x, w.offset_y, w.pixels,
                            w.lines) != 1:
            raise failure(Status.REFUSED)
        got = [ctypes.c_int32(0) for _ in range(5)]
        if lib.GetParameter(*[ctypes.byref(v) for v in got]) != 1:
            raise failure(Status.UNEXPECTED)
        dpi, width, line_bytes, lines, lines_per_read = (v.value for v in got)
        if width != w.pixels or lines != w.lines or dpi != w.resolution or \
                lines_per_read < 1 or line_bytes != w.line_bytes:
            raise failure(Status.UNEXPECTED)
        return dpi, lines_per_read

    def _scan(self):
        lib, lines, line_bytes = self.lib, self.window.lines, self.window.line_bytes
        dpi, lines_per_read = self._check_parameters()
        # Anonymous memory: the pages are zero until the library writes them,
        # so there is no pass over the whole image before the scan.
        image = mmap.mmap(-1, lines * line_bytes)
        # The callback object must outlive StopScan: the library keeps its address.
        callback = _library.PROGRESS(self._on_progress)
        if lib.StartScan(callback) != 1:
            lib.StopScan()
            if self.interrupted:
                raise KeyboardInterrupt
            raise failure(Status.START_FAILED)
        # The library writes each request's lines straight into the image.
        view = (ctypes.c_char * len(image)).from_buffer(image)
        base = ctypes.addressof(view)
        read = ctypes.c_int32(0)
        short = None
        finished = False
        try:
            while self.before < lines:
                self.request = min(lines_per_read, lines - self.before)
                read.value = 0
                ok = lib.ReadScanData(base + self.before * line_bytes, self.request,
                                      ctypes.byref(read), _RGB_ORDER)
                if self.interrupted or self.aborted or self.error is not None:
                    break
                if ok != 1 or read.value != self.request:
                    short = self.before + max(read.value, 0)
                    break
                self.before += self.request
            else:
                finished = True
        finally:
            if not finished:
                # A request of no lines asks the progress function, whose 0 answer
                # makes the library stop reading before StopScan.
                self.stopping = True
                lib.ReadScanData(base, 0, ctypes.byref(read), _RGB_ORDER)
            stopped = lib.StopScan()
            del view
        if self.interrupted:
            raise KeyboardInterrupt
        if self.error is not None:
            # Kept in the session or a local, the error's traceback would hold
            # the session and the scanner (with its claim) in a cycle until a
            # collection.
            error, self.error = self.error, None
            try:
                raise error
            finally:
                del error
        if short is not None:
            raise failure(Status.DEVICE_FAULT, "%d of %d lines arrived" % (short, lines))
        if self.aborted:
            raise failure(Status.ABORTED)
        if stopped != 1:
            raise failure(Status.STOP_FAILED)
        return image, dpi
