"""The scan area: the same table and rounding as tools/common/scan_area.h (a
test parses that header and compares)."""
import math

MM_PER_INCH = 25.4
A4_LENGTH_MM = 297.0
INT32_MAX = 2147483647

# Resolution: pixels of the whole sensor line and of the margin before the
# usable area.
SCAN_GEOMETRY = {200: (2592, 170), 300: (3888, 256), 600: (7776, 511), 1200: (15552, 1021),
                 2400: (31104, 2040)}
RESOLUTIONS = tuple(sorted(SCAN_GEOMETRY))


def usable_width_pixels(resolution):
    """Usable pixels of one line at a valid resolution; 0 at any other."""
    full, margin = SCAN_GEOMETRY.get(resolution, (0, 0))
    return full - margin


def mm_to_pixels(mm, resolution):
    """Millimetres to pixels, rounded to the nearest pixel; saturates at the
    largest 32-bit value as the C++ front ends do."""
    pixels = mm * resolution / MM_PER_INCH + 0.5
    return int(math.floor(pixels)) if pixels <= INT32_MAX else INT32_MAX


def max_lines(resolution):
    """Longest scan in lines (an A4 page length)."""
    return mm_to_pixels(A4_LENGTH_MM, resolution)


def usable_width_mm(resolution):
    """Usable width in millimetres at a valid resolution; 0 at any other."""
    pixels = usable_width_pixels(resolution)
    return pixels * MM_PER_INCH / resolution if pixels else 0.0


def common_usable_width_mm():
    """The width every resolution can scan."""
    return min(usable_width_mm(r) for r in RESOLUTIONS)
