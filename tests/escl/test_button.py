"""The scanner's button: a press on the simulated scanner, made from outside
the server's process, saves a scan with the page's last settings into the
folder, and the server's status names the file."""

import os
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from escl_common import Server, decode_png, settings_xml

TRQ = {"trq": "urn:trqscand"}


class Button(unittest.TestCase):
    def test_press_saves_a_scan(self):
        with tempfile.TemporaryDirectory() as tmp:
            press = os.path.join(tmp, "press")
            folder = os.path.join(tmp, "scans")
            os.mkdir(folder)
            with Server("--button-folder", folder, env={"TRQSCAN_SIM_BUTTON": press}) as server:
                # The settings the page used last: grey, 200 dpi, an area, PNG.
                code, location = server.post_job(settings_xml("Grayscale8", 200, "image/png", (30, 60, 300, 150)))
                self.assertEqual(code, 201)
                self.assertEqual(server.next_document(location)[0], 200)
                self.assertEqual(os.listdir(folder), [])

                with open(press, "w") as f:
                    f.write("1\n")
                deadline = time.monotonic() + 30
                while not [n for n in os.listdir(folder) if n.endswith(".png")] and time.monotonic() < deadline:
                    time.sleep(0.1)
                names = os.listdir(folder)
                self.assertEqual(len(names), 1, names)
                self.assertRegex(names[0], r"^scan-\d{8}-\d{6}-[0-9a-f]{4}\.png$")
                self.assertFalse(os.path.exists(press), "the press was not taken")
                with open(os.path.join(folder, names[0]), "rb") as f:
                    self.assertEqual(decode_png(f.read())[:4], (200, 100, 1, 8))
                _, _, body = server.request("GET", "/eSCL/ScannerStatus")
                self.assertEqual(ET.fromstring(body).findtext("trq:LastButtonScan", namespaces=TRQ), names[0])
                server.wait_log(r"button pressed: scanning into ")
                # The scanner is free again for clients.
                code, location = server.post_job(settings_xml(fmt="image/png", region=(0, 0, 100, 100)))
                self.assertEqual(code, 201)
                self.assertEqual(server.next_document(location)[0], 200)


if __name__ == "__main__":
    unittest.main()
