"""cmake --install puts the server, its systemd unit and its system user under
the prefix: the installed server runs from there, the unit starts it as the
unprivileged user in the scanner's group, and systemd's own tools accept the
unit and the sysusers file.  Argument: the build directory."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import escl_common  # noqa: E402

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else None


class Install(unittest.TestCase):
    def test_install(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            binary = os.path.join(prefix, "bin", "trqscand")
            unit_path = os.path.join(prefix, "lib", "systemd", "system", "trqscand.service")
            with open(unit_path) as f:
                unit = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line and not line.startswith("#"))
            self.assertEqual(unit["ExecStart"], f"{binary} $TRQSCAND_OPTIONS")
            self.assertEqual((unit["User"], unit["Group"]), ("trqscand", "scanner"))
            if shutil.which("systemd-analyze"):
                verify = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True)
                self.assertEqual(verify.returncode, 0, verify.stderr)

            if shutil.which("systemd-sysusers"):
                root = os.path.join(tmp, "root")
                os.makedirs(os.path.join(root, "etc"))
                os.makedirs(os.path.join(root, "usr", "lib", "sysusers.d"))
                shutil.copy(os.path.join(prefix, "lib", "sysusers.d", "trqscand.conf"),
                            os.path.join(root, "usr", "lib", "sysusers.d"))
                subprocess.run(["systemd-sysusers", f"--root={root}"], check=True, capture_output=True)
                with open(os.path.join(root, "etc", "group")) as f:
                    groups = {line.split(":")[0]: line.strip().split(":")[3] for line in f}
                self.assertIn("trqscand", groups["scanner"].split(","))

            # The installed server finds its library and serves its page.
            escl_common.TRQSCAND = binary
            with escl_common.Server() as server:
                code, headers, body = server.request("GET", "/")
                self.assertEqual(code, 200)
                self.assertIn(b"/page.js", body)
                code, _, script = server.request("GET", "/page.js")
                self.assertEqual(code, 200)
                self.assertIn(b"ScanJobs", script)


if __name__ == "__main__":
    unittest.main()
