"""Shared pieces of the scan server's tests: the server in a child process,
a small eSCL client, the reference scan by trqscan and image decoders."""

import functools
import http.client
import os
import re
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03"
PWG_NS = "http://www.pwg.org/schemas/2010/12/sm"
NS = {"scan": SCAN_NS, "pwg": PWG_NS}

TRQSCAND = os.environ.get("TRQSCAND", "trqscand")
TRQSCAN = os.environ.get("TRQSCAN", "trqscan")
SEED = "0x1234"


def base_env(extra=None):
    env = dict(os.environ)
    env.update({"TRQSCAN_SIM_SEED": SEED, "TRQSCAN_SETUP_LINE": "off", "TRQSCAN_TRACE": ""})
    env.pop("TRQSCAN_SIM_TIMING", None)
    env.pop("TRQSCAN_SIM_FAULT", None)
    if extra:
        env.update(extra)
    return env


class Server:
    """trqscand on a free loopback port; its log is collected line by line."""

    def __init__(self, *args, env=None, device="sim", listen="127.0.0.1"):
        self.args = ["--listen", f"{listen}:0", "--device", device, *args]
        if "--announce" in self.args:
            self.args.remove("--announce")
        else:
            self.args.append("--no-announce")
        self.env = base_env(env)
        self.lines = []
        self.lock = threading.Lock()
        self.port = None

    def __enter__(self):
        self.proc = subprocess.Popen([TRQSCAND, *self.args], env=self.env, stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, text=True)
        started = threading.Event()

        def read():
            for line in self.proc.stderr:
                with self.lock:
                    self.lines.append(line.rstrip("\n"))
                match = re.search(r"listening on http://[^ ]*:(\d+)/", line)
                if match:
                    self.port = int(match.group(1))
                    started.set()
            started.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not started.wait(10) or self.port is None:
            self.proc.kill()
            raise RuntimeError("trqscand did not start: " + "\n".join(self.lines))
        return self

    def __exit__(self, exc_type, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()
        # Every server stops cleanly on SIGTERM, sanitizers finding nothing.
        if exc_type is None:
            log = "\n".join(self.lines)
            assert self.proc.returncode == 0, f"trqscand exited with {self.proc.returncode}:\n{log}"
            assert "Sanitizer" not in log, log

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_log(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.log():
                if re.search(pattern, line):
                    return line
            time.sleep(0.05)
        raise AssertionError(f"no log line matching {pattern!r} in:\n" + "\n".join(self.log()))

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def status(self):
        code, _, body = self.request("GET", "/eSCL/ScannerStatus")
        assert code == 200, code
        root = ET.fromstring(body)
        jobs = {}
        for info in root.iterfind("scan:Jobs/scan:JobInfo", NS):
            jobs[info.findtext("pwg:JobUuid", namespaces=NS)] = {
                "state": info.findtext("pwg:JobState", namespaces=NS),
                "reason": info.findtext("pwg:JobStateReasons/pwg:JobStateReason", namespaces=NS),
                "completed": int(info.findtext("pwg:ImagesCompleted", namespaces=NS)),
                "to_transfer": int(info.findtext("pwg:ImagesToTransfer", namespaces=NS)),
            }
        return root.findtext("pwg:State", namespaces=NS), jobs

    def post_job(self, settings):
        code, headers, _ = self.request("POST", "/eSCL/ScanJobs", body=settings,
                                        headers={"Content-Type": "text/xml"})
        return code, headers.get("Location")

    def progress(self, uuid):
        import json
        code, _, body = self.request("GET", f"/api/jobs/{uuid}")
        assert code == 200, code
        return json.loads(body)

    def next_document(self, location, timeout=60):
        """GET NextDocument, retrying on 503 as clients do; (status, headers, body, retries)."""
        path = urllib.parse.urlsplit(location).path + "/NextDocument"
        retries = 0
        deadline = time.monotonic() + timeout
        while True:
            code, headers, body = self.request("GET", path)
            if code != 503 or time.monotonic() > deadline:
                return code, headers, body, retries
            retries += 1
            time.sleep(0.05)


def settings_xml(mode="RGB24", dpi=300, fmt="image/jpeg", region=(0, 0, 300, 300), source="Platen",
                 must_honor=None, prefixes=("scan", "pwg"), ext=True, units="escl:ThreeHundredthsOfInches"):
    """A ScanSettings document; region is (x, y, w, h) in 1/300 inch or None."""
    s, p = prefixes
    honor = f' {p}:MustHonor="{must_honor}"' if must_honor is not None else ""
    reg = ""
    if region is not None:
        x, y, w, h = region
        reg = (f"<{p}:ScanRegions{honor}><{p}:ScanRegion><{p}:Height>{h}</{p}:Height>"
               f"<{p}:ContentRegionUnits>{units}</{p}:ContentRegionUnits>"
               f"<{p}:Width>{w}</{p}:Width><{p}:XOffset>{x}</{p}:XOffset><{p}:YOffset>{y}</{p}:YOffset>"
               f"</{p}:ScanRegion></{p}:ScanRegions>")
    fmt_xml = f"<{p}:DocumentFormat>{fmt}</{p}:DocumentFormat>"
    if ext:
        fmt_xml += f"<{s}:DocumentFormatExt>{fmt}</{s}:DocumentFormatExt>"
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<{s}:ScanSettings xmlns:{s}="{SCAN_NS}" xmlns:{p}="{PWG_NS}">'
            f"<{p}:Version>2.0</{p}:Version><{s}:Intent>Document</{s}:Intent>{reg}"
            f"<{p}:InputSource>{source}</{p}:InputSource><{s}:ColorMode>{mode}</{s}:ColorMode>"
            f"<{s}:XResolution>{dpi}</{s}:XResolution><{s}:YResolution>{dpi}</{s}:YResolution>"
            f"{fmt_xml}<{s}:Unknown>ignored</{s}:Unknown></{s}:ScanSettings>").encode()


MODES = {  # eSCL mode: (trqscan --mode, --depth, channels, depth)
    "RGB24": ("color", 8, 3, 8),
    "Grayscale8": ("gray", 8, 1, 8),
    "RGB48": ("color", 16, 3, 16),
    "Grayscale16": ("gray", 16, 1, 16),
}


@functools.lru_cache(maxsize=None)
def reference_scan(mode, dpi, region):
    """trqscan's image of the same area, mode and seed as (width, height, raw big-endian samples).
    trqscan claims the scanner while it runs, so a server running beside it
    rightly says the scanner is in use: take references before starting one."""
    x, y, w, h = region
    mm = lambda v: f"{v * 25.4 / 300:.6f}"
    trq_mode, depth, _, _ = MODES[mode]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "ref.pnm")
        subprocess.run([TRQSCAN, "--device", "sim", "--mode", trq_mode, "--depth", str(depth),
                        "--resolution", str(dpi), "-l", mm(x), "-t", mm(y), "-x", mm(w), "-y", mm(h),
                        "--format", "pnm", "-o", out], env=base_env(), check=True, timeout=60)
        with open(out, "rb") as f:
            return decode_pnm(f.read())


def decode_pnm(data):
    """(width, height, samples) of a binary P5 or P6 file."""
    fields = []
    pos = 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    width, height, _ = fields
    return width, height, data[pos + 1:]


def decode_png(data):
    """(width, height, channels, depth, raw samples) of a non-interlaced grey or RGB PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    assert interlace == 0 and color in (0, 2), header
    channels = 3 if color == 2 else 1
    return width, height, channels, depth, unfilter(zlib.decompress(idat), width * channels * depth // 8,
                                                    height, max(1, channels * depth // 8))


def unfilter(raw, stride, height, bpp):
    """The samples of PNG-filtered rows (a filter byte before each row), as PNG
    and PDF's PNG predictors store them."""
    out = bytearray()
    prev = bytearray(stride)
    for row in range(height):
        base = row * (stride + 1)
        kind, line = raw[base], bytearray(raw[base + 1:base + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        prev = line
    return bytes(out)


def mean_abs_error(a, b):
    assert len(a) == len(b), (len(a), len(b))
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)
