"""What the server says when it cannot scan: no scanner, the scanner claimed
by another program, a scan that fails before or after its first bytes."""

import http.client
import os
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import escl_common
from escl_common import NS, Server, settings_xml

TRQ = {"trq": "urn:trqscand"}
REGION = (0, 0, 300, 300)


def scanner_status(server):
    """(state, message, {uuid: (state, message)}) from ScannerStatus."""
    code, _, body = server.request("GET", "/eSCL/ScannerStatus")
    assert code == 200, code
    root = ET.fromstring(body)
    jobs = {info.findtext("pwg:JobUuid", namespaces=NS): (info.findtext("pwg:JobState", namespaces=NS),
                                                          info.findtext("trq:JobStateMessage", namespaces=TRQ))
            for info in root.iterfind("scan:Jobs/scan:JobInfo", NS)}
    return root.findtext("pwg:State", namespaces=NS), root.findtext("trq:StateMessage", namespaces=TRQ), jobs


def wait_state(server, state, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        seen = scanner_status(server)
        if seen[0] == state or time.monotonic() > deadline:
            return seen
        time.sleep(0.1)


def post(server):
    code, headers, body = server.request("POST", "/eSCL/ScanJobs", body=settings_xml(fmt="image/png", region=REGION),
                                         headers={"Content-Type": "text/xml"})
    return code, headers.get("Location"), body.decode()


class CannotScan(unittest.TestCase):
    def test_no_scanner(self):
        # No USB scanner is attached where the tests run.
        with Server(device="usb") as server:
            self.assertEqual(scanner_status(server)[:2], ("Down", "No scanner is connected"))
            code, _, body = post(server)
            self.assertEqual((code, body.strip()), (503, "No scanner is connected"))
            self.assertEqual(scanner_status(server)[2], {})

    def test_scanner_claimed_by_another_program(self):
        with Server(env={"TRQSCAN_SIM_TIMING": "real"}) as server, tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(scanner_status(server)[0], "Idle")
            # trqscan holds the claim while it scans the whole bed at the hardware's pace.
            other = subprocess.Popen([escl_common.TRQSCAN, "--device", "sim", "--resolution", "600",
                                      "-o", os.path.join(tmp, "other.png")],
                                     env=escl_common.base_env({"TRQSCAN_SIM_TIMING": "real"}),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(wait_state(server, "Stopped", timeout=20)[:2],
                                 ("Stopped", "The scanner is in use by another program"))
                code, _, body = post(server)
                self.assertEqual((code, body.strip()), (503, "The scanner is in use by another program"))
            finally:
                other.terminate()
                other.wait(60)
            self.assertEqual(wait_state(server, "Idle")[0], "Idle")
            code, location, _ = post(server)
            self.assertEqual(code, 201)
            self.assertEqual(server.next_document(location)[0], 200)


class FailedScans(unittest.TestCase):
    def test_a_failed_scan_says_why(self):
        cases = [  # fault, timing, whether the transfer starts, the reason
            ("bulkin:1:fail", "fast", False, "the scanner could not be calibrated or started"),
            ("bulkin:18:unplug", "real", True, "the scanner stopped delivering lines: "),
        ]
        for fault, timing, transfers, reason in cases:
            with self.subTest(fault=fault), Server(env={"TRQSCAN_SIM_FAULT": fault,
                                                        "TRQSCAN_SIM_TIMING": timing}) as server:
                code, _, _ = server.request("POST", "/eSCL/ScanJobs", headers={"Content-Type": "text/xml"},
                                            body=settings_xml(fmt="image/png", dpi=200, region=(0, 0, 600, 3400)))
                self.assertEqual(code, 201)
                _, jobs = server.status()
                uuid = next(iter(jobs))
                location = f"/eSCL/ScanJobs/{uuid}"
                if transfers:
                    # The first bytes went out with 200; the body then ends
                    # without its last chunk, so the client knows it is cut off.
                    with self.assertRaises(http.client.IncompleteRead):
                        server.next_document(location)
                else:
                    self.assertEqual(server.next_document(location)[0], 404)
                server.wait_log(rf"scan {uuid}: .*failed: {reason}")
                state, message = scanner_status(server)[2][uuid]
                self.assertEqual(state, "Aborted")
                self.assertTrue(message.startswith(reason), message)
                self.assertTrue(server.progress(uuid)["reason"].startswith(reason))


if __name__ == "__main__":
    unittest.main()
