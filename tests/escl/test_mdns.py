"""The mDNS announcement, in a network namespace of the test's own with its
own dbus-daemon and avahi-daemon: a server started before the daemon logs
that and announces once the daemon runs, and again after the daemon
restarts; avahi-browse resolves _uscan._tcp
with its TXT keys to an address that serves it; --no-announce, and a server
on loopback, announce nothing. Exits 77 (skipped) with
the reason where no namespace or daemon can be had."""

import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def outside():
    for tool in ("unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (Debian: util-linux, iproute2, dbus-daemon, avahi-daemon, avahi-utils)")
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip(f"no network namespace of our own: {probe.stderr.strip()}")
    env = dict(os.environ, ESCL_MDNS_INSIDE="1")
    result = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable, __file__],
                            env=env)
    sys.exit(result.returncode)


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def inside():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from escl_common import NS, Server

    try:
        run("ip", "link", "set", "lo", "up")
        # Avahi wants a multicast interface that is not loopback: a veth pair,
        # else a dummy one, whichever this kernel has.
        try:
            run("ip", "link", "add", "mdns0", "type", "veth", "peer", "name", "mdns1")
            run("ip", "link", "set", "mdns1", "up")
        except subprocess.CalledProcessError:
            run("ip", "link", "add", "mdns0", "type", "dummy")
        run("ip", "link", "set", "mdns0", "multicast", "on")
        run("ip", "addr", "add", "192.168.231.1/24", "dev", "mdns0")
        run("ip", "link", "set", "mdns0", "up")
        run("mount", "-t", "tmpfs", "tmpfs", "/run")
    except subprocess.CalledProcessError as e:
        skip(f"cannot set up the namespace: {' '.join(e.cmd)}: {e.stderr.decode().strip()}")
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    tmp = tempfile.mkdtemp()
    conf = os.path.join(tmp, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=mdns0\nenable-dbus=yes\n"
                "ratelimit-burst=1000\n[publish]\npublish-hinfo=no\npublish-workstation=no\n")
    children = []
    try:
        dbus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile", "--nosyslog"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(dbus)
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if dbus.poll() is not None or time.monotonic() > deadline:
                skip("dbus-daemon --system did not start")
            time.sleep(0.05)

        with Server("--announce", "--name", "Test scanner", listen="0.0.0.0") as server, \
                Server("--announce", "--name", "Loopback scanner") as local, Server(listen="0.0.0.0") as quiet:
            # On loopback the host's addresses would lead nowhere: nothing is announced.
            local.wait_log(r"mDNS: not announced: listening on loopback only")
            # No avahi-daemon yet: a line in the log, and the server serves.
            server.wait_log(r"mDNS: avahi-daemon is not running")
            code, _, caps = server.request("GET", "/eSCL/ScannerCapabilities")
            assert code == 200, code
            uuid = ET.fromstring(caps).findtext("scan:UUID", namespaces=NS)

            avahi = subprocess.Popen(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                                      "--no-rlimits", "--no-proc-title"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            children.append(avahi)
            try:
                server.wait_log(r"mDNS: announced 'Test scanner' as _uscan._tcp", timeout=20)
            except AssertionError:
                if avahi.poll() is not None:
                    skip(f"avahi-daemon did not run here: {avahi.stderr.read().strip()[-300:]}")
                raise

            found = {}
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not found:
                out = subprocess.run(["avahi-browse", "-rpt", "_uscan._tcp"], capture_output=True, text=True,
                                     timeout=30).stdout
                for line in out.splitlines():
                    fields = line.split(";")
                    if fields[0] == "=" and len(fields) >= 10:
                        # Parsable output escapes bytes as \DDD (decimal).
                        name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
                        found[name] = fields
                time.sleep(0.2)
            assert list(found) == ["Test scanner"], f"resolved {list(found)}:\n{out}"
            fields = found["Test scanner"]
            assert fields[4] == "_uscan._tcp", fields
            assert (fields[7], int(fields[8])) == ("192.168.231.1", server.port), fields
            # The resolved address and port lead to the server.
            conn = http.client.HTTPConnection(fields[7], server.port, timeout=10)
            conn.request("GET", "/eSCL/ScannerCapabilities")
            assert conn.getresponse().status == 200
            conn.close()
            txt = {}
            assert fields[9].startswith('"txtvers=1"'), fields[9]
            for item in fields[9].split('" "'):
                key, _, value = item.strip('"').partition("=")
                txt[key] = value
            expected = {"txtvers": "1", "vers": "2.63", "rs": "eSCL", "ty": "TRQ USB flatbed scanner",
                        "pdl": "image/jpeg,application/pdf,image/png", "cs": "color,grayscale",
                        "is": "platen", "duplex": "F", "UUID": uuid}
            for key, value in expected.items():
                assert txt.get(key) == value, f"TXT {key}={txt.get(key)!r}, expected {value!r}: {txt}"
            assert txt.get("adminurl") == f"http://{socket.gethostname()}.local:{server.port}/", txt
            assert not any("mDNS" in l for l in quiet.log()), quiet.log()
            assert not any("mDNS: announced" in l for l in local.log()), local.log()

            # The daemon restarts: the service is announced anew.
            avahi.terminate()
            avahi.wait(10)
            server.wait_log(r"mDNS: avahi-daemon went away")
            avahi = subprocess.Popen(avahi.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(avahi)
            deadline = time.monotonic() + 20
            while sum("mDNS: announced" in l for l in server.log()) < 2:
                assert time.monotonic() < deadline, server.log()
                time.sleep(0.1)
            out = subprocess.run(["avahi-browse", "-rpt", "_uscan._tcp"], capture_output=True, text=True,
                                 timeout=30).stdout
            assert any(l.startswith("=;") and f";{server.port};" in l for l in out.splitlines()), out
        print("mDNS: resolved with", txt)
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get("ESCL_MDNS_INSIDE") == "1":
        inside()
    else:
        outside()
