"""Scans that end early: a DELETE, a client that drops the transfer and a
SIGTERM, each in mid-scan on the simulated scanner at the hardware's speed.
After each the scan has stopped with the carriage parked and the scanner
serves the next job."""

import re
import signal
import socket
import time
import unittest

from escl_common import Server, decode_png, settings_xml

REAL = {"TRQSCAN_SIM_TIMING": "real"}
LONG = settings_xml("Grayscale8", 300, "image/png", (0, 0, 700, 1200))  # 4 x 2.3 inches
SHORT = settings_xml("Grayscale8", 200, "image/png", (0, 0, 150, 150))


def wait_for_lines(server, uuid, timeout=30):
    """Waits until the scan has delivered lines but not all of them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        p = server.progress(uuid)
        if p["lines"] > 0:
            assert p["lines"] < p["total"], p
            return p
        time.sleep(0.05)
    raise AssertionError("the scan delivered no lines")


class EarlyEnd(unittest.TestCase):
    def assert_stopped_cleanly(self, server, uuid):
        line = server.wait_log(rf"scan {uuid}: .*(canceled|aborted) after (\d+) of (\d+) lines")
        done, total = map(int, re.search(r"after (\d+) of (\d+) lines", line).groups())
        self.assertLess(done, total)
        self.assertNotIn("did not park", line)

    def assert_next_job_works(self, server):
        code, location = server.post_job(SHORT)
        self.assertEqual(code, 201)
        code, _, body, _ = server.next_document(location)
        self.assertEqual(code, 200)
        self.assertEqual(decode_png(body)[:2], (100, 100))

    def test_delete_in_mid_scan(self):
        with Server(env=REAL) as server:
            code, location = server.post_job(LONG)
            self.assertEqual(code, 201)
            uuid = location.rsplit("/", 1)[1]
            wait_for_lines(server, uuid)
            started = time.monotonic()
            self.assertEqual(server.request("DELETE", f"/eSCL/ScanJobs/{uuid}")[0], 200)
            self.assertEqual(server.status()[1][uuid]["state"], "Canceled")
            self.assertEqual(server.status()[1][uuid]["reason"], "JobCanceledByUser")
            self.assertEqual(server.next_document(location)[0], 404)
            self.assert_stopped_cleanly(server, uuid)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(server.request("DELETE", f"/eSCL/ScanJobs/{uuid}")[0], 200)
            self.assert_next_job_works(server)

    def test_client_drops_the_transfer(self):
        with Server(env=REAL) as server:
            code, location = server.post_job(LONG)
            uuid = location.rsplit("/", 1)[1]
            wait_for_lines(server, uuid)
            # The document streams while the scan runs; take a little and hang up.
            deadline = time.monotonic() + 30
            while True:
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                sock.sendall(f"GET /eSCL/ScanJobs/{uuid}/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                head = sock.recv(64)
                if head.startswith(b"HTTP/1.1 200"):
                    break
                sock.close()
                self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            sock.close()
            server.wait_log(rf"job {uuid}: the client dropped the transfer")
            self.assert_stopped_cleanly(server, uuid)
            self.assertEqual(server.status()[1][uuid]["state"], "Aborted")
            self.assertEqual(server.next_document(location)[0], 404)
            self.assert_next_job_works(server)

    def test_sigterm_in_mid_scan(self):
        with Server(env=REAL) as server:
            code, location = server.post_job(LONG)
            uuid = location.rsplit("/", 1)[1]
            wait_for_lines(server, uuid)
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(15), 0)
            server.reader.join(5)
            self.assert_stopped_cleanly(server, uuid)
            self.assertTrue(any("stopping on SIGTERM" in l for l in server.log()))
            self.assertTrue(server.log()[-1].endswith("stopped"))


if __name__ == "__main__":
    unittest.main()
