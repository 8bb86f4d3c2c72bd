"""Multi-page PDF documents from the page: pages added one scan at a time to
the client's own open document, the document handed out whole by Finish, and
a document left open dropped after the job time-out."""

import http.client
import json
import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from escl_common import Server, settings_xml

XML = {"Content-Type": "text/xml"}


def request_from(server, source, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def add_page(server, mode, region):
    code, headers, _ = server.request("POST", "/api/document/pages", headers=XML,
                                      body=settings_xml(mode, 200, "application/pdf", region))
    assert code == 201, code
    uuid = urllib.parse.urlsplit(headers["Location"]).path.rsplit("/", 1)[1]
    deadline = time.monotonic() + 60
    while server.progress(uuid)["state"] == "Processing" and time.monotonic() < deadline:
        time.sleep(0.05)
    return server.progress(uuid)["state"]


def pages(server, source="127.0.0.1"):
    code, body = request_from(server, source, "GET", "/api/document")
    assert code == 200, code
    return json.loads(body)["pages"]


def pdf_pages(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.pdf")
        with open(path, "wb") as f:
            f.write(data)
        info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Pages:\s+(\d+)", info).group(1))


class Documents(unittest.TestCase):
    def test_pages_then_finish(self):
        with Server() as server:
            self.assertEqual(server.request("POST", "/api/document/pages", headers=XML,
                                            body=settings_xml(fmt="image/png"))[0], 409)
            self.assertEqual(add_page(server, "Grayscale8", (0, 0, 300, 200)), "Completed")
            self.assertEqual(pages(server), 1)
            self.assertEqual(add_page(server, "RGB24", (30, 30, 200, 300)), "Completed")
            self.assertEqual(pages(server), 2)
            # Another client has a document of its own: none yet.
            self.assertEqual(pages(server, "127.0.0.2"), 0)
            self.assertEqual(request_from(server, "127.0.0.2", "POST", "/api/document/finish")[0], 409)

            code, headers, body = server.request("POST", "/api/document/finish")
            self.assertEqual((code, headers["Content-Type"]), (200, "application/pdf"))
            self.assertEqual(pdf_pages(body), 2)
            self.assertEqual(pages(server), 0)
            self.assertEqual(server.request("POST", "/api/document/finish")[0], 409)

    def test_an_open_document_expires(self):
        with Server("--job-timeout", "1") as server:
            self.assertEqual(add_page(server, "Grayscale8", (0, 0, 300, 200)), "Completed")
            self.assertEqual(pages(server), 1)
            deadline = time.monotonic() + 10
            while pages(server) != 0 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(pages(server), 0)
            self.assertEqual(server.request("POST", "/api/document/finish")[0], 409)


if __name__ == "__main__":
    unittest.main()
