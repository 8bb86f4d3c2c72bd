"""Whole-process behaviour: exit status, standard output, Ctrl-C, loading."""
import os
import shutil
import sys

import pytest

from conftest import run_python

SCAN = "import trqscan\nimage = trqscan.scan(device='sim', width=5, height=5)\n"
ABORT = ("import trqscan\n"
         "try:\n"
         "    trqscan.scan(device='sim', width=50, height=50, progress=lambda f: f < 0.1)\n"
         "except trqscan.ScanAborted:\n"
         "    pass\n"
         "else:\n"
         "    raise SystemExit('not aborted')\n")


@pytest.mark.parametrize("code", [SCAN, ABORT], ids=["scan", "aborted"])
def test_exits_zero_with_nothing_on_stdout(code):
    result = run_python(code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b""


def test_the_shape_is_all_that_is_printed():
    result = run_python("import trqscan; print(trqscan.scan(device='sim', width=20, "
                        "height=20).to_numpy().shape)")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"(236, 236, 3)\n"


LINE = b" TG Line period "


@pytest.mark.parametrize("setting,on_stdout,on_stderr", [
    (None, True, False), ("stdout", True, False), ("stderr", False, True),
    ("off", False, False)])
def test_setup_line_goes_where_the_user_says(setting, on_stdout, on_stderr):
    # The package leaves TRQSCAN_SETUP_LINE to the user's environment.
    result = run_python(SCAN, env={"TRQSCAN_SETUP_LINE": setting})
    assert result.returncode == 0, result.stderr.decode()
    assert (LINE in result.stdout) == on_stdout
    assert (LINE in result.stderr) == on_stderr


def test_the_environment_is_never_changed(tmp_path):
    # Neither os.environ nor the C library's environment (which setenv and
    # putenv change): another thread of the script may read it at any time.
    config = tmp_path / "trqscan"
    config.mkdir()
    (config / "trqscan.conf").write_text("device = sim\n")
    code = ("import ctypes, os, trqscan\n"
            "libc = ctypes.CDLL(None)\n"
            "environ = ctypes.POINTER(ctypes.c_char_p).in_dll(libc, 'environ')\n"
            "def block():\n"
            "    entries, i = [], 0\n"
            "    while environ[i]:\n"
            "        entries.append(environ[i])\n"
            "        i += 1\n"
            "    return sorted(entries)\n"
            "before, python_before = block(), dict(os.environ)\n"
            "trqscan.scan(width=2, height=2, device='sim')\n"
            "with trqscan.Scanner() as scanner:\n"
            "    scanner.scan(width=2, height=2)\n"
            "    scanner.button()\n"
            "trqscan.devices()\n"
            "try:\n"
            "    trqscan.scan(device='usb')\n"
            "except trqscan.InvalidValueError:\n"
            "    pass\n"
            "assert block() == before, 'the C environment changed'\n"
            "assert dict(os.environ) == python_before, 'os.environ changed'\n")
    for device in ("sim", None):  # from the environment, from the configuration file
        result = run_python(code, env={"TRQSCAN_DEVICE": device, "TRQSCAN_SETUP_LINE": None,
                                       "XDG_CONFIG_HOME": str(tmp_path)})
        assert result.returncode == 0, result.stderr.decode()


def test_a_dropped_scanner_releases_its_claim():
    # Dropped without close(): at once, from a reference cycle at collection,
    # and from a scan that failed in mid-claim. Each later scan finds it free.
    code = ("import gc, trqscan\n"
            "trqscan.Scanner().open()\n"
            "print(trqscan.scan(width=1, height=1).width)\n"
            "scanner = trqscan.Scanner()\n"
            "scanner.open()\n"
            "scanner.cycle = scanner\n"
            "del scanner\n"
            "gc.collect()\n"
            "print(trqscan.scan(width=1, height=1).width)\n"
            "def fail():\n"
            "    scanner = trqscan.Scanner()\n"
            "    scanner.open()\n"
            "    scanner.scan(width=50, height=50, progress=lambda f: 1 / 0)\n"
            "try:\n"
            "    fail()\n"
            "except ZeroDivisionError:\n"
            "    pass\n"
            "print(trqscan.scan(width=1, height=1).width)\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"12\n12\n12\n"


def test_ctrl_c_aborts_then_raises_keyboard_interrupt():
    # A real SIGINT in mid-scan: KeyboardInterrupt comes after StopScan, and
    # the scanner is free for the next scan of the same process.
    code = ("import os, signal, trqscan\n"
            "calls = []\n"
            "def progress(fraction):\n"
            "    calls.append(fraction)\n"
            "    if len(calls) == 2:\n"
            "        os.kill(os.getpid(), signal.SIGINT)\n"
            "with trqscan.Scanner(device='sim') as scanner:\n"
            "    try:\n"
            "        scanner.scan(width=50, height=100, progress=progress)\n"
            "    except KeyboardInterrupt:\n"
            "        print('interrupted after', len(calls), 'calls')\n"
            "    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler\n"
            "    print(scanner.scan(width=2, height=2).width)\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"interrupted after 2 calls\n24\n"


def test_library_beside_the_package_comes_first(tmp_path):
    library = os.environ["TRQSCAN_LIBRARY"]
    package = tmp_path / "trqscan"
    shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(__file__)), "trqscan"), package)
    shutil.copy(library, package / "libTRQScanSDK.so")
    code = ("import trqscan, trqscan._library as l\n"
            "l.load()\n"
            "print(l._library._name)\n")
    result = run_python(code, env={"PYTHONPATH": str(tmp_path),
                                   "TRQSCAN_LIBRARY": "/nonexistent/libTRQScanSDK.so"},
                        cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().strip() == str(package / "libTRQScanSDK.so")

    shutil.rmtree(package / "__pycache__", ignore_errors=True)
    os.remove(package / "libTRQScanSDK.so")
    result = run_python(code, env={"PYTHONPATH": str(tmp_path), "TRQSCAN_LIBRARY": library},
                        cwd=tmp_path)
    assert result.stdout.decode().strip() == library

    result = run_python("import trqscan\ntry:\n    trqscan.scan(device='sim')\n"
                        "except trqscan.NotFoundError as e:\n    print(e)\n",
                        env={"PYTHONPATH": str(tmp_path), "LD_LIBRARY_PATH": "",
                             "TRQSCAN_LIBRARY": "/nonexistent/libTRQScanSDK.so"},
                        cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.startswith(b"cannot load the TRQScanSDK library")


def test_wheel_builds_offline_and_imports(tmp_path):
    # The build backend needs only the standard library; the wheel holds the
    # package and imports with the library found through TRQSCAN_LIBRARY.
    import zipfile
    root = os.path.dirname(os.path.dirname(__file__))
    sys.path.insert(0, os.path.join(root, "build_backend"))
    try:
        import trqscan_build
    finally:
        sys.path.pop(0)
    assert trqscan_build.get_requires_for_build_wheel() == []
    wheel = tmp_path / trqscan_build.build_wheel(str(tmp_path))
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert "trqscan/_scanner.py" in names and "trqscan-0.1.0.dist-info/RECORD" in names
        archive.extractall(tmp_path / "site")
    result = run_python("import trqscan; print(trqscan.__file__)",
                        env={"PYTHONPATH": str(tmp_path / "site")}, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().startswith(str(tmp_path / "site"))
