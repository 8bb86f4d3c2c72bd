"""The scanned image: the library's bytes and their layout."""
import os
import struct
import zlib


class Image:
    """Rows top to bottom; colour pixels R, G, B; 16-bit samples low byte first."""

    def __init__(self, data, width, height, channels, depth, resolution):
        self.data = bytes(data)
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
        """(height, width) or (height, width, 3) array of uint8 or uint16."""
        import numpy
        dtype = numpy.uint8 if self.depth == 8 else numpy.dtype("<u2")
        array = numpy.frombuffer(self.data, dtype=dtype)
        shape = (self.height, self.width) if self.channels == 1 else (
            self.height, self.width, 3)
        return array.reshape(shape).astype(
            numpy.uint8 if self.depth == 8 else numpy.uint16)

    def to_pil(self):
        """Pillow image: L or RGB; 16-bit grey as I;16; 16-bit colour reduced
        to 8-bit RGB (Pillow has no 16-bit colour mode)."""
        from PIL import Image as PilImage
        size = (self.width, self.height)
        if self.depth == 8:
            mode = "L" if self.channels == 1 else "RGB"
            image = PilImage.frombytes(mode, size, self.data)
        elif self.channels == 1:
            image = PilImage.frombytes("I;16", size, self.data)
        else:
            image = PilImage.frombytes("RGB", size, self.data[1::2])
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

    def save(self, path, format=None):
        """Writes PNG, TIFF or PNM, chosen by format or else by the extension.
        TIFF goes through Pillow; PNG through Pillow where it keeps every bit,
        else by the package's own writer; PNM never needs Pillow."""
        if format is None:
            ext = os.path.splitext(os.fspath(path))[1].lower()
            format = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".pnm": "pnm",
                      ".ppm": "pnm", ".pgm": "pnm"}.get(ext)
            if format is None:
                raise ValueError("cannot tell the format of '%s' (use .png, .tif, .tiff, "
                                 ".pnm, .ppm or .pgm, or give format=)" % os.fspath(path))
        format = format.lower()
        if format == "pnm":
            content = self.to_pnm()
        elif format == "png":
            content = self._pil_bytes("PNG") if self.depth == 8 or self.channels == 1 else None
            if content is None:
                content = self.to_png()
        elif format in ("tiff", "tif"):
            if self.depth == 16 and self.channels == 3:
                raise ValueError("16-bit colour is saved as PNG or PNM only")
            content = self._pil_bytes("TIFF")
            if content is None:
                raise ValueError("TIFF needs Pillow (Debian: python3-pil)")
        else:
            raise ValueError("unknown format '%s' (valid: png, tiff, pnm)" % format)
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

    def _pil_bytes(self, format):
        try:
            import PIL  # noqa: F401
        except ImportError:
            return None
        import io
        buffer = io.BytesIO()
        self.to_pil().save(buffer, format=format, dpi=(self.resolution, self.resolution))
        return buffer.getvalue()
