"""The device the package expects is the device the library opens: both read
TRQSCAN_DEVICE, else the configuration files."""
import json

from conftest import run_python

# Configuration texts; the library finds a scanner exactly for the simulated one.
TEXTS = [
    "device = sim\n",
    "# device = usb\n\n  device=sim  \r\n",
    "devices = sim\ndevice = nonsense\ndevice = sim\n",
    "device =\ndevice = sim\n",
    "device = usb\n",
    "nothing here\n",
    # The library reads lines in pieces of 511 bytes: the tail of a long
    # comment is a line of its own.
    "#" + "x" * 510 + "device = sim\n",
    "#" + "x" * 509 + "device = sim\n",
]

# For each text: what the package expects, whether the library found a
# scanner, and what device='sim' does.
CHECK = """
import json, os, trqscan
from trqscan import _device
path = PATH
os.makedirs(os.path.dirname(path), exist_ok=True)
results = []
for text in TEXTS:
    with open(path, "w") as file:
        file.write(text)
    device, source = _device.chosen_device()
    try:
        trqscan.Scanner(device="sim")
        refusal = None
    except trqscan.InvalidValueError as error:
        refusal = str(error)
    found = [d.name for d in trqscan.devices()]
    results.append([device, source == path, found, refusal])
print(json.dumps(results))
"""


def run_check(path, texts, env):
    code = CHECK.replace("PATH", repr(str(path))).replace("TEXTS", repr(texts))
    result = run_python(code, env=dict({"TRQSCAN_DEVICE": None}, **env))
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def test_configuration_file_chooses_as_the_library_does(tmp_path):
    results = run_check(tmp_path / "trqscan" / "trqscan.conf", TEXTS,
                        {"XDG_CONFIG_HOME": str(tmp_path)})
    for text, (device, from_file, found, refusal) in zip(TEXTS, results):
        simulated = device == "sim"
        # The library opened the simulator exactly when the package expected it.
        assert found == (["sim"] if simulated else []), text
        assert (refusal is None) == simulated, text
        if not simulated:
            assert "TRQSCAN_DEVICE" in refusal and "trqscan.conf" in refusal, refusal
    assert [r[0] for r in results] == ["sim", "sim", "nonsense", "sim", "usb", "usb",
                                       "sim", "usb"]
    assert [r[1] for r in results] == [True] * 5 + [False, True, False]


def test_home_config_without_xdg_and_environment_first(tmp_path):
    # Without XDG_CONFIG_HOME the file is under HOME/.config; TRQSCAN_DEVICE
    # in the environment wins over any file.
    path = tmp_path / ".config" / "trqscan" / "trqscan.conf"
    assert run_check(path, ["device = sim\n"], {"XDG_CONFIG_HOME": None,
                                                 "HOME": str(tmp_path)}) == \
        [["sim", True, ["sim"], None]]
    assert run_check(path, ["device = usb\n"], {"XDG_CONFIG_HOME": None, "HOME": str(tmp_path),
                                                 "TRQSCAN_DEVICE": "sim"}) == \
        [["sim", False, ["sim"], None]]
