"""The scanned image: the library's bytes and their layout."""
import os
import struct
import zlib


JPEG_QUALITY = 85


class Image:
    """Rows top to bottom; colour pixels R, G, B; 16-bit samples low byte first.
    data is the buffer the scan was read into, kept as given (bytes(data)
    copies it)."""

    def __init__(self, data, width, height, channels, depth, resolution):
        self.data = data
        self.width = width
        self.height = height
        self.channels = channels
        self.depth = depth
        self.resolution = resolution

    def __repr__(self):
        return "<trqscan.Image %dx%d, %d channel(s), %d-bit, %d dpi>" % (
            self.width, self.height, self.channels, self.depth, self.resolution)

    @property
    def row_bytes(self):
        return self.width * self.channels * self.depth // 8

    def _big_endian(self):
        # The samples with the high byte first, as PNM and PNG store them.
        if self.depth == 8:
            return self.data
        swapped = bytearray(self.data)
        swapped[0::2], swapped[1::2] = self.data[1::2], self.data[0::2]
        return bytes(swapped)

    def to_numpy(self):
        """(height, width) or (height, width, 3) array of uint8 or uint16 (low
        byte first). The array is a view of data, not a copy: writing to it
        changes the image."""
        import numpy
        dtype = numpy.uint8 if self.depth == 8 else numpy.dtype("<u2")
        shape = (self.height, self.width) if self.channels == 1 else (
            self.height, self.width, 3)
        return numpy.frombuffer(self.data, dtype=dtype).reshape(shape)

    def to_pil(self, eight_bit=False):
        """Pillow image: L or RGB; 16-bit grey as I;16 unless eight_bit; 16-bit
        colour reduced to 8-bit RGB (Pillow has no 16-bit colour mode). A
        reduction keeps each sample's high byte."""
        from PIL import Image as PilImage
        size = (self.width, self.height)
        mode = "L" if self.channels == 1 else "RGB"
        # Pillow decodes from bytes only (and keeps a copy of its own anyway).
        data = bytes(self.data)
        if self.depth == 8:
            image = PilImage.frombytes(mode, size, data)
        elif self.channels == 1 and not eight_bit:
            image = PilImage.frombytes("I;16", size, data)
        else:
            image = PilImage.frombytes(mode, size, bytes(data[1::2]))
        image.info["dpi"] = (self.resolution, self.resolution)
        return image

    def to_pnm(self):
        """The image as binary PGM (grey) or PPM (colour) bytes."""
        header = "%s\n%d %d\n%d\n" % ("P5" if self.channels == 1 else "P6", self.width,
                                      self.height, 255 if self.depth == 8 else 65535)
        return header.encode("ascii") + self._big_endian()

    def to_png(self):
        """The image as PNG bytes, written without Pillow (any depth)."""
        colour_type = 0 if self.channels == 1 else 2
        raw = self._big_endian()
        stride = self.row_bytes
        rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        ppm = int(round(self.resolution / 0.0254))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, self.depth,
                                           colour_type, 0, 0, 0)) +
                chunk(b"pHYs", struct.pack(">IIB", ppm, ppm, 1)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))

    def save(self, path, format=None, quality=JPEG_QUALITY):
        """Writes PNG, TIFF, JPEG, PDF or PNM, chosen by format or else by the
        extension. TIFF, JPEG and PDF go through Pillow; PNG through Pillow
        where it keeps every bit, else by the package's own writer; PNM never
        needs Pillow. JPEG keeps the high byte of 16-bit samples; a PDF holds
        the page as a JPEG image (quality 1 to 100) at the scan's resolution,
        8-bit only."""
        if format is None:
            ext = os.path.splitext(os.fspath(path))[1].lower()
            format = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".jpg": "jpeg",
                      ".jpeg": "jpeg", ".pdf": "pdf", ".pnm": "pnm", ".ppm": "pnm",
                      ".pgm": "pnm"}.get(ext)
            if format is None:
                raise ValueError("cannot tell the format of '%s' (use .png, .tif, .tiff, .jpg, "
                                 ".jpeg, .pdf, .pnm, .ppm or .pgm, or give format=)"
                                 % os.fspath(path))
        format = format.lower()
        format = {"tif": "tiff", "jpg": "jpeg"}.get(format, format)
        if format in ("jpeg", "pdf") and (
                isinstance(quality, bool) or not isinstance(quality, int) or
                not 1 <= quality <= 100):
            raise ValueError("invalid JPEG quality %r (valid: 1 to 100)" % (quality,))
        if format == "pnm":
            content = self.to_pnm()
        elif format == "png":
            content = self._pil_bytes("PNG") if self.depth == 8 or self.channels == 1 else None
            if content is None:
                content = self.to_png()
        elif format == "tiff":
            if self.depth == 16 and self.channels == 3:
                raise ValueError("16-bit colour is saved as PNG or PNM only")
            content = self._pil_bytes("TIFF")
        elif format == "jpeg":
            content = self._pil_bytes("JPEG", eight_bit=True, quality=quality)
        elif format == "pdf":
            if self.depth == 16:
                raise ValueError("a PDF holds 8-bit samples only: scan with depth=8, or save "
                                 "16 bits as PNG or PNM")
            content = self._pil_bytes("PDF", quality=quality, resolution=float(self.resolution))
        else:
            raise ValueError("unknown format '%s' (valid: png, tiff, jpeg, pdf, pnm)" % format)
        if content is None:
            raise ValueError("%s needs Pillow (Debian: python3-pil)" % format.upper())
        # A failed write leaves no partial image behind.
        temporary = "%s.part%d" % (os.fspath(path), os.getpid())
        try:
            with open(temporary, "wb") as file:
                file.write(content)
            os.replace(temporary, path)
        except BaseException:
            if os.path.exists(temporary):
                os.remove(temporary)
            raise

    def _pil_bytes(self, format, eight_bit=False, **options):
        try:
            import PIL  # noqa: F401
        except ImportError:
            return None
        import io
        buffer = io.BytesIO()
        self.to_pil(eight_bit).save(buffer, format=format,
                                    dpi=(self.resolution, self.resolution), **options)
        return buffer.getvalue()
