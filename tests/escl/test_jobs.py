"""The eSCL job sequence on the simulated scanner, for each mode and format,
with every image compared with trqscan's scan of the same area and seed."""

import io
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

from PIL import Image

import escl_common

from escl_common import NS, PWG_NS, SCAN_NS, Server, decode_png, mean_abs_error, reference_scan, settings_xml, unfilter, MODES

REGION = (150, 120, 240, 180)  # 1/300 inch: 20.3 x 15.2 mm


def pdf_image(data):
    """The single image of a one-page PDF as (kind, bytes, page size in points):
    kind "jpeg" with the JPEG file, or "raw" with the inflated samples."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.pdf")
        with open(path, "wb") as f:
            f.write(data)
        info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    size = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info)
    page = (float(size.group(1)), float(size.group(2)))
    images = [m for m in re.finditer(rb"<<(?:(?!>>).)*?/Subtype\s*/Image.*?>>\s*stream\r?\n", data, re.S)]
    assert len(images) == 1, len(images)
    header = images[0].group(0)
    body = data[images[0].end():data.index(b"endstream", images[0].end())].rstrip(b"\r\n")
    if b"/DCTDecode" in header:
        return "jpeg", body, page
    assert b"/FlateDecode" in header, header
    raw = zlib.decompress(body)
    predictor = re.search(rb"/Predictor\s+(\d+)", header)
    if predictor and int(predictor.group(1)) >= 10:
        # PNG predictors: a filter byte before each row.
        field = lambda name, default: int((re.search(rb"/" + name + rb"\s+(\d+)", header) or [0, default])[1])
        columns, colors, bits = field(b"Columns", 1), field(b"Colors", 1), field(b"BitsPerComponent", 8)
        stride = columns * colors * bits // 8
        raw = unfilter(raw, stride, len(raw) // (stride + 1), max(1, colors * bits // 8))
    return "raw", raw, page


class JobSequence(unittest.TestCase):
    CASES = [  # mode, dpi, format
        ("RGB24", 200, "image/jpeg"),
        ("Grayscale8", 300, "image/jpeg"),
        ("RGB24", 300, "image/png"),
        ("Grayscale8", 200, "image/png"),
        ("RGB48", 200, "image/png"),
        ("Grayscale16", 300, "image/png"),
        ("RGB24", 200, "application/pdf"),
        ("Grayscale8", 300, "application/pdf"),
        ("RGB48", 200, "application/pdf"),
        ("Grayscale16", 200, "application/pdf"),
    ]

    def check_pixels(self, mode, dpi, fmt, body):
        _, _, channels, depth = MODES[mode]
        width, height, ref = reference_scan(mode, dpi, REGION)
        self.assertEqual((width, height), (round(REGION[2] * dpi / 300), round(REGION[3] * dpi / 300)))
        kind = fmt
        if fmt == "application/pdf":
            kind, body, page = pdf_image(body)
            # The page is the scanned area: width / dpi inches.
            self.assertAlmostEqual(page[0], width * 72 / dpi, delta=0.5)
            self.assertAlmostEqual(page[1], height * 72 / dpi, delta=0.5)
            if depth == 16:
                self.assertEqual(kind, "raw", "16-bit pages must be lossless")
            if kind == "raw":
                self.assertEqual(body, ref, "pixels differ from trqscan's")
                return
        if kind in ("image/jpeg", "jpeg"):
            self.assertEqual(depth, 8)
            image = Image.open(io.BytesIO(body))
            self.assertEqual(image.size, (width, height))
            self.assertEqual(image.mode, "RGB" if channels == 3 else "L")
            if fmt == "image/jpeg":
                self.assertEqual(tuple(round(v) for v in image.info.get("dpi", (0, 0))), (dpi, dpi))
            got = image.tobytes()
            error = mean_abs_error(got, ref)
            self.assertLess(error, 3.0, f"JPEG differs from trqscan's pixels by {error:.2f} on average")
            # Lossy, yet far closer to trqscan's image than to it moved by one line.
            row = len(ref) // height
            shifted = min(mean_abs_error(got[row:], ref[:-row]), mean_abs_error(got[:-row], ref[row:]))
            self.assertLess(error, 0.6 * shifted, f"{error:.2f} against {shifted:.2f} one line off")
        else:
            w, h, c, d, samples = decode_png(body)
            self.assertEqual((w, h, c, d), (width, height, channels, depth))
            self.assertEqual(samples, ref, "pixels differ from trqscan's")

    def test_sequence_for_each_mode_and_format(self):
        for mode, dpi, fmt in self.CASES:
            reference_scan(mode, dpi, REGION)  # before the server: trqscan's claim would show in its status
            with self.subTest(mode=mode, dpi=dpi, format=fmt), Server() as server:
                code, _, caps = server.request("GET", "/eSCL/ScannerCapabilities")
                self.assertEqual(code, 200)
                root = ET.fromstring(caps)
                profile = "scan:Platen/scan:PlatenInputCaps/scan:SettingProfiles/scan:SettingProfile/"
                self.assertIn(mode, [e.text for e in root.iterfind(profile + "scan:ColorModes/scan:ColorMode", NS)])
                self.assertIn(fmt, [e.text for e in root.iterfind(profile + "scan:DocumentFormats/pwg:DocumentFormat", NS)])
                self.assertEqual(server.status(), ("Idle", {}))

                code, location = server.post_job(settings_xml(mode, dpi, fmt, REGION))
                self.assertEqual(code, 201)
                self.assertRegex(location, rf"^http://127\.0\.0\.1:{server.port}/eSCL/ScanJobs/[0-9a-f-]{{36}}$")
                uuid = location.rsplit("/", 1)[1]
                # One job at a time.
                self.assertEqual(server.post_job(settings_xml(mode, dpi, fmt, REGION))[0], 503)
                state, jobs = server.status()
                self.assertEqual(state, "Processing")
                self.assertEqual(jobs[uuid]["state"], "Processing")

                code, headers, body, _ = server.next_document(location)
                self.assertEqual(code, 200)
                self.assertEqual(headers["Content-Type"], fmt)
                self.check_pixels(mode, dpi, fmt, body)

                # A flatbed job has one document.
                self.assertEqual(server.next_document(location)[0], 404)
                state, jobs = server.status()
                self.assertEqual(state, "Idle")
                self.assertEqual(jobs[uuid], {"state": "Completed", "reason": "JobCompletedSuccessfully",
                                              "completed": 1, "to_transfer": 0})
                self.assertEqual(server.request("DELETE", f"/eSCL/ScanJobs/{uuid}")[0], 200)
                self.assertEqual(server.status()[1][uuid]["state"], "Completed")
                server.wait_log(rf"scan {uuid}: {mode} {dpi} dpi .*: done")
                self.assertTrue(any(re.search(rf"GET /eSCL/ScanJobs/{uuid}/NextDocument 200", l) for l in server.log()))


class Requests(unittest.TestCase):
    def test_rejected_settings_leave_the_server_usable(self):
        cases = [  # body, expected status
            (b"<scan:ScanSettings xmlns:scan='x'><unclosed>", 400),
            (b"not xml at all", 400),
            (b"<?xml version='1.0'?><Other/>", 400),
            (b"<?xml version='1.0'?><ScanSettings xmlns='urn:not-escl'/>", 400),
            (settings_xml(source="Feeder"), 409),
            (settings_xml(mode="BlackAndWhite1"), 409),
            (settings_xml(fmt="image/tiff"), 409),
            (settings_xml(mode="RGB48", fmt="image/jpeg"), 409),
            (settings_xml(dpi=100), 409),
            (settings_xml(dpi=4800), 409),
            (settings_xml(dpi=280), 409),  # not one of the scanner's: refused, not snapped
            (settings_xml(dpi=0), 409),
            (settings_xml(units="escl:Millimeters"), 409),
            (settings_xml(region=(0, 0, 8, 300)), 409),
            (settings_xml(region=(0, 0, 5000, 300), must_honor="true"), 409),
            (settings_xml(region=(9000, 0, 300, 300)), 409),
            (b"<?xml version='1.0'?>" + b"<a>" + b"x" * (200 * 1024) + b"</a>", 413),
        ]
        with Server() as server:
            for body, expected in cases:
                with self.subTest(body=body[:80]):
                    code, _ = server.post_job(body)
                    self.assertEqual(code, expected)
                    self.assertEqual(server.status(), ("Idle", {}))
            # Broken HTTP gets an error answer, and the server goes on.
            import socket
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(b"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: nonsense\r\n\r\n")
                self.assertRegex(s.recv(100), rb"^HTTP/1\.1 4\d\d")
            code, location = server.post_job(settings_xml(fmt="image/png", region=(0, 0, 100, 100)))
            self.assertEqual(code, 201)
            self.assertEqual(server.next_document(location)[0], 200)

    def test_settings_as_clients_send_them(self):
        """Other prefixes, no DocumentFormatExt, no region units, no region."""
        cases = [  # settings, expected (width, height) from ScanImageInfo
            (settings_xml(dpi=300, fmt="image/png", region=(30, 60, 300, 150), prefixes=("e", "p"), ext=False),
             (300, 150)),
            # The scan namespace as the default one, elements in another order.
            (f"""<?xml version="1.0"?><ScanSettings xmlns="{SCAN_NS}" xmlns:q="{PWG_NS}">
                 <XResolution>300</XResolution><ColorMode>Grayscale8</ColorMode>
                 <q:ScanRegions><q:ScanRegion><q:XOffset>0</q:XOffset><q:Width>600</q:Width>
                 <q:YOffset>30</q:YOffset><q:Height>90</q:Height></q:ScanRegion></q:ScanRegions>
                 <q:DocumentFormat>image/png</q:DocumentFormat><YResolution>300</YResolution>
                 </ScanSettings>""".encode(), (600, 90)),
            (settings_xml(dpi=200, fmt="image/png", region=None), (round(3632 * 2 / 3), round(3508 * 2 / 3))),
            (settings_xml(dpi=200, fmt="image/png", region=(0, 0, 0, 0)), (round(3632 * 2 / 3), round(3508 * 2 / 3))),
            (settings_xml(dpi=200, fmt="image/png", region=(3500, 3400, 600, 600)), (round(132 * 2 / 3), 72)),
        ]
        with Server() as server:
            for body, size in cases:
                with self.subTest(body=body[:120]):
                    code, location = server.post_job(body)
                    self.assertEqual(code, 201)
                    uuid = location.rsplit("/", 1)[1]
                    code, _, info = server.request("GET", f"/eSCL/ScanJobs/{uuid}/ScanImageInfo")
                    root = ET.fromstring(info)
                    got = (int(root.findtext("scan:ActualWidth", namespaces=NS)),
                           int(root.findtext("scan:ActualHeight", namespaces=NS)))
                    self.assertLessEqual(abs(got[0] - size[0]), 1, got)
                    self.assertLessEqual(abs(got[1] - size[1]), 1, got)
                    self.assertEqual(server.request("DELETE", f"/eSCL/ScanJobs/{uuid}")[0], 200)
                    self.assertEqual(server.status()[1][uuid]["state"], "Canceled")
                    self.assertEqual(server.next_document(location)[0], 404)
            self.assertEqual(server.request("DELETE", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000")[0], 404)
            self.assertEqual(server.request("GET", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000/NextDocument")[0], 404)

    def test_jobs_that_end_without_a_document(self):
        """A failing scanner and a document nobody fetches both end the job
        and free the scanner for the next one."""
        cases = [  # server arguments, environment, expected log
            ((), {"TRQSCAN_SIM_FAULT": "bulkin:12:fail"}, r": failed: "),
            (("--job-timeout", "1"), {}, r"document not fetched; dropped"),
        ]
        for args, env, pattern in cases:
            with self.subTest(args=args, env=env), Server(*args, env=env) as server:
                code, location = server.post_job(settings_xml(fmt="image/png", region=(0, 0, 200, 200)))
                self.assertEqual(code, 201)
                uuid = location.rsplit("/", 1)[1]
                server.wait_log(rf"scan {uuid}: ")
                if args:
                    self.assertEqual(server.post_job(settings_xml())[0], 503)  # still waiting to be fetched
                server.wait_log(pattern)
                _, jobs = server.status()
                self.assertEqual((jobs[uuid]["state"], jobs[uuid]["reason"]), ("Aborted", "AbortedBySystem"))
                self.assertEqual(server.next_document(location)[0], 404)
                code, location = server.post_job(settings_xml(fmt="image/png", region=(0, 0, 200, 200)))
                self.assertEqual(code, 201)
                self.assertEqual(server.next_document(location)[0], 200)

    def test_command_line_errors(self):
        with Server() as server:
            cases = [  # arguments, exit status, message
                (["--listen", f"127.0.0.1:{server.port}"], 1, "cannot listen"),  # a second server on the port
                (["--listen", "127.0.0.1:99999"], 2, "invalid --listen"),
                (["--device", "floppy"], 2, "invalid --device"),
                (["--device", "sim:/nonexistent/page.pgm"], 2, "cannot read the simulated scanner's page"),
                (["--jpeg-quality", "0"], 2, "invalid --jpeg-quality"),
                (["--bogus"], 2, "unknown option"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    run = subprocess.run([escl_common.TRQSCAND, "--no-announce", *args], capture_output=True,
                                         text=True, timeout=10, env=escl_common.base_env())
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertIn(message, run.stderr)
            self.assertEqual(server.request("GET", "/eSCL/ScannerStatus")[0], 200)


if __name__ == "__main__":
    unittest.main()
