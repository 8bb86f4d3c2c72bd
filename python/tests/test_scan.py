import io
import os
import struct
import subprocess
import zlib

import numpy
import pytest
from PIL import Image as PilImage

import trqscan
from conftest import read_pnm, run_python

# Small areas at 300 dpi: millimetres (left, top, width, height).
AREA = (3.0, 2.0, 6.0, 4.0)
MODES = [("color", 8, 3, numpy.uint8), ("gray", 8, 1, numpy.uint8),
         ("color", 16, 3, numpy.uint16), ("gray", 16, 1, numpy.uint16)]


def area_kwargs(area=AREA):
    left, top, width, height = area
    return dict(left=left, top=top, width=width, height=height)


def frontend_pnm(frontend, tmp_path, mode, depth, area=AREA):
    out = tmp_path / ("front-%s-%d.pnm" % (mode, depth))
    left, top, width, height = area
    subprocess.run([frontend, "-d", "sim", "--resolution", "300", "--mode", mode, "--depth",
                    str(depth), "-l", str(left), "-t", str(top), "-x", str(width), "-y",
                    str(height), "-o", str(out)], check=True, timeout=120)
    return read_pnm(out)


@pytest.mark.parametrize("mode,depth,channels,dtype", MODES)
def test_each_mode_matches_the_front_end(frontend, tmp_path, mode, depth, channels, dtype):
    # The simulator's noise runs on through a process, so each side scans
    # first in a fresh process with the same seed.
    saved = tmp_path / "scan.npy"
    result = run_python(
        "import numpy, trqscan\n"
        "image = trqscan.scan(resolution=300, mode=%r, depth=%d, device='sim', left=%r, top=%r,"
        " width=%r, height=%r)\n"
        "assert len(image.data) == image.width * image.height * image.channels * image.depth // 8\n"
        "assert (image.channels, image.depth, image.resolution) == (%d, %d, 300)\n"
        "numpy.save(%r, image.to_numpy())\n" % ((mode, depth) + AREA + (channels, depth, str(saved))))
    assert result.returncode == 0, result.stderr.decode()
    array = numpy.load(saved)
    # 6 x 4 mm at 300 dpi, rounded to the nearest pixel.
    expected_shape = (47, 71) if channels == 1 else (47, 71, 3)
    assert array.shape == expected_shape and array.dtype == dtype

    width, height, maxval, front_channels, samples = frontend_pnm(frontend, tmp_path, mode, depth)
    assert (width, height, front_channels) == (71, 47, channels)
    assert maxval == (255 if depth == 8 else 65535)
    front = numpy.frombuffer(samples, dtype=numpy.uint8 if depth == 8 else ">u2")
    numpy.testing.assert_array_equal(array, front.reshape(expected_shape))
    # The page is not flat, so equal pixels say something.
    assert array.min() != array.max()


def test_whole_width_when_width_is_none():
    image = trqscan.scan(device="sim", mode="gray", top=10, height=1)
    assert image.width == 3632 and image.height == 12


@pytest.mark.parametrize("mode,depth", [(m, d) for m, d, _, _ in MODES])
def test_to_pil_and_save_keep_the_pixels(tmp_path, mode, depth):
    image = trqscan.scan(mode=mode, depth=depth, device="sim", **area_kwargs())
    array = image.to_numpy()
    pil = image.to_pil()
    assert pil.size == (image.width, image.height)
    expected_mode = {("gray", 8): "L", ("color", 8): "RGB", ("gray", 16): "I;16",
                     ("color", 16): "RGB"}[mode, depth]
    assert pil.mode == expected_mode
    pil_array = numpy.asarray(pil)
    numpy.testing.assert_array_equal(
        pil_array, (array >> 8).astype(numpy.uint8) if (mode, depth) == ("color", 16) else array)

    eight_bit = array if depth == 8 else (array >> 8).astype(numpy.uint8)
    for name in ("page.pnm", "page.png", "page.tif", "page.jpg", "page.pdf"):
        path = tmp_path / name
        refusal = {("page.tif", 3): "16-bit colour", ("page.pdf", 1): "8-bit samples only",
                   ("page.pdf", 3): "8-bit samples only"}.get((name, image.channels))
        if depth == 16 and refusal:
            with pytest.raises(ValueError, match=refusal):
                image.save(path)
            assert not path.exists()
            continue
        image.save(path)
        if name.endswith(".jpg"):
            with PilImage.open(path) as reread:
                assert reread.format == "JPEG" and reread.info["dpi"] == (300, 300)
                assert_close(numpy.asarray(reread), eight_bit)
        elif name.endswith(".pdf"):
            content = path.read_bytes()
            assert content.startswith(b"%PDF") and b"/DCTDecode" in content
            # The page is the image's size at the scan's resolution, in points.
            assert (b"/MediaBox [ 0 0 %g %g ]" % (image.width * 72 / 300,
                                                 image.height * 72 / 300)) in content
            embedded = content[content.index(b"\xff\xd8"):content.rindex(b"\xff\xd9") + 2]
            with PilImage.open(io.BytesIO(embedded)) as reread:
                assert_close(numpy.asarray(reread), eight_bit)
        elif name.endswith(".pnm"):
            _, _, _, _, samples = read_pnm(path)
            numpy.testing.assert_array_equal(
                numpy.frombuffer(samples, numpy.uint8 if depth == 8 else ">u2").reshape(
                    array.shape), array)
        elif depth == 16 and mode == "color":
            numpy.testing.assert_array_equal(decode_png(path.read_bytes()), array)
        else:
            with PilImage.open(path) as reread:
                numpy.testing.assert_array_equal(numpy.asarray(reread), array)
        assert os.listdir(tmp_path).count(name) == 1


def assert_close(decoded, pixels):
    # JPEG is lossy: the same size and nearly the same samples.
    assert decoded.shape == pixels.shape
    assert numpy.abs(decoded.astype(int) - pixels).mean() < 4


def decode_png(content):
    """Rows of an unfiltered 16-bit RGB PNG as an array."""
    assert content[:8] == b"\x89PNG\r\n\x1a\n"
    position, idat, header = 8, b"", None
    while position < len(content):
        length, kind = struct.unpack(">I4s", content[position:position + 8])
        body = content[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    width, height, depth, colour, _, _, _ = header
    assert (depth, colour) == (16, 2)
    raw = numpy.frombuffer(zlib.decompress(idat), numpy.uint8).reshape(height, 1 + width * 6)
    assert (raw[:, 0] == 0).all()
    return numpy.frombuffer(raw[:, 1:].tobytes(), ">u2").reshape(height, width, 3)


def test_save_refuses_an_unknown_extension_and_quality(tmp_path):
    image = trqscan.Image(b"\0" * 4, 2, 2, 1, 8, 300)
    with pytest.raises(ValueError, match="cannot tell the format"):
        image.save(tmp_path / "page.bmp")
    for quality in (0, 101, 85.0, True):
        with pytest.raises(ValueError, match="invalid JPEG quality"):
            image.save(tmp_path / "page.jpg", quality=quality)
    assert os.listdir(tmp_path) == []


def test_two_scans_in_one_scanner_equal_single_scans():
    with trqscan.Scanner(device="sim") as scanner:
        first = scanner.scan(mode="gray", **area_kwargs())
        second = scanner.scan(mode="color", depth=16, **area_kwargs((0, 0, 3, 3)))
        scanner.home()
        assert scanner.test() is True
        assert scanner.button() == 0
        third = scanner.scan(mode="gray", **area_kwargs())
    assert (second.width, second.height, second.channels, second.depth) == (35, 35, 3, 16)
    # The same area twice: the same page under fresh noise.
    difference = numpy.abs(first.to_numpy().astype(int) - third.to_numpy())
    assert difference.max() <= 16


def test_progress_rises_to_one():
    seen = []
    trqscan.scan(device="sim", width=20, height=20, progress=seen.append)
    assert seen and seen == sorted(seen)
    assert 0.0 <= seen[0] < 1.0 and seen[-1] == pytest.approx(1.0)


def test_abort_from_progress_stops_cleanly():
    calls = []

    def progress(fraction):
        calls.append(fraction)
        return fraction < 0.2

    with trqscan.Scanner(device="sim") as scanner:
        with pytest.raises(trqscan.ScanAborted):
            scanner.scan(width=50, height=100, progress=progress)
        # No call after the one that said stop.
        assert calls[-1] >= 0.2 and all(f < 0.2 for f in calls[:-1])
        # The scanner stopped and parked: the next scan in the same claim works.
        image = scanner.scan(width=5, height=5)
    assert image.height == 59


def test_an_exception_in_progress_aborts_and_propagates():
    def progress(fraction):
        raise RuntimeError("from the progress function")

    with trqscan.Scanner(device="sim") as scanner:
        with pytest.raises(RuntimeError, match="from the progress function"):
            scanner.scan(width=10, height=10, progress=progress)
        assert scanner.scan(width=2, height=2).width == 24


def test_scan_from_a_worker_thread():
    # Off the main thread no signal handler is set; the scan still completes.
    import threading
    results = []
    worker = threading.Thread(target=lambda: results.append(
        trqscan.scan(device="sim", mode="gray", width=3, height=3)))
    worker.start()
    worker.join(timeout=120)
    assert len(results) == 1 and results[0].to_numpy().shape == (35, 35)
