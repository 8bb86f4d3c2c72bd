"""Twenty clients poll ScannerStatus while a scan runs at the hardware's speed:
every request is answered at once and the scan completes."""

import threading
import time
import unittest
import xml.etree.ElementTree as ET

from escl_common import NS, Server, decode_png, settings_xml

CLIENTS = 20
POLLS = 25        # at most, per client
INTERVAL = 0.1    # seconds between one client's polls


class Load(unittest.TestCase):
    def test_status_polls_during_a_scan(self):
        with Server(env={"TRQSCAN_SIM_TIMING": "real"}) as server:
            code, location = server.post_job(settings_xml("RGB24", 200, "image/png", (0, 0, 300, 450)))
            self.assertEqual(code, 201)
            uuid = location.rsplit("/", 1)[1]
            results = [[] for _ in range(CLIENTS)]
            done = threading.Event()

            def poll(out):
                for _ in range(POLLS):
                    if done.is_set():
                        return
                    started = time.monotonic()
                    try:
                        code, _, body = server.request("GET", "/eSCL/ScannerStatus", timeout=10)
                        state = ET.fromstring(body).findtext("pwg:State", namespaces=NS)
                        out.append((code, state, time.monotonic() - started))
                    except Exception as e:  # an unanswered request is what this test looks for
                        out.append((None, repr(e), time.monotonic() - started))
                    time.sleep(INTERVAL)

            threads = [threading.Thread(target=poll, args=(r,)) for r in results]
            for t in threads:
                t.start()
            code, _, body, _ = server.next_document(location, timeout=60)
            done.set()
            for t in threads:
                t.join(30)
            self.assertEqual(code, 200)
            self.assertEqual(decode_png(body)[:2], (200, 300))
            answers = [a for r in results for a in r]
            self.assertTrue(all(r for r in results), "a client got no answer")
            failed = [a for a in answers if a[0] != 200]
            self.assertEqual(failed, [])
            # The polls overlapped the scan, and none waited for it.
            self.assertIn("Processing", {a[1] for a in answers})
            self.assertLess(max(a[2] for a in answers), 2.0)
            self.assertEqual(server.status()[1][uuid]["state"], "Completed")


if __name__ == "__main__":
    unittest.main()
