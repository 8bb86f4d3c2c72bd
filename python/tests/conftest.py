"""Fixtures for the tests on the simulated scanner.

TRQSCAN_LIBRARY names the built library and TRQSCAN_FRONTEND the trqscan
program; both default to the native build beside this source tree."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
BUILD_BIN = os.path.join(os.path.dirname(PACKAGE_ROOT), "build", "native", "bin")
SEED = "4711"

# The tests set the environment the package reads (the package itself never
# changes it): the simulated scanner, quiet unless a test asks for the set-up line.
os.environ.setdefault("TRQSCAN_LIBRARY", os.path.join(BUILD_BIN, "libTRQScanSDK.so"))
os.environ["TRQSCAN_SIM_SEED"] = SEED
os.environ["TRQSCAN_DEVICE"] = "sim"
os.environ["TRQSCAN_SETUP_LINE"] = "off"
sys.path.insert(0, PACKAGE_ROOT)


@pytest.fixture
def frontend():
    path = os.environ.get("TRQSCAN_FRONTEND", os.path.join(BUILD_BIN, "trqscan"))
    if not os.path.isfile(path):
        pytest.skip("trqscan front end not built: %s" % path)
    return path


def run_python(code, env=None, cwd=None):
    """Runs code in a fresh interpreter with the package importable; a value
    of None in env removes that variable."""
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run([sys.executable, "-c", code], capture_output=True, env=environment,
                          cwd=cwd, timeout=120)


def read_pnm(path):
    """(width, height, maxval, channels, sample bytes) of a binary PGM/PPM."""
    with open(path, "rb") as file:
        content = file.read()
    fields = []
    position = 0
    while len(fields) < 4:
        while content[position:position + 1].isspace():
            position += 1
        start = position
        while not content[position:position + 1].isspace():
            position += 1
        fields.append(content[start:position])
    position += 1
    magic, width, height, maxval = fields
    return int(width), int(height), int(maxval), 1 if magic == b"P5" else 3, content[position:]
