"""The server as a hostile local client and a hostile web page would try it:
floods of headers and bodies (the server's memory before and after), slow and
idle clients (how long another client waits), and requests from other sites
or under other names (the status codes)."""

import socket
import threading
import time
import unittest
import urllib.parse

from escl_common import Server, settings_xml

MB = 1024 * 1024
GROWTH_LIMIT = 32 * MB


def memory(pid):
    """(resident, peak resident) of a process in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def connect(server, source="127.0.0.1", timeout=10):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout, source_address=(source, 0))


def send_until_refused(sock, head, piece, limit):
    """Sends head, then piece after piece up to limit bytes or until the server
    stops reading; returns the first line of its answer (b"" if none)."""
    sock.sendall(head)
    sent = 0
    try:
        while sent < limit:
            sock.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        return sock.recv(4096).split(b"\r\n", 1)[0]
    except (ConnectionResetError, socket.timeout):
        return b""


def probe(server, timeout=10):
    """Seconds one status request takes (timeout when it gets no answer)."""
    started = time.monotonic()
    try:
        code, _, _ = server.request("GET", "/eSCL/ScannerStatus", timeout=timeout)
        return time.monotonic() - started if code == 200 else timeout
    except OSError:
        return timeout


class Floods(unittest.TestCase):
    def test_headers_and_bodies_are_bounded(self):
        host = b"Host: 127.0.0.1\r\n"
        header_flood = (b"GET / HTTP/1.1\r\n" + host, b"X-Filler: " + b"a" * 1000 + b"\r\n")
        chunk = b"a" * 65536
        chunked = (b"POST /eSCL/ScanJobs HTTP/1.1\r\n" + host + b"Content-Type: text/xml\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n", b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        many = (b"GET / HTTP/1.1\r\n" + host, b"X: y\r\n")  # many small header fields
        with Server() as server:
            self.assertLess(probe(server), 10)  # the server answers
            before, _ = memory(server.proc.pid)
            cases = [  # name, (head, piece), connections at once, expected status lines
                ("header lines", header_flood, 4, (b"HTTP/1.1 431", b"HTTP/1.1 400")),
                ("header fields", many, 1, (b"HTTP/1.1 431", b"HTTP/1.1 400")),
                ("chunked body", chunked, 2, (b"HTTP/1.1 413",)),
            ]
            for name, (head, piece), count, expected in cases:
                with self.subTest(flood=name):
                    answers = []

                    def flood():
                        with connect(server) as sock:
                            answers.append(send_until_refused(sock, head, piece, 48 * MB))

                    threads = [threading.Thread(target=flood) for _ in range(count)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(120)
                    self.assertEqual(len(answers), count)
                    for answer in answers:
                        self.assertTrue(answer.startswith(expected), answer)
            # A declared length past the bound is refused before any of the body is sent.
            with connect(server) as sock:
                sock.sendall(b"POST /eSCL/ScanJobs HTTP/1.1\r\n" + host +
                             b"Content-Type: text/xml\r\nContent-Length: 300000000\r\n\r\n")
                self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 413"))
            _, peak = memory(server.proc.pid)
            self.assertLessEqual(peak - before, GROWTH_LIMIT, f"grew from {before // MB} to {peak // MB} MB")
            self.assertLess(probe(server), 1.0)


class SlowClients(unittest.TestCase):
    def test_trickling_and_idle_clients_hold_no_one_off(self):
        with Server() as server:
            # Sixty clients that send a header byte a second: per-receive
            # timeouts never end them; the whole request's time does.
            tricklers = [connect(server, "127.0.0.2") for _ in range(60)]
            started = time.monotonic()
            closed = {}
            stop = threading.Event()

            def trickle():
                for sock in tricklers:
                    sock.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\n")
                while not stop.is_set() and len(closed) < len(tricklers):
                    for i, sock in enumerate(tricklers):
                        if i not in closed:
                            try:
                                sock.sendall(b"X")
                            except OSError:
                                closed[i] = time.monotonic() - started
                    stop.wait(1.0)

            thread = threading.Thread(target=trickle)
            thread.start()
            try:
                latencies = []
                for _ in range(5):
                    latencies.append(probe(server))
                    time.sleep(0.5)
                self.assertLess(max(latencies), 1.0, latencies)

                # Two hundred idle connections from one address: the address's
                # share is kept, the rest are closed, others are still served.
                idle = [connect(server, "127.0.0.3") for _ in range(200)]
                try:
                    time.sleep(1.0)
                    self.assertLess(probe(server), 1.0)
                    open_count = 0
                    for sock in idle:
                        sock.setblocking(False)
                        try:
                            open_count += sock.recv(1) != b""
                        except BlockingIOError:
                            open_count += 1  # still open, nothing said
                        except ConnectionResetError:
                            pass
                    self.assertLessEqual(open_count, 64)
                    self.assertGreater(open_count, 0)
                finally:
                    for sock in idle:
                        sock.close()

                deadline = started + 40
                while len(closed) < len(tricklers) and time.monotonic() < deadline:
                    time.sleep(0.5)
                self.assertEqual(len(closed), len(tricklers), "trickling clients kept their connections")
                self.assertLess(max(closed.values()), 30)
            finally:
                stop.set()
                thread.join(10)
                for sock in tricklers:
                    sock.close()
            self.assertLess(probe(server), 1.0)


class OtherSites(unittest.TestCase):
    def test_other_origins_and_names_are_refused(self):
        xml = settings_xml(fmt="image/png", region=(0, 0, 100, 100))
        with Server() as server:
            own = f"127.0.0.1:{server.port}"
            cases = [  # method, path, headers, expected status
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/plain", "Origin": "http://evil.example"}, 403),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/xml", "Origin": "http://evil.example"}, 403),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/xml", "Origin": "null"}, 403),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/xml", "Origin": "http://127.0.0.1:1"}, 403),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/plain"}, 415),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
                ("POST", "/eSCL/ScanJobs", {"Content-Type": "text/xml", "Host": f"evil.example:{server.port}"}, 421),
                ("DELETE", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000",
                 {"Origin": "http://evil.example"}, 403),
                ("GET", "/eSCL/ScannerStatus", {"Host": f"evil.example:{server.port}"}, 421),
                ("GET", "/", {"Host": "evil.example"}, 421),
                ("GET", "/eSCL/ScannerStatus", {"Host": f"localhost:{server.port}"}, 200),
                ("GET", "/eSCL/ScannerStatus", {"Host": f"[::1]:{server.port}"}, 200),
                ("GET", "/eSCL/ScannerStatus", {"Host": f"{socket.gethostname().split('.')[0]}.local:{server.port}"},
                 200),
            ]
            for method, path, headers, expected in cases:
                with self.subTest(method=method, path=path, headers=headers):
                    body = xml if method == "POST" else None
                    self.assertEqual(server.request(method, path, body=body, headers=headers)[0], expected)
            self.assertEqual(server.status(), ("Idle", {}))

            # The page's own origin, or none at all (as eSCL clients send), is
            # served; the job's URL names the address reached, not the Host sent.
            for headers in ({"Origin": f"http://{own}", "Host": f"localhost:{server.port}"},
                            {"Host": own}):
                with self.subTest(headers=headers):
                    code, answer, _ = server.request("POST", "/eSCL/ScanJobs", body=xml,
                                                     headers={"Content-Type": "text/xml", **headers})
                    self.assertEqual(code, 201)
                    location = answer["Location"]
                    self.assertTrue(location.startswith(f"http://{own}/eSCL/ScanJobs/"), location)
                    self.assertEqual(server.next_document(location)[0], 200)
                    path = urllib.parse.urlsplit(location).path
                    self.assertEqual(server.request("GET", path + "/ScanImageInfo",
                                                    headers={"Host": "evil.example"})[0], 421)


if __name__ == "__main__":
    unittest.main()
